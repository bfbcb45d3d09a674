// SIM number detection: the provider's number code dialled on a line that reports
// no number, the number cut out of the answer and handed to the gateway.
#include "ussd/sim_number.h"

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "log/log.h"
#include "ussd/ussd_queue.h"
#include "ussd/ussd_text.h"

namespace {

constexpr int max_queries = 5;   // per SIM, counted in zorv.auto_num_c

void queue_number_query(worker& w, const db_row& row, std::string_view name) {
    auto_ussd_calloc(w, {.cmd = row.text(6), .name = name, .password = row.text(4), .zorvid = row.integer(0),
                         .provider = row.integer(5), .host = row.text(2), .port = row.integer(3),
                         .kind = kind_number, .done = {.answered = number_answer}});
}

// The line's stored SIM is cleared, in the row and in the registry.
void forget_stored_sim(worker& w, int zorvid) {
    if (db_query(w.db, "update zorv set imsi='' where id='%d'", zorvid) != 0) return;
    if (ka_entry* e = find_gateway_by_id(w, zorvid)) e->stored_imsi = "";
}

}  // namespace

int auto_get_num_start_check(worker& w, std::string_view name) {
    std::string n = esc(w.db, name);
    // Uncounted, the column auto_num_c is not even read (an installation
    // may lack it).
    bool counted = w.policy.number_queries_counted;
    db_result r = db_query_store_result(w.db,
                                        "select zorv.id,name,host,port,password,provider,auto_num_ussd%s "
                                        "from zorv left join prov on zorv.provider=prov.id where name='%s' and "
                                        "alive=1 and gsm_status!='LOGOUT' and num='' and auto_num_ussd!=''",
                                        counted ? ",auto_num_c" : "", n.c_str());
    db_row row = db_fetch_row(r);
    if (!row) return -1;
    if (!counted) {
        queue_number_query(w, row, name);
    } else if (row.integer(7) < max_queries) {
        queue_number_query(w, row, name);
        db_query(w.db, "update zorv set auto_num_c=auto_num_c+1 where name='%s'", n.c_str());
    }
    return 0;
}

int get_num(worker& w, int zorvid, int provider, std::string_view text) {
    db_result r = db_query_store_result(w.db, "select num_prefix,num_postfix from prov where id='%d'", provider);
    db_row row = db_fetch_row(r);
    if (!row) return -1;
    auto number = cut_number(text, row.text(0), row.text(1));
    if (!number) return -1;
    return background_cmd_calloc(w, zorvid, "set_num", number->c_str(), 0);
}

void number_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text) {
    if (ok || w.policy.number_from_failed_answer)
        get_num(w, cmd.zorvid, cmd.provider, text);
    else
        forget_stored_sim(w, cmd.zorvid);
    ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
}
