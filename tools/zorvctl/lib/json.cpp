/*
 * Builds a JSON document by appending to one string. Each value or key first goes through
 * before_value, which decides on the comma from a stack with one flag per open container. The
 * caller must pair begin and end calls and write a key before each value in an object, as neither
 * is checked. Text goes through json_quote, which replaces invalid UTF-8 byte by byte.
 */
#include "json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace zorvctl {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t utf8_sequence(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
    // instead of being read past.
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;    // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;   // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;    // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;   // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence(text.substr(i));
            if (n == 0) {
                // Only one byte is skipped, so reading resumes at the next one: E2 82 41 gives two
                // replacement characters and then A, and the valid letter is kept.
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// A value right after its key takes no comma, since the key already placed one if needed.
// Otherwise the innermost flag decides: in an array of 1 and 2, the 1 finds it true and clears it,
// so the 2 gets a comma. At the top level the stack is empty and nothing is added.
void json_writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

json_writer& json_writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

json_writer& json_writer::end_object() {
    out_ += '}';
    // Popping brings back the outer container's flag, already cleared when this one began, so the
    // next sibling gets its comma. Without an open container the pop would be undefined.
    first_.pop_back();
    return *this;
}

json_writer& json_writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

json_writer& json_writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

json_writer& json_writer::key(std::string_view name) {
    before_value();
    out_ += json_quote(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

json_writer& json_writer::value(std::string_view text) {
    before_value();
    out_ += json_quote(text);
    return *this;
}

json_writer& json_writer::value(int64_t number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

json_writer& json_writer::value(double number) {
    // This returns before before_value because null() calls it itself; a second call could add a
    // stray comma.
    if (!std::isfinite(number)) return null();
    before_value();
    char buf[32];
    // Fifteen digits print 0.1 as 0.1, where seventeen would show its binary rounding.
    std::snprintf(buf, sizeof buf, "%.15g", number);
    out_ += buf;
    return *this;
}

json_writer& json_writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

json_writer& json_writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace zorvctl
