// Replacing a file whole and durably, the one way every part of zntest writes a file
// the user keeps: a temporary beside it, flushed to the disk, renamed over it, the
// directory flushed. Nothing planted at the temporary's name can redirect the write,
// and a file that is not regular or that this user may not write is left alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "fileio/read_file.h"

namespace fileio {

struct ReplaceRules {
    // The temporary is the target's name followed by this.
    std::string temp_suffix;
    // A symbolic link that leads to no file: true, the file it names is created;
    // false, the link itself is replaced by the file.
    bool create_link_target = false;
};

// ".zntest-PID.tmp": a temporary of this process's own, for files that no lock guards.
std::string process_temp_suffix();

// The file a chain of symbolic links at `path` ends in (`path` itself when it is no
// link); it need not exist. False with `problem` set when a link cannot be followed.
bool follow_links(const std::string& path, std::string& target, std::string& problem);

// The file replace_file writes for `path` under these rules.
bool replace_target(const std::string& path, const ReplaceRules& rules, std::string& target,
                    std::string& problem);

// The mode, owner and group of a file that guards another (its lock): those of the
// guarded file, without its execute and special bits, so that only those who may
// replace the file may hold its lock; for a file not made yet, mode 0: a new file's.
struct GuardMode {
    mode_t mode = 0;
    bool set_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A file named by a path, found once: the links at the path are followed to the
// file they end in (as replace_target), the directory that holds it is opened once,
// its own path resolved and then walked without following any link, and every later
// step (the look, the read, the temporary, the rename, the flush) is taken relative
// to that directory. No later change of a directory on the path can redirect them,
// and the read and the replacement act on one file.
class FileInFolder {
public:
    FileInFolder() = default;
    ~FileInFolder() { close(); }
    FileInFolder(const FileInFolder&) = delete;
    FileInFolder& operator=(const FileInFolder&) = delete;

    // False with `problem` set when a link cannot be followed or the directory
    // cannot be opened; the read and the replacement then fail with that reason.
    bool open(const std::string& path, const ReplaceRules& rules, std::string& problem);
    void close();
    // The file's path as found, for messages and the names beside it.
    const std::string& target() const { return target_; }
    // The directory, open (or -1), and the file's name in it.
    int folder() const { return dir_; }
    const std::string& name() const { return name_; }
    // Why the directory could not be opened (or the link followed); 0 when it is open.
    int open_error() const { return open_error_; }

    // As fileio::read_start. A link to no file, replaced itself, is `missing`.
    bool read_start(std::size_t limit, std::string& text, bool& more, ReadProblem& problem) const;
    // Whether replace would go ahead: no file, or a regular one this user may write.
    bool replaceable(std::string& problem) const;
    // As replace_file.
    bool replace(std::string_view text, std::string& problem) const;
    // The mode, owner and group for a file guarding this one.
    GuardMode guard_mode() const;

private:
    bool check(struct stat& st, bool& exists, std::string& problem) const;

    ReplaceRules rules_;
    std::string target_, name_;
    int dir_ = -1;
    int open_error_ = 0;        // why the directory could not be opened
    std::string open_problem_;  // the same, as replace reports it
    bool link_itself_ = false;  // the name is a link that leads to no file
    int read_error_ = 0;        // for such a link: 0, no file; otherwise why it was not followed
};

// Opens the directory at `dir_path` as FileInFolder does: its path resolved once,
// then opened one directory at a time from the root, none of them a link. The
// descriptor, open for reading where this user may, or -1 with errno set.
int open_folder(const std::string& dir_path);

// Root passes every access check: a file that grants nobody write permission is taken
// as meant to stay as it is. False for such a file when this process runs as root.
bool root_may_write(const struct stat& st);

// Replaces the file at `path` (the target of a symbolic link there) with `text`. The
// new file keeps the old one's mode, and its owner where this user may set it. The
// temporary is created afresh after a stale one is removed, and never through a
// link. A file this user may not write (for root: one without a write permission
// bit) is not replaced. False with `problem` set and the old file untouched when any
// step before the rename fails.
bool replace_file(const std::string& path, std::string_view text, const ReplaceRules& rules,
                  std::string& problem);

// Removes the temporaries with process_temp_suffix() that processes which no longer
// run left beside `path`.
void remove_stale_temporaries(const std::string& path);

// The process is about to end: waits for a replacement under way to finish, and lets
// none begin after it (a thread that tries waits until the process is gone), so that
// no temporary is left behind.
void end_writes();

}  // namespace fileio
