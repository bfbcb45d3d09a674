#pragma once
// A write of one row found by its key, which the writes kept for later may
// send together with others of its kind as one statement (db/later.h): a
// line's keep-alive state among the other lines' of the same pass.
#include <string>
#include <utility>
#include <vector>

struct row_update {
    std::string table, key_column;   // as written in the statement
    std::string key;                 // the key, an SQL literal
    // Each column written, and its value as an SQL expression, in order.
    std::vector<std::pair<std::string, std::string>> columns;
};

// "update TABLE set C1=V1,…,Cn=Vn where KEY_COLUMN=KEY".
std::string row_update_statement(const row_update& u);
// Whether `a` and `b` write the same columns of rows of the same table found
// by the same column, so that one statement can write both.
bool same_shape(const row_update& a, const row_update& b);
// Several updates of the same shape, of rows of different keys, as one
// statement: "update TABLE join (select 1 i,V c1,… union all select 2,V,…) v
// on TABLE.KEY_COLUMN=elt(v.i,K1,K2,…) set TABLE.C=v.cN,…", a column whose
// value is the same expression in every update written as that expression.
std::string merged_update_statement(const std::vector<const row_update*>& updates);
// How many rows of each key of `updates` there are, read in the same
// transaction right after their merged update (so the rows it wrote): a row
// (i, count) for the i-th key, "select v.i,count(TABLE.KEY_COLUMN) from
// (select 1 i union all select 2 …) v left join TABLE on
// TABLE.KEY_COLUMN=elt(v.i,K1,K2,…) group by v.i".
std::string merged_update_rows_statement(const std::vector<const row_update*>& updates);
