/*
 * Lays out text in columns for a terminal. Rows are escaped when added and kept until render,
 * which needs all of them to find each column's width before it writes a line. Widths are counted
 * in code points throughout, so accented text lines up.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>

namespace zorvctl {

std::string printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // Where char is signed, bytes of 0x80 and above would be negative and pass for control
        // characters; the cast lets UTF-8 through untouched.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

size_t display_width(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

table::table(std::vector<std::string> headers) {
    for (std::string& h : headers) {
        bool right = !h.empty() && h.back() == '>';
        if (right) h.pop_back();
        right_.push_back(right);
        headers_.push_back(std::move(h));
    }
}

void table::add(std::vector<std::string> row) {
    // Short rows gain empty cells and surplus cells are dropped, because render indexes every row
    // by the header count.
    row.resize(headers_.size());
    for (std::string& cell : row) cell = printable(cell);
    rows_.push_back(std::move(row));
}

std::string table::render() const {
    std::vector<size_t> width(headers_.size());
    for (size_t c = 0; c < headers_.size(); ++c) {
        width[c] = display_width(headers_[c]);
        for (const auto& row : rows_) width[c] = std::max(width[c], display_width(row[c]));
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t c = 0; c < cells.size(); ++c) {
            // Can't go below zero, since the width is the maximum over the headers and all rows.
            size_t pad = width[c] - display_width(cells[c]);
            if (c > 0) text += "  ";
            if (right_[c]) text.append(pad, ' ');
            text += cells[c];
            if (!right_[c] && c + 1 < cells.size()) text.append(pad, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line(headers_);
    for (const auto& row : rows_) line(row);
    return out;
}

std::string key_values(const std::vector<std::pair<std::string, std::string>>& lines) {
    size_t width = 0;
    // Keys without a value are left out of the width, so a long heading doesn't push the values to
    // the right.
    for (const auto& [k, v] : lines)
        if (!v.empty()) width = std::max(width, display_width(k));
    std::string out;
    for (const auto& [k, v] : lines) {
        std::string text = k;
        if (!v.empty()) text += std::string(width - display_width(k) + 2, ' ') + printable(v);
        out += text + "\n";
    }
    return out;
}

}  // namespace zorvctl
