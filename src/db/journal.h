#pragma once
// The journal file: facts not yet stored, one statement a line, so that a
// worker that ends during an outage leaves them to the next one.
#include <deque>
#include <string>
#include <vector>

// Appends `lines` and flushes them to disk; false when the file cannot be written.
bool journal_append(const std::string& path, const std::deque<std::string>& statements, size_t from);
// Replaces the journal with `statements` (removes it when there are none).
bool journal_rewrite(const std::string& path, const std::deque<std::string>& statements);
// The statements of the journal, in order; a last line cut short is left out.
std::deque<std::string> journal_read(const std::string& path);

// A statement as one journal line, and back ("\n" and "\\" escaped).
std::string journal_line(const std::string& statement);
std::string journal_statement(const std::string& line);

// The facts of the open pass transaction, in a file of their own beside the
// journal (its path plus ".pass"). Each is appended with write(2) as it joins
// the transaction, before anything that follows from it leaves the worker: a
// killed worker keeps what it wrote (the kernel has it), and the next one
// writes these facts again (harmless, they write absolute values). The file
// is not flushed to disk: against a power loss the transaction is short (it
// is committed once the socket is empty, or at 64 facts). clear() empties the
// file once its facts are committed or in the journal.
class pass_journal {
public:
    pass_journal() = default;
    pass_journal(const pass_journal&) = delete;
    pass_journal& operator=(const pass_journal&) = delete;
    ~pass_journal();

    static std::string path_beside(const std::string& journal_path) { return journal_path + ".pass"; }

    // False when the file cannot be opened or written.
    bool append(const std::string& journal_path, const std::string& statement);
    void clear();
    // Replaces what the file holds with `statements` at once (a new file
    // renamed over it), so that a worker killed meanwhile leaves either.
    bool replace(const std::string& journal_path, const std::vector<std::string>& statements);

private:
    bool open_beside(const std::string& journal_path);
    std::string path_;
    int fd_ = -1;
    bool written_ = false;    // the file holds statements
};
