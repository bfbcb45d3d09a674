// The gateway registry kahead: rebuild, lookups, recent serials, offline marking.
#include "lines/registry.h"

#include <algorithm>

#include "worker/worker.h"
#include "db/mysql.h"
#include "log/log.h"

namespace {

// Seconds. A line last heard exactly 92 seconds ago still counts as online, both in line_online
// and in the update of zorvka_timeout.
constexpr int silence_limit = 92;

void mark_all_offline(worker& w) {
    db_query(w.db, "update zorv set alive=0,`signal`='',gsm_status='',voip_status='',voip_state='',num='' where 1");
}

// Entries are built anew, so recent serials, addresses and keep-alive times are lost and each line
// counts as offline until its next keep-alive, matching the rows just marked. Pointers to entries
// obtained earlier must not be used after this.
int rebuild_registry(worker& w) {
    mark_all_offline(w);
    db_query(w.db, "update message set `over`=2 where `over`=1");
    db_result r = db_query_store_result(w.db, "select id,name,password,provider,group_id,imsi from zorv order by id");
    w.kahead.clear();
    w.kahead.reserve(db_num_rows(r));
    while (db_row row = db_fetch_row(r)) {
        ka_entry e;
        e.id = row.integer(0);
        e.name = row.text(1);
        e.password = row.text(2);
        e.provider = row.integer(3);
        e.group_id = row.integer(4);
        // A NULL imsi leaves stored_imsi at its default instead of storing a text for it.
        if (!row.is_null(5)) e.stored_imsi = row.text(5);
        // Rows arrive by ascending id and each goes to the front, so the registry runs from the
        // highest id down.
        w.kahead.push_front(std::move(e));
    }
    return 0;
}

}  // namespace

int zorvka_init(worker& w) {
    if (w.policy.registry_rebuild == connection_use::shared) return rebuild_registry(w);
    // Over a connection of its own; without one the registry and the
    // gateways' rows stay as they are.
    db_connection own = open_own_connection(w, w.policy.registry_rebuild);
    if (!own) {
        if (w.policy.own_connection_refused) WriteToLog(w.log, w.policy.own_connection_refused);
        return -1;
    }
    // Declared after own and therefore destroyed before it, so the redirection ends while the
    // connection still exists.
    use_connection through(w.db, own.get());
    return rebuild_registry(w);
}

// Each failed lookup is counted in auth_refused, so call this for credentials a gateway has sent.
ka_entry* find_gateway(worker& w, std::string_view name, std::string_view password) {
    if (ka_entry* e = w.kahead.find(name, password)) return e;
    ++w.metrics.auth_refused;
    return nullptr;
}

// At second 1000 a keep-alive of 908 is online and one of 907 is not; 0 means none has been
// accepted.
bool line_online(const ka_entry& e, time_t now) { return e.keepalive_time != 0 && e.keepalive_time >= now - silence_limit; }

ka_entry* find_gateway_by_id(worker& w, int id) { return w.kahead.find(id); }

bool serial_seen(const ka_entry& e, int serial) {
    return std::find(e.recv_serials.begin(), e.recv_serials.end(), serial) != e.recv_serials.end();
}

// A ring of five: the position moves first, so the slots fill in the order 1, 2, 3, 4, 0, and the
// sixth serial overwrites the first.
void record_serial(ka_entry& e, int serial) {
    e.recv_serial_pos = (e.recv_serial_pos + 1) % static_cast<int>(e.recv_serials.size());
    e.recv_serials[static_cast<size_t>(e.recv_serial_pos)] = serial;
}

void zorvka_timeout(worker& w, time_t now) {
    trace(w.log, "check timeout\n");
    // Within one second the marking finds nothing new: a keep-alive of this
    // second is never 92 seconds old.
    if (now != w.offline_marked) {
        w.offline_marked = now;
        db_query(w.db,
                 "update zorv set alive=0,`signal`='',gsm_status='',voip_status='',voip_state='',num='' "
                 "where keepalive_time_t<%ld-%d",
                 static_cast<long>(now), silence_limit);
    }
}
