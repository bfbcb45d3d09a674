#pragma once
// How many SMS one number takes for a text: the `total` the front end writes
// into a message and the daemon charges against a line's quotas per number.
#include <string_view>

namespace zorvctl {

// A text of the GSM 7-bit alphabet (characters of its extension table count
// twice) fits 160 in one SMS and 153 in each part of a longer one; any other
// text goes as UCS-2: 70 UTF-16 units in one SMS, 67 in each part. Bytes that
// are not valid UTF-8 count as one UCS-2 unit each. An empty text takes one SMS.
int sms_per_number(std::string_view utf8);

}  // namespace zorvctl
