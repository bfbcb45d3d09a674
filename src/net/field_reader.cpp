/*
 * Parses a leading decimal number by hand and ignores what follows it, so the text needs no
 * terminating NUL.
 */
#include "net/field_reader.h"

#include <cctype>
#include <climits>

std::optional<int> scan_int(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long v = 0;
    // Once v passes INT_MAX further digits are skipped, so v cannot overflow: 99999999999 stops at
    // 9999999999 and is clamped to INT_MAX.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (v <= INT_MAX) v = v * 10 + (text[i] - '0');
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
