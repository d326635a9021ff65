/*
 * Opens and reads regular files with a cap on the bytes taken, and turns whatever goes wrong into
 * a ReadProblem that can be put into words. Both ways of opening run through open_checked, which
 * examines the name before the open and the descriptor after it. The descriptor then passes to
 * read_start_fd, which closes it on success and on failure alike. read_regular_file builds on that
 * path and refuses a file that goes on past the limit instead of cutting it short.
 */
#include "fileio/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fileio {

namespace {

// True means refused. A symbolic link would count as not_regular here, so open_checked deals with
// links before it asks.
bool refuse_kind(const struct stat& st, ReadProblem& problem) {
    if (S_ISREG(st.st_mode)) return false;
    problem.why = S_ISDIR(st.st_mode) ? Refusal::directory : Refusal::not_regular;
    return true;
}

void failed(ReadProblem& problem, int err) {
    problem.why = err == ENOENT ? Refusal::missing : Refusal::failed;
    problem.error = err;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the unsigned cast a byte such as 0xE9 could be negative where char is signed,
        // and would be widened to FFFFFFE9 instead of printing as \xE9.
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F) {
            out += ch;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

std::string ReadProblem::text() const {
    switch (why) {
    case Refusal::none: return "can be read";
    case Refusal::missing: return std::string("cannot be read: ") + std::strerror(ENOENT);
    case Refusal::directory: return "is a directory, not a file";
    case Refusal::not_regular: return "is not a regular file";
    case Refusal::too_large: return "is larger than " + std::to_string(limit) + " bytes";
    case Refusal::failed: return std::string("cannot be read: ") + std::strerror(error);
    }
    return {};
}

namespace {

// `at_flags` 0: the path's links are followed; AT_SYMLINK_NOFOLLOW: they are not.
int open_checked(int folder, const std::string& name, int at_flags, ReadProblem& problem) {
    problem = ReadProblem{};
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, at_flags) != 0) {
        failed(problem, errno);
        return -1;
    }
    // Only a look with AT_SYMLINK_NOFOLLOW can see a link here; it gets the ELOOP that an
    // O_NOFOLLOW open would give.
    if (S_ISLNK(st.st_mode)) {
        failed(problem, ELOOP);
        return -1;
    }
    if (refuse_kind(st, problem)) return -1;
    int nofollow = at_flags & AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0;
    // O_NONBLOCK keeps the open from waiting if a FIFO took the name after the look; the fstat
    // below then refuses it.
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
    if (fd < 0) {
        failed(problem, errno);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        failed(problem, errno);
        close(fd);
        return -1;
    }
    if (refuse_kind(st, problem)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int open_regular(const std::string& path, ReadProblem& problem) { return open_checked(AT_FDCWD, path, 0, problem); }

int open_regular_at(int folder, const std::string& name, ReadProblem& problem) {
    return open_checked(folder, name, AT_SYMLINK_NOFOLLOW, problem);
}

bool read_start(const std::string& path, std::size_t limit, std::string& text, bool& more,
                ReadProblem& problem) {
    int fd = open_regular(path, problem);
    if (fd < 0) return false;
    return read_start_fd(fd, limit, text, more, problem);
}

bool read_start_fd(int fd, std::size_t limit, std::string& text, bool& more, ReadProblem& problem) {
    // One byte more than the limit tells whether the file goes on.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed(problem, errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // With limit 4, a file of 4 bytes gives got 4 and more false; one of 6 bytes gives got 5, so
    // more is true and the text is cut back to 4.
    more = got > limit;
    data.resize(more ? limit : got);
    text = std::move(data);
    return true;
}

// A missing file leaves `problem` untouched, so callers must tell it by the result; `text` changes
// only on ok.
ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& text,
                             std::string& problem) {
    ReadProblem p;
    std::string data;
    bool more = false;
    if (!read_start(path, limit, data, more, p)) {
        if (p.why == Refusal::missing) return ReadResult::missing;
        problem = p.text();
        return ReadResult::failed;
    }
    if (more) {
        p.why = Refusal::too_large;
        p.limit = limit;
        problem = p.text();
        return ReadResult::failed;
    }
    text = std::move(data);
    return ReadResult::ok;
}

}  // namespace fileio
