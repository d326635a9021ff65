/*
 * Makes a uniquely named folder that is deleted with its object, and reads and writes whole files
 * in binary mode, so line ends stay as they are. An empty path_ means that no folder is owned, and
 * the destructor then removes nothing.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
    std::error_code ec;
    std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(parent);
    if (ec) return;
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in pattern itself, so the name is kept only after it succeeds.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty() || kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
    // Without this the moved-from object could delete the folder its new owner uses.
    other.path_.clear();
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    write_file(file(name), text);
    return file(name);
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A closing newline adds no empty line: "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
