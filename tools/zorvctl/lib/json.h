#pragma once
// A small JSON writer: objects, arrays, strings, numbers, booleans, null.
// Commas and nesting are kept track of; strings are escaped and any byte that
// is not part of valid UTF-8 becomes U+FFFD, so the output is always valid JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvctl {

class json_writer {
public:
    json_writer& begin_object();
    json_writer& end_object();
    json_writer& begin_array();
    json_writer& end_array();
    json_writer& key(std::string_view name);

    json_writer& value(std::string_view text);
    json_writer& value(const char* text) { return value(std::string_view(text)); }
    json_writer& value(int64_t number);
    json_writer& value(int number) { return value(static_cast<int64_t>(number)); }
    json_writer& value(double number);   // NaN and infinities are written as null
    json_writer& value(bool b);
    json_writer& null();
    template <class T>
    json_writer& value(const std::optional<T>& v) { return v ? value(*v) : null(); }

    // The document, followed by a line feed.
    std::string str() const { return out_ + "\n"; }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;   // per open container: no element written yet
    bool after_key_ = false;
};

// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace zorvctl
