#pragma once
// The journal file: facts not yet stored, one statement a line, so that a
// worker that ends during an outage leaves them to the next one.
#include <deque>
#include <string>

// Appends `lines` and flushes them to disk; false when the file cannot be written.
bool journal_append(const std::string& path, const std::deque<std::string>& statements, size_t from);
// Replaces the journal with `statements` (removes it when there are none).
bool journal_rewrite(const std::string& path, const std::deque<std::string>& statements);
// The statements of the journal, in order; a last line cut short is left out.
std::deque<std::string> journal_read(const std::string& path);

// A statement as one journal line, and back ("\n" and "\\" escaped).
std::string journal_line(const std::string& statement);
std::string journal_statement(const std::string& line);
