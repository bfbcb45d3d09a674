/*
 * Turns the daemon's text exposition into samples and looks values up in them. read_exposition
 * cuts the text into lines and passes those that are neither blank nor comments to read_line,
 * which returns none for a line it can't read. Labels stay as raw text, so find_sample matches
 * them byte for byte, order included, while label_value takes that same text apart and undoes its
 * escapes.
 */
#include "exposition_reader.h"

#include <cstdlib>

namespace zorvctl {

namespace {

std::optional<sample> read_line(std::string_view line) {
    sample s;
    // The name ends at a brace or a blank; a line with neither, or starting with one, is no
    // sample.
    size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos || name_end == 0) return std::nullopt;
    s.name = std::string(line.substr(0, name_end));
    std::string_view rest = line.substr(name_end);
    if (rest.front() == '{') {
        // The closing brace is the first one outside a quoted value.
        bool quoted = false;
        size_t close = std::string_view::npos;
        for (size_t i = 1; i < rest.size(); ++i) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // value, so the brace in a="x\"}" stays part of it.
            if (quoted && rest[i] == '\\') ++i;
            else if (rest[i] == '"') quoted = !quoted;
            else if (!quoted && rest[i] == '}') {
                close = i;
                break;
            }
        }
        if (close == std::string_view::npos) return std::nullopt;
        s.labels = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
    }
    size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return std::nullopt;
    std::string value(rest.substr(from));
    value = value.substr(0, value.find(' '));   // a timestamp may follow
    char* end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    // The whole word must be a number: "1.5 1700" is cut to "1.5" and read, while "1.5x" stops at
    // the x and is dropped.
    if (*end != '\0') return std::nullopt;
    return s;
}

}  // namespace

std::vector<sample> read_exposition(std::string_view text) {
    std::vector<sample> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a line feed is still read, and the emptied text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (auto s = read_line(line)) out.push_back(std::move(*s));
    }
    return out;
}

std::optional<double> find_sample(const std::vector<sample>& samples, std::string_view name, std::string_view labels) {
    for (const sample& s : samples)
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
}

std::optional<std::string> label_value(std::string_view labels, std::string_view key) {
    size_t at = 0;
    while (at < labels.size()) {
        // In kind="req",x="y" the first pass finds = at 4, reads req from 6 to the quote at 9, and
        // steps over the comma to 11, where the key x begins.
        size_t eq = labels.find("=\"", at);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view k = labels.substr(at, eq - at);
        std::string value;
        size_t i = eq + 2;
        for (; i < labels.size() && labels[i] != '"'; ++i) {
            if (labels[i] == '\\' && i + 1 < labels.size()) {
                ++i;
                // Only \n changes meaning; another escaped character, such as a quote or
                // backslash, stands for itself.
                value += labels[i] == 'n' ? '\n' : labels[i];
            } else {
                value += labels[i];
            }
        }
        if (k == key) return value;
        at = i + 1;
        if (at < labels.size() && labels[at] == ',') ++at;
    }
    return std::nullopt;
}

}  // namespace zorvctl
