#include "fileio/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace fileio {

namespace {

constexpr int MAX_LINK_HOPS = 40;  // as the kernel follows them
constexpr const char* TEMP_INFIX = ".zntest-";
constexpr const char* TEMP_SUFFIX = ".tmp";

// Held from the removal of a stale temporary to the rename (or the removal of the
// temporary after a failure); end_writes takes it for good.
std::mutex g_writing;

std::string error_text(int err) { return std::strerror(err); }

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

bool may_write(const std::string& target, const struct stat& st, int& err) {
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        err = errno;
        return false;
    }
    if (!root_may_write(st)) {
        err = EACCES;
        return false;
    }
    return true;
}

}  // namespace

bool root_may_write(const struct stat& st) {
    return geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

std::string process_temp_suffix() { return TEMP_INFIX + std::to_string(getpid()) + TEMP_SUFFIX; }

bool follow_links(const std::string& path, std::string& target, std::string& problem) {
    target = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char buf[PATH_MAX];
        ssize_t n = readlink(target.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) {
            problem = "cannot follow its link: " + error_text(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string link(buf, static_cast<std::size_t>(n));
        if (link.empty()) {
            problem = "cannot follow its link: " + error_text(ENOENT);
            return false;
        }
        target = link[0] == '/' ? link : directory_of(target) + "/" + link;
    }
    problem = "cannot follow its link: " + error_text(ELOOP);
    return false;
}

bool replace_target(const std::string& path, const ReplaceRules& rules, std::string& target,
                    std::string& problem) {
    if (rules.create_link_target) return follow_links(path, target, problem);
    // Only a link that ends in a file is followed; any other is replaced itself.
    std::string why;
    struct stat st {};
    if (!follow_links(path, target, why) || lstat(target.c_str(), &st) != 0) target = path;
    return true;
}

bool replace_file(const std::string& path, std::string_view text, const ReplaceRules& rules,
                  std::string& problem) {
    std::string target;
    if (!replace_target(path, rules, target, problem)) return false;
    struct stat st {};
    bool exists = lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        problem = "cannot be replaced: " + error_text(errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && target == path)) {
        problem = "is not a regular file; it is left as it is";
        return false;
    }
    int denied = 0;
    if (exists && S_ISREG(st.st_mode) && !may_write(target, st, denied)) {
        problem = "cannot be replaced: " + error_text(denied) + "; it is left as it is";
        return false;
    }

    std::lock_guard<std::mutex> writing(g_writing);
    const std::string temp = target + rules.temp_suffix;
    unlink(temp.c_str());  // a stale one, or whatever was planted under its name
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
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
    if (exists && S_ISREG(st.st_mode)) {
        if (fchmod(fd, st.st_mode & 07777) != 0) return fail("cannot keep its mode: " + error_text(errno));
        // Owner and group too, where this user may set them; otherwise the copy is the user's.
        int kept = fchown(fd, st.st_uid, st.st_gid);
        (void)kept;
    }
    if (!write_all(fd, text)) return fail("cannot write " + temp + ": " + error_text(errno));
    if (fsync(fd) != 0) return fail("cannot write " + temp + ": " + error_text(errno));
    int closed = close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot write " + temp + ": " + error_text(errno));
    if (rename(temp.c_str(), target.c_str()) != 0) return fail("cannot be replaced: " + error_text(errno));
    int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        int synced = fsync(dir);
        int err = errno;
        close(dir);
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
        if (name.size() <= prefix.size() + suffix_len || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix_len, suffix_len, TEMP_SUFFIX) != 0)
            continue;
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix_len);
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

void end_writes() { g_writing.lock(); }

}  // namespace fileio
