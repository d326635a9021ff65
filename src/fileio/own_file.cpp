#include "fileio/own_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace fileio {

namespace {

constexpr const char* LINK_REFUSED = "is a symbolic link; it is not followed";
constexpr const char* NOT_REGULAR = "is not a regular file";
constexpr const char* HARD_LINKED = "has more than one link; it is not used";
constexpr std::size_t PID_TEXT_MAX = 24;
constexpr std::size_t PID_DIGITS_MAX = 10;

const char* refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return LINK_REFUSED;
    if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
    // Another name elsewhere: writing here would write there.
    if (st.st_nlink > 1) return HARD_LINKED;
    return nullptr;
}

// As open_own_file, for `name` in the directory open at `folder` (AT_FDCWD: `name` is
// a path). `err` is the system's error number of a failed open, 0 otherwise;
// `created` says whether this call made the file.
int open_checked(int folder, const std::string& name, int flags, bool create, std::string& problem, int& err,
                 bool& created) {
    err = 0;
    created = false;
    for (int look = 0;; ++look) {
        // Looked at first, so that a device is never opened; O_NOFOLLOW and the second
        // look close the gap to the open.
        struct stat st {};
        bool exists = fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists) {
            if (const char* why = refusal(st)) {
                problem = why;
                return -1;
            }
        } else if (errno != ENOENT || !create) {
            err = errno;
            problem = std::strerror(err);
            return -1;
        }
        // A missing file is made afresh: O_EXCL never opens what took the name meanwhile.
        int make = exists ? 0 : O_CREAT | O_EXCL;
        int fd = openat(folder, name.c_str(), flags | make | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
            // Made or removed between the look and the open: looked at once more.
            if (look == 0 && create && (err == EEXIST || err == ENOENT)) continue;
            // ENXIO: a FIFO that nobody reads has taken the name meanwhile.
            problem = err == ELOOP ? LINK_REFUSED : err == ENXIO ? NOT_REGULAR : std::strerror(err);
            return -1;
        }
        const char* why = fstat(fd, &st) != 0 ? NOT_REGULAR : refusal(st);
        if (why != nullptr) {
            problem = why;
            close(fd);
            return -1;
        }
        created = !exists;
        return fd;
    }
}

}  // namespace

int open_own_file(const std::string& path, int flags, std::string& problem) {
    int err = 0;
    bool created = false;
    return open_checked(AT_FDCWD, path, flags, true, problem, err, created);
}

bool append_to_file(const std::string& path, std::string_view text, std::string& problem) {
    int fd = open_own_file(path, O_WRONLY | O_APPEND, problem);
    if (fd < 0) return false;
    ssize_t n = -1;
    do n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int err = errno;
    bool ok = n == static_cast<ssize_t>(text.size());
    bool cut = true;
    if (n >= 0 && !ok) {
        // The text is whole or not there: the bytes the file took go again, so that the
        // next line is not glued to a torn one. They end where this descriptor's offset
        // stands after the appending write, unless another writer has appended since.
        off_t end = lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        cut = end >= n && fstat(fd, &st) == 0 && st.st_size == end && ftruncate(fd, end - n) == 0;
    }
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok)
        problem = n >= 0 && n < static_cast<ssize_t>(text.size())
                      ? std::string("written only in part") + (cut ? "" : ", and the part could not be cut off again")
                      : std::strerror(err);
    return ok;
}

long parse_holder(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > PID_DIGITS_MAX) return 0;
    std::string_view rest = text.substr(digits);
    if (!rest.empty() && rest != "\n") return 0;
    long pid = 0;
    for (std::size_t i = 0; i < digits; ++i) pid = pid * 10 + (text[i] - '0');
    return pid <= INT_MAX ? pid : 0;
}

FileLock::Try FileLock::try_take(int folder, const std::string& name, const LockRules& rules, std::string& problem) {
    if (taken_) return Try::taken;
    if (fd_ < 0) {
        int err = 0;
        bool created = false;
        fd_ = open_checked(folder, name, O_RDWR, rules.create, problem, err, created);
        if (fd_ < 0) {
            // Without a lock file this user may write, there is nothing this user can hold.
            if (!rules.create && (err == ENOENT || err == EACCES || err == EPERM || err == EROFS)) return Try::absent;
            return Try::failed;
        }
        if (created) {
            if (rules.set_owner) {
                int kept = fchown(fd_, rules.uid, rules.gid);
                (void)kept;  // where this user may give it away
            }
            if (rules.mode != 0 && fchmod(fd_, rules.mode) != 0) {
                problem = std::string("cannot set its mode: ") + std::strerror(errno);
                release();
                return Try::failed;
            }
        }
    }
    // A write lock: the kernel grants it only on a descriptor open for writing.
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd_, F_OFD_SETLK, &want) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Try::held;
        problem = std::strerror(errno);
        return Try::failed;
    }
    taken_ = true;
    // The holder's name goes only into a file that holds nothing else: an empty one or
    // one an earlier holder named itself in.
    char text[PID_TEXT_MAX + 1];
    ssize_t n = pread(fd_, text, sizeof text, 0);
    if (n == 0 || (n > 0 && static_cast<std::size_t>(n) <= PID_TEXT_MAX &&
                   parse_holder(std::string_view(text, static_cast<std::size_t>(n))) > 0)) {
        std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd_, 0) == 0) {
            ssize_t w = pwrite(fd_, pid.data(), pid.size(), 0);
            named_ = w >= 0;  // the holder's name is a courtesy to the runs that wait
        }
    }
    return Try::taken;
}

FileLock::Try FileLock::try_take(const std::string& path, std::string& problem) {
    return try_take(AT_FDCWD, path, LockRules{}, problem);
}

long FileLock::holder() const {
    if (fd_ < 0) return 0;
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fcntl(fd_, F_OFD_GETLK, &held) != 0 || held.l_type == F_UNLCK) return 0;
    if (held.l_pid > 0) return held.l_pid;  // where the system tells
    char text[PID_TEXT_MAX + 1];
    ssize_t n = pread(fd_, text, sizeof text, 0);
    if (n <= 0 || static_cast<std::size_t>(n) > PID_TEXT_MAX) return 0;
    long pid = parse_holder(std::string_view(text, static_cast<std::size_t>(n)));
    // A process that has ended holds nothing: the name is stale.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
    return pid;
}

void FileLock::release() {
    if (fd_ < 0) return;
    // The file stays (every run locks the same one); it names no holder any more.
    if (taken_ && named_) {
        int cleared = ftruncate(fd_, 0);
        (void)cleared;
    }
    close(fd_);  // closing drops the lock
    fd_ = -1;
    taken_ = false;
    named_ = false;
}

}  // namespace fileio
