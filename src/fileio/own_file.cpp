#include "fileio/own_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fileio {

namespace {

constexpr const char* LINK_REFUSED = "is a symbolic link; it is not followed";
constexpr const char* NOT_REGULAR = "is not a regular file";
constexpr std::size_t PID_TEXT_MAX = 24;

// As open_own_file; `err` is the system's error number of a failed open, 0 otherwise.
int open_checked(const std::string& path, int flags, std::string& problem, int& err) {
    err = 0;
    // Looked at first, so that a device is never opened; O_NOFOLLOW and the second
    // look close the gap to the open.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            problem = LINK_REFUSED;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            problem = NOT_REGULAR;
            return -1;
        }
    }
    int fd = open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        // ENXIO: a FIFO that nobody reads has taken the name meanwhile.
        problem = errno == ELOOP ? LINK_REFUSED : errno == ENXIO ? NOT_REGULAR : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = NOT_REGULAR;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int open_own_file(const std::string& path, int flags, std::string& problem) {
    int err = 0;
    return open_checked(path, flags, problem, err);
}

bool append_to_file(const std::string& path, std::string_view text, std::string& problem) {
    int fd = open_own_file(path, O_WRONLY | O_APPEND, problem);
    if (fd < 0) return false;
    ssize_t n = write(fd, text.data(), text.size());
    int err = errno;
    bool ok = n == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) problem = n >= 0 && n < static_cast<ssize_t>(text.size()) ? "written only in part" : std::strerror(err);
    return ok;
}

FileLock::Try FileLock::try_take(const std::string& path, std::string& problem) {
    if (taken_) return Try::taken;
    if (fd_ < 0) {
        int err = 0;
        fd_ = open_checked(path, O_RDWR, problem, err);
        writable_ = fd_ >= 0;
        // A lock file this user may not write still locks; it just names no holder.
        if (fd_ < 0 && err == EACCES) fd_ = open_checked(path, O_RDONLY, problem, err);
        if (fd_ < 0) return Try::failed;
    }
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Try::held;
        problem = std::strerror(errno);
        return Try::failed;
    }
    taken_ = true;
    if (writable_) {
        std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd_, 0) == 0) {
            ssize_t n = pwrite(fd_, pid.data(), pid.size(), 0);
            (void)n;  // the holder's name is a courtesy to the runs that wait
        }
    }
    return Try::taken;
}

long FileLock::holder() const {
    if (fd_ < 0) return 0;
    char buf[PID_TEXT_MAX + 1] = {};
    ssize_t n = pread(fd_, buf, PID_TEXT_MAX, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    return end != buf && (*end == '\n' || *end == 0) && pid > 0 ? pid : 0;
}

void FileLock::release() {
    if (fd_ < 0) return;
    // The file stays (every run locks the same one); it names no holder any more.
    if (taken_ && writable_) {
        int cleared = ftruncate(fd_, 0);
        (void)cleared;
    }
    close(fd_);  // closing drops the lock
    fd_ = -1;
    taken_ = false;
    writable_ = false;
}

}  // namespace fileio
