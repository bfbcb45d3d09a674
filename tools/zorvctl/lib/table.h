#pragma once
// Tables for people: a header row and rows, columns aligned with two blanks
// between them. Control characters in cells are shown escaped (\n, \t, \xHH)
// so that every row stays on one line.
#include <string>
#include <string_view>
#include <vector>

namespace zorvctl {

class table {
public:
    // A column whose header ends with ">" is aligned to the right (the ">" is not shown).
    explicit table(std::vector<std::string> headers);
    void add(std::vector<std::string> row);
    bool empty() const { return rows_.empty(); }
    std::string render() const;

private:
    std::vector<std::string> headers_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

// A cell's text with control characters escaped.
std::string printable(std::string_view text);

// Characters on the screen: UTF-8 code points, not bytes.
size_t display_width(std::string_view text);

// Key and value lines with the keys aligned; a key starting with blanks is indented.
std::string key_values(const std::vector<std::pair<std::string, std::string>>& lines);

}  // namespace zorvctl
