// The EEPROM image file "c46.pkt": hexadecimal text, 16 bytes a line, in EEPROM byte
// order. One tokenizer reads it for every user; every writer replaces it atomically
// under the directory's lock, so a reader never sees a torn file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* IMAGE_FILE_NAME = "c46.pkt";
// Beside the file (beside its target when it is a symbolic link, so that stations
// sharing the file through links share these too): the lock, held while a run reads
// the file and replaces it and never removed, so that every run locks the same file;
// and the replacement, written first and then renamed over the file.
constexpr const char* IMAGE_LOCK_SUFFIX = ".lock";
constexpr const char* IMAGE_TEMP_SUFFIX = ".new";
constexpr const char* IMAGE_LOCK_NAME = "c46.pkt.lock";
constexpr const char* IMAGE_TEMP_NAME = "c46.pkt.new";
// How long a run waits for another run in the same directory.
constexpr int IMAGE_LOCK_WAIT_MS = 30000;

enum class ImageRead { ok, missing, unreadable, bad_token, short_file };

struct ImageProblem {
    ImageRead kind = ImageRead::ok;
    int line = 0;        // where the bad token stands, or where the file ended
    std::string token;   // the bad token, made printable and cut short
    std::size_t got = 0; // values read before the problem
    std::string reason;  // the system's word for an unreadable file
};

// Tokens are separated by white space; each is 1-2 hexadecimal digits with an optional
// 0x, a value up to FFh. The first `count` tokens fill `out`; the rest is not looked at.
// On a short file `out` holds the values read, the others are left as they were.
ImageRead parse_image_text(const std::string& text, std::size_t count, uint8_t* out, ImageProblem& problem);
// The same for a file. "missing" only when the file does not exist.
ImageRead read_image_file(const char* path, std::size_t count, uint8_t* out, ImageProblem& problem);
// One line for the user: "C46.PKT line 3: \"0G\" is not a byte value" and the like.
std::string image_problem_text(const ImageProblem& problem);

// A line break before every 16th byte, each byte as two digits and a blank.
std::string format_image_text(const uint8_t* bytes, std::size_t count, bool upper_case);

// The file `path` names: the target of a symbolic link, otherwise `path` itself.
std::string image_file_target(const char* path);
// Replaces the file with the formatted bytes: written to the temporary beside it,
// flushed to the disk, renamed over the file, the directory flushed; the file keeps
// its permissions. Returns false with `problem` set
// and the old file untouched when any step fails.
bool replace_image_file(const char* path, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem);

// The exclusive lock of the directory's image file, held for the object's life.
class ImageFileLock {
public:
    ImageFileLock() = default;
    ~ImageFileLock() { release(); }
    ImageFileLock(const ImageFileLock&) = delete;
    ImageFileLock& operator=(const ImageFileLock&) = delete;
    // Waits up to wait_ms for another holder; false with `problem` set on failure.
    bool acquire(int wait_ms, std::string& problem);
    void release();

private:
    int fd_ = -1;
};

// The access screen's download: the image bytes to "c46.pkt" in lower case, replacing
// the file. False with `problem` set when it could not be replaced.
bool save_image_file(std::string& problem);

// Programs `bytes` (eeprom_size of them) into the EEPROM word by word, then the
// checksum words, then reads the whole EEPROM back and compares it with what was
// written. eeprom_image ends holding what the EEPROM reads back.
struct ProgramResult {
    int failed_words = 0;    // writes whose cycle did not end in time
    int mismatch = -1;       // first byte that read back differently, or -1
    uint8_t wrote = 0, read = 0;
    uint8_t programmed[256]; // the image as written, checksum words included
    bool ok() const { return failed_words == 0 && mismatch < 0; }
};
void program_image(const uint8_t* bytes, ProgramResult& result);

// The access screen's upload: the Y/N prompt, then the file into the EEPROM with fresh
// checksums, read back and compared. Returns how it ended ("programmed", "declined",
// "no file", ...); `result` holds the programming when there was one.
const char* upload_image_file(ProgramResult& result);
