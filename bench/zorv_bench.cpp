// The benchmark driver: every workload against the real daemon (started
// without -d, as in production) driven by the simulated gateway lines, each
// beside its floor measured in the same run, and one table at the end.
//
//   zorv-bench --bin DIR --db-host ADDR [--db-password PW] [--smoke] [--only NAME]
//              [--db-pid-file FILE] [--galera SCRIPT --cluster-dir DIR --cluster-hosts A,B,C]
//              [--relay-addr ADDR] [--relay-delay-us US] [--remote-rounds N]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mysql.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "delay_relay.h"
#include "fleet.h"
#include "procfs/procfs.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

struct options {
    std::string bin = ".";
    gwsim::database db;
    bool smoke = false;
    std::string only;
    // The cluster workload: scripts/galera.sh, the directory of its nodes and
    // their addresses (node 1 first).
    std::string galera_script, cluster_dir;
    std::vector<std::string> cluster_hosts;
    std::string db_pid_file;   // of the bench's database, for its CPU time
    std::string valgrind;      // the callgrind workload: valgrind and callgrind_control
    // The remote-db workload: where its delay relay listens (port 3306, as the
    // daemon connects; empty: the address after the database's) and the delay
    // each way.
    std::string relay_addr;
    double relay_delay_us = 500;
    int remote_rounds = 3;     // runs of each side, interleaved
    std::string remote_part;   // the one remote-db part to run (keep-alive, inbound, send run); empty: all
};

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// ---------------------------------------------------------------- database

class connection {
public:
    explicit connection(const gwsim::database& d) : c_(mysql_init(nullptr)) {
        if (!mysql_real_connect(c_, d.host.c_str(), d.user.c_str(), d.password.c_str(), d.name.c_str(),
                                static_cast<unsigned>(d.port), nullptr, 0))
            throw std::runtime_error(std::string("connect: ") + mysql_error(c_));
    }
    ~connection() { mysql_close(c_); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void exec(const std::string& sql) {
        if (mysql_real_query(c_, sql.data(), sql.size()) != 0)
            throw std::runtime_error(std::string(mysql_error(c_)) + " [" + sql.substr(0, 200) + "]");
    }
    // Runs a select and reads its rows through; the first column of the first row.
    std::string value(const std::string& sql) {
        exec(sql);
        MYSQL_RES* r = mysql_store_result(c_);
        std::string out;
        if (r) {
            if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) out = row[0];
            mysql_free_result(r);
        }
        return out;
    }
    long number(const std::string& sql) { return std::atol(value(sql).c_str()); }
    // Runs a select and reads every row through; how many.
    long read_all(const std::string& sql) {
        exec(sql);
        MYSQL_RES* r = mysql_store_result(c_);
        long n = 0;
        if (r) {
            while (mysql_fetch_row(r)) ++n;
            mysql_free_result(r);
        }
        return n;
    }
    // Runs a select and reads its rows: the first two columns of each.
    std::vector<std::pair<std::string, std::string>> pairs(const std::string& sql) {
        exec(sql);
        MYSQL_RES* r = mysql_store_result(c_);
        std::vector<std::pair<std::string, std::string>> out;
        if (!r) return out;
        if (mysql_num_fields(r) >= 2)
            while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "", row[1] ? row[1] : "");
        mysql_free_result(r);
        return out;
    }
    std::string escape(const std::string& s) {
        std::string out(s.size() * 2 + 1, '\0');
        out.resize(mysql_real_escape_string(c_, out.data(), s.data(), s.size()));
        return out;
    }

private:
    MYSQL* c_;
};

void clear_tables(connection& c) {
    for (const char* t : {"zorv", "prov", "message", "sends", "receiver", "recvgroup", "receive", "USSD"})
        c.exec(std::string("truncate table ") + t);
}

// Inserts `count` rows of `make(i)` value lists, 1,000 per statement.
void insert_many(connection& c, const std::string& head, long count, const std::function<std::string(long)>& make) {
    for (long from = 0; from < count; from += 1000) {
        std::string sql = head;
        for (long i = from; i < std::min(count, from + 1000); ++i) sql += (i > from ? ",(" : "(") + make(i) + ")";
        c.exec(sql);
    }
}

// ---------------------------------------------------------------- the daemon

using procfs::alive;
using procfs::processes_naming;
using procfs::read_file;

pid_t parent_of(pid_t pid) { return procfs::ids_of(pid).parent; }

// CPU seconds (user and system) of a process.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The machine's CPU time since boot, busy and in all, in clock ticks (/proc/stat).
struct machine_ticks {
    long busy = 0, all = 0;
    static machine_ticks now() {
        std::istringstream f(read_file("/proc/stat"));
        std::string cpu;
        long v[8] = {};
        f >> cpu;
        for (long& x : v) f >> x;
        machine_ticks t;
        for (int i = 0; i < 8; ++i) t.all += v[i];
        t.busy = t.all - v[3] - v[4];   // idle, iowait
        return t;
    }
    // The share of the machine's CPU busy from `before` to this.
    double busy_since(const machine_ticks& before) const {
        return all > before.all ? static_cast<double>(busy - before.busy) / static_cast<double>(all - before.all) : 0;
    }
};

long rss_kib(pid_t pid) {
    std::istringstream f(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

class udp_socket {
public:
    udp_socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a = to(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~udp_socket() { close(fd_); }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    static sockaddr_in to(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send(int port, std::string_view bytes) const {
        sockaddr_in a = to(port);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::optional<std::string> recv(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
    }

private:
    int fd_;
};

int free_port() {
    udp_socket s;
    return s.port();
}

// The daemon as in production: `zorvcron config log` in a directory of its
// own (it detaches); supervisor and worker found by pid, ended at the end.
class daemon_run {
public:
    // `dbhost`: the configuration's host list; empty: the bench's database.
    // `under`: a command the daemon runs under (callgrind), which also gives it longer to start.
    // `extra_config`: lines added to its configuration file.
    daemon_run(const options& o, const std::string& binary, const std::string& dbhost = "",
               const std::vector<std::string>& under = {}, const std::string& extra_config = "")
        : port_(free_port()) {
        char tmpl[] = "/tmp/zorvbench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/config.inc.php") << "<?php\n$dbhost='" << (dbhost.empty() ? o.db.host : dbhost) << "';\n$dbuser='" << o.db.user
                                                << "';\n$dbpw='" << o.db.password << "';\n$dbname='" << o.db.name
                                                << "';\n$zorvcronport='" << port_ << "';\n" << extra_config << "?>\n";
        std::string bin = o.bin + "/" + binary;
        pid_t launcher = fork();
        if (launcher == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            std::string cfg = dir_ + "/config.inc.php", log = dir_ + "/zorvsms.log";
            std::vector<std::string> args = under;
            for (const std::string& a : {bin, cfg, log}) args.push_back(a);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        waitpid(launcher, nullptr, 0);
        const int patience = under.empty() ? 1 : 30;
        for (int i = 0; i < 250 * patience && (supervisor_ < 0 || worker_ < 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto pids = processes_naming(dir_);
            // The supervisor does not lead its session: the process that
            // started the session forks it and exits, and while both live
            // (long under valgrind, which writes its profile at the exit)
            // they look like supervisor and worker.
            for (pid_t p : pids) {
                pid_t parent = parent_of(p);
                bool parent_ours = std::find(pids.begin(), pids.end(), parent) != pids.end();
                if (parent_ours && procfs::ids_of(parent).session != parent) worker_ = p, supervisor_ = parent;
            }
        }
        if (supervisor_ < 0 || worker_ < 0) throw std::runtime_error("daemon did not start: " + bin);
        udp_socket front;
        for (int i = 0; i < 100 * patience; ++i) {
            front.send(port_, "CRON");
            if (front.recv(200) == "OK") return;
        }
        throw std::runtime_error("daemon does not answer CRON");
    }
    ~daemon_run() {
        if (supervisor_ > 0) kill(supervisor_, SIGTERM);
        for (int i = 0; i < 500 && (alive(supervisor_) || alive(worker_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (alive(worker_)) kill(worker_, SIGKILL);
        if (alive(supervisor_)) kill(supervisor_, SIGKILL);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    pid_t worker() const { return worker_; }
    std::string log() const { return read_file(dir_ + "/zorvsms.log"); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    int port_;
    pid_t supervisor_ = -1, worker_ = -1;
};

// One UDP round trip on loopback, the floor's share of every event.
struct round_trip {
    udp_socket a, b;
    void operator()() const {
        a.send(b.port(), "ping");
        b.recv(1000);
        b.send(a.port(), "pong");
        a.recv(1000);
    }
};

// ---------------------------------------------------------------- results

struct result {
    std::string workload, figure_name, unit;
    double figure = 0, floor = 0;   // floor 0: none
    bool higher_is_better = true;
    double goal_ratio = 0;          // ratio goal; 0: an absolute goal only
    std::string goal_text;
    bool met = false;
    std::string notes;
};

std::vector<result> results;

// What a run of the daemon gave: its rate, whether nothing went missing
// (unanswered, unstored, unconfirmed), and the notes on it.
struct measured {
    double rate = 0;
    bool whole = false;
    std::string notes;
};

// The row of a rate against the floor measured beside it, met when the run was
// whole and the ratio reaches `goal`.
result against_floor(const std::string& workload, const std::string& figure, const measured& m, double floor,
                     double goal, const std::string& goal_text) {
    return {workload, figure, "/s", m.rate, floor, true, goal, goal_text, m.whole && m.rate / floor >= goal, m.notes};
}

void print_table() {
    std::printf("\n%-20s %-34s %12s %12s %7s  %-36s %s\n", "workload", "figure", "value", "floor", "ratio", "goal",
                "met");
    for (const result& r : results) {
        char value[32], floor[32], ratio[16];
        std::snprintf(value, sizeof value, "%.2f", r.figure);
        if (r.floor > 0) {
            std::snprintf(floor, sizeof floor, "%.2f", r.floor);
            std::snprintf(ratio, sizeof ratio, "%.2f", r.higher_is_better ? r.figure / r.floor : r.figure / r.floor);
        } else {
            std::snprintf(floor, sizeof floor, "-");
            std::snprintf(ratio, sizeof ratio, "-");
        }
        std::printf("%-20s %-34s %12s %12s %7s  %-36s %s\n", r.workload.c_str(), (r.figure_name + " " + r.unit).c_str(),
                    value, floor, ratio, r.goal_text.c_str(), r.met ? "yes" : "NO");
        std::istringstream notes(r.notes);
        for (std::string line; std::getline(notes, line);) std::printf("%-20s   %s\n", "", line.c_str());
    }
}

void progress_to_stderr(const gwsim::load_stats& s) { std::fprintf(stderr, "  %s\n", s.progress_line().c_str()); }

// Every line sends one keep-alive, so the daemon knows where it is; the
// options for the workload's own run (no more keep-alives unless it sets them).
gwsim::load_options register_lines(gwsim::fleet& f, const daemon_run& d, const char* workload) {
    gwsim::load_options lo;
    lo.daemon_port = d.port();
    lo.duration = 600;   // ends once every line is answered
    lo.settle = 1;
    if (f.run(lo).ka_answered != static_cast<long>(f.size()))
        throw std::runtime_error(std::string(workload) + ": registration incomplete");
    lo.keepalive_budget = 0;
    lo.progress = progress_to_stderr;
    return lo;
}

// A fleet too large for a socket per line: sockets shared over 100 loopback
// addresses, each line at an address and port of its own.
std::unique_ptr<gwsim::fleet> large_fleet(const std::vector<gwsim::credentials>& creds) {
    return std::make_unique<gwsim::fleet>(creds, gwsim::sources_from_text("127.0.50.1-127.0.50.100"),
                                          gwsim::line_sockets::shared);
}

// ---------------------------------------------------------------- workloads

// Empty tables, then `lines` lines on `d` named after `name` (a printf pattern
// of the line's number from 1), with passwords pw0001...
std::vector<gwsim::credentials> fresh_lines(connection& db, const gwsim::database& d, const char* name, int lines) {
    clear_tables(db);
    auto creds = gwsim::credentials_from_pattern(name, "pw%04d", 1, lines);
    gwsim::insert_lines(d, creds, 1);
    return creds;
}

// Floor of keep-alives back to back: the stored-imsi read and the row update
// per keep-alive, the offline marking at most once a second, one round trip;
// keep-alives per second over `duration`, the lines taken in turn.
double keepalive_floor(connection& db, const std::vector<gwsim::credentials>& creds, double duration) {
    const gwsim::load_options lo;
    const long lines = static_cast<long>(creds.size());
    round_trip rt;
    auto start = steady::now();
    long events = 0;
    time_t marked = 0;
    while (seconds_since(start) < duration) {
        size_t i = static_cast<size_t>(events % lines);
        std::string name = db.escape(creds[i].name);
        rt();
        db.value("select imsi from zorv where name='" + name + "' order by id desc limit 1");
        time_t now = time(nullptr);
        db.exec("update zorv set host='127.0.0.1',port=40000,alive=1,num='" + gwsim::fleet::num_of(lo, i) +
                "',`signal`='20',gsm_status='LOGIN',voip_status='LOGIN',voip_state='IDLE',"
                "imei='860000000000000',imsi='" + gwsim::fleet::imsi_of(lo, i) +
                "',iccid='8986000000000000000',carrier='SIM',keepalive_time=now(),keepalive_time_t='" +
                std::to_string(now) + "',remain_time='-1',gsm_login_time=now(),gsm_login_time_t='" +
                std::to_string(now) + "' where name='" + name + "'");
        if (now != marked) {
            marked = now;
            db.exec("update zorv set alive=0,`signal`='',gsm_status='',voip_status='',voip_state='',num='' "
                    "where keepalive_time_t<" + std::to_string(now) + "-92");
        }
        ++events;
    }
    return static_cast<double>(events) / seconds_since(start);
}

// Keep-alives back to back from the registered fleet, at most `window` (64) unanswered.
measured keepalive_back_to_back(gwsim::fleet& f, gwsim::load_options lo, double duration, int window = 64) {
    lo.keepalive_budget = -1;
    lo.keepalive_outstanding = window;
    lo.duration = duration;
    lo.settle = 3;
    gwsim::load_stats s = f.run(lo);
    char notes[160];
    std::snprintf(notes, sizeof notes, "p50 %.2f ms, p99 %.2f ms, unanswered %ld, refused %ld", s.ka_latency.percentile(50),
                  s.ka_latency.percentile(99), s.ka_unanswered, s.ka_refused);
    return {static_cast<double>(s.ka_answered) / duration, s.ka_unanswered == 0 && s.ka_refused == 0, notes};
}

const char* const keepalive_goal = "ratio >= 0.8, nothing unanswered";

// Keep-alive: 1,000 lines, at most 64 unanswered, back to back.
constexpr int keepalive_lines = 1000;
double keepalive_seconds(const options& o) { return o.smoke ? 3 : 20; }

// The daemon (its `$dbhost` = `dbhost`; empty: the bench's database) answering
// the lines' keep-alives back to back.
measured keepalive_by_daemon(const options& o, const std::string& dbhost, const std::vector<gwsim::credentials>& creds) {
    daemon_run d(o, "zorvcron", dbhost);
    gwsim::fleet f(creds);
    return keepalive_back_to_back(f, register_lines(f, d, "keep-alive"), keepalive_seconds(o));
}

void keepalive(const options& o) {
    std::fprintf(stderr, "keep-alive: %d lines, 64 outstanding, %.0f s\n", keepalive_lines, keepalive_seconds(o));
    connection db(o.db);
    auto creds = fresh_lines(db, o.db, "ka%04d", keepalive_lines);
    double floor_rate = keepalive_floor(db, creds, keepalive_seconds(o));
    results.push_back(against_floor("keep-alive", "answered", keepalive_by_daemon(o, "", creds), floor_rate, 0.8,
                                    keepalive_goal));
}

// The phone book knows every sender of the simulated SMS.
void insert_phone_book(connection& db) {
    const gwsim::load_options lo;
    insert_many(db, "insert into receiver(tel,provider,name) values", 10000, [&](long i) {
        std::string num = db.escape(std::string(lo.srcnum_pattern.substr(0, lo.srcnum_pattern.find('%'))) +
                                    (std::to_string(10000 + i).substr(1)));
        return "'" + num + "',1,'friend " + std::to_string(i) + "'";
    });
}

// Inbound SMS: 1,000 lines, unique serials, every SMS stored exactly once.
constexpr int inbound_lines = 1000;
long inbound_count(const options& o) { return o.smoke ? 2000 : 10000; }

std::vector<gwsim::credentials> inbound_setup(connection& db, const gwsim::database& d) {
    auto creds = fresh_lines(db, d, "rx%04d", inbound_lines);
    insert_phone_book(db);
    return creds;
}

// The daemon (its `$dbhost` = `dbhost`; empty: the bench's database) storing
// the lines' SMS, 64 unacknowledged at most, into an emptied inbox that `db`
// then counts.
measured inbound_by_daemon(const options& o, connection& db, const std::string& dbhost,
                           const std::vector<gwsim::credentials>& creds) {
    const long count = inbound_count(o);
    db.exec("truncate table receive");
    daemon_run d(o, "zorvcron", dbhost);
    gwsim::fleet f(creds);
    gwsim::load_options lo = register_lines(f, d, "inbound SMS");
    lo.sms_outstanding = 64;
    lo.sms_count = count;
    lo.duration = 300;
    lo.settle = 0;
    lo.keep_going = [&](const gwsim::load_stats& s) { return s.sms_sent < count || s.outstanding_sms > 0; };
    gwsim::load_stats s = f.run(lo);
    long stored = db.number("select count(*) from receive");
    long distinct_senders_ok = db.number("select count(*) from receive where srcid>0");
    char notes[200];
    std::snprintf(notes, sizeof notes,
                  "sent %ld, acknowledged %ld, repeated %ld, lost %ld, inbox rows %ld (%ld matched), p99 %.2f ms",
                  s.sms_sent, s.sms_answered, s.sms_repeated, s.sms_lost, stored, distinct_senders_ok,
                  s.sms_latency.percentile(99));
    return {static_cast<double>(s.sms_answered) / s.elapsed,
            stored == s.sms_sent && s.sms_answered == s.sms_sent && s.sms_lost == 0, notes};
}

void inbound_sms(const options& o) {
    const long count = inbound_count(o);
    std::fprintf(stderr, "inbound SMS: %d lines, %ld SMS, 64 outstanding\n", inbound_lines, count);
    connection db(o.db);
    auto creds = inbound_setup(db, o.db);

    // Floor: the phone-book lookup and the inbox insert, one round trip.
    double floor_rate;
    {
        round_trip rt;
        auto start = steady::now();
        for (long e = 0; e < count; ++e) {
            std::string num = "1380000" + std::to_string(10000 + e % 10000).substr(1);
            rt();
            db.value("select tel,provider,id,name,0 from receiver where tel='" + num +
                     "' union select tel1,provider1,id,name1,1 from receiver where tel1='" + num +
                     "' union select tel2,provider2,id,name2,2 from receiver where tel2='" + num + "' limit 1");
            db.exec("insert into receive (srcnum,msg,zorvid,zorvname,time,smscnum,provid,srcid,srcname,srclevel) "
                    "values ('" + num + "','load test',1,'rx0001',now(),'',1,1,'friend',0)");
        }
        floor_rate = static_cast<double>(count) / seconds_since(start);
    }

    results.push_back(against_floor("inbound SMS", "stored", inbound_by_daemon(o, db, "", creds), floor_rate, 0.8,
                                    "ratio >= 0.8, exactly once"));
}

// Send run: one message to 20,000 numbers of one provider over 50 instant lines.
constexpr int send_lines = 50;
std::string send_number(long i) { return "15" + std::to_string(100000000 + i); }

// Empty tables, the lines and the provider of a send run, on `d`.
std::vector<gwsim::credentials> send_setup(connection& db, const gwsim::database& d, int lines = send_lines) {
    auto creds = fresh_lines(db, d, "tx%04d", lines);
    db.exec("insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    return creds;
}

// Server counters read before and after a daemon's send run (SHOW GLOBAL
// STATUS, every session of the server): explicit commits, statements, and on
// a cluster node the write-sets it replicated and the flow-control pauses a
// lagging node asked of it (count, total in ns); statements by kind (Com_...).
struct server_counters {
    long commits = 0, questions = 0, replicated = 0, fc_recv = 0, fc_paused_ns = 0;
    std::map<std::string, long> by_kind;
    static server_counters read(connection& db) {
        server_counters c;
        for (const auto& [name, value] : db.pairs("show global status")) {
            long v = std::atol(value.c_str());
            if (name == "Com_commit") c.commits = v;
            else if (name == "Questions") c.questions = v;
            else if (name == "wsrep_replicated") c.replicated = v;
            else if (name == "wsrep_flow_control_recv") c.fc_recv = v;
            else if (name == "wsrep_flow_control_paused_ns") c.fc_paused_ns = v;
            if (name.starts_with("Com_")) c.by_kind[name.substr(4)] = v;
        }
        return c;
    }
    server_counters operator-(const server_counters& b) const { return combined(b, -1); }
    server_counters operator+(const server_counters& b) const { return combined(b, 1); }
    server_counters combined(const server_counters& b, long sign) const {
        server_counters d{commits + sign * b.commits, questions + sign * b.questions,
                          replicated + sign * b.replicated, fc_recv + sign * b.fc_recv,
                          fc_paused_ns + sign * b.fc_paused_ns, {}};
        std::map<std::string, long> all = by_kind;
        for (const auto& [kind, v] : b.by_kind) all[kind] += sign * v;
        for (const auto& [kind, n] : all)
            if (n != 0) d.by_kind[kind] = n;
        return d;
    }
    // "select 2.00, update 1.00, ..." per `per` (the confirmed numbers), most frequent first.
    std::string kinds_per(long per) const {
        std::vector<std::pair<long, std::string>> order;
        for (const auto& [kind, n] : by_kind) order.emplace_back(-n, kind);
        std::sort(order.begin(), order.end());
        std::string out;
        char item[80];
        for (const auto& [n, kind] : order) {
            std::snprintf(item, sizeof item, "%s%s %.3f", out.empty() ? "" : ", ", kind.c_str(),
                          static_cast<double>(-n) / static_cast<double>(std::max(per, 1L)));
            out += item;
        }
        return out;
    }
};

struct send_outcome {
    gwsim::load_stats lines;
    double span = 0;            // first SEND line to last OK, s
    long confirmed = 0;         // send-log rows marked over
    server_counters counted;    // by the database `db` of send_by_daemon, over the run
    double server_cpu = 0;      // CPU seconds of the database servers over the run
    double worker_cpu = 0;      // and of the daemon's worker
};

// CPU seconds of the processes whose pids the files name (0 for one that is gone).
double cpu_of(const std::vector<std::string>& pid_files) {
    double sum = 0;
    for (const std::string& f : pid_files) {
        pid_t pid = static_cast<pid_t>(std::atol(read_file(f).c_str()));
        if (pid > 0 && alive(pid)) sum += cpu_seconds(pid);
    }
    return sum;
}

// The daemon (its `$dbhost` = `dbhost`) sends one message to `numbers` numbers
// over the lines of send_setup; `db` is a connection to the database it writes
// first; `servers` name the pid files of the database servers.
// `under` and `mark` as for the callgrind workload: the daemon under a command,
// `mark(worker, true)` before the CRON, `mark(worker, false)` when the run is done.
send_outcome send_by_daemon(const options& o, connection& db, const std::string& dbhost,
                            const std::vector<gwsim::credentials>& creds, long numbers,
                            const std::vector<std::string>& servers = {}, const std::vector<std::string>& under = {},
                            const std::function<void(pid_t, bool)>& mark = {}, const std::string& extra_config = "") {
    daemon_run d(o, "zorvcron", dbhost, under, extra_config);
    gwsim::fleet f(creds);
    gwsim::load_options lo = register_lines(f, d, "send run");
    std::string tel;
    for (long i = 0; i < numbers; ++i) tel += (i ? "," : "") + send_number(i);
    db.exec("insert into message(type,msg,tel,prov,crontime) values(3,'bench','" + tel + "','p1',1)");
    send_outcome out;
    server_counters before = server_counters::read(db);
    double server_cpu = cpu_of(servers), worker_cpu = cpu_seconds(d.worker());
    udp_socket front;
    if (mark) mark(d.worker(), true);
    front.send(d.port(), "CRON");
    lo.keepalive_budget = 0;
    lo.duration = under.empty() ? 600 : 3600;
    lo.settle = 0;
    lo.progress_every = 2;
    lo.keep_going = [&](const gwsim::load_stats& s) { return s.done_lines < static_cast<long>(creds.size()); };
    out.lines = f.run(lo);
    if (mark) mark(d.worker(), false);
    out.counted = server_counters::read(db) - before;
    out.server_cpu = cpu_of(servers) - server_cpu;
    out.worker_cpu = cpu_seconds(d.worker()) - worker_cpu;
    out.span = out.lines.last_ok_at - out.lines.first_send_at;
    out.confirmed = db.number("select count(*) from sends where `over`=1");
    return out;
}

// Numbers confirmed per second of a send run of `numbers`, first SEND line to
// last OK; whole when every send-log row is confirmed.
measured confirmed_rate(const send_outcome& r, long numbers) {
    char notes[200];
    std::snprintf(notes, sizeof notes, "confirmed rows %ld of %ld; first MSG after %.2f s; sending %.2f s", r.confirmed,
                  numbers, r.lines.first_msg_at, r.span);
    return {r.span > 0 ? static_cast<double>(r.lines.send_ok) / r.span : 0, r.confirmed == numbers, notes};
}

// Floor of a send run: the send-log update of a confirmed number and the
// quota read of its line, one round trip; numbers per second.
double send_floor(connection& db, long numbers, int lines) {
    insert_many(db, "insert into sends(messageid,userid,telnum,provider,total) values", numbers,
                [&](long i) { return "999,0,'" + send_number(i) + "',1,1"; });
    long first = db.number("select min(id) from sends");
    round_trip rt;
    auto start = steady::now();
    for (long e = 0; e < numbers; ++e) {
        rt();
        std::string line = std::to_string(e % lines + 1);
        db.exec("update sends set `over`=1,zorvid=" + line + ",sms_no=" + std::to_string(e + 1) +
                " where id=" + std::to_string(first + e) + " and messageid=999");
        db.value("select remain_count,remain_count_d from zorv where id=" + line);
    }
    double rate = static_cast<double>(numbers) / seconds_since(start);
    db.exec("truncate table sends");
    return rate;
}

// One message to `numbers` numbers of one provider over `lines` instant lines.
void send_workload(const options& o, const std::string& workload, int lines, long numbers) {
    std::fprintf(stderr, "%s: %ld numbers over %d lines\n", workload.c_str(), numbers, lines);
    connection db(o.db);
    auto creds = send_setup(db, o.db, lines);

    double floor_rate = send_floor(db, numbers, lines);

    results.push_back(against_floor(workload, "confirmed", confirmed_rate(send_by_daemon(o, db, "", creds, numbers), numbers),
                                    floor_rate, 0.7, "ratio >= 0.7"));
}

long send_run_numbers(const options& o) { return o.smoke ? 2000 : 20000; }
void send_run(const options& o) { send_workload(o, "send run", send_lines, send_run_numbers(o)); }

// A paced send run: 200 lines, each waiting a gap drawn between 1 and 3 s
// after every SMS it confirms. The goal is the rate the gaps allow, lines ÷
// mean gap (100 a second), within 10 %: the run neither spins nor sleeps
// past a line's gap. A run of 60 s, so that the lines' first SMS, which no
// gap precedes, add little (200 of 6,000).
void paced(const options& o) {
    constexpr int lines = 200;
    constexpr double mean_gap = 2.0;
    const long numbers = o.smoke ? 1000 : 6000;
    std::fprintf(stderr, "paced: %ld numbers over %d lines, gaps of 1 to 3 s\n", numbers, lines);
    connection db(o.db);
    auto creds = send_setup(db, o.db, lines);
    send_outcome r = send_by_daemon(o, db, "", creds, numbers, {}, {}, {},
                                    "$zorvcron_pace_gap_min='1';\n$zorvcron_pace_gap_max='3';\n");
    measured m = confirmed_rate(r, numbers);
    double expected = lines / mean_gap, ratio = m.rate / expected;
    // The "floor" here is the rate the gaps allow: the goal is to be close to it, from either side.
    results.push_back({"paced send run", "confirmed", "/s", m.rate, expected, true, 0.9,
                       "ratio 0.9 to 1.1 of lines / mean gap", m.whole && ratio >= 0.9 && ratio <= 1.1,
                       m.notes});
}

// The send run at fleet scale: 50,000 numbers over 5,000 lines.
void send_fleet(const options& o) {
    send_workload(o, "send run 5k lines", o.smoke ? 500 : 5000, o.smoke ? 5000 : 50000);
}

// The three-node cluster of scripts/galera.sh, started for the cluster
// workload and stopped when it ends (bench/run.sh stops it too, on any exit).
class galera_cluster {
public:
    explicit galera_cluster(const options& o) : o_(o) {
        if (o.galera_script.empty() || o.cluster_dir.empty() || o.cluster_hosts.size() != 3)
            throw std::runtime_error("no cluster: --galera SCRIPT, --cluster-dir DIR and --cluster-hosts A,B,C needed");
        auto start = steady::now();
        if (script("start") != 0) {
            script("stop");
            throw std::runtime_error("scripts/galera.sh start failed");
        }
        started_ = true;
        took_ = seconds_since(start);
    }
    ~galera_cluster() {
        if (started_) script("stop");
    }
    galera_cluster(const galera_cluster&) = delete;
    galera_cluster& operator=(const galera_cluster&) = delete;
    double start_seconds() const { return took_; }

private:
    int script(const char* command) const {
        pid_t pid = fork();
        if (pid == 0) {
            // Its messages go to stderr, with the driver's progress.
            dup2(2, 1);
            execl(o_.galera_script.c_str(), o_.galera_script.c_str(), command, o_.cluster_dir.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const options& o_;
    bool started_ = false;
    double took_ = 0;
};

// Cluster: the send run against the bench's single server and against a
// three-node Galera cluster with the daemon's `$dbhost` listing its nodes
// (node 1 first). The figure is the cluster's time per confirmed number over
// the single server's, both measured in this run: two rounds in the order one
// server, cluster, cluster, one server, so that a change of the machine's load
// during the run weighs on both alike.
struct send_side {
    std::string dbhost;                // the daemon's $dbhost; empty: the bench's database
    gwsim::database first;             // the database the daemon writes first
    std::vector<std::string> servers;  // pid files of its servers
    std::vector<double> ms;            // time per confirmed number of every run
    send_outcome sum;                  // over the runs
    long numbers = 0, runs_complete = 0;
    double first_msg = 0;              // CRON to the first MSG line, summed over the runs
    void run(const options& o, long count) {
        connection db(first);
        auto creds = send_setup(db, first);
        send_outcome r = send_by_daemon(o, db, dbhost, creds, count, servers);
        ms.push_back(r.lines.send_ok > 0 ? 1000 * r.span / static_cast<double>(r.lines.send_ok) : 0);
        numbers += count;
        if (r.confirmed == count) ++runs_complete;
        sum.span += r.span;
        sum.confirmed += r.confirmed;
        sum.lines.send_ok += r.lines.send_ok;
        first_msg += r.lines.first_msg_at;
        sum.counted = sum.counted + r.counted;
        sum.server_cpu += r.server_cpu;
        sum.worker_cpu += r.worker_cpu;
    }
    double ms_per() const {
        return sum.lines.send_ok > 0 ? 1000 * sum.span / static_cast<double>(sum.lines.send_ok) : 0;
    }
    double per(double count) const { return sum.confirmed > 0 ? count / static_cast<double>(sum.confirmed) : 0; }
    std::string runs() const {
        std::string out;
        char item[32];
        for (double m : ms) std::snprintf(item, sizeof item, "%s%.3f", out.empty() ? "" : "/", m), out += item;
        return out;
    }
};

void cluster(const options& o) {
    const long numbers = o.smoke ? 2000 : 20000;
    const int rounds = 2;
    std::fprintf(stderr, "cluster: %ld numbers over %d lines, one server and three nodes, %d rounds\n", numbers,
                 send_lines, rounds);
    galera_cluster nodes(o);
    std::fprintf(stderr, "cluster: started in %.1f s\n", nodes.start_seconds());
    send_side single, three;
    single.first = o.db;
    if (!o.db_pid_file.empty()) single.servers = {o.db_pid_file};
    three.first = o.db;
    three.first.host = o.cluster_hosts[0];
    three.dbhost = o.cluster_hosts[0] + "," + o.cluster_hosts[1] + "," + o.cluster_hosts[2];
    for (int k = 1; k <= 3; ++k) three.servers.push_back(o.cluster_dir + "/node" + std::to_string(k) + "/node.pid");
    for (int round = 0; round < rounds; ++round) {
        send_side& a = round % 2 ? three : single;
        send_side& b = round % 2 ? single : three;
        a.run(o, numbers);
        b.run(o, numbers);
    }
    // What node 1 committed has reached node 3.
    gwsim::database last = o.db;
    last.host = o.cluster_hosts[2];
    connection node3(last);
    node3.exec("set session wsrep_sync_wait=1");
    long replicated_rows = node3.number("select count(*) from sends where `over`=1");

    double value = three.ms_per(), floor = single.ms_per();
    bool complete = single.runs_complete == rounds && three.runs_complete == rounds && replicated_rows == numbers;
    const server_counters &c1 = single.sum.counted, &c3 = three.sum.counted;
    char notes[900];
    std::snprintf(notes, sizeof notes,
                  "%d runs of %ld numbers each: confirmed rows %ld of %ld on one server, %ld of %ld on node 1, "
                  "%ld of %ld on node 3 (last run); cluster started in %.0f s\n"
                  "ms per confirmed number by run (in order): one server %s, three nodes %s\n"
                  "sending %.2f s on one server, %.2f s on three nodes; "
                  "CRON to first MSG %.2f s, %.2f s (mean of a run)\n"
                  "per confirmed number, one server: %.3f commits, %.2f statements, %.3f ms server CPU, "
                  "%.3f ms worker CPU\n"
                  "per confirmed number, three nodes: %.3f commits, %.3f write-sets replicated, %.2f statements, "
                  "%.3f ms CPU of the nodes, %.3f ms worker CPU; flow-control pauses %ld, %.2f s",
                  rounds, numbers, single.sum.confirmed, single.numbers, three.sum.confirmed, three.numbers,
                  replicated_rows, numbers, nodes.start_seconds(), single.runs().c_str(), three.runs().c_str(),
                  single.sum.span, three.sum.span, single.first_msg / rounds,
                  three.first_msg / rounds, single.per(c1.commits), single.per(c1.questions),
                  single.per(1000 * single.sum.server_cpu), single.per(1000 * single.sum.worker_cpu),
                  three.per(c3.commits), three.per(c3.replicated), three.per(c3.questions),
                  three.per(1000 * three.sum.server_cpu), three.per(1000 * three.sum.worker_cpu), c3.fc_recv,
                  static_cast<double>(c3.fc_paused_ns) / 1e9);
    std::fprintf(stderr, "cluster: statements per confirmed number by kind, one server: %s\n",
                 c1.kinds_per(single.sum.confirmed).c_str());
    std::fprintf(stderr, "cluster: statements per confirmed number by kind, node 1: %s\n",
                 c3.kinds_per(three.sum.confirmed).c_str());
    results.push_back({"cluster", "time per confirmed", "ms", value, floor, false, 1.5, "<= 1.5 x one server",
                       complete && floor > 0 && value <= 1.5 * floor, notes});
}

// The address after `address` (127.0.0.64 -> 127.0.0.65).
std::string next_address(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) throw std::runtime_error("not an IPv4 address: " + address);
    a.s_addr = htonl(ntohl(a.s_addr) + 1);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The delay relay in front of the bench's database for the daemon: where it
// listens (--relay-addr, or the address after the database's).
std::string relay_address(const options& o) { return o.relay_addr.empty() ? next_address(o.db.host) : o.relay_addr; }

// Median round trip of `select 1` on `db`, ms.
double select_round_trip_ms(connection& db) {
    std::vector<double> ms;
    for (int i = 0; i < 201; ++i) {
        auto start = steady::now();
        db.value("select 1");
        ms.push_back(1000 * seconds_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The median of the runs' rates.
double median_rate(std::vector<measured> runs) {
    std::sort(runs.begin(), runs.end(), [](const measured& a, const measured& b) { return a.rate < b.rate; });
    size_t n = runs.size();
    return n % 2 ? runs[n / 2].rate : (runs[n / 2 - 1].rate + runs[n / 2].rate) / 2;
}

// Database at a distance: the keep-alive, inbound SMS and send run workloads
// with the daemon's `$dbhost` on the delay relay (tools/delay_relay, a thread
// of the driver) in front of the bench's database, each beside the same
// workload with the database direct. The sides alternate in rounds (direct
// then relay, relay then direct, ...: --remote-rounds, 3 by default), so that
// a change of the machine's load weighs on both alike; a side's figure is the
// median of its runs, which one run thrown off by the machine does not move,
// the direct side's standing as the floor of the ratio. The relay's thread
// shares the machine: its CPU time in each relayed run is noted.
void remote_db(const options& o) {
    const std::string at = relay_address(o);
    const auto delay = std::chrono::nanoseconds(static_cast<long long>(o.relay_delay_us * 1000));
    delay_relay::relay relay({at, o.db.port}, {o.db.host, o.db.port}, {delay, delay});
    connection db(o.db);
    gwsim::database far = o.db;
    far.host = at;
    char probe[200];
    {
        connection through(far);
        double relayed = select_round_trip_ms(through);
        std::snprintf(probe, sizeof probe,
                      "relay on %s, %.0f us each way: select 1 round trip p50 %.3f ms through it, %.3f ms direct",
                      at.c_str(), o.relay_delay_us, relayed, select_round_trip_ms(db));
    }
    std::fprintf(stderr, "remote-db: %s\n", probe);
    // `run(dbhost)`: the workload's daemon with that `$dbhost` (empty: direct).
    auto side_by_side = [&](const std::string& workload, const std::string& figure, double goal,
                            const std::string& goal_text, const std::function<measured(const std::string&)>& run) {
        if (!o.remote_part.empty() && o.remote_part != workload) return;
        std::fprintf(stderr, "remote-db: %s, %d rounds of direct and relay, each round's order the last's reversed\n",
                     workload.c_str(), o.remote_rounds);
        std::vector<measured> direct, relayed;
        std::vector<delay_relay::counts> relay_use;   // in each relayed run
        std::vector<double> busy_direct, busy_relayed;   // the machine's CPU busy in each run
        auto directly = [&] {
            machine_ticks before = machine_ticks::now();
            direct.push_back(run(""));
            busy_direct.push_back(machine_ticks::now().busy_since(before));
        };
        auto through_relay = [&] {
            delay_relay::counts before = relay.relayed();
            machine_ticks ticks = machine_ticks::now();
            relayed.push_back(run(at));
            busy_relayed.push_back(machine_ticks::now().busy_since(ticks));
            relay_use.push_back(relay.relayed().since(before));
        };
        for (int round = 0; round < o.remote_rounds; ++round) {
            if (round % 2 == 0) directly(), through_relay();
            else through_relay(), directly();
        }
        double d = median_rate(direct), r = median_rate(relayed);
        bool whole = std::all_of(direct.begin(), direct.end(), [](const measured& m) { return m.whole; }) &&
                     std::all_of(relayed.begin(), relayed.end(), [](const measured& m) { return m.whole; });
        std::string runs = "runs by round, direct / through the relay, /s (the machine's CPU busy in each; the "
                           "relay's CPU, its chunks up and down):";
        for (size_t i = 0; i < direct.size(); ++i) {
            char item[240];
            const delay_relay::counts& u = relay_use[i];
            std::snprintf(item, sizeof item, " %.2f%s / %.2f%s (%.0f %% / %.0f %%; %.2f s, %llu and %llu)%s",
                          direct[i].rate, direct[i].whole ? "" : " (not whole)", relayed[i].rate,
                          relayed[i].whole ? "" : " (not whole)", 100 * busy_direct[i], 100 * busy_relayed[i],
                          u.cpu_seconds, static_cast<unsigned long long>(u.chunks_up),
                          static_cast<unsigned long long>(u.chunks_down), i + 1 < direct.size() ? ";" : "");
            runs += item;
        }
        results.push_back({"remote-db " + workload, figure + " via relay", "/s", r, d, true, goal, goal_text,
                           whole && r / d >= goal,
                           std::string(probe) + "\nmedians of " + std::to_string(o.remote_rounds) + " runs each; " +
                               runs + "\ndirect (first run): " + direct[0].notes +
                               "\nthrough the relay (first run): " + relayed[0].notes});
    };
    auto keepalive_creds = fresh_lines(db, o.db, "ka%04d", keepalive_lines);
    side_by_side("keep-alive", "answered", 0.8, keepalive_goal,
                 [&](const std::string& dbhost) { return keepalive_by_daemon(o, dbhost, keepalive_creds); });
    auto inbound_creds = inbound_setup(db, o.db);
    side_by_side("inbound", "stored", 0.8, "ratio >= 0.8, exactly once",
                 [&](const std::string& dbhost) { return inbound_by_daemon(o, db, dbhost, inbound_creds); });
    const long numbers = send_run_numbers(o);
    side_by_side("send run", "confirmed", 0.7, "ratio >= 0.7", [&](const std::string& dbhost) {
        auto creds = send_setup(db, o.db);
        return confirmed_rate(send_by_daemon(o, db, dbhost, creds, numbers), numbers);
    });
}

// Recipient expansion: a message to 100,000 phone-book numbers, until the first MSG line.
void expansion(const options& o) {
    const long numbers = o.smoke ? 10000 : 100000;
    std::fprintf(stderr, "recipient expansion: %ld numbers\n", numbers);
    connection db(o.db);
    clear_tables(db);
    auto creds = gwsim::credentials_from_pattern("ex%02d", "pw%02d", 1, 1);
    gwsim::insert_lines(o.db, creds, 1);
    db.exec("insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    insert_many(db, "insert into receiver(tel,provider,name) values", numbers,
                [&](long i) { return "'16" + std::to_string(100000000 + i) + "',1,'r" + std::to_string(i) + "'"; });

    // Floor: one multi-row insert per 1,000 send-log rows inside one transaction, one round trip.
    double floor_s;
    {
        round_trip rt;
        auto start = steady::now();
        rt();
        db.exec("start transaction");
        insert_many(db, "insert into sends(messageid,userid,telnum,recvid,recvlev,provider,zorvid,total) values", numbers,
                    [&](long i) {
                        return "1,0,'4916" + std::to_string(100000000 + i) + "'," + std::to_string(i + 1) + ",0,1,0,1";
                    });
        db.exec("commit");
        floor_s = seconds_since(start);
        db.exec("truncate table sends");
    }

    daemon_run d(o, "zorvcron");
    gwsim::fleet f(creds);
    gwsim::load_options lo = register_lines(f, d, "expansion");
    db.exec("insert into message(type,msg,recv,recv1,recv2,crontime) values(2,'bench','provider=1','0','0',1)");
    udp_socket front;
    double cron_at = -1;   // seconds into the run
    lo.keepalive_budget = 0;
    lo.duration = 600;
    lo.settle = 0;
    lo.keep_going = [&](const gwsim::load_stats& s) {
        if (cron_at < 0) {
            cron_at = s.elapsed;
            front.send(d.port(), "CRON");
        }
        return s.msg_lines == 0;
    };
    gwsim::load_stats s = f.run(lo);
    double took = s.first_msg_at - cron_at;
    long rows = db.number("select count(*) from sends");
    char notes[160];
    std::snprintf(notes, sizeof notes, "send-log rows %ld of %ld", rows, numbers);
    results.push_back({"recipient expansion", "pick to first MSG", "s", took, floor_s, false, 3, "<= 3 x floor",
                       s.msg_lines > 0 && rows == numbers && took <= 3 * floor_s, notes});
}

// Idle: 50,000 registered lines, no traffic; the worker's CPU and memory.
void idle(const options& o) {
    const int lines = o.smoke ? 10000 : 50000;
    const double span = o.smoke ? 5 : 60;
    std::fprintf(stderr, "idle: %d registered lines, %.0f s\n", lines, span);
    connection db(o.db);
    clear_tables(db);
    auto creds = gwsim::credentials_from_pattern("id%05d", "pw%05d", 1, lines);
    gwsim::insert_lines(o.db, creds, 1);
    daemon_run d(o, "zorvcron");
    auto f = large_fleet(creds);
    gwsim::load_options lo = register_lines(*f, d, "idle");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpu_seconds(d.worker());
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    double used = cpu_seconds(d.worker()) - before;
    double rss = static_cast<double>(rss_kib(d.worker())) / 1024.0;
    // Scaled to 60 s in the short mode.
    double per_minute = used * 60 / span;
    results.push_back({"idle", "CPU per 60 s", "s", per_minute, 0, false, 0, "< 0.05 s", per_minute < 0.05,
                       std::to_string(lines) + " lines; measured over " + std::to_string(static_cast<int>(span)) +
                           " s (clock ticks of 0.01 s)"});
    results.push_back({"idle", "resident memory", "MiB", rss, 0, false, 0, "< 128 MiB", rss < 128, ""});
}

// Every line of `f` a keep-alive every 30 s for `duration` seconds: what the
// lines saw, the worker's CPU in cores over it, and whether every keep-alive
// was answered.
struct every_30s {
    gwsim::load_stats s;
    double cores = 0;
    bool answered = false;
};
every_30s keepalives_every_30s(gwsim::fleet& f, const daemon_run& d, gwsim::load_options lo, double duration) {
    lo.keepalive_budget = -1;
    lo.keepalive_interval = 30;
    lo.duration = duration;
    lo.settle = 3;
    double cpu = cpu_seconds(d.worker());
    every_30s r{f.run(lo)};
    r.cores = (cpu_seconds(d.worker()) - cpu) / r.s.elapsed;
    r.answered = r.s.ka_unanswered == 0 && r.s.ka_refused == 0 && r.s.ka_answered == r.s.ka_sent;
    return r;
}

// Keep-alives of 10,000 and 50,000 lines: each line every 30 s for 60 s
// (1,667 per second at 50,000), then back to back beside the floor over the
// same rows.
void fleet_keepalive(const options& o) {
    const double paced = o.smoke ? 10 : 60, back_to_back = o.smoke ? 3 : 15;
    for (int lines : {o.smoke ? 2000 : 10000, o.smoke ? 10000 : 50000}) {
        const std::string k = std::to_string(lines / 1000) + "k";
        std::fprintf(stderr, "keep-alive %s: %d lines every 30 s for %.0f s, then back to back %.0f s\n", k.c_str(),
                     lines, paced, back_to_back);
        connection db(o.db);
        clear_tables(db);
        auto creds = gwsim::credentials_from_pattern("kf%05d", "pw%05d", 1, lines);
        gwsim::insert_lines(o.db, creds, 1);
        double floor_rate = keepalive_floor(db, creds, back_to_back);

        daemon_run d(o, "zorvcron");
        auto f = large_fleet(creds);
        gwsim::load_options lo = register_lines(*f, d, "keep-alive");
        auto [s, cores, answered] = keepalives_every_30s(*f, d, lo, paced);
        const bool cpu_goal = lines >= 50000;
        char notes[200];
        std::snprintf(notes, sizeof notes,
                      "%d lines: sent %ld (%.0f /s), answered %ld, unanswered %ld, refused %ld; p50 %.2f ms, p99 %.2f ms",
                      lines, s.ka_sent, static_cast<double>(s.ka_sent) / paced, s.ka_answered, s.ka_unanswered,
                      s.ka_refused, s.ka_latency.percentile(50), s.ka_latency.percentile(99));
        results.push_back({"keep-alive " + k + " /30s", "worker CPU", "cores", cores, 0, false, 0,
                           cpu_goal ? "< 0.5 core, nothing unanswered" : "nothing unanswered",
                           answered && (!cpu_goal || cores < 0.5), notes});
        results.push_back(against_floor("keep-alive " + k + " b2b", "answered",
                                        keepalive_back_to_back(*f, lo, back_to_back), floor_rate, 0.8, keepalive_goal));
    }
}

// Registry rebuild: the front end's `zorv` with 50,000 rows, from the command
// to its OK; the floor reads the same rows in one query. Medians of 5.
void rebuild(const options& o) {
    const int lines = o.smoke ? 10000 : 50000, times = 5;
    std::fprintf(stderr, "registry rebuild: %d rows, %d times\n", lines, times);
    connection db(o.db);
    clear_tables(db);
    auto creds = gwsim::credentials_from_pattern("rb%05d", "pw%05d", 1, lines);
    gwsim::insert_lines(o.db, creds, 1);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> floor_s;
    for (int i = 0; i < times; ++i) {
        round_trip rt;
        auto start = steady::now();
        rt();
        if (db.read_all("select id,name,password,provider,group_id from zorv order by id") != lines)
            throw std::runtime_error("registry rebuild: floor read a wrong number of rows");
        floor_s.push_back(seconds_since(start));
    }
    daemon_run d(o, "zorvcron");
    udp_socket front;
    auto reload = [&] {
        auto start = steady::now();
        front.send(d.port(), "zorv");
        if (front.recv(120000) != "OK") throw std::runtime_error("registry rebuild: no OK to zorv");
        return seconds_since(start);
    };
    // The rows as the daemon's start left them (offline), then every line online.
    std::vector<double> offline, online;
    for (int i = 0; i < times; ++i) offline.push_back(reload());
    for (int i = 0; i < times; ++i) {
        db.exec("update zorv set alive=1,`signal`='20',gsm_status='LOGIN',num=concat('1390',id)");
        online.push_back(reload());
    }
    double value = median(offline), floor = median(floor_s);
    char notes[200];
    std::snprintf(notes, sizeof notes, "%d rows; with every row online (its offline marking writes them all) %.3f s",
                  lines, median(online));
    results.push_back({"registry rebuild", "zorv to OK", "s", value, floor, false, 2, "<= 2 x floor",
                       value <= 2 * floor, notes});
}

// ---------------------------------------------------------------- the database frozen, overload, at a distance

// The bench's database server (--db-pid-file) stopped by SIGSTOP until thaw()
// or the end of the scope, whatever ends the workload.
class frozen_database {
public:
    explicit frozen_database(const options& o) : pid_(static_cast<pid_t>(std::atol(read_file(o.db_pid_file).c_str()))) {
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
            throw std::runtime_error("cannot freeze the database (--db-pid-file '" + o.db_pid_file + "')");
    }
    ~frozen_database() { thaw(); }
    frozen_database(const frozen_database&) = delete;
    frozen_database& operator=(const frozen_database&) = delete;
    void thaw() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// "12.34 ms", or "unanswered" for an infinite latency.
std::string ms_text(double seconds) {
    if (std::isinf(seconds)) return "unanswered";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", 1000 * seconds);
    return buf;
}

// The database frozen: 1,000 lines each send a keep-alive every 10 s; the
// bench's database is stopped (SIGSTOP) for 30 s after 5 s, then runs again
// for 15 s. Keep-alives sent during the freeze: the share answered before
// SIGCONT (of those sent at least a second before it) and their latency
// (unanswered ones count as infinitely late); after SIGCONT, how many went
// unanswered.
void hang(const options& o) {
    constexpr int lines = 1000;
    constexpr double every = 10;
    const double before = o.smoke ? 3 : 5, freeze = o.smoke ? 10 : 30, after = o.smoke ? 5 : 15;
    std::fprintf(stderr, "hang: %d lines, a keep-alive every %.0f s each, the database frozen %.0f s\n", lines, every,
                 freeze);
    connection db(o.db);
    auto creds = fresh_lines(db, o.db, "hg%04d", lines);
    daemon_run d(o, "zorvcron");
    gwsim::fleet f(creds);
    gwsim::load_options lo = register_lines(f, d, "hang");
    lo.keepalive_budget = -1;
    lo.keepalive_interval = every;
    lo.keepalive_timeout = every;   // a late answer is still timed, up to the line's next keep-alive
    lo.duration = before + freeze + after;
    lo.settle = every;
    constexpr double never = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> keepalives;   // sent, when answered (never: unanswered)
    lo.on_event = [&](const gwsim::line_event& e) {
        if (e.what == gwsim::line_event::kind::keepalive_answered)
            keepalives.emplace_back(e.sent, e.ok ? e.at : never);
        else if (e.what == gwsim::line_event::kind::keepalive_given_up)
            keepalives.emplace_back(e.sent, never);
    };
    std::optional<frozen_database> frozen;
    double freeze_at = -1, thaw_at = -1;
    const double traffic = lo.duration;
    lo.keep_going = [&](const gwsim::load_stats& s) {
        if (freeze_at < 0 && s.elapsed >= before) {
            frozen.emplace(o);
            freeze_at = s.elapsed;
        }
        if (freeze_at >= 0 && thaw_at < 0 && s.elapsed >= freeze_at + freeze) {
            frozen->thaw();
            thaw_at = s.elapsed;
        }
        return s.elapsed < traffic || s.outstanding_ka > 0;
    };
    gwsim::load_stats s = f.run(lo);
    frozen.reset();
    if (thaw_at < 0) throw std::runtime_error("hang: the run ended before the thaw");

    std::vector<double> latency;   // of the keep-alives sent during the freeze
    long counted = 0, answered_frozen = 0, answered_late = 0, unanswered_after = 0, sent_after = 0;
    for (const auto& [sent, at] : keepalives) {
        if (sent >= freeze_at && sent < thaw_at) {
            latency.push_back(at - sent);
            if (sent < thaw_at - 1) ++counted, answered_frozen += at < thaw_at;
            answered_late += at >= thaw_at && at != never;
        } else if (sent >= thaw_at) {
            ++sent_after;
            unanswered_after += at == never;
        }
    }
    if (latency.empty() || counted == 0) throw std::runtime_error("hang: no keep-alive fell into the freeze");
    std::sort(latency.begin(), latency.end());
    double p50 = latency[latency.size() / 2], p99 = latency[latency.size() * 99 / 100];
    double share = static_cast<double>(answered_frozen) / static_cast<double>(counted);
    char notes[400];
    std::snprintf(notes, sizeof notes,
                  "frozen %.1f-%.1f s into the run; %zu keep-alives sent during it: %ld of the %ld sent up to 1 s "
                  "before SIGCONT answered before it (%.4f), %ld answered only after it; latency p50 %s, p99 %s",
                  freeze_at, thaw_at, latency.size(), answered_frozen, counted, share, answered_late, ms_text(p50).c_str(),
                  ms_text(p99).c_str());
    results.push_back({"hang", "answered while frozen", "share", share, 0, true, 0, "all answered", share == 1, notes});
    std::snprintf(notes, sizeof notes, "p50 %s", ms_text(p50).c_str());
    results.push_back({"hang", "p99 latency while frozen", "ms", 1000 * p99, 0, false, 0, "< 1000 ms", p99 < 1,
                       notes});
    std::snprintf(notes, sizeof notes, "%ld sent after SIGCONT; whole run: sent %ld, answered %ld, refused %ld",
                  sent_after, s.ka_sent, s.ka_answered, s.ka_refused);
    results.push_back({"hang", "unanswered after SIGCONT", "count", static_cast<double>(unanswered_after), 0, false, 0,
                       "0", unanswered_after == 0 && s.ka_refused == 0, notes});
}

// Overload: 10,000 lines, the worker's back-to-back rate R measured first
// (every line a keep-alive outstanding, 10 s: with 64, or 1,000, the rate is
// bounded by that many per round trip of a pass's write, not by the worker),
// then keep-alives offered at 2 R for 60 s, each line
// in turn: the answers the lines receive in every 10 s window (late ones,
// after the line gave its keep-alive up, included: the worker did answer),
// against R. Then the phase right after: back to back again, 64
// outstanding, 10 s: when its first answer came, and nothing unanswered.
void overload(const options& o) {
    const int lines = o.smoke ? 2000 : 10000;
    const double measure = o.smoke ? 3 : 10, span = o.smoke ? 20 : 60, window = o.smoke ? 5 : 10,
                 after = o.smoke ? 3 : 10;
    std::fprintf(stderr, "overload: %d lines; back to back %.0f s, then twice that rate %.0f s, then back to back %.0f s\n",
                 lines, measure, span, after);
    connection db(o.db);
    auto creds = fresh_lines(db, o.db, "ov%05d", lines);
    daemon_run d(o, "zorvcron");
    auto f = large_fleet(creds);
    gwsim::load_options lo = register_lines(*f, d, "overload");
    const int deep = lines;
    const measured capacity = keepalive_back_to_back(*f, lo, measure, deep);
    if (capacity.rate <= 0) throw std::runtime_error("overload: no keep-alive answered back to back");

    gwsim::load_options twice = lo;
    twice.keepalive_budget = -1;
    twice.keepalive_interval = lines / (2 * capacity.rate);
    twice.duration = span;
    twice.settle = 1;   // the run ends by keep_going, once the last window is counted
    std::vector<long> at_window_end;   // answers (in time and late) received by the end of each window
    twice.keep_going = [&](const gwsim::load_stats& s) {
        while (s.elapsed >= window * static_cast<double>(at_window_end.size() + 1))
            at_window_end.push_back(s.ka_answered + s.ka_late);
        return s.elapsed < span;
    };
    gwsim::load_stats busy = twice.keepalive_interval > 0 ? f->run(twice) : gwsim::load_stats{};
    if (at_window_end.empty()) throw std::runtime_error("overload: the run ended before its first window");
    std::string windows;
    double lowest = std::numeric_limits<double>::infinity();
    long previous = 0;
    for (long n : at_window_end) {
        double rate = static_cast<double>(n - previous) / window;
        previous = n;
        lowest = std::min(lowest, rate);
        char item[32];
        std::snprintf(item, sizeof item, "%s%.0f", windows.empty() ? "" : ", ", rate);
        windows += item;
    }

    // Right after: back to back as usual.
    gwsim::load_options next = lo;
    next.keepalive_outstanding = 64;
    next.keepalive_budget = -1;
    next.duration = after;
    next.settle = 3;
    double first_answer = -1;
    next.on_event = [&](const gwsim::line_event& e) {
        if (e.what == gwsim::line_event::kind::keepalive_answered && e.ok && first_answer < 0) first_answer = e.at;
    };
    gwsim::load_stats calm = f->run(next);

    char notes[600];
    std::snprintf(notes, sizeof notes,
                  "back to back first (%d outstanding): %.0f /s (%s); offered %.0f /s (each line every %.3f s), sent %ld in %.1f s; "
                  "answers per %.0f s window, /s: %s; in time %ld, late %ld, unanswered %ld",
                  deep, capacity.rate, capacity.notes.c_str(), static_cast<double>(busy.ka_sent) / busy.elapsed,
                  twice.keepalive_interval, busy.ka_sent, busy.elapsed, window, windows.c_str(), busy.ka_answered,
                  busy.ka_late, busy.ka_unanswered);
    results.push_back({"overload", "answered, lowest window", "/s", lowest, capacity.rate, true, 0.8,
                       "every window >= 0.8 x back to back", capacity.whole && lowest >= 0.8 * capacity.rate, notes});
    std::snprintf(notes, sizeof notes,
                  "then back to back %.0f s: answered %ld (%.0f /s), unanswered %ld, refused %ld, late answers of the "
                  "overload %ld; p50 %.2f ms, p99 %.2f ms",
                  after, calm.ka_answered, static_cast<double>(calm.ka_answered) / after, calm.ka_unanswered,
                  calm.ka_refused, calm.ka_late, calm.ka_latency.percentile(50), calm.ka_latency.percentile(99));
    results.push_back({"overload", "first answer after it", "s", first_answer < 0 ? after + 3 : first_answer, 0, false,
                       0, "< 1 s, nothing unanswered",
                       first_answer >= 0 && first_answer < 1 && calm.ka_unanswered == 0 && calm.ka_refused == 0,
                       notes});
}

// A fleet at a distance from its database: 50,000 lines each send a
// keep-alive every 30 s for 60 s, the daemon's `$dbhost` on the delay relay
// (500 us each way by default); the worker's CPU in cores, nothing unanswered.
void fleet_remote(const options& o) {
    const int lines = o.smoke ? 10000 : 50000;
    const double paced = o.smoke ? 10 : 60;
    const std::string at = relay_address(o);
    std::fprintf(stderr, "fleet-remote: %d lines every 30 s for %.0f s, database through the relay on %s (%.0f us each way)\n",
                 lines, paced, at.c_str(), o.relay_delay_us);
    const auto delay = std::chrono::nanoseconds(static_cast<long long>(o.relay_delay_us * 1000));
    delay_relay::relay relay({at, o.db.port}, {o.db.host, o.db.port}, {delay, delay});
    connection db(o.db);
    clear_tables(db);
    auto creds = gwsim::credentials_from_pattern("fr%05d", "pw%05d", 1, lines);
    gwsim::insert_lines(o.db, creds, 1);
    daemon_run d(o, "zorvcron", at);
    auto f = large_fleet(creds);
    auto [s, cores, answered] = keepalives_every_30s(*f, d, register_lines(*f, d, "fleet-remote"), paced);
    long online = db.number("select count(*) from zorv where alive=1");
    char notes[300];
    std::snprintf(notes, sizeof notes,
                  "%d lines, relay %.0f us each way: sent %ld (%.0f /s), answered %ld, unanswered %ld, refused %ld; "
                  "p50 %.2f ms, p99 %.2f ms; rows online at the end %ld",
                  lines, o.relay_delay_us, s.ka_sent, static_cast<double>(s.ka_sent) / paced, s.ka_answered,
                  s.ka_unanswered, s.ka_refused, s.ka_latency.percentile(50), s.ka_latency.percentile(99), online);
    results.push_back({"fleet-remote", "worker CPU", "cores", cores, 0, false, 0, "< 0.5 core, nothing unanswered",
                       answered && cores < 0.5, notes});
}


// The worker's instructions under callgrind, between a zeroing of its
// counters and a dump (callgrind_control), read from the dump's summary.
// callgrind_control reaches a process through valgrind's gdbserver (vgdb):
// a process valgrind started by a fork (the daemon's supervisor and its
// worker) has no gdbserver, and so no vgdb pipes, unless children are traced
// (--trace-children=yes); without it callgrind_control finds no run of that
// pid, says so on its output and still exits 0. Programs the worker starts
// by exec (notification scripts) are left out of the trace
// (--trace-children-skip=*): they run natively and count nowhere.
class instruction_counter {
public:
    explicit instruction_counter(const options& o) : valgrind_(o.valgrind.empty() ? "/usr/bin/valgrind" : o.valgrind) {
        char tmpl[] = "/tmp/zorvcallgrind.XXXXXX";
        dir_ = mkdtemp(tmpl);
        control_ = fs::path(valgrind_).parent_path() / "callgrind_control";
    }
    ~instruction_counter() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::string> under() const {
        return {valgrind_, "--tool=callgrind", "--trace-children=yes", "--trace-children-skip=*",
                "--callgrind-out-file=" + dir_ + "/callgrind.out.%p"};
    }
    void zero(pid_t worker) { control("-z", worker); }
    // Instructions since the last zero.
    double dump(pid_t worker) {
        control("-d", worker);
        // Dumps are numbered from 1: the file with the highest number.
        const std::string prefix = "callgrind.out." + std::to_string(worker) + ".";
        fs::path newest;
        long highest = 0;
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename();
            if (!name.starts_with(prefix)) continue;
            long n = std::atol(name.c_str() + prefix.size());
            if (n > highest) highest = n, newest = e.path();
        }
        if (newest.empty()) throw std::runtime_error("callgrind: no dump of worker " + std::to_string(worker));
        std::istringstream f(read_file(newest));
        for (std::string line; std::getline(f, line);)
            if (line.starts_with("summary:") || line.starts_with("totals:")) return std::atof(line.c_str() + line.find(':') + 1);
        throw std::runtime_error("callgrind: no summary in " + newest.string());
    }

private:
    // callgrind_control exits 0 even when it found no such run: its answer
    // must say OK.
    void control(const char* what, pid_t worker) {
        std::string cmd = control_.string() + " " + what + " " + std::to_string(worker) + " 2>&1";
        std::string answer;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
            if (pclose(p) != 0) answer += "(exit status not 0)";
        }
        if (answer.find("OK.") == std::string::npos)
            throw std::runtime_error("callgrind: failed: " + cmd + ": " + answer);
    }
    std::string valgrind_, dir_;
    fs::path control_;
};

// Instructions of the worker per keep-alive and per stored SMS at 1,000 and
// 50,000 lines, and per confirmed number of a send run of 50,000 numbers over
// 50 and 5,000 lines; the larger against the smaller (at most 1.2 x). Slow:
// every statement of the worker runs under callgrind (bench/callgrind.sh).
void callgrind(const options& o) {
    const long keepalives = o.smoke ? 2000 : 20000, sms = o.smoke ? 500 : 5000, numbers = o.smoke ? 5000 : 50000;
    const int small = o.smoke ? 500 : 1000, large = o.smoke ? 5000 : 50000;
    const int few = 50, many = o.smoke ? 500 : 5000;
    struct per_event {
        double keepalive = 0, sms = 0, number = 0;
    };
    auto lines_run = [&](int lines, per_event& out) {
        std::fprintf(stderr, "callgrind: %d lines, %ld keep-alives, %ld SMS\n", lines, keepalives, sms);
        connection db(o.db);
        clear_tables(db);
        auto creds = gwsim::credentials_from_pattern("cg%05d", "pw%05d", 1, lines);
        gwsim::insert_lines(o.db, creds, 1);
        insert_phone_book(db);
        instruction_counter ir(o);
        daemon_run d(o, "zorvcron", "", ir.under());
        auto f = large_fleet(creds);
        gwsim::load_options lo = register_lines(*f, d, "callgrind");
        ir.zero(d.worker());
        gwsim::load_options ka = lo;
        ka.keepalive_budget = keepalives;
        ka.keepalive_outstanding = 16;
        ka.keepalive_timeout = 30;
        ka.duration = 3600;
        gwsim::load_stats s = f->run(ka);
        if (s.ka_answered != keepalives) throw std::runtime_error("callgrind: keep-alives unanswered");
        out.keepalive = ir.dump(d.worker()) / static_cast<double>(s.ka_answered);
        ir.zero(d.worker());
        gwsim::load_options rx = lo;
        rx.sms_outstanding = 16;
        rx.sms_count = sms;
        rx.repeat_after = 60;
        rx.duration = 3600;
        rx.keep_going = [&](const gwsim::load_stats& st) { return st.sms_sent < sms || st.outstanding_sms > 0; };
        f->run(rx);
        long stored = db.number("select count(*) from receive");
        if (stored != sms) throw std::runtime_error("callgrind: SMS not stored once each");
        out.sms = ir.dump(d.worker()) / static_cast<double>(stored);
    };
    auto send = [&](int lines, per_event& out) {
        std::fprintf(stderr, "callgrind: send run of %ld numbers over %d lines\n", numbers, lines);
        connection db(o.db);
        auto creds = send_setup(db, o.db, lines);
        instruction_counter ir(o);
        double counted = 0;
        send_outcome r = send_by_daemon(o, db, "", creds, numbers, {}, ir.under(), [&](pid_t worker, bool start) {
            if (start) ir.zero(worker);
            else counted = ir.dump(worker);
        });
        if (r.confirmed != numbers) throw std::runtime_error("callgrind: numbers unconfirmed");
        out.number = counted / static_cast<double>(r.confirmed);
    };
    per_event a, b;
    lines_run(small, a);
    lines_run(large, b);
    send(few, a);
    send(many, b);
    auto row = [&](const std::string& what, double value, double floor, const std::string& base) {
        results.push_back({"callgrind", what, "Ir", value, floor, false, 1.2, "<= 1.2 x " + base, value <= 1.2 * floor,
                           ""});
    };
    std::string at_large = std::to_string(large) + " lines", at_many = std::to_string(many) + " lines";
    row("per keep-alive, " + at_large, b.keepalive, a.keepalive, std::to_string(small) + " lines");
    row("per stored SMS, " + at_large, b.sms, a.sms, std::to_string(small) + " lines");
    row("per confirmed, " + at_many, b.number, a.number, std::to_string(few) + " lines");
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    o.db.password = "zorvtest";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--bin") o.bin = fs::absolute(value()).string();
        else if (a == "--db-host") o.db.host = value();
        else if (a == "--db-password") o.db.password = value();
        else if (a == "--smoke") o.smoke = true;
        else if (a == "--only") o.only = value();
        else if (a == "--db-pid-file") o.db_pid_file = value();
        else if (a == "--valgrind") o.valgrind = value();
        else if (a == "--relay-addr") o.relay_addr = value();
        else if (a == "--relay-delay-us") o.relay_delay_us = std::atof(value().c_str());
        else if (a == "--remote-rounds") o.remote_rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--remote-part") {
            o.remote_part = value();
            if (o.remote_part != "keep-alive" && o.remote_part != "inbound" && o.remote_part != "send run") {
                std::fprintf(stderr, "zorv-bench: --remote-part is keep-alive, inbound or 'send run', not '%s'\n",
                             o.remote_part.c_str());
                return 2;
            }
        }
        else if (a == "--galera") o.galera_script = fs::absolute(value()).string();
        else if (a == "--cluster-dir") o.cluster_dir = fs::absolute(value()).string();
        else if (a == "--cluster-hosts") {
            std::istringstream list(value());
            for (std::string h; std::getline(list, h, ',');) o.cluster_hosts.push_back(h);
        } else {
            std::fprintf(stderr, "usage: zorv-bench --bin DIR --db-host ADDR [--db-password PW] [--smoke] [--only NAME]\n"
                                 "                  [--db-pid-file FILE] [--galera SCRIPT --cluster-dir DIR --cluster-hosts A,B,C]\n"
                                 "                  [--relay-addr ADDR] [--relay-delay-us US] [--remote-rounds N]\n"
                                 "                  [--remote-part keep-alive|inbound|send run]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::pair<const char*, void (*)(const options&)> workloads[] = {
        {"keepalive", keepalive}, {"inbound", inbound_sms}, {"send", send_run}, {"paced", paced}, {"expansion", expansion}, {"idle", idle},
        {"fleet-keepalive", fleet_keepalive}, {"rebuild", rebuild}, {"fleet-send", send_fleet}, {"remote-db", remote_db},
        {"hang", hang}, {"overload", overload}, {"fleet-remote", fleet_remote}, {"cluster", cluster},
        {"callgrind", callgrind}};
    bool failed = false;
    for (const auto& [name, run] : workloads) {
        // The callgrind workload runs only when named (bench/callgrind.sh).
        if (o.only.empty() ? std::string(name) == "callgrind" : o.only != name) continue;
        try {
            run(o);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name, e.what());
            results.push_back({name, "failed", "", 0, 0, true, 0, e.what(), false, ""});
            failed = true;
        }
    }
    print_table();
    bool all_met = !failed;
    for (const result& r : results) all_met = all_met && r.met;
    return failed ? 2 : (all_met ? 0 : 1);
}
