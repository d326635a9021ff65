// The files zntest keeps for itself in a working folder, a lock and a log: created when
// missing, and opened only where a regular file of that name stands, never through a
// symbolic link planted in its place, never one with another name elsewhere (a hard
// link), and never waiting on a FIFO.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace fileio {

// `flags`: O_RDWR, O_RDONLY or O_WRONLY | O_APPEND. The descriptor, or -1 with
// `problem` set ("is a symbolic link; it is not followed", "is not a regular file",
// "has more than one link; it is not used", or the system's reason).
int open_own_file(const std::string& path, int flags, std::string& problem);

// Appends `text` to the file at `path` in one write. A write the file takes only in
// part (a size limit, a full disk) is cut off again: the text is there whole or not.
bool append_to_file(const std::string& path, std::string_view text, std::string& problem);

// How a lock file is had. `create`: made when missing, with `mode` (and the owner and
// group, when `set_owner`); otherwise only a lock file that is there is used.
struct LockRules {
    bool create = true;
    mode_t mode = 0;  // 0: a new file's mode (0666 less the umask)
    bool set_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An exclusive lock on a file, held until release or the end of the process. It is a
// write lock on the open file: only a descriptor opened for writing can hold it, so
// only those who may write the lock file can. The holder's process ID is written into
// the file while it holds it (into a file that holds nothing else).
class FileLock {
public:
    // `absent`: not to be created, and no lock file this user may write is there.
    enum class Try { taken, held, failed, absent };
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // The file `name` in the directory open at `folder`, opened at the first try and
    // kept open for the later ones.
    Try try_take(int folder, const std::string& name, const LockRules& rules, std::string& problem);
    // The file at `path`, created with a new file's mode.
    Try try_take(const std::string& path, std::string& problem);
    // The process that holds the lock, where the system or the lock file can tell; 0
    // when nobody holds it or no holder is known.
    long holder() const;
    bool taken() const { return taken_; }
    void release();

private:
    int fd_ = -1;
    bool named_ = false;  // this holder wrote its process ID into the file
    bool taken_ = false;
};

// The process ID a lock file's text names: decimal digits, then a line end or nothing;
// 0 for any other text.
long parse_holder(std::string_view text);

}  // namespace fileio
