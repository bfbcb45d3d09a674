#pragma once
// A cursor over received bytes for the "key:value;" formats of the gateways.
// It never reads past the end of the datagram.
#include <optional>
#include <string>
#include <string_view>

// Reads a decimal number the way "%d" does: leading white space, an optional
// sign, at least one digit. Values beyond the int range are clamped.
std::optional<int> scan_int(std::string_view text);

// The first `limit` bytes of `text`.
inline std::string cut(std::string_view text, size_t limit) {
    return std::string(text.substr(0, limit));
}

class field_reader {
public:
    explicit field_reader(std::string_view text) : rest_(text) {}

    // Consumes `key` when the text continues with it.
    bool expect(std::string_view key) {
        if (!starts_with(key)) return false;
        rest_.remove_prefix(key.size());
        return true;
    }
    bool starts_with(std::string_view key) const { return rest_.substr(0, key.size()) == key; }

    // The text up to `sep`, consuming both; none (and nothing consumed) without `sep`.
    std::optional<std::string_view> until(char sep) {
        size_t p = rest_.find(sep);
        if (p == std::string_view::npos) return std::nullopt;
        std::string_view v = rest_.substr(0, p);
        rest_.remove_prefix(p + 1);
        return v;
    }

    // "key" then the value up to ";": none when the key differs or ";" is missing.
    std::optional<std::string_view> field(std::string_view key) {
        if (!starts_with(key)) return std::nullopt;
        field_reader probe(rest_.substr(key.size()));
        auto v = probe.until(';');
        if (v) rest_ = probe.rest_;
        return v;
    }

    std::string_view rest() const { return rest_; }
    void skip(size_t n) { rest_.remove_prefix(n < rest_.size() ? n : rest_.size()); }

private:
    std::string_view rest_;
};
