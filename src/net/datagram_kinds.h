#pragma once
// The kinds of datagram the daemon tells apart: the prefixes of the router's
// table, in the order the router tries them, then "other" for what none of
// them matches (numbered replies, relayed traffic). The router's table follows
// this list; the metrics count datagrams and name their series by it.
#include <array>
#include <cstddef>
#include <string_view>

inline constexpr auto datagram_kind_names = std::to_array<std::string_view>({
    "RECEIVE", "DELIVER", "STATE", "REMAIN", "RECORD", "USSN", "EXPIRY",
    "NUMRECORD", "CRON", "AUTO_SEND", "req", "zorv", "report_init", "CELLINFO",
    "CGATT", "BCCH", "HANGUP", "recharge", "START", "SYSTEM_SAVE", "STATUS",
    "other",
});

inline constexpr size_t datagram_kind_count = datagram_kind_names.size();
// The last kind: what no prefix matches.
inline constexpr size_t datagram_kind_other = datagram_kind_count - 1;
