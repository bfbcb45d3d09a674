#pragma once
// Readers of the gateways' own datagrams: keep-alive, received SMS and the
// reports. They never read past the end of the text.
#include <optional>
#include <string>
#include <string_view>

// The first `limit` bytes of `text`, shortened further so that no UTF-8
// character is split (a split character makes the text unstorable).
std::string cut_text(std::string_view text, size_t limit);

// Keep-alive "req:<serial>;id:..;pass:..;num:..;signal:..;gsm_status:..;voip_status:..;
// voip_state:..;remain_time:..;imei:..;imsi:..;iccid:..;pro:..;<any>;disable_status:..;",
// read field by field, each at its own position.
struct keepalive_fields {
    std::optional<int> serial;
    std::string id, pass, num;
    int signal = 0;
    std::string gsm_status, voip_status, voip_state;
    std::optional<int> remain_time;
    std::string imei, imsi, iccid, pro;
    std::optional<int> disable_status;
};
keepalive_fields parse_keepalive(std::string_view text);

// "RECEIVE:<serial>;id:..;password:..;srcnum:..;[smscnum:..;]msg:<text to the end>".
// None when one of the required ";" is missing.
struct receive_fields {
    std::optional<int> serial;
    std::string id, password, srcnum, smscnum, msg;
};
std::optional<receive_fields> parse_receive(std::string_view text);

// The reports "KEYWORD:<serial>;" followed by fields read in a fixed order; the
// reading stops for good at the first field that does not fit, and every later
// field is then absent.
class report_reader {
public:
    // `text` must outlive the reader.
    explicit report_reader(std::string_view text);
    // The text before the first colon, at most 63 bytes.
    const std::string& keyword() const { return keyword_; }
    std::optional<int> serial() const { return serial_; }

    // `key` and its value up to ";" (at most `limit` bytes; a longer value is
    // cut and ends the reading). Empty when absent.
    std::string text(std::string_view key, size_t limit);
    // `key` and a decimal number, then ";" unless it is the last field.
    std::optional<int> number(std::string_view key, bool last = false);
    // `key` and up to `limit` non-blank bytes; always the last field.
    std::string word(std::string_view key, size_t limit);
    // Any key, its colon, and up to `limit` non-blank bytes; the last field.
    std::string any_word(size_t limit);
    // `key` and everything after it to the end, at most `limit` bytes.
    std::string rest(std::string_view key, size_t limit);

private:
    bool take_key(std::string_view key);
    std::string keyword_;
    std::optional<int> serial_;
    std::string_view rest_;
    bool stopped_ = false;
};
