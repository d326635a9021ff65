// The EEPROM image file "c46.pkt": hexadecimal text, 16 bytes a line, in EEPROM byte
// order. One tokenizer reads it for every user; every writer replaces it atomically
// under the directory's lock, so a reader never sees a torn file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/adapter/result_records.h"
#include "fileio/own_file.h"
#include "fileio/replace_file.h"

constexpr const char* IMAGE_FILE_NAME = "c46.pkt";
// Beside the file (beside its target when it is a symbolic link, so that stations
// sharing the file through links share these too): the lock, held while a run reads
// the file and replaces it and never removed, so that every run locks the same file;
// and the replacement, written first and then renamed over the file. The lock is made
// only where a file is about to be replaced, with the image file's own permissions
// (less its execute bits), so that only those who may replace the file can hold it.
constexpr const char* IMAGE_LOCK_SUFFIX = ".lock";
constexpr const char* IMAGE_TEMP_SUFFIX = ".new";
constexpr const char* IMAGE_LOCK_NAME = "c46.pkt.lock";
constexpr const char* IMAGE_TEMP_NAME = "c46.pkt.new";
// How long a run waits for another run in the same directory.
constexpr int IMAGE_LOCK_WAIT_MS = 30000;
// Far more than any image file: values past this many bytes are not looked for.
constexpr std::size_t IMAGE_FILE_LIMIT = 1 << 20;

enum class ImageRead { ok, missing, unreadable, bad_token, short_file, too_large };

struct ImageProblem {
    ImageRead kind = ImageRead::ok;
    int line = 0;        // where the bad token stands, or where the file ended
    int column = 0;      // the bad token's first character, from 1
    std::string token;   // the bad token when it is short letters and digits, else empty
    std::size_t got = 0; // values read before the problem
    std::string reason;  // the system's word for an unreadable file
};

// Tokens are separated by white space; each is 1-2 hexadecimal digits with an optional
// 0x, a value up to FFh. The first `count` tokens fill `out`; the rest is not looked at.
// On a short file `out` holds the values read, the others are left as they were.
ImageRead parse_image_text(const std::string& text, std::size_t count, uint8_t* out, ImageProblem& problem);
// The same for a file. "missing" only when the file does not exist; anything but a
// regular file is "unreadable" without being read; "too_large" when the values run
// on past IMAGE_FILE_LIMIT bytes.
ImageRead read_image_file(const char* path, std::size_t count, uint8_t* out, ImageProblem& problem);
// The same for the file found once (open_image_file).
ImageRead read_image_file(const fileio::FileInFolder& file, std::size_t count, uint8_t* out, ImageProblem& problem);
// One line for the user: "C46.PKT line 3, column 7: \"0G\" is not a byte value" and the
// like. A bad value is named by its place; its text is shown only when it is a few
// letters and digits, never the contents of a file that is not an image.
std::string image_problem_text(const ImageProblem& problem);

// A line break before every 16th byte, each byte as two digits and a blank.
std::string format_image_text(const uint8_t* bytes, std::size_t count, bool upper_case);

// The file `path` names: the file a symbolic link leads to, otherwise `path` itself
// (a link that leads to no file is replaced itself, not followed).
std::string image_file_target(const char* path);
// Finds the file `path` names once and opens its folder: every later read, lock and
// replacement through `file` acts in that folder. False with `problem` set when the
// folder cannot be opened; the read and the replacement then say why.
bool open_image_file(const char* path, fileio::FileInFolder& file, std::string& problem);
// Replaces the file with the formatted bytes: written to the temporary beside it,
// flushed to the disk, renamed over it, the directory flushed; the file keeps its
// permissions. A file this user may not write is left as it is. Returns false with
// `problem` set and the old file untouched when any step fails.
bool replace_image_file(const char* path, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem);
bool replace_image_file(const fileio::FileInFolder& file, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem);

// While another run holds the lock: `held` is called once, at once, with the holder's
// process ID (0 when the lock file names none); `give_up` is asked between tries and
// ends the wait when it says so. Either may be left out.
struct LockWait {
    int wait_ms = IMAGE_LOCK_WAIT_MS;
    void (*held)(long holder) = nullptr;
    bool (*give_up)() = nullptr;
};
// `unlocked`: a reader found no lock file it may hold; the file is read without one
// (it is only ever replaced whole).
enum class LockResult { taken, failed, timed_out, given_up, unlocked };

// Who takes the lock: a writer, about to replace the file, makes the lock file when it
// is missing; a reader takes only a lock file that is there.
enum class LockFor { writing, reading };

// The exclusive lock of the image file's folder, held for the object's life; the
// holder's process ID stands in the lock file meanwhile.
class ImageFileLock {
public:
    LockResult acquire(const fileio::FileInFolder& file, LockFor use, const LockWait& wait, std::string& problem);
    // The same for "c46.pkt", found afresh, by a writer.
    LockResult acquire(const LockWait& wait, std::string& problem);
    void release() { lock_.release(); }

private:
    fileio::FileLock lock_;
};

// "C46.PKT is held by another run (process 1234)", without the process when it is 0.
std::string lock_holder_text(long holder);
// The wait of the EEPROM access screen: the holder shown at row 17 until the lock is
// taken, Esc gives up. False when the lock was not taken; a failure other than Esc has
// been shown and waited on.
bool lock_for_screen(ImageFileLock& lock, const fileio::FileInFolder& file, LockFor use);

// The access screen's download: the image bytes to "c46.pkt" in lower case, replacing
// the file, once the lock is had (lock_for_screen). What went wrong is shown; false with
// `problem` set when the file was not replaced.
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
// Asked around each write of a programming: `begin` before it (a run that is ending may
// stop the thread there), `end` after it with the words written so far.
struct WordGate {
    virtual void begin() = 0;
    virtual void end(int words_written) = 0;

protected:
    ~WordGate() = default;
};
void program_image(const uint8_t* bytes, ProgramResult& result, WordGate* gate = nullptr);
// The new ID, words, failures and read-back of an EEPROM programming, for its record.
void note_programming(EepromResult& record, const ProgramResult& result);

// The access screen's upload: the Y/N prompt, then the file into the EEPROM with fresh
// checksums, read back and compared. Returns how it ended ("programmed", "declined",
// "no file", ...); `result` holds the programming when there was one.
const char* upload_image_file(ProgramResult& result);
