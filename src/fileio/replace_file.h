// Replacing a file whole and durably, the one way every part of zntest writes a file
// the user keeps: a temporary beside it, flushed to the disk, renamed over it, the
// directory flushed. Nothing planted at the temporary's name can redirect the write,
// and a file that is not regular or that this user may not write is left alone.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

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
