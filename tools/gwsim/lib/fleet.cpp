#include "fleet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mysql.h>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback/ask.h"

namespace gwsim {

namespace {

using clock_type = std::chrono::steady_clock;

// The pattern with its first printf-style integer conversion filled in.
std::string fill(std::string_view pattern, long n) {
    // "gw%03d" with 7 gives "gw007": the part from % up to the d is kept and ends in "ld" instead,
    // to suit the long argument. A pattern without such a conversion comes back unchanged, and so
    // does everything after the first one.
    std::string p(pattern);
    size_t at = p.find('%');
    if (at == std::string::npos) return p;
    size_t end = p.find('d', at);
    if (end == std::string::npos) return p;
    std::string conversion = p.substr(at, end - at) + "ld";
    char buf[64];
    std::snprintf(buf, sizeof buf, conversion.c_str(), n);
    return p.substr(0, at) + buf + p.substr(end + 1);
}

// Integer after the first blank of `text` (as "%d" would read it).
std::optional<long> number_after_blank(std::string_view text, std::string_view* rest = nullptr) {
    // From "SEND 12 34" it returns 12 and leaves " 34" in rest. As rest begins with the blank, it
    // can be passed in again to get the 34.
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    // strtol needs a terminated string, which a view into the receive buffer is not.
    std::string tail(text.substr(blank + 1));
    char* end = nullptr;
    long n = std::strtol(tail.c_str(), &end, 10);
    if (end == tail.c_str()) return std::nullopt;
    if (rest) *rest = text.substr(blank + 1 + static_cast<size_t>(end - tail.c_str()));
    return n;
}

struct pending_sms {
    int serial;
    // first stays as it is and is what latency is measured from; last moves with every repeat and
    // times the next one.
    clock_type::time_point first, last;
    int repeats = 0;
    // The datagram is kept whole so that a repeat carries the same serial and the same bytes.
    std::string bytes, srcnum;
};

struct line_state {
    credentials cred;
    int fd = -1;               // its socket (shared by several lines, or its own)
    in_addr_t source = 0;      // on a shared socket: the address it sends from (network order)
    // Starts at 1 because 0 in ka_serial means that nothing is awaited.
    int next_serial = 1;
    int ka_serial = 0;   // the serial of the keep-alive awaiting an answer, 0: none
    clock_type::time_point ka_sent;
    int next_sms_serial = 1;
    std::vector<pending_sms> sms;   // unacknowledged, oldest first
    int next_sms_no = 1;
};

struct delayed {
    clock_type::time_point due;
    size_t line;
    sockaddr_in to;
    std::string bytes;
    // Used through std::greater, which turns the priority queue round so that the earliest due is
    // on top.
    bool operator>(const delayed& o) const { return due > o.due; }
};

// With port 0, bind picks a free port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

double latencies::percentile(double p) const {
    if (us.empty()) return 0;
    // nth_element reorders its input, so it works on a copy and leaves the samples in order of
    // arrival.
    std::vector<uint32_t> v = us;
    // With 200 samples, p 99 picks index 198 of the sorted order; p 100 would give 200 and is held
    // to the last index, 199. The result is turned from microseconds into milliseconds.
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k] / 1000.0;
}

std::string load_stats::progress_line() const {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%6.1fs  ka %ld/%ld  sms %ld/%ld rep %ld  send ok %ld err %ld silent %ld  done %ld  ussd %ld cmd %ld",
                  elapsed, ka_answered, ka_sent, sms_answered, sms_sent, sms_repeated, send_ok, send_error,
                  send_silent, done_lines, ussd_answered, background_answered);
    return buf;
}

// Each percentile here copies and partly sorts the samples, a cost that progress_line avoids by
// printing counters alone.
std::string load_stats::summary() const {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "elapsed      %.1f s\n"
                  "keep-alives  sent %ld  answered %ld  refused %ld  unanswered %ld (answered late %ld)  latency p50 %.2f ms  "
                  "p99 %.2f ms\n"
                  "received SMS sent %ld  answered %ld  refused %ld  repeated %ld  lost %ld  latency p50 %.2f ms  "
                  "p99 %.2f ms\n"
                  "send runs    MSG %ld  SEND %ld  ok %ld  error %ld  silent %ld  DONE %ld\n"
                  "commands     USSD answered %ld  background answered %ld\n",
                  elapsed, ka_sent, ka_answered, ka_refused, ka_unanswered, ka_late, ka_latency.percentile(50),
                  ka_latency.percentile(99), sms_sent, sms_answered, sms_refused, sms_repeated, sms_lost,
                  sms_latency.percentile(50), sms_latency.percentile(99), msg_lines, send_lines, send_ok, send_error,
                  send_silent, done_lines, ussd_answered, background_answered);
    return buf;
}

std::vector<credentials> credentials_from_pattern(std::string_view name_pattern, std::string_view password_pattern,
                                                  int first, int count) {
    std::vector<credentials> out;
    for (int i = 0; i < count; ++i) out.push_back({fill(name_pattern, first + i), fill(password_pattern, first + i)});
    return out;
}

std::vector<credentials> credentials_from_file(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::vector<credentials> out;
    std::string text;
    int number = 0;
    while (std::getline(f, text)) {
        ++number;
        for (char& c : text)
            if (c == ',' || c == '\t' || c == '\r') c = ' ';
        size_t b = text.find_first_not_of(' ');
        // Skipped lines have already been counted, so the number in the error message is the one
        // an editor shows.
        if (b == std::string::npos || text[b] == '#') continue;
        size_t e = text.find(' ', b);
        size_t pb = e == std::string::npos ? e : text.find_first_not_of(' ', e);
        if (pb == std::string::npos) throw std::runtime_error(path + ":" + std::to_string(number) + ": no password");
        size_t pe = text.find(' ', pb);
        // Fields after the password are ignored. When the password ends the line, pe is npos and
        // substr takes the rest.
        out.push_back({text.substr(b, e - b), text.substr(pb, pe == std::string::npos ? pe : pe - pb)});
    }
    return out;
}

namespace {

// A connection for the loading functions; throws std::runtime_error on failure.
std::unique_ptr<MYSQL, void (*)(MYSQL*)> connect(const database& db) {
    // The deleter is in place before connecting, so a failed attempt frees the handle too; its
    // error text is copied before that happens.
    std::unique_ptr<MYSQL, void (*)(MYSQL*)> c(mysql_init(nullptr), &mysql_close);
    if (!mysql_real_connect(c.get(), db.host.c_str(), db.user.c_str(), db.password.c_str(), db.name.c_str(),
                            static_cast<unsigned>(db.port), nullptr, 0))
        throw std::runtime_error(std::string("database: ") + mysql_error(c.get()));
    return c;
}

}  // namespace

int insert_lines(const database& db, const std::vector<credentials>& lines, int provider) {
    auto connection = connect(db);
    MYSQL* c = connection.get();
    auto query = [&](const std::string& sql) {
        if (mysql_real_query(c, sql.data(), sql.size()) != 0)
            throw std::runtime_error(std::string("database: ") + mysql_error(c));
    };
    auto escaped = [&](const std::string& s) {
        // Escaping can double every byte and adds a terminator, so this is the room the MySQL call
        // asks for; resize then cuts it to the length written.
        std::string out(s.size() * 2 + 1, '\0');
        out.resize(mysql_real_escape_string(c, out.data(), s.data(), s.size()));
        return out;
    };
    load_options defaults;
    int inserted = 0;
    // Up to 500 lines go into one statement, which saves round trips while keeping its length
    // bounded: 1200 lines make statements of 500, 500 and 200.
    for (size_t from = 0; from < lines.size(); from += 500) {
        std::string sql = "insert into zorv(name,password,provider,imsi) select * from (";
        size_t to = std::min(lines.size(), from + 500);
        for (size_t i = from; i < to; ++i) {
            if (i > from) sql += " union all ";
            // The index counts through the whole list, not the batch. The imsi stored is thus the
            // one run() reports for the same line, provided the order is the same and the default
            // pattern is in use.
            sql += "select '" + escaped(lines[i].name) + "' n,'" + escaped(lines[i].password) + "' p," +
                   std::to_string(provider) + " v,'" + fleet::imsi_of(defaults, i) + "' s";
        }
        // Names already in the table are passed over with their rows untouched, and affected_rows
        // then counts the new ones alone.
        sql += ") l where not exists (select 1 from zorv where zorv.name=l.n)";
        query(sql);
        inserted += static_cast<int>(mysql_affected_rows(c));
    }
    return inserted;
}

bool insert_provider(const database& db, int provider) {
    auto c = connect(db);
    std::string n = std::to_string(provider);
    std::string sql = "insert into prov(id,prov) select " + n + ",'provider " + n +
                      "' from dual where not exists (select 1 from prov where id=" + n + ")";
    if (mysql_real_query(c.get(), sql.data(), sql.size()) != 0)
        throw std::runtime_error(std::string("database: ") + mysql_error(c.get()));
    // False means that a row with this id was there before, which is not an error.
    return mysql_affected_rows(c.get()) > 0;
}

bool tell_daemon(int daemon_port, std::string_view word, int wait_ms) {
    auto answer = loopback::ask(daemon_port, word, wait_ms);
    // No answer within the wait and an answer other than exactly "OK" both count as false.
    return answer && *answer == "OK";
}

std::vector<uint32_t> sources_from_text(std::string_view text) {
    auto address = [&](std::string_view part) {
        std::string a(part);
        in_addr parsed{};
        if (a.empty() || inet_pton(AF_INET, a.c_str(), &parsed) != 1)
            throw std::runtime_error("not an IPv4 address in --source: '" + a + "'");
        // Kept in host byte order so that a range can be counted up by adding 1; the fleet turns
        // the addresses back for the sockets.
        uint32_t host = ntohl(parsed.s_addr);
        if ((host >> 24) != 127) throw std::runtime_error("not a loopback address (127.0.0.0/8) in --source: " + a);
        return host;
    };
    std::vector<uint32_t> out;
    size_t at = 0;
    // Runs at least once and once more after each comma, so an empty text or a trailing comma
    // reaches address() as an empty part and throws.
    for (;;) {
        size_t comma = text.find(',', at);
        std::string_view part = text.substr(at, comma == std::string_view::npos ? comma : comma - at);
        size_t dash = part.find('-');
        if (dash == std::string_view::npos) {
            out.push_back(address(part));
        } else {
            uint32_t from = address(part.substr(0, dash)), to = address(part.substr(dash + 1));
            if (to < from) throw std::runtime_error("empty range in --source: " + std::string(part));
            for (uint32_t a = from;; ++a) {
                out.push_back(a);
                if (a == to) break;
            }
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

struct fleet::impl {
    std::vector<line_state> lines;
    std::vector<int> sockets;   // socket k holds lines k * per_socket ... (k + 1) * per_socket - 1
    size_t per_socket = 1;
    std::vector<in_addr_t> sources;   // shared sockets: the lines' addresses (network order), by i % per_socket
    int ep = -1;
    // The seed is fixed, so each new fleet draws the same sequence; a second run() of the same
    // fleet continues it.
    std::mt19937 rng{7};
    ~impl() {   // also when the constructor gives up half way
        for (int fd : sockets) close(fd);
        if (ep >= 0) close(ep);
    }
    // The line a datagram to socket k was for: on a shared socket, by the
    // address it was sent to; n when none.
    size_t line_of(size_t k, in_addr_t to) const {
        size_t at = 0;
        if (per_socket > 1) {
            auto it = std::find(sources.begin(), sources.end(), to);
            if (it == sources.end()) return lines.size();
            at = static_cast<size_t>(it - sources.begin());
        }
        return std::min(lines.size(), k * per_socket + at);
    }
};

fleet::fleet(std::vector<credentials> lines, const std::vector<uint32_t>& sources, line_sockets sharing)
    : p_(std::make_unique<impl>()) {
    p_->ep = epoll_create1(0);
    if (p_->ep < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    // Sharing needs at least two addresses, as the address is what tells the lines of one socket
    // apart; otherwise each line gets its own socket.
    const bool shared = sharing == line_sockets::shared && sources.size() > 1;
    if (shared) {
        p_->per_socket = sources.size();
        for (uint32_t a : sources) p_->sources.push_back(htonl(a));
    }
    p_->lines.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        line_state& l = p_->lines[i];
        l.cred = std::move(lines[i]);
        if (shared) l.source = p_->sources[i % p_->per_socket];
        if (i % p_->per_socket != 0) {
            l.fd = p_->sockets.back();
            continue;
        }
        l.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (l.fd < 0)
            throw std::runtime_error("socket of line " + std::to_string(i + 1) + " of " + std::to_string(lines.size()) +
                                     ": " + std::strerror(errno));
        p_->sockets.push_back(l.fd);
        sockaddr_in a = loopback(0);
        if (shared) {
            // Bound to all addresses so that it receives for every line of its group; IP_PKTINFO
            // then reports which address each datagram was sent to.
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            int on = 1;
            setsockopt(l.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        } else if (!sources.empty()) {
            a.sin_addr.s_addr = htonl(sources[i % sources.size()]);
        }
        if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // Saved first, because the calls that build the message may change errno.
            int err = errno;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            std::string hint = err == EADDRINUSE || err == EAGAIN
                                   ? " (no free port left on it: spread the lines over more addresses with --source)"
                                   : "";
            throw std::runtime_error("bind of line " + std::to_string(i + 1) + " to " + text + ": " +
                                     std::strerror(err) + hint);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The socket's index rather than its descriptor, since line_of() computes the line from
        // it.
        ev.data.u64 = p_->sockets.size() - 1;
        epoll_ctl(p_->ep, EPOLL_CTL_ADD, l.fd, &ev);
    }
}

// Defined here, where impl is a complete type, which the unique_ptr needs to destroy it.
fleet::~fleet() = default;

size_t fleet::size() const { return p_->lines.size(); }
size_t fleet::socket_count() const { return p_->sockets.size(); }
const credentials& fleet::line(size_t i) const { return p_->lines[i].cred; }
std::string fleet::num_of(const load_options& o, size_t i) { return fill(o.num_pattern, static_cast<long>(i)); }
std::string fleet::imsi_of(const load_options& o, size_t i) { return fill(o.imsi_pattern, static_cast<long>(i)); }

load_stats fleet::run(const load_options& o) {
    std::vector<line_state>& lines = p_->lines;
    const size_t n = lines.size();
    load_stats st;
    const auto start = clock_type::now();
    // New requests go out until stop_new. The settle time after it is for outstanding answers and
    // repeats, and stop_all ends the run whatever is still open.
    const auto stop_new = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.duration));
    const auto stop_all = stop_new + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.settle));
    auto since = [&](clock_type::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    auto us_between = [](clock_type::time_point a, clock_type::time_point b) {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
    };
    const sockaddr_in daemon = loopback(o.daemon_port);
    auto send = [&](line_state& l, const std::string& bytes, const sockaddr_in& to) {
        if (l.source == 0) {
            sendto(l.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return;
        }
        // From the line's own address on the shared socket.
        iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
        // The control buffer must be aligned for the header placed in it, and CMSG_SPACE includes
        // the padding that CMSG_LEN below leaves out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&to);
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // ipi_spec_dst sets the source address of this one datagram; the interface index stays 0,
        // which leaves the route to the kernel.
        info.ipi_spec_dst.s_addr = l.source;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        sendmsg(l.fd, &m, 0);
    };
    std::priority_queue<delayed, std::vector<delayed>, std::greater<>> later;
    auto answer = [&](size_t i, const sockaddr_in& to, std::string bytes) {
        // Without a latency the answer goes out at once; otherwise it waits in the queue that the
        // main loop empties.
        if (o.send_latency_ms <= 0) return send(lines[i], bytes, to);
        later.push({clock_type::now() + std::chrono::milliseconds(o.send_latency_ms), i, to, std::move(bytes)});
    };
    std::uniform_real_distribution<double> share(0, 1);
    using event_kind = line_event::kind;
    auto tell = [&](event_kind what, size_t i, int serial, clock_type::time_point sent, clock_type::time_point at,
                    bool ok = true, std::string_view srcnum = {}) {
        if (o.on_event) o.on_event({what, i, serial, since(sent), since(at), ok, srcnum});
    };
    // The keep-alive of line i awaiting its answer is given up.
    auto give_up_keepalive = [&](size_t i, clock_type::time_point now) {
        line_state& l = lines[i];
        // Leaves outstanding_ka alone, as the callers differ: the timeout scan lowers it, while
        // send_keepalive replaces the request with a new one and the count stays the same.
        ++st.ka_unanswered;
        tell(event_kind::keepalive_given_up, i, l.ka_serial, l.ka_sent, now, false);
        l.ka_serial = 0;
    };

    // The serial counters are not reset, so a late answer from an earlier run does not match a
    // request of this one.
    for (line_state& l : lines) {
        l.ka_serial = 0;
        l.sms.clear();
    }

    // Keep-alives.
    const bool periodic = o.keepalive_interval > 0 && o.keepalive_outstanding <= 0;
    const int periodic_batch = 256;   // keep-alives sent at most between two reads of the answers
    // There are three ways to pace: a fixed number outstanding if one is given, a schedule if just
    // an interval is given (the window is then 0), and a window of 64 if neither is.
    const int ka_window = o.keepalive_outstanding > 0 ? o.keepalive_outstanding : (periodic ? 0 : 64);
    // A budget of 0 or more is taken as it is. With no pacing option set it is one keep-alive per
    // line, so 1000 lines send 1000 and stop; -1 stands for no limit.
    const long ka_budget = o.keepalive_budget >= 0 ? o.keepalive_budget
                           : (!periodic && o.keepalive_outstanding <= 0) ? static_cast<long>(n) : -1;
    size_t ka_next = 0;
    long ka_round = 0;
    auto send_keepalive = [&](size_t i, clock_type::time_point now) {
        line_state& l = lines[i];
        if (l.ka_serial != 0) give_up_keepalive(i, now);   // the previous one
        l.ka_serial = l.next_serial++;
        l.ka_sent = now;
        ++st.ka_sent;
        tell(event_kind::keepalive_sent, i, l.ka_serial, now, now);
        std::string ka = "req:" + std::to_string(l.ka_serial) + ";id:" + l.cred.name + ";pass:" + l.cred.password +
                         ";num:" + num_of(o, i) + ";signal:20;gsm_status:" + o.gsm_status +
                         ";voip_status:LOGIN;voip_state:IDLE;remain_time:-1;imei:860000000000000;imsi:" +
                         imsi_of(o, i) + ";iccid:8986000000000000000;pro:SIM;x:0;";
        send(l, ka, daemon);
    };

    // Received SMS.
    long sms_next_line = 0;
    double sms_due = 0;   // seconds since start of the next SMS in rate mode
    long srcnum = 0;
    auto send_sms = [&](clock_type::time_point now) {
        // Takes the lines in turn. The fleet must not be empty here because of the modulo; the
        // main loop checks n > 0 before it sends.
        size_t i = static_cast<size_t>(sms_next_line++ % static_cast<long>(n));
        line_state& l = lines[i];
        // The source numbers run through the pattern from 0 to 9999 and then start again.
        pending_sms p{l.next_sms_serial++, now, now, 0, {}, fill(o.srcnum_pattern, srcnum++ % 10000)};
        p.bytes = "RECEIVE:" + std::to_string(p.serial) + ";id:" + l.cred.name + ";password:" + l.cred.password +
                  ";srcnum:" + p.srcnum + ";msg:" + o.sms_text;
        send(l, p.bytes, daemon);
        // Comes before the move below, which would empty the srcnum it passes on.
        tell(event_kind::sms_sent, i, p.serial, now, now, true, p.srcnum);
        l.sms.push_back(std::move(p));
        ++st.sms_sent;
        ++st.outstanding_sms;
    };
    auto sms_allowed = [&] { return o.sms_count <= 0 || st.sms_sent < o.sms_count; };

    auto handle = [&](size_t i, std::string_view text, const sockaddr_in& from, clock_type::time_point now) {
        line_state& l = lines[i];
        if (text.starts_with("reg:")) {
            int serial = std::atoi(std::string(text.substr(4)).c_str());
            // Only the serial now awaited counts as an answer. One that was handed out earlier but
            // is no longer awaited is counted as late; a serial not yet used is ignored.
            if (l.ka_serial == 0 || serial != l.ka_serial) {
                if (serial > 0 && serial < l.next_serial) ++st.ka_late;
                return;
            }
            l.ka_serial = 0;
            --st.outstanding_ka;
            bool ok = text.find("status:200;") != std::string_view::npos;
            tell(event_kind::keepalive_answered, i, serial, l.ka_sent, now, ok);
            if (ok) {
                ++st.ka_answered;
                st.ka_latency.us.push_back(us_between(l.ka_sent, now));
            } else {
                ++st.ka_refused;
                if (text.find("status:404;") != std::string_view::npos) ++st.ka_refused_unknown;
                if (text.find("status:304;") != std::string_view::npos) ++st.ka_refused_no_row;
            }
            return;
        }
        if (text.starts_with("RECEIVE ")) {
            auto serial = number_after_blank(text);
            if (!serial) return;
            auto it = std::find_if(l.sms.begin(), l.sms.end(), [&](const pending_sms& p) { return p.serial == *serial; });
            // After a repeat a second answer can arrive for an SMS already settled; its entry is
            // gone, so it is not counted twice.
            if (it == l.sms.end()) return;
            tell(event_kind::sms_answered, i, it->serial, it->first, now, text.ends_with(" OK"), it->srcnum);
            if (text.ends_with(" OK")) {
                ++st.sms_answered;
                // Measured from the first sending, so the time spent waiting for repeats is
                // included.
                st.sms_latency.us.push_back(us_between(it->first, now));
            } else {
                ++st.sms_refused;
            }
            l.sms.erase(it);
            --st.outstanding_sms;
            return;
        }
        // The remaining messages are a word and a number. A send run goes MSG, PASSWORD, SEND and
        // DONE, and each reply repeats the run's number: "MSG 12" is answered with "PASSWORD 12".
        std::string_view word = text.substr(0, text.find(' '));
        std::string_view rest;
        auto run = number_after_blank(text, &rest);
        if (word == "MSG" && run) {
            ++st.msg_lines;
            if (st.first_msg_at < 0) st.first_msg_at = since(now);
            answer(i, from, "PASSWORD " + std::to_string(*run) + "\n");
        } else if (word == "PASSWORD" && run) {
            // rest begins with the blank after the number; that blank and a final newline are not
            // part of the password.
            std::string pw(rest.substr(rest.empty() ? 0 : 1));
            if (!pw.empty() && pw.back() == '\n') pw.pop_back();
            answer(i, from, (pw == l.cred.password ? "SEND " : "ERROR ") + std::to_string(*run) + "\n");
        } else if (word == "SEND" && run) {
            ++st.send_lines;
            if (st.first_send_at < 0) st.first_send_at = since(now);
            // SEND carries a second number after the run's, and the reply has to repeat both.
            auto sends_id = number_after_blank(rest);
            if (!sends_id) return;
            std::string ids = std::to_string(*run) + " " + std::to_string(*sends_id);
            // One draw decides among three outcomes. With a silent share of 0.1 and an error share
            // of 0.2, below 0.1 nothing is sent, from 0.1 to below 0.3 an error, and from 0.3 on
            // OK.
            double draw = share(p_->rng);
            if (draw < o.silent_share) {
                ++st.send_silent;
            } else if (draw < o.silent_share + o.error_share) {
                ++st.send_error;
                answer(i, from, "ERROR " + ids + " failed:" + std::to_string(o.error_code) + "\n");
            } else {
                ++st.send_ok;
                st.last_ok_at = since(now);
                answer(i, from, "OK " + ids + " " + std::to_string(l.next_sms_no++) + "\n");
            }
        } else if (word == "DONE") {
            ++st.done_lines;
        } else if (word == "USSD" && run) {
            ++st.ussd_answered;
            // Sent directly, not through answer(), so the send latency does not apply to USSD or
            // to the commands below.
            send(l, "USSD " + std::to_string(*run) + " " + o.ussd_text, from);
        } else if (run && word != "USSDEXIT" && !word.empty()) {
            // Any other word with a number is confirmed by echoing both with OK; USSDEXIT gets no
            // reply.
            ++st.background_answered;
            send(l, std::string(word) + " " + std::to_string(*run) + " OK", from);
        }
    };

    auto next_progress = start;
    auto next_scan = start;
    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
        auto now = clock_type::now();
        st.elapsed = since(now);
        bool sending = now < stop_new;
        if (now >= stop_all) break;
        bool more_ka = periodic || (ka_window > 0 && (ka_budget < 0 || st.ka_sent < ka_budget));
        bool more_sms = (o.sms_outstanding > 0 || o.sms_rate > 0) && sms_allowed();
        // Nothing is awaited and no delayed answer is left to send.
        bool quiet = st.outstanding_ka == 0 && st.outstanding_sms == 0 && later.empty();
        // Without a keep_going callback the run ends early once it is quiet and nothing more will
        // be sent. With one, the callback decides, up to stop_all.
        if (quiet && !o.keep_going && (!sending || (!more_ka && !more_sms))) break;
        if (o.keep_going && !o.keep_going(st)) break;

        bool behind = false;   // keep-alives due are left for the next turn
        if (sending && n > 0) {
            if (periodic) {
                // A turn sends at most a batch, so that a fleet that cannot
                // keep up with its schedule still reads its answers between
                // batches instead of letting them overflow its sockets.
                for (int batch = 0;; ++batch) {
                    // Spreads the lines evenly over the interval: with 60 s and 4 lines they are
                    // due at 0, 15, 30 and 45 s, and the first again at 60 s.
                    double due = o.keepalive_interval * (static_cast<double>(ka_round) +
                                                         static_cast<double>(ka_next) / static_cast<double>(n));
                    if (due > st.elapsed || (ka_budget >= 0 && st.ka_sent >= ka_budget)) break;
                    if (batch == periodic_batch) {
                        behind = true;
                        break;
                    }
                    // Counts lines that are waiting, not datagrams: a line still waiting has its
                    // old request replaced and is already in the count. It must be tested before
                    // send_keepalive sets the new serial.
                    if (lines[ka_next].ka_serial == 0) ++st.outstanding_ka;
                    send_keepalive(ka_next, now);
                    if (++ka_next == n) ka_next = 0, ++ka_round;
                }
            } else if (ka_window > 0) {
                size_t tried = 0;
                // tried limits a turn to one pass over the lines; with every line waiting and the
                // window still open the loop would not end otherwise.
                while (st.outstanding_ka < ka_window && (ka_budget < 0 || st.ka_sent < ka_budget) && tried++ < n) {
                    size_t i = ka_next;
                    if (++ka_next == n) ka_next = 0;
                    if (lines[i].ka_serial != 0) continue;
                    ++st.outstanding_ka;
                    send_keepalive(i, now);
                }
            }
            if (o.sms_outstanding > 0) {
                while (st.outstanding_sms < o.sms_outstanding && sms_allowed()) send_sms(now);
            } else if (o.sms_rate > 0) {
                while (sms_due <= st.elapsed && sms_allowed()) {
                    send_sms(now);
                    // Moves on from the planned time, not from now, so a late turn catches up: at
                    // 50 a second the step is 0.02 s, and a pause of 0.1 s is made good with about
                    // 5 SMS at once.
                    sms_due += 1.0 / o.sms_rate;
                }
            }
        }

        while (!later.empty() && later.top().due <= now) {
            send(lines[later.top().line], later.top().bytes, later.top().to);
            later.pop();
        }

        if (now >= next_scan) {
            // The scan walks every line, so it is done at most every 50 ms; timeouts and repeats
            // can be that much late.
            next_scan = now + std::chrono::milliseconds(50);
            auto ka_limit = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.keepalive_timeout));
            auto repeat = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.repeat_after));
            for (size_t i = 0; i < n; ++i) {
                line_state& l = lines[i];
                if (l.ka_serial != 0 && now - l.ka_sent > ka_limit) {
                    --st.outstanding_ka;
                    give_up_keepalive(i, now);
                }
                for (auto it = l.sms.begin(); it != l.sms.end();) {
                    // With a repeat limit of 3, an SMS goes out once and then three more times,
                    // one repeat_after apart, and is given up a further repeat_after later.
                    if (now - it->last < repeat) {
                        ++it;
                    } else if (it->repeats >= o.repeat_limit) {
                        tell(event_kind::sms_given_up, i, it->serial, it->first, now, false, it->srcnum);
                        ++st.sms_lost;
                        --st.outstanding_sms;
                        it = l.sms.erase(it);
                    } else {
                        ++it->repeats;
                        it->last = now;
                        ++st.sms_repeated;
                        // Still the first serial, so an answer to any of the sendings settles the
                        // SMS.
                        send(l, it->bytes, daemon);
                        ++it;
                    }
                }
            }
        }

        if (o.progress && now >= next_progress) {
            o.progress(st);
            next_progress = now + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.progress_every));
        }

        // No wait while keep-alives are overdue, 1 ms while delayed answers are queued and 5 ms
        // otherwise: the wait has to be short because the schedules are checked just once per
        // turn.
        int timeout = behind ? 0 : later.empty() ? 5 : 1;
        int ready = epoll_wait(p_->ep, events.data(), static_cast<int>(events.size()), timeout);
        auto got = clock_type::now();
        for (int e = 0; e < ready; ++e) {
            size_t k = events[static_cast<size_t>(e)].data.u64;
            // Reads until recvmsg fails, normally because the socket is empty. The header is
            // filled in anew each time since recvmsg overwrites its lengths.
            for (;;) {
                sockaddr_in from{};
                iovec iov{buf, sizeof buf};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                ssize_t r = recvmsg(p_->sockets[k], &m, 0);
                if (r < 0) break;
                // Stays 0 on a socket without IP_PKTINFO; there line_of() needs just the socket's
                // index.
                in_addr_t to = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                        to = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr;
                size_t i = p_->line_of(k, to);
                // Replies go to the address this datagram came from, which need not be the
                // daemon's main port.
                if (i < n) handle(i, std::string_view(buf, static_cast<size_t>(r)), from, got);
            }
        }
    }
    // What is still open at the end never got its answer.
    const auto end = clock_type::now();
    for (size_t i = 0; i < n; ++i) {
        line_state& l = lines[i];
        // The open requests are closed here without lowering the counts one by one; both are set
        // to 0 after the loop.
        if (l.ka_serial != 0) give_up_keepalive(i, end);
        for (const pending_sms& p : l.sms) tell(event_kind::sms_given_up, i, p.serial, p.first, end, false, p.srcnum);
        st.sms_lost += static_cast<long>(l.sms.size());
        l.sms.clear();
    }
    st.outstanding_ka = st.outstanding_sms = 0;
    st.elapsed = since(clock_type::now());
    // One last report, whatever the interval, so that the callback also sees the final numbers.
    if (o.progress) o.progress(st);
    return st;
}

}  // namespace gwsim
