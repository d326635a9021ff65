// The files a test or a benchmark makes: a private folder that goes with its owner,
// whole files read and written at once, and text taken apart into its lines.
#pragma once

#include <string>
#include <vector>

// A fresh folder under the temporary directory (or under `parent`), removed with all
// it holds when the TempDir goes, unless it is kept as a failure's evidence.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zntest", const std::string& parent = "");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when no folder could be made: path() is then empty.
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // The path of `name` in the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to `name` in the folder, byte for byte; returns its path.
    std::string write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;
    // The folder stays when the TempDir goes (or, given false, goes with it again).
    void keep(bool kept = true) { kept_ = kept; }

private:
    std::string path_;
    bool kept_ = false;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
