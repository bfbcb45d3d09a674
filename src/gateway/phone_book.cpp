#include "gateway/phone_book.h"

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

phone_book_match match_of(const db_row& row) {
    return phone_book_match{row.integer(2), row.integer(1), cut_text(row.text(3), name_limit), row.integer(4)};
}

// The international prefixes of the first providers; the one of provider n is at n-1.
std::vector<std::string> international_prefixes(worker& w) {
    std::vector<std::string> out;
    db_result r = db_query_store_result(w.db, "select inter from prov order by id limit %zu", max_prefixes);
    while (db_row row = db_fetch_row(r)) out.push_back(row.text(0));
    return out;
}

bool matches(std::string_view srcnum, std::string_view candidate, int provider,
             const std::vector<std::string>& prefixes) {
    // A provider without a known prefix: the number must be stored as received.
    std::string_view prefix;
    if (provider >= 1 && static_cast<size_t>(provider) <= prefixes.size()) prefix = prefixes[provider - 1];
    if (srcnum.substr(0, prefix.size()) != prefix) return false;
    return srcnum.substr(prefix.size()) == candidate;
}

std::optional<phone_book_match> find_international(worker& w, std::string_view srcnum) {
    std::vector<std::string> prefixes = international_prefixes(w);
    std::string tail = esc(w.db, srcnum.size() > national_from ? srcnum.substr(national_from) : std::string_view());
    const char* t = tail.c_str();
    db_result r = db_query_store_result(
        w.db,
        "select tel,provider,id,name,0 from receiver where right(tel,char_length('%s'))='%s' "
        "union all select tel1,provider1,id,name1,1 from receiver where right(tel1,char_length('%s'))='%s' "
        "union all select tel2,provider2,id,name2,2 from receiver where right(tel2,char_length('%s'))='%s' "
        "limit %zu",
        t, t, t, t, t, t, max_candidates);
    while (db_row row = db_fetch_row(r))
        if (matches(srcnum, row.text(0), row.integer(1), prefixes)) return match_of(row);
    return std::nullopt;
}

std::optional<phone_book_match> find_exact(worker& w, std::string_view srcnum) {
    std::string num = esc(w.db, srcnum);
    const char* n = num.c_str();
    db_result r = db_query_store_result(w.db,
                                        "select tel,provider,id,name,0 from receiver where tel='%s' "
                                        "union select tel1,provider1,id,name1,1 from receiver where tel1='%s' "
                                        "union select tel2,provider2,id,name2,2 from receiver where tel2='%s' "
                                        "limit 1",
                                        n, n, n);
    if (db_row row = db_fetch_row(r)) return match_of(row);
    return std::nullopt;
}

}  // namespace

std::optional<phone_book_match> find_sender(worker& w, std::string_view srcnum) {
    if (srcnum.substr(0, 1) == "+") return find_international(w, srcnum);
    return find_exact(w, srcnum);
}
