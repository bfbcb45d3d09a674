/*
 * Splits and checks the recipient list of a send, and joins the accepted numbers again without
 * blanks.
 */
#include "numbers.h"

#include "failure.h"

namespace zorvctl {

std::vector<std::string> parse_numbers(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        size_t b = entry.find_first_not_of(' '), e = entry.find_last_not_of(' ');
        // Trims blanks at both ends: " 123 " has b 1 and e 3, so three characters are kept. An
        // entry of blanks only becomes empty.
        entry = b == std::string_view::npos ? std::string_view() : entry.substr(b, e - b + 1);
        std::string_view digits = entry.starts_with('+') ? entry.substr(1) : entry;
        // The length limit counts the plus sign. Empty entries fail too, so "1,,2", a trailing
        // comma and an empty list all throw.
        if (digits.empty() || entry.size() > longest_number ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            throw failure(usage, "not a phone number: '" + std::string(entry) + "' (digits, an optional leading +)");
        out.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::string join_numbers(const std::vector<std::string>& numbers) {
    std::string out;
    for (const std::string& n : numbers) out += (out.empty() ? "" : ",") + n;
    return out;
}

}  // namespace zorvctl
