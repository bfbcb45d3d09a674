/*
 * Finds who in the phone book sent a given number. All lookups of a call go to the database as one
 * list of statements, and the rows are then matched to the numbers in the same order. A number
 * without a leading plus must equal a stored one. One with a plus is fetched loosely by its ending
 * and then checked here against the prefix of the candidate's provider.
 */
#include "gateway/phone_book.h"

#include <algorithm>
#include <vector>

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/fields.h"
#include "log/log.h"

namespace {

constexpr size_t max_prefixes = 10;
constexpr size_t max_candidates = 10;
constexpr size_t national_from = 5;   // candidates end with the number less its first five characters
constexpr size_t name_limit = 64;

// Relies on the column order both sender queries share: number, provider, id, name, and 0, 1 or 2
// for which of the row's three numbers matched.
phone_book_match match_of(const db_row& row) {
    return phone_book_match{row.integer(2), row.integer(1), cut_text(row.text(3), name_limit), row.integer(4)};
}

// An empty number yields an empty substr, so it counts as national.
bool is_international(std::string_view srcnum) { return srcnum.substr(0, 1) == "+"; }

// The international prefixes of the first providers; the one of provider n is at n-1.
std::string prefixes_query() { return strf("select inter from prov order by id limit %zu", max_prefixes); }

// With prefix +49, +4915112345 matches the stored 15112345; without a prefix only a stored
// +4915112345 does.
bool matches(std::string_view srcnum, std::string_view candidate, int provider,
             const std::vector<std::string>& prefixes) {
    // A provider without a known prefix: the number must be stored as received.
    std::string_view prefix;
    if (provider >= 1 && static_cast<size_t>(provider) <= prefixes.size()) prefix = prefixes[provider - 1];
    if (srcnum.substr(0, prefix.size()) != prefix) return false;
    return srcnum.substr(prefix.size()) == candidate;
}

// The numbers that end as `srcnum` less its first five characters.
std::string international_query(worker& w, std::string_view srcnum) {
    // Cut before escaping, so that the five characters are those of the number itself; the size
    // check keeps substr from throwing on a shorter one. +4915112345 leaves 112345.
    std::string tail = esc(w.db, srcnum.size() > national_from ? srcnum.substr(national_from) : std::string_view());
    const char* t = tail.c_str();
    return strf(
        "select tel,provider,id,name,0 from receiver where right(tel,char_length('%s'))='%s' "
        "union all select tel1,provider1,id,name1,1 from receiver where right(tel1,char_length('%s'))='%s' "
        "union all select tel2,provider2,id,name2,2 from receiver where right(tel2,char_length('%s'))='%s' "
        "limit %zu",
        t, t, t, t, t, t, max_candidates);
}

std::string exact_query(worker& w, std::string_view srcnum) {
    std::string num = esc(w.db, srcnum);
    const char* n = num.c_str();
    return strf("select tel,provider,id,name,0 from receiver where tel='%s' "
                "union select tel1,provider1,id,name1,1 from receiver where tel1='%s' "
                "union select tel2,provider2,id,name2,2 from receiver where tel2='%s' "
                "limit 1",
                n, n, n);
}

// The sender of `srcnum` among the rows its query read.
std::optional<phone_book_match> sender_among(db_result& r, std::string_view srcnum,
                                             const std::vector<std::string>& prefixes) {
    if (!is_international(srcnum)) {
        // The query compared the whole number already, so its single row needs no check.
        if (db_row row = db_fetch_row(r)) return match_of(row);
        return std::nullopt;
    }
    while (db_row row = db_fetch_row(r))
        if (matches(srcnum, row.text(0), row.integer(1), prefixes)) return match_of(row);
    return std::nullopt;
}

}  // namespace

std::vector<std::optional<phone_book_match>> find_senders(worker& w, const std::vector<std::string>& srcnums) {
    bool international = std::any_of(srcnums.begin(), srcnums.end(), [](const std::string& n) { return is_international(n); });
    std::vector<std::string> queries;
    // Must stay first in the list: its rows are read from results[0], and the senders' results
    // start one later.
    if (international) queries.push_back(prefixes_query());
    for (const std::string& n : srcnums) queries.push_back(is_international(n) ? international_query(w, n) : exact_query(w, n));
    std::vector<db_result> results = db_query_store_results(w.db, queries);
    std::vector<std::string> prefixes;
    if (international)
        while (db_row row = db_fetch_row(results[0])) prefixes.push_back(row.text(0));
    std::vector<std::optional<phone_book_match>> senders;
    size_t first = international ? 1 : 0;
    for (size_t i = 0; i < srcnums.size(); ++i) senders.push_back(sender_among(results[first + i], srcnums[i], prefixes));
    return senders;
}

std::optional<phone_book_match> find_sender(worker& w, std::string_view srcnum) {
    // One number in gives exactly one element out, so front() is valid even when nobody matched.
    return find_senders(w, {std::string(srcnum)}).front();
}
