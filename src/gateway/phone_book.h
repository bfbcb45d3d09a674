#pragma once
// Finding the sender of a received SMS in the phone book (table receiver).
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "db/mysql.h"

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
// The senders of several SMS, asked together: the statements that ask (sent
// in one round trip, with others after them if need be), then the senders
// in the results of those statements, in order.
std::vector<std::string> sender_queries(worker& w, const std::vector<std::string>& srcnums);
std::vector<std::optional<phone_book_match>> senders_in(std::span<db_result> results,
                                                        const std::vector<std::string>& srcnums);
