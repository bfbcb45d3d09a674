// Number queues: building them from recipient rows, taking and putting back
// numbers, the per-line quotas and their daily renewal, and releasing
// everything after a run.
#include "dispatch/queues.h"

#include <algorithm>
#include <unistd.h>

#include "worker/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/pacing.h"
#include "ussd/reply.h"
#include "worker/slot.h"
#include "log/log.h"

namespace {


struct recipient {
    int recvid = 0;
    int recvlev = 0;
    int provider = 0;
    int zorvid = 0;
};

// A quota of -1 (the column's default), or not set (NULL), does not limit the line.
constexpr int unlimited = -1;

std::string row_values(worker& w, const std::string& number, const recipient& r, int total) {
    const run_message& m = w.run.msg;
    return strf("(%d,%d,'%s',%d,%d,%d,%d,%d)", m.sendid, m.userid, esc(w.db, number).c_str(), r.recvid, r.recvlev,
                r.provider, r.zorvid, total);
}

constexpr const char* insert_sends = "insert into sends(messageid,userid,telnum,recvid,recvlev,provider,zorvid,total) values";

void push_number(tel_queue& queue, std::string number, int sends_id) {
    auto node = std::make_unique<telstr>();
    node->text = std::move(number);
    node->sends_id = sends_id;
    queue.push_front(std::move(node));
}

// Writes the number's send-log row and pushes it on top of the queue; -1 when
// it repeats the head or the row cannot be written (it could never be accounted for).
int queue_number(worker& w, tel_queue& queue, std::string number, const recipient& r, int total) {
    if (!queue.empty() && queue.front()->text == number) return -1;
    if (db_query(w.db, "%s%s", insert_sends, row_values(w, number, r, total).c_str()) != 0) {
        trace(w.log, "no send-log row for %s: not queued\n", number.c_str());
        return -1;
    }
    push_number(queue, std::move(number), static_cast<int>(db_insert_id(w.db)));
    ++w.metrics.numbers_queued;
    return 0;
}

// The numbers of one recipient query, written as send-log rows in batches: the
// same rows, ids and queues as one row per number, with far fewer statements.
class send_log_writer {
public:
    send_log_writer(worker& w, int total) : w_(w), total_(total) {}

    void add(tel_queue& queue, std::string number, const recipient& r) {
        pending_.push_back({&queue, std::move(number), r});
        if (pending_.size() == batch) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        // In a transaction that failed, nothing more can be written.
        if (db_transaction_broken(w_.db)) {
            pending_.clear();
            return;
        }
        if (!w_.run.consecutive_ids || !write_batch()) {
            for (entry& e : pending_) queue_number(w_, *e.queue, std::move(e.number), e.r, total_);
        }
        pending_.clear();
    }

private:
    static constexpr size_t batch = 1000;
    struct entry {
        tel_queue* queue;
        std::string number;
        recipient r;
    };

    // One statement for the batch; false (nothing queued) when it fails, so
    // that row by row finds the rows that cannot be written.
    bool write_batch() {
        // A number repeating the head its queue will have is skipped, as row by row.
        std::vector<const entry*> rows;
        std::vector<std::pair<tel_queue*, const std::string*>> heads;
        std::string sql = insert_sends;
        for (const entry& e : pending_) {
            auto head = std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.first == e.queue; });
            if (head == heads.end())
                head = heads.insert(heads.end(), {e.queue, e.queue->empty() ? nullptr : &e.queue->front()->text});
            if (head->second && *head->second == e.number) continue;
            head->second = &e.number;
            if (!rows.empty()) sql += ',';
            sql += row_values(w_, e.number, e.r, total_);
            rows.push_back(&e);
        }
        if (rows.empty()) return true;
        if (db_query(w_.db, "%s", sql.c_str()) != 0) return false;
        int id = static_cast<int>(db_insert_id(w_.db));
        for (const entry* e : rows) push_number(*e->queue, e->number, id++);
        w_.metrics.numbers_queued += rows.size();
        return true;
    }

    worker& w_;
    int total_;
    std::vector<entry> pending_;
};

// The provider's queue, or none (traced) when the provider has no prov row.
tel_queue* provider_queue(worker& w, const prov_table& prefixes, int provider, const char* what) {
    size_t q = static_cast<size_t>(provider) - 1;
    if (provider < 1 || q >= w.run.telhead.size() || q >= prefixes.size() || !prefixes[q].present) {
        trace(w.log, "provider %d of %s has no queue: skipped\n", provider, what);
        return nullptr;
    }
    return &w.run.telhead[q];
}

// The zorv ids of the running send run's lines, `slot`'s among them.
std::string run_line_ids(const worker& w, const zorv_slot& slot) {
    std::vector<int> ids{slot.zorvid};
    for (const zorv_slot& s : w.run.zorvhead)
        if (s.zorvid != slot.zorvid) ids.push_back(s.zorvid);
    return id_list(ids);
}

bool quotas_read(const worker& w, const zorv_slot& slot) {
    const pass_reads& reads = w.run.reads;
    return reads.quotas_read && reads.asked.count(slot.zorvid);
}

std::string quota_query(const worker& w, const zorv_slot& slot) {
    return "select id,remain_count,remain_count_d from zorv where id in (" + run_line_ids(w, slot) + ")";
}

// What the quota read gave, for the pass.
void keep_quotas(worker& w, const zorv_slot& slot, db_result& r) {
    pass_reads& reads = w.run.reads;
    reads.of_line.clear();
    reads.asked.clear();
    while (db_row row = db_fetch_row(r)) {
        pass_reads::quotas& q = reads.of_line[row.integer(0)];
        if (!row.is_null(1)) q.total = row.integer(1);
        if (!row.is_null(2)) q.day = row.integer(2);
    }
    for (const zorv_slot& s : w.run.zorvhead) reads.asked.insert(s.zorvid);
    reads.asked.insert(slot.zorvid);
    reads.quotas_read = true;
}

// The quotas of the run's lines, read once per pass of the loop (at most a
// second apart); false when the read failed.
bool read_quotas(worker& w, const zorv_slot& slot) {
    w.run.reads.expire(std::chrono::steady_clock::now());
    if (quotas_read(w, slot)) return true;
    w.run.reads.quotas_read = false;
    db_result r = db_query_store_result(w.db, "%s", quota_query(w, slot).c_str());
    if (!r) return false;
    keep_quotas(w, slot, r);
    return true;
}

// Subtracts the charge from one quota column (and from what the pass read of
// it); false when it is used up.
bool charge_quota(worker& w, const zorv_slot& slot, const char* column, std::optional<int>& value, bool daily) {
    if (!value || *value == unlimited) return true;
    int left = std::max(0, *value - slot.charge);
    value = left;
    if (slot.charge > 0) db_record(w.db, "update zorv set %s=%d where id=%d", column, left, slot.zorvid);
    if (left > 0) return true;
    trace(w.log, "Zorv Line(%s) remain count%s is down\n", slot.name.c_str(), daily ? " of day" : "");
    return false;
}

}  // namespace

std::vector<std::string_view> split_numbers(std::string_view field) {
    std::vector<std::string_view> pieces;
    while (!field.empty()) {
        size_t comma = field.find(',');
        pieces.push_back(field.substr(0, comma));
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
    }
    return pieces;
}

std::string full_number(std::string_view piece, const prov_prefix& prefix) {
    bool as_is = (!prefix.local.empty() && piece.starts_with(prefix.local)) || piece.starts_with("+");
    return as_is ? std::string(piece) : prefix.inter + std::string(piece);
}

void check_insert_ids(worker& w) {
    db_result r = db_query_store_result(w.db, "select @@innodb_autoinc_lock_mode,@@auto_increment_increment");
    db_row row = db_fetch_row(r);
    int mode = row ? row.integer(0) : -1;
    w.run.consecutive_ids = row && (mode == 0 || mode == 1) && row.integer(1) == 1;
    if (!w.run.consecutive_ids) trace(w.log, "send-log rows are written one per statement\n");
}

namespace {

using queue_sizes = std::vector<std::pair<tel_queue*, size_t>>;

queue_sizes sizes_of(worker& w) {
    queue_sizes sizes;
    for (tel_queue& q : w.run.telhead) sizes.emplace_back(&q, q.size());
    return sizes;
}

// The numbers queued since `sizes` was taken.
std::vector<const telstr*> queued_since(const queue_sizes& sizes) {
    std::vector<const telstr*> added;
    for (auto [queue, before] : sizes) {
        size_t n = queue->size() - before;
        for (auto it = queue->begin(); n > 0; ++it, --n) added.push_back(it->get());
    }
    return added;
}

void unqueue(const queue_sizes& sizes) {
    for (auto [queue, before] : sizes)
        while (queue->size() > before) queue->pop_front();
}

// After a commit whose reply was lost: whether every row it wrote is there.
bool send_log_stored(worker& w, const queue_sizes& sizes) {
    std::vector<const telstr*> added = queued_since(sizes);
    if (added.empty()) return true;
    auto [low, high] = std::minmax_element(added.begin(), added.end(),
                                           [](const telstr* a, const telstr* b) { return a->sends_id < b->sends_id; });
    db_result r = db_query_store_result(w.db, "select count(*) from sends where messageid=%d and id between %d and %d",
                                        w.run.msg.sendid, (*low)->sends_id, (*high)->sends_id);
    db_row row = db_fetch_row(r);
    return row && static_cast<size_t>(row.integer(0)) == added.size();
}

}  // namespace

void calloc_tel(worker& w, db_result& rows, const prov_table& prefixes, int* pin, int total) {
    // A run's send log appears whole or not at all; a transaction refused for
    // a conflict is written whole again.
    constexpr int tries = 5;
    for (int attempt = 1;; ++attempt) {
        queue_sizes sizes = sizes_of(w);
        bool transaction = db_begin(w.db) == 0;
        expand_recipients(w, rows, prefixes, pin, total);
        if (!transaction || db_commit(w.db) == 0) return;
        db_failure failure = db_last_failure(w.db);
        if (failure == db_failure::connection && send_log_stored(w, sizes)) return;
        // The rows are gone: the numbers queued for them could never be accounted for.
        unqueue(sizes);
        if (failure != db_failure::conflict || attempt == tries) {
            trace(w.log, "send log not stored: nothing queued\n");
            return;
        }
        usleep(20000 * attempt);
        db_rewind(rows);
    }
}

void expand_recipients(worker& w, db_result& rows, const prov_table& prefixes, int* pin, int total) {
    send_log_writer writer(w, total);
    while (db_row row = db_fetch_row(rows)) {
        if (row.is_null(1) || row.text(1).empty()) continue;
        if (pin && row.size() > 4) *pin = row.integer(4);
        std::string field = row.text(1);
        recipient r{row.integer(2), row.integer(3), row.integer(0), 0};
        tel_queue* queue = provider_queue(w, prefixes, r.provider, field.c_str());
        if (!queue) continue;
        const prov_prefix& prefix = prefixes[static_cast<size_t>(r.provider) - 1];
        for (std::string_view piece : split_numbers(field)) writer.add(*queue, full_number(piece, prefix), r);
    }
    writer.flush();
}

int calloc_tel2(worker& w, std::string_view number, int queue, int recvid, int zorvid, int provider, int total) {
    if (number.empty() || queue < 0 || static_cast<size_t>(queue) >= w.run.telhead.size()) return -1;
    return queue_number(w, w.run.telhead[static_cast<size_t>(queue)], std::string(number),
                        recipient{recvid, 0, provider, zorvid}, total);
}

void forget_pass_reads(worker& w) { w.run.reads = {}; }

void read_pass_once(worker& w, const zorv_slot& slot) {
    w.run.reads.expire(std::chrono::steady_clock::now());
    int sendid = w.run.msg.sendid;
    bool quotas = quotas_read(w, slot), card = message_card_read(w, sendid);
    // One alone is left to its own read; a read that fails is made again
    // there. Quotas read while charges are pending would miss them.
    if (quotas || card || db_recording_blocked(w.db)) return;
    std::vector<db_result> r = db_query_store_results(w.db, {quota_query(w, slot), message_card_query(sendid)});
    if (!r[0] || !r[1]) return;
    keep_quotas(w, slot, r[0]);
    keep_message_card(w, sendid, r[1]);
}

std::vector<std::string> next_pass_reads(const worker& w) {
    if (!w.run.open || w.run.zorvhead.empty()) return {};
    return {quota_query(w, w.run.zorvhead.front()), message_card_query(w.run.msg.sendid)};
}

bool keep_next_pass_reads(worker& w, std::vector<db_result>& rows) {
    if (rows.size() != 2 || !w.run.open || w.run.zorvhead.empty()) return false;
    forget_pass_reads(w);
    w.run.reads.expire(std::chrono::steady_clock::now());
    keep_quotas(w, w.run.zorvhead.front(), rows[0]);
    keep_message_card(w, w.run.msg.sendid, rows[1]);
    return true;
}

bool pass_reads_cover(worker& w, const zorv_slot& slot) {
    pass_reads& reads = w.run.reads;
    reads.expire(std::chrono::steady_clock::now());
    return quotas_read(w, slot) && message_card_read(w, w.run.msg.sendid) && !reads.message_card->present;
}

int check_sms_remain_count(worker& w, zorv_slot& slot) {
    bool read = read_quotas(w, slot);
    // Quotas read while charges are still pending would miss them, and quotas
    // not read cannot be charged: the line waits until they can.
    if (db_recording_blocked(w.db) || (!read && db_last_failure(w.db) != db_failure::other)) return -1;
    auto line = w.run.reads.of_line.find(slot.zorvid);
    if (line == w.run.reads.of_line.end()) return 1;
    bool more = charge_quota(w, slot, "remain_count", line->second.total, false);
    more = charge_quota(w, slot, "remain_count_d", line->second.day, true) && more;
    return more ? 1 : 0;
}

time_t day_change_due(const worker& w) {
    // Not read yet: the next check reads it.
    if (w.run.last_day == 0) return 0;
    return (static_cast<time_t>(w.run.last_day) + 1) * 86400;
}

int remain_count_day_check(worker& w, time_t now) {
    if (w.run.last_day == 0) {
        db_result r = db_query_store_result(w.db, "select this_day from system limit 1");
        if (db_row row = db_fetch_row(r)) {
            w.run.last_day = row.integer(0);
            trace(w.log, "this day is %d\n", w.run.last_day);
        }
    }
    int day = static_cast<int>(now / 86400);
    if (day == w.run.last_day) return 0;
    w.run.last_day = day;
    trace(w.log, "change day:%d\n", day);
    db_query(w.db, "update zorv set remain_count_d=count_limit_d");
    db_query(w.db, "update system set this_day=%d where 1", day);
    return 0;
}

int telpop(worker& w, zorv_slot& slot, int charge) {
    slot.charge = charge;
    int more = check_sms_remain_count(w, slot);
    if (more < 0) return telpop_wait;
    if (more == 0) return -1;
    if (db_recording_blocked(w.db)) {
        // Charged (or pending), but no number goes out before the charge is stored.
        slot.charge = 0;
        return telpop_wait;
    }
    if (slot.queue < 0 || static_cast<size_t>(slot.queue) >= w.run.telhead.size()) return -1;
    tel_queue& queue = w.run.telhead[static_cast<size_t>(slot.queue)];
    slot.node = pacing_take(w, slot, queue);
    if (!slot.node) return -1;
    slot.sends_id = slot.node->sends_id;
    return 0;
}

void telpush(worker& w, zorv_slot& slot) {
    if (slot.node && slot.queue >= 0 && static_cast<size_t>(slot.queue) < w.run.telhead.size())
        w.run.telhead[static_cast<size_t>(slot.queue)].push_front(std::move(slot.node));
    slot.node.reset();
    slot.sends_id = 0;
}

void free_telstr(zorv_slot& slot) {
    slot.node.reset();
    slot.sends_id = 0;
}

void release_all(worker& w, std::vector<zorv_slot>* slots) {
    if (slots) {
        // end_run sent them after its commit; none may outlive its slot.
        w.run.after_commit.clear();
        w.run.zorvhead = {};
        w.run.index.clear();
        slots->clear();
    }
    for (tel_queue& q : w.run.telhead) q.clear();
}
