#pragma once
// The NUMBER[,NUMBER...] argument of zorvctl send.
#include <string>
#include <string_view>
#include <vector>

namespace zorvctl {

inline constexpr size_t longest_number = 32;

// The numbers of a comma-separated list, blanks around each trimmed. Each is
// digits with an optional leading "+", at most 32 characters. Throws
// failure(usage) naming the first entry that is not such a number.
std::vector<std::string> parse_numbers(std::string_view list);

// The numbers joined with commas, as the tel column holds them.
std::string join_numbers(const std::vector<std::string>& numbers);

}  // namespace zorvctl
