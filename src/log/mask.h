#pragma once
// Password masking for every trace, diagnostic and log line.
#include <string>
#include <string_view>

// Replaces the value of every "password:" and "pass:" field (up to the next ';'
// or the end) with "****".
std::string mask_passwords(std::string_view text);

// Replaces every occurrence of `password` in `line` with "****" (command lines
// that carry the password as a word).
std::string mask_word(std::string_view line, std::string_view password);
