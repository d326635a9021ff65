// The files zntest keeps for itself in a working folder, a lock and a log: created when
// missing, and opened only where a regular file of that name stands, never through a
// symbolic link planted in its place and never waiting on a FIFO.
#pragma once

#include <string>
#include <string_view>

namespace fileio {

// `flags`: O_RDWR, O_RDONLY or O_WRONLY | O_APPEND. The descriptor, or -1 with
// `problem` set ("is a symbolic link; it is not followed", "is not a regular file",
// or the system's reason).
int open_own_file(const std::string& path, int flags, std::string& problem);

// Appends `text` to the file at `path` in one write.
bool append_to_file(const std::string& path, std::string_view text, std::string& problem);

// An exclusive lock on a file, held until release or the end of the process; the
// holder's process ID is written into the file while it holds it.
class FileLock {
public:
    enum class Try { taken, held, failed };
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // The file is opened at the first try and kept open for the later ones.
    Try try_take(const std::string& path, std::string& problem);
    // The process ID the lock's holder wrote into the file, 0 when it holds none.
    long holder() const;
    bool taken() const { return taken_; }
    void release();

private:
    int fd_ = -1;
    bool writable_ = false;
    bool taken_ = false;
};

}  // namespace fileio
