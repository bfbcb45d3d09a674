/*
 * Turns datagram text into fields in three ways. Keep-alives are read through a table of
 * positions, where a wrong key loses one field and reading goes on. Received SMS are refused as a
 * whole when a required separator is missing. Reports go through a reader that consumes its text
 * call by call, so handlers must ask for fields in the order they are sent. Text values from all
 * three are shortened by cut_text, which keeps UTF-8 characters whole.
 */
#include "lines/fields.h"

#include <array>
#include <cctype>
#include <climits>

#include "net/field_reader.h"

namespace {

// The cast is needed because isspace is undefined for negative values, which bytes above 127
// become where char is signed.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A decimal number at the start of `text` the way "%d" reads it, consuming it.
std::optional<int> take_int(std::string_view& text) {
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    size_t sign = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Without a digit nothing is consumed, not even the blanks or the sign.
    if (i == digits) return std::nullopt;
    // Sign and digits alone are passed on, so " 12;id:" gives 12 and leaves ";id:". The digits are
    // consumed whatever scan_int makes of them.
    auto n = scan_int(text.substr(sign, i - sign));
    text.remove_prefix(i);
    return n;
}

// Up to `limit` non-blank bytes after any leading blanks, as "%s" reads them;
// a longer word is cut between characters, like every other text.
std::string take_word(std::string_view text, size_t limit) {
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !blank(text[end])) ++end;
    return cut_text(text.substr(i, end - i), limit);
}

// The order is that of the fields in the datagram, and each value is also the index into
// keepalive_layout; the two have to change together.
enum kfield { k_req, k_id, k_pass, k_num, k_signal, k_gsm, k_voip_status, k_voip_state, k_remain,
              k_imei, k_imsi, k_iccid, k_pro, k_any, k_disable, k_count };

struct kfield_layout {
    std::string_view key;   // empty: any key, ignored
    // Most bytes kept of a text value; 0 for fields read as numbers or ignored.
    size_t limit;
};

constexpr std::array<kfield_layout, k_count> keepalive_layout{{
    {"req", 0}, {"id", 63}, {"pass", 63}, {"num", 31}, {"signal", 0}, {"gsm_status", 63},
    {"voip_status", 63}, {"voip_state", 63}, {"remain_time", 0}, {"imei", 127}, {"imsi", 127},
    {"iccid", 127}, {"pro", 127}, {"", 0}, {"disable_status", 0},
}};

void assign(keepalive_fields& f, int pos, std::string_view value) {
    // Empty for the numeric fields, whose limit is 0; their cases read the uncut value instead.
    std::string text = cut_text(value, keepalive_layout[pos].limit);
    switch (pos) {
    case k_req: f.serial = scan_int(value); break;
    case k_id: f.id = text; break;
    case k_pass: f.pass = text; break;
    case k_num: f.num = text; break;
    case k_signal: f.signal = scan_int(value).value_or(0); break;
    case k_gsm: f.gsm_status = text; break;
    case k_voip_status: f.voip_status = text; break;
    case k_voip_state: f.voip_state = text; break;
    case k_remain: f.remain_time = scan_int(value); break;
    case k_imei: f.imei = text; break;
    case k_imsi: f.imsi = text; break;
    case k_iccid: f.iccid = text; break;
    case k_pro: f.pro = text; break;
    case k_disable: f.disable_status = scan_int(value); break;
    default: break;
    }
}

}  // namespace

// When the first byte left out continues a character, the cut moves back to that character's
// start. With limit 2, the bytes 61 C3 A9 are cut to 61 alone, since A9 belongs to C3. Three steps
// suffice, as a UTF-8 character has at most three continuation bytes. The result can be empty if
// the first character alone exceeds the limit.
std::string cut_text(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t n = limit;
    // Step back over the continuation bytes of a character cut in two.
    for (int back = 0; n > 0 && back < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;   // not UTF-8 after all
    return std::string(text.substr(0, n));
}

// Position decides, not the key alone. If num were left out, signal would arrive at position 3,
// and it and every field after it would be one place early and count as absent.
keepalive_fields parse_keepalive(std::string_view text) {
    keepalive_fields f;
    field_reader r(text);
    for (int pos = 0; pos < k_count; ++pos) {
        auto field = r.until(';');
        if (!field) break;   // no ending ";": this field and all later ones are absent
        std::string_view key = keepalive_layout[pos].key;
        if (key.empty()) continue;
        // The length test comes first so that the index of the colon exists; the colon test keeps
        // a longer key with the same beginning from matching.
        if (field->size() <= key.size() || field->substr(0, key.size()) != key || (*field)[key.size()] != ':')
            continue;        // a key out of place: absent
        assign(f, pos, field->substr(key.size() + 1));
    }
    return f;
}

// A wrong key in a required field leaves that value empty but does not fail the parse; a missing
// ";" does. The keys here include their colon.
std::optional<receive_fields> parse_receive(std::string_view text) {
    receive_fields f;
    field_reader r(text);
    // A required field: its text up to ";"; the value is kept only under the right key.
    auto take = [&r](std::string_view key, size_t limit, std::string& out) {
        auto field = r.until(';');
        if (!field) return false;
        if (field->substr(0, key.size()) == key) out = cut_text(field->substr(key.size()), limit);
        return true;
    };
    std::string serial;
    if (!take("RECEIVE:", 64, serial) || !take("id:", 64, f.id) || !take("password:", 64, f.password) ||
        !take("srcnum:", 64, f.srcnum))
        return std::nullopt;
    f.serial = scan_int(serial);
    // Looked at without being consumed, so that a datagram without this optional field goes
    // straight on to msg.
    if (r.starts_with("smscnum") && !take("smscnum:", 64, f.smscnum)) return std::nullopt;
    // The text runs to the end and may itself contain ";". Without the key msg stays empty.
    if (r.expect("msg:")) f.msg = cut_text(r.rest(), 3000);
    return f;
}

// "DELIVER:12;id:x" gives the keyword DELIVER and serial 12 and leaves "id:x" to read. Without a
// colon the whole text, up to 63 bytes, is the keyword.
report_reader::report_reader(std::string_view text) {
    size_t colon = text.find(':');
    keyword_ = std::string(text.substr(0, colon).substr(0, 63));
    if (colon == std::string_view::npos) {
        stopped_ = true;
        return;
    }
    rest_ = text.substr(colon + 1);
    serial_ = take_int(rest_);
    // A serial not followed by ";" is kept and still returned by serial(), but no field can be
    // read after it.
    if (!serial_ || rest_.substr(0, 1) != ";") stopped_ = true;
    else rest_.remove_prefix(1);
}

// Every field method passes through here or tests stopped_ itself, so one misfit makes all later
// calls return empty or none.
bool report_reader::take_key(std::string_view key) {
    if (stopped_ || rest_.substr(0, key.size()) != key) {
        stopped_ = true;
        return false;
    }
    rest_.remove_prefix(key.size());
    return true;
}

// A value that is too long or lacks its ";" is still returned, cut to the limit, but is the last
// one the reader gives.
std::string report_reader::text(std::string_view key, size_t limit) {
    if (!take_key(key)) return {};
    size_t end = rest_.find(';');
    std::string_view value = rest_.substr(0, end);
    if (value.size() > limit || end == std::string_view::npos) stopped_ = true;
    else rest_.remove_prefix(end + 1);
    return cut_text(value, limit);
}

// A number without the ";" after it is returned too, and ends the reading.
std::optional<int> report_reader::number(std::string_view key, bool last) {
    if (!take_key(key)) return std::nullopt;
    auto n = take_int(rest_);
    if (!n || last || rest_.substr(0, 1) != ";") stopped_ = true;
    else rest_.remove_prefix(1);
    return n;
}

std::string report_reader::word(std::string_view key, size_t limit) {
    if (!take_key(key)) return {};
    stopped_ = true;
    return take_word(rest_, limit);
}

std::string report_reader::any_word(size_t limit) {
    if (stopped_) return {};
    stopped_ = true;
    size_t colon = rest_.find(':');
    // A colon is required with at least one byte of key before it.
    if (colon == std::string_view::npos || colon == 0) return {};
    return take_word(rest_.substr(colon + 1), limit);
}

// No separator is looked for, so ";" inside the value is kept.
std::string report_reader::rest(std::string_view key, size_t limit) {
    if (!take_key(key)) return {};
    stopped_ = true;
    return cut_text(rest_, limit);
}
