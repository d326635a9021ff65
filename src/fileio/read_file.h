// Reading the files a user names (an image, a configuration, a machine file) without
// being held up or misled by what stands at the path: a FIFO, a device or a directory
// is refused without being read, and no file is read without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fileio {

// `text` fit for a one-line message: every byte outside printable ASCII becomes \xNN.
std::string printable(std::string_view text);

// Why a file could not be read.
enum class Refusal { none, missing, directory, not_regular, too_large, failed };
struct ReadProblem {
    Refusal why = Refusal::none;
    int error = 0;          // the system's error number, for `failed`
    std::size_t limit = 0;  // for `too_large`
    // "cannot be read: ...", "is a directory, not a file", "is not a regular file",
    // "is larger than N bytes".
    std::string text() const;
};

// Opens the regular file at `path` for reading: the path is looked at before it is
// opened, so that opening a device or a FIFO never happens, and what was opened is
// looked at again in case the path changed in between. The descriptor, or -1.
int open_regular(const std::string& path, ReadProblem& problem);
// The same for the file `name` in the directory open at `folder`; `name` is taken as
// it stands: a symbolic link there is not followed (and is refused as `failed`).
int open_regular_at(int folder, const std::string& name, ReadProblem& problem);

// At most `limit` bytes of the regular file; `more` says whether it goes on past them.
bool read_start(const std::string& path, std::size_t limit, std::string& text, bool& more,
                ReadProblem& problem);
// The same from a descriptor open_regular or open_regular_at gave; it is closed.
bool read_start_fd(int fd, std::size_t limit, std::string& text, bool& more, ReadProblem& problem);

enum class ReadResult { ok, missing, failed };
// The whole regular file, refused when it is larger than `limit` bytes. `missing`:
// nothing exists at the path; `failed`: `problem` says why.
ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& text,
                             std::string& problem);

}  // namespace fileio
