#include "db/row_update.h"

namespace {

// Whether every update writes the same expression into its column `c`.
bool same_everywhere(const std::vector<const row_update*>& updates, size_t c) {
    for (const row_update* u : updates)
        if (u->columns[c].second != updates.front()->columns[c].second) return false;
    return true;
}

// "TABLE.COLUMN".
std::string qualified(const row_update& u, const std::string& column) { return u.table + '.' + column; }

}  // namespace

std::string row_update_statement(const row_update& u) {
    std::string text = "update " + u.table + " set ";
    for (size_t c = 0; c < u.columns.size(); ++c) {
        if (c > 0) text += ',';
        text += u.columns[c].first + '=' + u.columns[c].second;
    }
    return text + " where " + u.key_column + '=' + u.key;
}

bool same_shape(const row_update& a, const row_update& b) {
    if (a.table != b.table || a.key_column != b.key_column || a.columns.size() != b.columns.size()) return false;
    for (size_t c = 0; c < a.columns.size(); ++c)
        if (a.columns[c].first != b.columns[c].first) return false;
    return true;
}

std::string merged_update_statement(const std::vector<const row_update*>& updates) {
    const row_update& shape = *updates.front();
    std::vector<bool> varies(shape.columns.size());
    std::string set;
    for (size_t c = 0; c < varies.size(); ++c) {
        varies[c] = !same_everywhere(updates, c);
        if (c > 0) set += ',';
        set += qualified(shape, shape.columns[c].first) + '=' +
               (varies[c] ? "v.c" + std::to_string(c) : shape.columns[c].second);
    }
    // The derived table's names are those of its first select. Its rows find
    // theirs by the key as a literal, as each update alone would (elt() picks
    // the i-th), so that the key column's own collation compares them.
    std::string rows, keys;
    for (size_t i = 0; i < updates.size(); ++i) {
        rows += i == 0 ? "select 1 i" : " union all select " + std::to_string(i + 1);
        for (size_t c = 0; c < varies.size(); ++c)
            if (varies[c]) rows += ',' + updates[i]->columns[c].second + (i == 0 ? " c" + std::to_string(c) : "");
        keys += ',' + updates[i]->key;
    }
    return "update " + shape.table + " join (" + rows + ") v on " + qualified(shape, shape.key_column) + "=elt(v.i" +
           keys + ") set " + set;
}

std::string merged_update_rows_statement(const std::vector<const row_update*>& updates) {
    const row_update& shape = *updates.front();
    // Each key found through the index as in the update, so that the read
    // grows with the keys alone (a sum per key over every row found grows
    // with their square).
    std::string numbers, keys;
    for (size_t i = 0; i < updates.size(); ++i) {
        numbers += i == 0 ? "select 1 i" : " union all select " + std::to_string(i + 1);
        keys += ',' + updates[i]->key;
    }
    std::string key = qualified(shape, shape.key_column);
    return "select v.i,count(" + key + ") from (" + numbers + ") v left join " + shape.table + " on " + key +
           "=elt(v.i" + keys + ") group by v.i";
}
