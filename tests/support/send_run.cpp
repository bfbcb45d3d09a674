/*
 * Plays a fleet of simulated gateways against the daemon and checks the send log afterwards. The
 * order is to construct the fleet, register it, start a run and serve until a condition holds; the
 * expect methods then compare what the gateways recorded with the database. The gateways act only
 * while served, so waits go through serve_until.
 */
#include "send_run.h"

#include <gtest/gtest.h>
#include <set>

#include "test_env.h"

// Gateway 0 is "line0" with password "pw-0". All use provider 1, the 'p1' row that queue_message()
// names. The callbacks keep `this`, so the fleet must not move while its gateways are in use.
send_run_fleet::send_run_fleet(worker& db, int count) {
    sql(db, "insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    for (int i = 0; i < count; ++i) {
        auto g = std::make_unique<gwsim::gateway>("line" + std::to_string(i), "pw-" + std::to_string(i));
        g->on_send = [this](const gwsim::send_request& r) {
            // emplace keeps the existing entry, so a repeated request does not change the time of
            // the first.
            first_send.emplace(r.sends_id, clock::now());
            return gwsim::send_reply{gwsim::answer::ok};
        };
        sql(db, "insert into zorv(name,password,provider) values('" + g->name() + "','" + g->password() + "',1)");
        all.push_back(g.get());
        lines.push_back(std::move(g));
    }
}

// Registration is read from the database: with three gateways the sum of alive must reach "3"
// within 10 seconds.
bool send_run_fleet::register_all(worker& db, int daemon_port) {
    for (gwsim::gateway* g : all) g->keepalive(daemon_port, 1);
    std::string want = std::to_string(all.size());
    return gwsim::serve_until(all, [&] { return value(db, "select sum(alive) from zorv") == want; }, 10000);
}

void send_run_fleet::queue_message(worker& db, int numbers, int first) {
    std::string tels;
    // Three numbers from 100 give "100,101,102", all in one message row.
    for (int i = 0; i < numbers; ++i) tels += (i ? "," : "") + std::to_string(first + i);
    sql(db, "insert into message(type,msg,tel,prov,crontime) values(3,'Dinner at 8','" + tels + "','p1',1)");
}

// The message must be stored before "CRON" prompts the daemon to look for work; the answer is not
// awaited.
void send_run_fleet::start(worker& db, int daemon_port, int numbers, int first) {
    queue_message(db, numbers, first);
    udp_peer front_end;
    front_end.send(daemon_port, "CRON");
}

std::string tail_of(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

size_t send_run_fleet::confirmed() const {
    size_t n = 0;
    for (const gwsim::gateway* g : all) n += g->confirmed.size();
    return n;
}

bool send_run_fleet::serve_until(const std::function<bool()>& done, int timeout_ms) {
    return gwsim::serve_until(all, done, timeout_ms);
}

// Both bounds are exclusive, and a row counts once, at its first handing out.
int send_run_fleet::handed_out_between(clock::time_point from, clock::time_point to) const {
    int n = 0;
    for (const auto& [id, at] : first_send) n += at > from && at < to;
    return n;
}

// Compares in both directions: each confirmation needs a stored row with the same line and SMS
// number.
void send_run_fleet::expect_every_confirmation_stored(worker& db) const {
    std::map<int, std::pair<std::string, std::string>> stored;   // sends id -> line id, SMS number
    for (const auto& r : rows(db, "select id,zorvid,sms_no from sends where `over`=1")) stored[std::stoi(r[0])] = {r[1], r[2]};
    std::map<std::string, std::string> line_id;
    for (const auto& r : rows(db, "select name,id from zorv")) line_id[r[0]] = r[1];
    // Shared by all gateways, so a row confirmed by two different lines is caught too.
    std::set<int> seen;
    size_t total = 0;
    for (const gwsim::gateway* g : all) {
        for (const gwsim::confirmation& c : g->confirmed) {
            ++total;
            EXPECT_TRUE(seen.insert(c.sends_id).second) << "send-log row " << c.sends_id << " confirmed twice";
            auto row = stored.find(c.sends_id);
            if (row == stored.end()) {
                ADD_FAILURE() << g->name() << " confirmed row " << c.sends_id << ", which is not marked sent";
                continue;
            }
            EXPECT_EQ(row->second.first, line_id[g->name()]) << c.sends_id;
            EXPECT_EQ(row->second.second, std::to_string(c.sms_no)) << c.sends_id;
        }
    }
    // Catches the reverse case, a row marked sent that no gateway confirmed: 5 stored rows against
    // 4 confirmations fail here.
    EXPECT_EQ(stored.size(), total);
    EXPECT_EQ(value(db, "select count(*) from (select telnum from sends where `over`=1 group by telnum "
                        "having count(*)>1) t"),
              "0");
}

void send_run_fleet::expect_no_row_given_twice() const {
    for (const gwsim::gateway* g : all) {
        // A new set for each gateway: a row may pass to another gateway, but not come twice to the
        // same one.
        std::set<int> given;
        for (const gwsim::send_request& r : g->sends)
            EXPECT_TRUE(given.insert(r.sends_id).second) << g->name() << " was given send-log row " << r.sends_id
                                                         << " twice";
    }
}
