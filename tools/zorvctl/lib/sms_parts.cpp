/*
 * Counts the SMS a text needs by decoding it to code points and trying the 7-bit alphabet first.
 * One character outside both tables drops that count, and the whole text is measured again in
 * UTF-16 units. Both paths end in the same rounding helper, with their own limits.
 */
#include "sms_parts.h"

#include <string>
#include <vector>

namespace zorvctl {

namespace {

// The GSM 03.38 default alphabet and its extension table (escape + character).
constexpr std::string_view basic =
    "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
constexpr std::string_view extension = "\f^{}\\[~]|€";

// The code points of `s`; -1 for a byte that starts no valid sequence.
std::vector<long> code_points(std::string_view s) {
    std::vector<long> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = n > 0 && i + n <= s.size();
        long cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; valid && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Only the first byte of a broken sequence is consumed, so the bytes after it are tried
        // afresh and a valid character there is still found.
        if (!valid) {
            out.push_back(-1);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool contains(const std::vector<long>& set, long cp) {
    for (long c : set)
        if (c == cp) return true;
    return false;
}

// Rounds up once the text outgrows a single SMS: 160 septets give 1, 161 give (161 + 152) / 153 =
// 2, and 307 give 3.
int parts(long units, long single, long each) {
    if (units <= single) return 1;
    return static_cast<int>((units + each - 1) / each);
}

}  // namespace

int sms_per_number(std::string_view utf8) {
    static const std::vector<long> basic_set = code_points(basic), extension_set = code_points(extension);
    std::vector<long> cps = code_points(utf8);
    long septets = 0;
    bool gsm = true;
    for (long cp : cps) {
        if (cp >= 0 && contains(basic_set, cp)) septets += 1;
        else if (cp >= 0 && contains(extension_set, cp)) septets += 2;
        else {
            gsm = false;
            break;
        }
    }
    if (gsm) return parts(septets, 160, 153);
    long units = 0;
    // Code points above 0xFFFF need a surrogate pair, hence two units; the -1 of an invalid byte
    // counts as one.
    for (long cp : cps) units += cp > 0xFFFF ? 2 : 1;
    return parts(units, 70, 67);
}

}  // namespace zorvctl
