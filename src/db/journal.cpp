/*
 * Stores statements as escaped, newline-terminated lines, so that splitting a file at its newlines
 * gives the statements back. The free functions work on a path and open the file anew for each
 * write, flushing it before they report success; pass_journal keeps one descriptor open between
 * appends and does not flush. Both replace a file by writing a ".new" sibling first and renaming
 * it over the old one.
 */
#include "db/journal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// write may take only part of the bytes, so the rest is sent from `done` on; an interrupted call
// is repeated, and a return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string lines_of(const std::deque<std::string>& statements, size_t from) {
    std::string bytes;
    for (size_t i = from; i < statements.size(); ++i) bytes += journal_line(statements[i]);
    return bytes;
}

bool write_file(const std::string& path, int flags, const std::string& bytes) {
    int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes) && fdatasync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write; its own error also makes the result false.
    return close(fd) == 0 && ok;
}

}  // namespace

std::string journal_line(const std::string& statement) {
    std::string line;
    line.reserve(statement.size() + 1);
    for (char c : statement) {
        // Escaping the backslash too keeps a literal backslash followed by n apart from a newline:
        // it is stored as two backslashes and n, which journal_statement reads back as one
        // backslash and n.
        if (c == '\\') line += "\\\\";
        else if (c == '\n') line += "\\n";
        else line += c;
    }
    return line + '\n';
}

std::string journal_statement(const std::string& line) {
    std::string s;
    for (size_t i = 0; i < line.size(); ++i) {
        // A backslash that ends the line has nothing to escape and is kept as it is.
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            s += line[i] == 'n' ? '\n' : line[i];
        } else {
            s += line[i];
        }
    }
    return s;
}

bool journal_append(const std::string& path, const std::deque<std::string>& statements, size_t from) {
    // `from` is the index of the first statement to write: with 5 statements and 3, the last two
    // are appended; with 5, the file is not even opened.
    if (from >= statements.size()) return true;
    return write_file(path, O_APPEND, lines_of(statements, from));
}

bool journal_rewrite(const std::string& path, const std::deque<std::string>& statements) {
    // A journal that does not exist already counts as removed.
    if (statements.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string temporary = path + ".new";
    return write_file(temporary, O_TRUNC, lines_of(statements, 0)) &&
           std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::deque<std::string> journal_read(const std::string& path) {
    std::deque<std::string> statements;
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    // Blank lines are skipped, and a missing file reads as no statements: "a\n\nb" gives just "a".
    for (size_t nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1)
        if (nl > at) statements.push_back(journal_statement(content.substr(at, nl - at)));
    return statements;
}

pass_journal::~pass_journal() {
    if (fd_ >= 0) close(fd_);
}

bool pass_journal::open_beside(const std::string& journal_path) {
    std::string path = path_beside(journal_path);
    if (fd_ >= 0 && path == path_) return true;
    if (fd_ >= 0) close(fd_);
    path_ = path;
    // O_APPEND puts each write at the current end of the file, so after clear() cuts it to zero
    // the next line starts at offset 0.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

bool pass_journal::append(const std::string& journal_path, const std::string& statement) {
    if (!open_beside(journal_path) || !write_all(fd_, journal_line(statement))) return false;
    written_ = true;
    return true;
}

bool pass_journal::replace(const std::string& journal_path, const std::vector<std::string>& statements) {
    if (statements.empty()) {
        clear();
        return true;
    }
    std::string path = path_beside(journal_path), temporary = path + ".new";
    std::string lines;
    for (const std::string& s : statements) lines += journal_line(s);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, lines);
    close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) return false;
    // Appends go to the new file from now on.
    if (fd_ >= 0) close(fd_);
    // path_ is unchanged, so open_beside would otherwise keep the descriptor, which still refers
    // to the file the rename replaced.
    fd_ = -1;
    written_ = true;
    return open_beside(journal_path);
}

void pass_journal::clear() {
    if (!written_) return;
    // A file that could not be emptied is harmless (its facts are written
    // again by the next worker) and is emptied at the next chance.
    written_ = ftruncate(fd_, 0) != 0;
}
