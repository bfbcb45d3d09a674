#pragma once
// Finding the sender of a received SMS in the phone book (table receiver).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct worker;

struct phone_book_match {
    int id = 0;          // receiver.id
    int provider = 0;    // provider of the matching number
    std::string name;    // contact name of the matching number
    int level = 0;       // 0 tel, 1 tel1, 2 tel2
};

// Numbers beginning with "+" are matched through the providers' international
// prefixes, all others exactly. None when nothing matches or a lookup fails.
std::optional<phone_book_match> find_sender(worker& w, std::string_view srcnum);
// The senders of several SMS, asked in one round trip.
std::vector<std::optional<phone_book_match>> find_senders(worker& w, const std::vector<std::string>& srcnums);
