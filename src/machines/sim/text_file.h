// The small text files a simulated machine is described by: read without blocking on
// special files or reading without bound, replaced whole and durably, and quoted safely
// in the one-line messages about them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// `text` fit for a one-line message: every byte outside printable ASCII becomes \xNN.
std::string printable(std::string_view text);

enum class ReadResult { ok, missing, failed };
// Reads a regular file of at most `limit` bytes. A FIFO, a device or a directory is
// refused without reading it. `missing`: nothing exists at the path. `failed`:
// `problem` says why ("cannot be read: ...", "is not a regular file", ...).
ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& text,
                             std::string& problem);

// Replaces the file at `path` with `text`: a temporary file in the same directory,
// flushed to the disk, renamed over it, the directory flushed. A symbolic link keeps
// pointing where it did, and its target is replaced; the file keeps its mode. A file
// that is not regular or not writable is left alone.
bool replace_file(const std::string& path, std::string_view text, std::string& problem);

// Removes the temporary files that replace_file runs killed before their rename left
// beside `path`.
void remove_stale_temporaries(const std::string& path);

}  // namespace sim
