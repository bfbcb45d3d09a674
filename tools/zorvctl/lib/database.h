#pragma once
// zorvctl's database connection: the first host of "$dbhost" that accepts,
// statements with every outside value escaped by the caller through esc().
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <mysql.h>

#include "worker/settings.h"

namespace zorvctl {

using db_value = std::optional<std::string>;   // none for SQL NULL
using db_rows = std::vector<std::vector<db_value>>;

class database {
public:
    // Tries the hosts in order, each for at most a few seconds. Throws failure
    // naming the hosts, the user and the server's reason (never the password).
    explicit database(const settings& s);

    // The text escaped for the connection, for use inside single quotes.
    std::string esc(std::string_view text) const;

    db_rows query(const std::string& sql);
    // A statement without a result; the id of the row it inserted, if any.
    unsigned long long execute(const std::string& sql);

    const std::string& host() const { return host_; }

private:
    std::unique_ptr<MYSQL, void (*)(MYSQL*)> conn_{nullptr, &mysql_close};
    std::string host_;
};

// Column helpers: the text, or `fallback` for NULL; the leading integer, or `fallback`.
std::string text_or(const db_value& v, std::string_view fallback);
long long integer_or(const db_value& v, long long fallback);

}  // namespace zorvctl
