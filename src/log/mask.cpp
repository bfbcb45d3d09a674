/*
 * Replaces passwords in text with "****", either by finding their keys or by finding the password
 * itself. Both functions copy the stretches between matches into a new string and leave the input
 * unchanged.
 */
#include "log/mask.h"

namespace {

// Position of the next "password:" or "pass:" key at or after `from`, and its length.
std::pair<size_t, size_t> next_password_key(std::string_view text, size_t from) {
    size_t best = std::string_view::npos, len = 0;
    for (std::string_view key : {std::string_view("password:"), std::string_view("pass:")}) {
        size_t p = text.find(key, from);
        // npos is the largest value, so a key that is not found never wins over one that is.
        if (p < best) best = p, len = key.size();
    }
    return {best, len};
}

}  // namespace

std::string mask_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        auto [key, len] = next_password_key(text, pos);
        if (key == std::string_view::npos) break;
        size_t value = key + len;
        size_t end = text.find(';', value);
        if (end == std::string_view::npos) end = text.size();
        out.append(text.substr(pos, value - pos));
        out.append("****");
        // Resumes at the ";" itself, so it is copied with the next stretch: "pass:abc;num:1"
        // becomes "pass:****;num:1".
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string mask_word(std::string_view line, std::string_view password) {
    // An empty password would match at every position without advancing, and the loop would not
    // end.
    if (password.empty()) return std::string(line);
    std::string out;
    size_t pos = 0;
    for (size_t p; (p = line.find(password, pos)) != std::string_view::npos; pos = p + password.size()) {
        out.append(line.substr(pos, p - pos));
        out.append("****");
    }
    out.append(line.substr(pos));
    return out;
}
