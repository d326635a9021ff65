/*
 * Replaces a file by writing the new text to a temporary beside it and renaming that over the old
 * name, so that whoever opens the name finds the old text or the new one whole. FileInFolder
 * settles once, in open, which file is meant after links, and keeps its directory open; the later
 * steps work by name relative to that descriptor, even if the path to the directory changes. A
 * failed open is remembered, and check and read_start report it. One mutex lets a single
 * replacement run at a time in the process, and remove_stale_temporaries clears what ended
 * processes left.
 */
#include "fileio/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory and is never empty.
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

// A write may take only part of the text, so the rest is offered again from `done`. On false,
// errno is left for the caller's message.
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

// Root passes every access check: a file that grants nobody write permission is
// taken as meant to stay as it is.
bool may_write(int folder, const std::string& name, const struct stat& st, int& err) {
    // A rename needs write permission on the directory only, so without this check a read-only
    // file would be replaced all the same. AT_EACCESS asks for the effective IDs, the ones the
    // later calls run with.
    if (faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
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

// True for every user but root, whatever the mode, so it adds to an access check and does not
// stand in for one. For root, mode 0444 gives false and 0644 gives true.
bool root_may_write(const struct stat& st) {
    return geteuid() != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// Process 4321 gets ".zntest-4321.tmp". remove_stale_temporaries takes the process ID back out of
// this shape, so the two must change together.
std::string process_temp_suffix() { return TEMP_INFIX + std::to_string(getpid()) + TEMP_SUFFIX; }

// Success does not mean that the target exists: a link to a missing name yields that name, and a
// path that lstat cannot examine is returned as it stands.
bool follow_links(const std::string& path, std::string& target, std::string& problem) {
    target = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char buf[PATH_MAX];
        ssize_t n = readlink(target.c_str(), buf, sizeof buf);
        // readlink neither ends the text with a null nor reports a cut, so a completely filled
        // buffer is taken as too long.
        if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) {
            problem = "cannot follow its link: " + error_text(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string link(buf, static_cast<std::size_t>(n));
        if (link.empty()) {
            problem = "cannot follow its link: " + error_text(ENOENT);
            return false;
        }
        // A relative link counts from the directory that holds it: "a/b" linking to "c" becomes
        // "a/c".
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
    // A dangling link or a loop falls back to the path itself, and open then marks it as
    // link_itself_. What kind of thing stands at the end is judged later, by check.
    if (!follow_links(path, target, why) || lstat(target.c_str(), &st) != 0) target = path;
    return true;
}

// Walks the resolved path from the root one component at a time: "/a/b" yields an empty part,
// which is skipped, then "a", then "b". On -1 errno holds the reason, which open puts into its
// message.
int open_folder(const std::string& dir_path) {
    if (dir_path == ".") return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char* resolved = realpath(dir_path.c_str(), nullptr);
    if (resolved == nullptr) return -1;
    std::string real = resolved;
    std::free(resolved);
    int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t from = 0;
    while (at >= 0 && from < real.size()) {
        std::size_t slash = real.find('/', from);
        if (slash == std::string::npos) slash = real.size();
        std::string part = real.substr(from, slash - from);
        from = slash + 1;
        if (part.empty()) continue;
        // A directory that became a link since the path was resolved is not entered.
        int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the error of the openat is kept across it.
        int err = errno;
        ::close(at);
        at = next;
        errno = err;
    }
    if (at < 0) return -1;
    // Opened for reading so that it can be flushed; a folder this user may not list
    // is still used, unflushed.
    int dir = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The O_PATH descriptor still serves the calls that take a name relative to it, but fsync on
    // it fails with EBADF, which replace lets pass.
    if (dir < 0) return at;
    ::close(at);
    return dir;
}

bool FileInFolder::open(const std::string& path, const ReplaceRules& rules, std::string& problem) {
    // Drops the directory of an earlier open and sets dir_ to -1, the sign by which the other
    // methods know that no folder is open.
    close();
    rules_ = rules;
    open_error_ = 0;
    open_problem_.clear();
    link_itself_ = false;
    read_error_ = 0;
    if (!replace_target(path, rules, target_, problem)) {
        target_ = path;
        name_ = name_of(path);
        open_error_ = ELOOP;
        open_problem_ = problem;
        return false;
    }
    struct stat st {};
    link_itself_ = target_ == path && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link_itself_) {
        // Replaced itself; read, it is no file, or one that cannot be reached.
        std::string end, why;
        // A dangling link leaves 0 here, and read_start then reports the file as missing; a chain
        // that cannot be followed is reported as ELOOP.
        read_error_ = follow_links(path, end, why) ? 0 : ELOOP;
    }
    name_ = name_of(target_);
    dir_ = open_folder(directory_of(target_));
    if (dir_ < 0) {
        open_error_ = errno;
        problem = open_problem_ = "cannot create " + target_ + rules_.temp_suffix + ": " + error_text(open_error_);
        return false;
    }
    return true;
}

void FileInFolder::close() {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
}

bool FileInFolder::read_start(std::size_t limit, std::string& text, bool& more, ReadProblem& problem) const {
    problem = ReadProblem{};
    if (link_itself_) {
        problem.why = read_error_ == 0 ? Refusal::missing : Refusal::failed;
        problem.error = read_error_;
        return false;
    }
    if (dir_ < 0) {
        problem.why = Refusal::failed;
        problem.error = open_error_;
        return false;
    }
    int fd = open_regular_at(dir_, name_, problem);
    if (fd < 0) return false;
    return read_start_fd(fd, limit, text, more, problem);
}

// On true, `st` describes the file only when `exists` is set; a missing file is no obstacle, since
// replace will create it.
bool FileInFolder::check(struct stat& st, bool& exists, std::string& problem) const {
    if (dir_ < 0) {
        problem = open_problem_;
        return false;
    }
    exists = fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        problem = "cannot be replaced: " + error_text(errno);
        return false;
    }
    // A link passes only if open decided to replace the link itself. One that has taken the name
    // since then is refused.
    if (exists && !S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && link_itself_)) {
        problem = "is not a regular file; it is left as it is";
        return false;
    }
    int denied = 0;
    if (exists && S_ISREG(st.st_mode) && !may_write(dir_, name_, st, denied)) {
        problem = "cannot be replaced: " + error_text(denied) + "; it is left as it is";
        return false;
    }
    return true;
}

bool FileInFolder::replaceable(std::string& problem) const {
    struct stat st {};
    bool exists = false;
    return check(st, exists, problem);
}

GuardMode FileInFolder::guard_mode() const {
    GuardMode g;
    struct stat st {};
    if (dir_ >= 0 && fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // Only the read and write bits are passed on: 0755 becomes 0644.
        g.mode = st.st_mode & 0666;
        g.set_owner = true;
        g.uid = st.st_uid;
        g.gid = st.st_gid;
        return g;
    }
    return g;  // mode 0: the mode the file itself will be made with
}

bool FileInFolder::replace(std::string_view text, std::string& problem) const {
    struct stat st {};
    bool exists = false;
    if (!check(st, exists, problem)) return false;

    std::lock_guard<std::mutex> writing(g_writing);
    const std::string temp = name_ + rules_.temp_suffix;
    const std::string shown = target_ + rules_.temp_suffix;
    // Runs under the mutex, because threads sharing one suffix would otherwise remove each other's
    // temporary. Clearing the name first lets the O_EXCL below succeed, and O_EXCL in turn ensures
    // that the file written is a new one.
    unlinkat(dir_, temp.c_str(), 0);  // a stale one, or whatever was planted under its name
    int fd = openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = "cannot create " + shown + ": " + error_text(errno);
        return false;
    }
    // Callers build the message, errno included, before this runs, so the close and the unlink
    // here cannot alter the reason reported.
    auto fail = [&](const std::string& why) {
        if (fd >= 0) ::close(fd);
        unlinkat(dir_, temp.c_str(), 0);
        problem = why;
        return false;
    };
    if (exists && S_ISREG(st.st_mode)) {
        // Owner and group first, where this user may set them (otherwise the copy is the
        // user's): a change of owner clears the set-ID bits the mode then puts back.
        int kept = fchown(fd, st.st_uid, st.st_gid);
        (void)kept;
        // A new file, or one that takes the place of a link, skips this and keeps 0666 less the
        // umask.
        if (fchmod(fd, st.st_mode & 07777) != 0) return fail("cannot keep its mode: " + error_text(errno));
    }
    if (!write_all(fd, text)) return fail("cannot write " + shown + ": " + error_text(errno));
    // The data is flushed before the rename; otherwise a crash could leave the name pointing at a
    // file whose contents never reached the disk.
    if (fsync(fd) != 0) return fail("cannot write " + shown + ": " + error_text(errno));
    int closed = ::close(fd);
    // The descriptor is gone even if close failed; -1 keeps fail from closing the number again.
    fd = -1;
    if (closed != 0) return fail("cannot write " + shown + ": " + error_text(errno));
    if (renameat(dir_, temp.c_str(), dir_, name_.c_str()) != 0) return fail("cannot be replaced: " + error_text(errno));
    // False from here on does not mean the old file is still there: the rename has happened.
    // EINVAL and EBADF mean that this directory cannot be flushed at all, and are accepted.
    if (fsync(dir_) != 0 && errno != EINVAL && errno != EBADF) {
        problem = "was replaced, but its directory cannot be flushed: " + error_text(errno);
        return false;
    }
    return true;
}

bool replace_file(const std::string& path, std::string_view text, const ReplaceRules& rules,
                  std::string& problem) {
    FileInFolder file;
    // The result can be ignored: after a failed open dir_ is -1, and replace fails in check with
    // the same problem text.
    file.open(path, rules, problem);
    return file.replace(text, problem);
}

void remove_stale_temporaries(const std::string& path) {
    std::string target, problem;
    if (!follow_links(path, target, problem)) return;
    std::string prefix = name_of(target) + TEMP_INFIX;
    int folder = open_folder(directory_of(target));
    if (folder < 0) return;
    DIR* dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return;
    }
    std::size_t suffix_len = std::strlen(TEMP_SUFFIX);
    while (const dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() + suffix_len || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix_len, suffix_len, TEMP_SUFFIX) != 0)
            continue;
        // For "a.txt.zntest-123.tmp" the prefix takes 13 characters and the suffix 4 of 20, which
        // leaves "123". The size test above guarantees at least one character.
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix_len);
        // Nine digits at most, so that the number fits a 32-bit pid_t and stol cannot throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // A process that still runs may be writing its temporary file right now.
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        // `folder` now belongs to `dir` but stays valid until closedir, which closes it.
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(folder, name.c_str(), 0);
    }
    closedir(dir);
}

// Waits for a replacement in progress to finish, then never unlocks, so any later replace blocks
// for good. It must not be called from a thread that is inside replace.
void end_writes() { g_writing.lock(); }

}  // namespace fileio
