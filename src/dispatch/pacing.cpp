// Pacing of a send run: the rules of the run's providers, the lines' history
// from the send log, rests and wakes, the numbers a line may take, and the
// numbers no line could take.
#include "dispatch/pacing.h"

#include <algorithm>
#include <random>

#include "worker/worker.h"
#include "db/later.h"
#include "db/mysql.h"
#include "log/log.h"

namespace {

constexpr int64_t hour_ms = 3600 * 1000;
constexpr size_t numbers_per_read = 20000;   // numbers named in one read of their last line (one scan of sends)

pacing_state& pace(worker& w) { return w.run.pace; }

// The slots of the run: those the run loop serves, or, before its first
// cycle, those the scheduler opened.
std::span<const zorv_slot> run_slots(const worker& w) {
    if (!w.run.zorvhead.empty()) return w.run.zorvhead;
    return w.run.slots;
}

// The slot's position in the running send run.
size_t position_of(const worker& w, const zorv_slot& s) { return static_cast<size_t>(&s - run_slots(w).data()); }

// The configuration's rule with a provider's row of table `pacing` over it
// (provider, gap_min, gap_max, hour_cap, recipient_cap, recipient_days,
// sticky; a NULL column keeps the configuration's value).
pacing_rule rule_from_row(pacing_rule r, const db_row& row) {
    auto ms = [&](unsigned i, int64_t& out) {
        if (!row.is_null(i)) out = seconds_as_ms(row[i]);
    };
    auto count = [&](unsigned i, int& out, int least) {
        if (!row.is_null(i)) out = std::max(least, row.integer(i));
    };
    ms(1, r.gap_min_ms);
    ms(2, r.gap_max_ms);
    r.order_gap();
    count(3, r.hour_cap, 0);
    count(4, r.recipient_cap, 0);
    count(5, r.recipient_days, 1);
    if (!row.is_null(6)) r.sticky = row.integer(6) != 0;
    return r;
}

// The rules of the run's providers: the configuration's, and table `pacing`'s
// rows where it is read. Providers whose rule paces nothing are left out.
void load_rules(worker& w) {
    const pacing_settings& cfg = w.cfg.pacing;
    std::unordered_map<int, pacing_rule> table;
    if (cfg.table) {
        db_result r = db_query_store_result(
            w.db, "select provider,gap_min,gap_max,hour_cap,recipient_cap,recipient_days,sticky from pacing");
        if (!r) trace(w.log, "pacing: table pacing not read, the configuration's rule holds\n");
        while (db_row row = db_fetch_row(r)) table[row.integer(0)] = rule_from_row(cfg.rule, row);
    }
    for (const zorv_slot& s : run_slots(w)) {
        auto row = table.find(s.provider);
        pacing_rule rule = row == table.end() ? cfg.rule : row->second;
        if (rule.any()) pace(w).by_provider.emplace(s.provider, rule);
    }
}

// SMS of the last hour of lines this worker has not counted yet, from the
// send log. Its `time` is when a row was queued, not sent: a row queued
// earlier and sent within the hour is not seen (README, "Keeping lines alive").
void count_hour(worker& w) {
    std::vector<int> ids;
    for (const zorv_slot& s : run_slots(w)) {
        const pacing_rule* r = pacing_of(w, s);
        if (!s.closed() && r && r->hour_cap > 0 && !pace(w).lines[s.zorvid].counted) ids.push_back(s.zorvid);
    }
    if (ids.empty()) return;
    db_result r = db_query_store_result(w.db,
                                        "select zorvid,unix_timestamp(time) from sends where `over`=1 and zorvid in (%s) "
                                        "and time>now()-interval 1 hour order by time",
                                        id_list(ids).c_str());
    if (!r) return;
    for (int id : ids) pace(w).lines[id].counted = true;
    while (db_row row = db_fetch_row(r)) pace(w).lines[row.integer(0)].hour_ms.push_back(int64_t{row.integer(1)} * 1000);
}

// Distinct recipients of the lines with a cap in their window, from the send
// log, counted anew at every run's start.
void count_recipients(worker& w) {
    std::map<int, std::vector<int>> by_days;   // window -> lines
    for (const zorv_slot& s : run_slots(w)) {
        const pacing_rule* r = pacing_of(w, s);
        if (!s.closed() && r && r->recipient_cap > 0) by_days[r->recipient_days].push_back(s.zorvid);
    }
    for (auto& [days, ids] : by_days) {
        for (int id : ids) pace(w).lines[id].recipients.clear();
        db_result r = db_query_store_result(w.db,
                                            "select zorvid,telnum from sends where `over`=1 and zorvid in (%s) "
                                            "and time>now()-interval %d day group by zorvid,telnum",
                                            id_list(ids).c_str(), days);
        while (db_row row = db_fetch_row(r)) pace(w).lines[row.integer(0)].recipients.insert(row.text(1));
    }
}

// The line that last reached each number of `queue` (from the send log), for
// the numbers whose line is an open slot of this queue.
std::unordered_map<std::string, int> last_lines(worker& w, int provider, const tel_queue& queue,
                                                const std::unordered_set<int>& open_lines) {
    std::unordered_map<std::string, int> last;
    std::vector<const std::string*> numbers;
    for (const auto& n : queue) numbers.push_back(&n->text);
    for (size_t from = 0; from < numbers.size(); from += numbers_per_read) {
        std::string list;
        for (size_t i = from; i < std::min(numbers.size(), from + numbers_per_read); ++i) {
            if (!list.empty()) list += ',';
            list += '\'' + esc(w.db, *numbers[i]) + '\'';
        }
        db_result r = db_query_store_result(
            w.db, "select telnum,zorvid from sends where `over`=1 and provider=%d and telnum in (%s) order by id",
            provider, list.c_str());
        while (db_row row = db_fetch_row(r)) last[row.text(0)] = row.integer(1);
    }
    std::erase_if(last, [&](const auto& e) { return !open_lines.count(e.second); });
    return last;
}

// Each number of a sticky provider whose last line is in the run leaves the
// provider's queue for that line, in queue order.
void keep_numbers_for_their_lines(worker& w) {
    std::unordered_map<int, std::unordered_set<int>> open_lines;   // provider -> lines
    for (const zorv_slot& s : run_slots(w)) {
        const pacing_rule* r = pacing_of(w, s);
        if (!s.closed() && r && r->sticky) open_lines[s.provider].insert(s.zorvid);
    }
    for (auto& [provider, lines] : open_lines) {
        size_t q = static_cast<size_t>(provider) - 1;
        if (provider < 1 || q >= w.run.telhead.size()) continue;
        tel_queue& queue = w.run.telhead[q];
        std::unordered_map<std::string, int> last = last_lines(w, provider, queue, lines);
        for (auto n = queue.begin(); n != queue.end();) {
            auto line = last.find((*n)->text);
            if (line == last.end()) {
                ++n;
                continue;
            }
            tel_queue& kept = pace(w).kept_for[line->second];
            kept.splice(kept.end(), queue, n++);
        }
    }
}

// The line's kept numbers go back on top of its provider's queue, for the other lines.
void give_back_kept(worker& w, const zorv_slot& slot) {
    auto kept = pace(w).kept_for.find(slot.zorvid);
    if (kept == pace(w).kept_for.end()) return;
    size_t q = static_cast<size_t>(slot.provider) - 1;
    if (slot.provider >= 1 && q < w.run.telhead.size()) {
        tel_queue& queue = w.run.telhead[q];
        if (!kept->second.empty()) pace(w).given_back.insert(slot.queue);
        queue.splice(queue.begin(), kept->second);
    }
    pace(w).kept_for.erase(kept);
}

// SMS of the last hour, the older ones dropped.
size_t hour_count(line_pace& lp, int64_t now) {
    while (!lp.hour_ms.empty() && lp.hour_ms.front() <= now - hour_ms) lp.hour_ms.pop_front();
    return lp.hour_ms.size();
}

bool at_recipient_cap(const pacing_rule& r, const line_pace& lp) {
    return r.recipient_cap > 0 && lp.recipients.size() >= static_cast<size_t>(r.recipient_cap);
}

// What zorvctl shows of the line: kept for the next write of the pass.
void write_line_state(worker& w, const zorv_slot& slot, int64_t rest_until_ms) {
    const pacing_rule* r = pacing_of(w, slot);
    line_pace& lp = pace(w).lines[slot.zorvid];
    int64_t now = pacing_now_ms(w);
    db_write_later(w.db,
                   strf("replace into line_pacing(zorvid,rest_until,hour_sms,hour_cap,recipients,recipient_cap,"
                        "recipient_days) values(%d,%lld,%zu,%d,%zu,%d,%d)",
                        slot.zorvid, static_cast<long long>(rest_until_ms > now ? rest_until_ms / 1000 : 0),
                        hour_count(lp, now), r->hour_cap, lp.recipients.size(), r->recipient_cap, r->recipient_days),
                   {}, "pace:" + std::to_string(slot.zorvid));
}

std::mt19937_64& gap_source() {
    static std::mt19937_64 source{std::random_device{}()};
    return source;
}

int64_t draw_gap(const pacing_rule& r) {
    std::uniform_int_distribution<int64_t> gap(r.gap_min_ms, r.gap_max_ms);
    return gap(gap_source());
}

// Whether the slot may take `n`: not failed by it, and within its recipient cap.
bool may_take(const zorv_slot& slot, const pacing_rule& r, const line_pace& lp, const telstr& n) {
    if (std::find(n.failed.begin(), n.failed.end(), &slot) != n.failed.end()) return false;
    return !at_recipient_cap(r, lp) || lp.recipients.count(n.text) > 0;
}

std::unique_ptr<telstr> take_first(tel_queue& queue, const zorv_slot& slot, const pacing_rule& r,
                                   const line_pace& lp) {
    auto n = std::find_if(queue.begin(), queue.end(), [&](const auto& t) { return may_take(slot, r, lp, *t); });
    if (n == queue.end()) return nullptr;
    std::unique_ptr<telstr> taken = std::move(*n);
    queue.erase(n);
    return taken;
}

}  // namespace

int64_t pacing_now_ms(const worker& w) {
    timeval tv = w.clock.now_tv();
    return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
}

const pacing_rule* pacing_of(worker& w, const zorv_slot& slot) {
    auto r = pace(w).by_provider.find(slot.provider);
    return r == pace(w).by_provider.end() ? nullptr : &r->second;
}

void pacing_start_run(worker& w, bool per_line_queues) {
    if (!w.cfg.pacing.on()) return;
    load_rules(w);
    if (pace(w).by_provider.empty()) return;
    count_hour(w);
    count_recipients(w);
    if (!per_line_queues) keep_numbers_for_their_lines(w);
}

int64_t pacing_rest_until(worker& w, const zorv_slot& slot, bool& long_rest) {
    long_rest = false;
    const pacing_rule* r = pacing_of(w, slot);
    if (!r) return 0;
    line_pace& lp = pace(w).lines[slot.zorvid];
    int64_t now = pacing_now_ms(w), until = 0;
    if (r->gap() && lp.free_at_ms > now) until = lp.free_at_ms;
    if (r->hour_cap > 0 && hour_count(lp, now) >= static_cast<size_t>(r->hour_cap)) {
        until = std::max(until, lp.hour_ms.front() + hour_ms);
        long_rest = true;
    }
    return until;
}

bool pacing_has_work(worker& w, const zorv_slot& slot) {
    auto kept = pace(w).kept_for.find(slot.zorvid);
    if (kept != pace(w).kept_for.end() && !kept->second.empty()) return true;
    size_t q = static_cast<size_t>(slot.queue);
    return slot.queue >= 0 && q < w.run.telhead.size() && !w.run.telhead[q].empty();
}

void pacing_rest(worker& w, zorv_slot& slot, int64_t until, bool long_rest) {
    pace(w).wakes.emplace(until, position_of(w, slot));
    if (long_rest) give_back_kept(w, slot);
    trace(w.log, "Zorv Line(%s) rests %lld ms%s\n", slot.name.c_str(),
          static_cast<long long>(until - pacing_now_ms(w)), long_rest ? ": its hourly cap is reached" : "");
    write_line_state(w, slot, until);
}

void pacing_state_changed(worker& w, const zorv_slot& slot, bool resting_before, bool resting_now, bool done) {
    if (pace(w).by_provider.empty()) return;
    size_t at = position_of(w, slot);
    if (resting_before && !resting_now) pace(w).resting.erase(at);
    if (resting_now) pace(w).resting.insert(at);
    if (done) give_back_kept(w, slot);
}

std::unique_ptr<telstr> pacing_take(worker& w, zorv_slot& slot, tel_queue& queue) {
    const pacing_rule* r = pacing_of(w, slot);
    static const pacing_rule none;
    static const line_pace nothing;
    const line_pace& lp = r ? pace(w).lines[slot.zorvid] : nothing;
    if (!r) r = &none;
    std::unique_ptr<telstr> n;
    if (auto kept = pace(w).kept_for.find(slot.zorvid); kept != pace(w).kept_for.end())
        n = take_first(kept->second, slot, *r, lp);
    if (!n) n = take_first(queue, slot, *r, lp);
    if (queue.empty()) pace(w).queue_drained = true;
    return n;
}

void pacing_sent(worker& w, const zorv_slot& slot, const std::string& number) {
    const pacing_rule* r = pacing_of(w, slot);
    if (!r) return;
    line_pace& lp = pace(w).lines[slot.zorvid];
    int64_t now = pacing_now_ms(w);
    if (r->hour_cap > 0) lp.hour_ms.push_back(now);
    if (r->recipient_cap > 0) lp.recipients.insert(number);
    if (r->gap()) lp.free_at_ms = now + draw_gap(*r);
    write_line_state(w, slot, lp.free_at_ms);
}

pacing_due pacing_due_slots(worker& w, std::span<const zorv_slot> slots) {
    pacing_due due;
    pacing_state& p = pace(w);
    // Without resting slots (pacing off, too) the clock is not read.
    int64_t now = p.wakes.empty() ? 0 : pacing_now_ms(w);
    while (!p.wakes.empty() && p.wakes.top().first <= now) {
        size_t at = p.wakes.top().second;
        p.wakes.pop();
        if (p.resting.count(at) && at < slots.size()) due.woken.push_back(at);
    }
    if (p.queue_drained) {
        p.queue_drained = false;
        for (size_t at : p.resting)
            if (at < slots.size() && !pacing_has_work(w, slots[at])) due.done.push_back(at);
    }
    due.refilled.assign(p.given_back.begin(), p.given_back.end());
    p.given_back.clear();
    return due;
}

timeval pacing_wait(const worker& w, timeval wait, bool& shortened) {
    shortened = false;
    const pacing_state& p = w.run.pace;
    if (p.wakes.empty()) return wait;
    int64_t ms = std::max<int64_t>(0, p.wakes.top().first - pacing_now_ms(w));
    if (ms >= int64_t{wait.tv_sec} * 1000 + wait.tv_usec / 1000) return wait;
    shortened = true;
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

void pacing_end_run(worker& w) {
    pacing_state& p = pace(w);
    for (size_t q = 0; q < w.run.telhead.size(); ++q) {
        if (w.run.telhead[q].empty()) continue;
        // The queue's lines, each at its cap without the number: the reason is the caps.
        std::vector<const zorv_slot*> lines;
        for (const zorv_slot& s : run_slots(w))
            if (!s.closed() && static_cast<size_t>(s.queue) == q) lines.push_back(&s);
        const pacing_rule* r = lines.empty() ? nullptr : pacing_of(w, *lines.front());
        if (!r || r->recipient_cap == 0) continue;
        for (const auto& n : w.run.telhead[q]) {
            bool capped = std::all_of(lines.begin(), lines.end(), [&](const zorv_slot* s) {
                const line_pace& lp = p.lines[s->zorvid];
                return at_recipient_cap(*r, lp) && !lp.recipients.count(n->text);
            });
            if (!capped) continue;
            trace(w.log, "%s not sent: every line of provider %d is at its cap of %d distinct recipients in %d days\n",
                  n->text.c_str(), lines.front()->provider, r->recipient_cap, r->recipient_days);
            ++w.metrics.numbers_left_for_caps;
        }
    }
    p.by_provider.clear();
    p.kept_for.clear();
    p.wakes = {};
    p.resting.clear();
    p.queue_drained = false;
    p.given_back.clear();
}
