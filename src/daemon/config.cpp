/*
 * Turns the lines of the configuration file into settings. Each line goes through
 * parse_config_line and, when it has the shape, apply_config_line, which passes keys it does not
 * know on to the pacing keys. getcfg fills a worker's settings and echoes each line first;
 * read_settings takes the same path silently into a fresh object. Lines are applied in file order,
 * so a repeated key overrides its earlier value.
 */
#include "daemon/config.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "worker/worker.h"
#include "log/log.h"

namespace {

constexpr size_t max_line = 3499;

// Leading decimal number as atoi reads it; no digits give 0.
int leading_int(const std::string& text) { return std::atoi(text.c_str()); }

// "a.b.c.d,e.f.g.h" into addresses; entries that are not dotted quads are skipped.
std::vector<in_addr_t> parse_address_list(std::string_view list) {
    std::vector<in_addr_t> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string item(list.substr(0, comma));
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) == 1) out.push_back(a.s_addr);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// The pacing keys ($zorvcron_pace_...); false for any other key.
bool apply_pacing_line(pacing_settings& p, const config_line& l) {
    // Values are clamped as they are stored: an hour cap of "-5" or "abc" becomes 0, and recipient
    // days of "0" become 1.
    pacing_rule& r = p.rule;
    if (l.key == "$zorvcron_pace_gap_min") r.gap_min_ms = seconds_as_ms(l.value.c_str());
    else if (l.key == "$zorvcron_pace_gap_max") r.gap_max_ms = seconds_as_ms(l.value.c_str());
    else if (l.key == "$zorvcron_pace_hour_cap") r.hour_cap = std::max(0, leading_int(l.value));
    else if (l.key == "$zorvcron_pace_recipient_cap") r.recipient_cap = std::max(0, leading_int(l.value));
    else if (l.key == "$zorvcron_pace_recipient_days") r.recipient_days = std::max(1, leading_int(l.value));
    else if (l.key == "$zorvcron_pace_sticky") r.sticky = leading_int(l.value) != 0;
    else if (l.key == "$zorvcron_pace_table") p.table = leading_int(l.value) != 0;
    else return false;
    // The two ends of the gap come on separate lines in either order, so this runs after each
    // recognised key.
    r.order_gap();
    return true;
}

// Calls `use` with every line of the file (a line longer than the limit comes
// in pieces); nothing when the file cannot be opened.
template <typename F>
void for_each_config_line(const std::string& path, F use) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    char buf[max_line + 1];
    while (std::fgets(buf, sizeof buf, f)) use(std::string_view(buf));
    std::fclose(f);
}

}  // namespace

// With $dbname='zorv'; the "=" is at 7, so the value starts at 9 and ends at the next quote: key
// "$dbname", value "zorv". The key is kept exactly as written, so a blank before the "=" becomes
// part of it and it matches no known key.
std::optional<config_line> parse_config_line(std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (eq + 1 >= line.size() || line[eq + 1] != '\'') return std::nullopt;
    std::string_view rest = line.substr(eq + 2);
    size_t close = rest.find('\'');
    if (close == std::string_view::npos) return std::nullopt;
    return config_line{std::string(line.substr(0, eq)), std::string(rest.substr(0, close))};
}

// The trusted list is replaced as a whole, not added to. password_set tells an empty password that
// was read from none at all. A port without digits becomes 0.
void apply_config_line(settings& s, const config_line& l) {
    if (l.key == "$dbhost") s.mysqlhost = l.value;
    else if (l.key == "$dbuser") s.user = l.value;
    else if (l.key == "$dbpw") s.password = l.value, s.password_set = true;
    else if (l.key == "$dbname") s.dbname = l.value;
    else if (l.key == "$zorvcronport") s.phpport = leading_int(l.value);
    else if (l.key == "$charset") s.charset = l.value;
    else if (l.key == "$zorvcron_trusted") s.trusted = parse_address_list(l.value);
    else if (l.key == "$zorvcron_pidfile") s.pidfile = l.value;
    else if (l.key == "$zorvcron_metrics") s.metrics_file = l.value;
    else apply_pacing_line(s.pacing, l);
}

std::string config_echo(std::string_view line) {
    std::string out = "read:";
    auto parsed = parse_config_line(line);
    if (parsed && parsed->key == "$dbpw") {
        // The 2 covers the "=" and the opening quote. For $dbpw='abc'; the first 7 characters are
        // kept, the 3 of the value are replaced, and the echo is read:$dbpw='****';
        size_t value = parsed->key.size() + 2;
        out.append(line.substr(0, value));
        out.append("****");
        out.append(line.substr(value + parsed->value.size()));
        return out;
    }
    // A password line of another shape ("$dbpw = '...'", double quotes) is not
    // read, but it still holds the password: nothing after its "=" is shown.
    size_t key = line.find("$dbpw");
    // A line without the key gives npos here too, and is echoed whole.
    size_t eq = key == std::string_view::npos ? key : line.find('=', key);
    if (eq == std::string_view::npos) {
        out.append(line);
        return out;
    }
    out.append(line.substr(0, eq + 1));
    out.append("****");
    if (line.back() == '\n') out += '\n';
    return out;
}

void getcfg(worker& w, const char* path) {
    if (path) w.cfg.cfgfile = path;
    for_each_config_line(w.cfg.cfgfile, [&w](std::string_view line) {
        trace_err(w.log, "%s", config_echo(line).c_str());
        if (auto parsed = parse_config_line(line)) apply_config_line(w.cfg, *parsed);
    });
}

settings read_settings(const char* path) {
    settings s;
    if (path) s.cfgfile = path;
    for_each_config_line(s.cfgfile, [&s](std::string_view line) {
        if (auto parsed = parse_config_line(line)) apply_config_line(s, *parsed);
    });
    return s;
}
