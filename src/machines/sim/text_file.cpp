/*
 * Reads bounded text files, replaces them by way of a temporary file and a rename, and clears away
 * temporaries left behind. Replacement follows symbolic links first, so that the temporary lies
 * beside the real file, where a rename stays within one directory. The temporary's name carries
 * the process ID, by which the cleanup tells an abandoned file from one still being written.
 * Failures come back as phrases without a subject, for the caller to put the file's name in front.
 */
#include "machines/sim/text_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the kernel follows them
// temporary_for() and remove_stale_temporaries() must agree on this form: process 1234 replacing
// "pc.cfg" writes "pc.cfg.zntest-1234.tmp".
constexpr const char* TEMP_INFIX = ".zntest-";
constexpr const char* TEMP_SUFFIX = ".tmp";

std::string error_text(int err) { return std::strerror(err); }

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a directory name.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links at `path` ends in; it need not exist.
bool follow_links(const std::string& path, std::string& target, std::string& problem) {
    target = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        // Any lstat failure ends the chain as a success, a missing file included; replace_file()
        // repeats the lstat and reports errors other than ENOENT.
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char buf[PATH_MAX];
        ssize_t n = readlink(target.c_str(), buf, sizeof buf);
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer is taken as a name too long.
        if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) {
            problem = "cannot follow its link: " + error_text(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string link(buf, static_cast<std::size_t>(n));
        if (link.empty()) {
            problem = "cannot follow its link: " + error_text(ENOENT);
            return false;
        }
        // A relative link counts from the directory holding the link: "/etc/a" pointing to "../b"
        // becomes "/etc/../b".
        target = link[0] == '/' ? link : directory_of(target) + "/" + link;
    }
    problem = "cannot follow its link: " + error_text(ELOOP);
    return false;
}

std::string temporary_for(const std::string& target) {
    return target + TEMP_INFIX + std::to_string(getpid()) + TEMP_SUFFIX;
}

// write may take only part of the text, so the loop continues from what was accepted. A signal's
// interruption is retried, and a return of 0 ends the loop as a failure instead of spinning.
bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the unsigned cast a byte from 0x80 up could be negative where char is signed and
        // print as a longer escape. A newline comes out as \x0A.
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

// `text` is assigned only on success, so a failed read leaves the caller's string alone. `missing`
// sets no problem text.
ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& text,
                             std::string& problem) {
    // The path is looked at before it is opened, so that opening a device has no effect;
    // what was opened is checked again, in case the path changed in between.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ReadResult::missing;
        problem = "cannot be read: " + error_text(errno);
        return ReadResult::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? "is a directory, not a file" : "is not a regular file";
        return ReadResult::failed;
    }
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        problem = "cannot be read: " + error_text(errno);
        return ReadResult::failed;
    }
    // The message is built before close() runs, so its errno is still that of the call that
    // failed.
    auto fail = [&](const std::string& why) {
        close(fd);
        problem = why;
        return ReadResult::failed;
    };
    if (fstat(fd, &st) != 0) return fail("cannot be read: " + error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    std::string too_large = "is larger than " + std::to_string(limit) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > limit) return fail(too_large);
    // One byte more than the limit tells a file that has grown since.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot be read: " + error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // With a limit of 100 the buffer holds 101 bytes: filling it proves the file too large, while
    // 100 bytes or fewer pass.
    if (got > limit) return fail(too_large);
    close(fd);
    data.resize(got);
    text = std::move(data);
    return ReadResult::ok;
}

bool replace_file(const std::string& path, std::string_view text, std::string& problem) {
    std::string target;
    if (!follow_links(path, target, problem)) return false;
    struct stat st {};
    bool exists = lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        problem = "cannot be replaced: " + error_text(errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        problem = "is not a regular file; it is left as it is";
        return false;
    }
    // A rename needs write permission on the directory only and would replace a read-only file, so
    // the file's own permission is asked for. AT_EACCESS tests the effective user, as open does.
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        problem = "cannot be replaced: " + error_text(errno) + "; it is left as it is";
        return false;
    }
    std::string temp = temporary_for(target);
    // O_EXCL below refuses an existing name, so a leftover has to go first.
    unlink(temp.c_str());  // left by an earlier process that had this process ID
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = "cannot create " + temp + ": " + error_text(errno);
        return false;
    }
    auto fail = [&](const std::string& why) {
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        problem = why;
        return false;
    };
    if (exists) {
        if (fchmod(fd, st.st_mode & 07777) != 0) return fail("cannot keep its mode: " + error_text(errno));
        // Owner and group too, where this user may set them; otherwise the copy is the user's.
        int kept = fchown(fd, st.st_uid, st.st_gid);
        (void)kept;
    }
    if (!write_all(fd, text)) return fail("cannot write " + temp + ": " + error_text(errno));
    // The data must reach the disk before the rename does; otherwise a crash could leave the final
    // name on an incomplete file.
    if (fsync(fd) != 0) return fail("cannot write " + temp + ": " + error_text(errno));
    int closed = close(fd);
    // Marks the descriptor as closed, so that fail() does not close it a second time.
    fd = -1;
    if (closed != 0) return fail("cannot write " + temp + ": " + error_text(errno));
    if (rename(temp.c_str(), target.c_str()) != 0) return fail("cannot be replaced: " + error_text(errno));
    int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        int synced = fsync(dir);
        int err = errno;
        close(dir);
        // EINVAL means the file system cannot flush a directory and is accepted. On other errors
        // the result is false although the new file is already in place, which the message says.
        if (synced != 0 && err != EINVAL) {
            problem = "was replaced, but its directory cannot be flushed: " + error_text(err);
            return false;
        }
    }
    return true;
}

void remove_stale_temporaries(const std::string& path) {
    std::string target, problem;
    if (!follow_links(path, target, problem)) return;
    std::string prefix = name_of(target) + TEMP_INFIX;
    std::string dir_path = directory_of(target);
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) return;
    std::size_t suffix_len = std::strlen(TEMP_SUFFIX);
    while (const dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The size test demands at least one character between prefix and suffix, and keeps the
        // two from overlapping in a short name.
        if (name.size() <= prefix.size() + suffix_len || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix_len, suffix_len, TEMP_SUFFIX) != 0)
            continue;
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix_len);
        // Nine digits at most, so the largest value, 999,999,999, fits a 32-bit process ID and
        // stol cannot overflow.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // A process that still runs may be writing its temporary file right now.
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::string file = dir_path + "/" + name;
        struct stat st {};
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(file.c_str());
    }
    closedir(dir);
}

}  // namespace sim
