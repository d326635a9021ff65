// Reading, writing and replacing "c46.pkt", and the two transfers of the EEPROM access
// screen between the file and the EEPROM.
#include "eeprom/image_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/adapter/result_report.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/model/register_model.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "fileio/read_file.h"
#include "fileio/replace_file.h"

namespace {

constexpr std::size_t BYTES_PER_LINE = 16;
constexpr const char* LINE_BREAK = "\r\n";
// A bad value is shown only when it is this short and made of letters and digits: the
// file may be a link to one that is nobody's business, and its first bytes must not
// reach the screen.
constexpr std::size_t SHOWN_TOKEN_CHARS = 4;
constexpr int LOCK_POLL_MS = 10;

constexpr int16_t PROMPT_ROW = 17;
constexpr int16_t PROMPT_COL = 29;
// Messages too long for the menu's window start at the row's first column.
constexpr int16_t LONG_MESSAGE_COL = 0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One token as a byte: 1-2 hexadecimal digits after an optional 0x; -1 otherwise.
int token_value(const char* t, std::size_t n) {
    // The prefix is dropped just when something follows it. 0x1F gives 31 and 0x5 gives 5, while a
    // bare 0x keeps both characters and fails at the x. 123 fails for its length.
    if (n > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t += 2;
        n -= 2;
    }
    if (n < 1 || n > 2) return -1;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int d = hex_value(t[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

bool letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The token as it may be shown, or nothing.
std::string shown_token(const char* t, std::size_t n) {
    if (n > SHOWN_TOKEN_CHARS) return {};
    for (std::size_t i = 0; i < n; ++i)
        if (!letter_or_digit(t[i])) return {};
    return std::string(t, n);
}

// Shared by image_file_target and replace_image_file, so the lock is named after the same target
// that the replacement works out.
const fileio::ReplaceRules IMAGE_REPLACE{IMAGE_TEMP_SUFFIX, false};

// Does not block, as the lock's polling loop calls it on each round. A waiting key other than Esc
// is read and dropped.
bool escape_pressed() {
    if (!key_waiting()) return false;
    read_key();
    return key_ascii == CHAR_ESC;
}

// The wait's message covers what stands at its row until the wait ends.
bool g_holder_shown = false;

// The saved screen must be restored exactly once. The flag tells lock_for_screen that this
// callback ran, since acquire does not report it.
void show_holder(long holder) {
    save_screen();
    g_holder_shown = true;
    std::string text = " " + lock_holder_text(holder) + ": waiting, Esc gives up ";
    put_string(text.c_str(), PROMPT_ROW, LONG_MESSAGE_COL, ATTR_WARNING);
}

}  // namespace

ImageRead parse_image_text(const std::string& text, std::size_t count, uint8_t* out, ImageProblem& problem) {
    problem = ImageProblem{};
    int line = 1;
    std::size_t line_start = 0;
    std::size_t got = 0;
    std::size_t i = 0;
    while (got < count) {
        while (i < text.size() && is_space(text[i])) {
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
            ++i;
        }
        if (i == text.size()) {
            problem.kind = ImageRead::short_file;
            problem.line = line;
            problem.got = got;
            return problem.kind;
        }
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        int v = token_value(text.data() + start, i - start);
        if (v < 0) {
            problem.kind = ImageRead::bad_token;
            problem.line = line;
            problem.column = static_cast<int>(start - line_start + 1);
            problem.token = shown_token(text.data() + start, i - start);
            problem.got = got;
            return problem.kind;
        }
        out[got++] = static_cast<uint8_t>(v);
    }
    problem.got = got;
    return ImageRead::ok;
}

namespace {

ImageRead read_image_text(bool read, const std::string& text, bool more, const fileio::ReadProblem& p,
                          std::size_t count, uint8_t* out, ImageProblem& problem) {
    if (!read) {
        problem.kind = p.why == fileio::Refusal::missing ? ImageRead::missing : ImageRead::unreadable;
        if (p.why == fileio::Refusal::directory) problem.reason = std::strerror(EISDIR);
        else if (p.why == fileio::Refusal::not_regular) problem.reason = "Not a regular file";  // a FIFO, a device
        else problem.reason = std::strerror(p.why == fileio::Refusal::missing ? ENOENT : p.error);
        return problem.kind;
    }
    ImageRead got = parse_image_text(text, count, out, problem);
    if (got == ImageRead::short_file && more) problem.kind = got = ImageRead::too_large;
    return got;
}

}  // namespace

ImageRead read_image_file(const char* path, std::size_t count, uint8_t* out, ImageProblem& problem) {
    problem = ImageProblem{};
    std::string text;
    bool more = false;
    fileio::ReadProblem p;
    bool read = fileio::read_start(path, IMAGE_FILE_LIMIT, text, more, p);
    return read_image_text(read, text, more, p, count, out, problem);
}

ImageRead read_image_file(const fileio::FileInFolder& file, std::size_t count, uint8_t* out, ImageProblem& problem) {
    problem = ImageProblem{};
    std::string text;
    bool more = false;
    fileio::ReadProblem p;
    bool read = file.read_start(IMAGE_FILE_LIMIT, text, more, p);
    return read_image_text(read, text, more, p, count, out, problem);
}

std::string image_problem_text(const ImageProblem& p) {
    switch (p.kind) {
    case ImageRead::ok: return "C46.PKT is usable";
    case ImageRead::missing: return "Can not find C46.PKT";
    case ImageRead::unreadable: return "Can not read C46.PKT: " + p.reason;
    case ImageRead::bad_token:
        return "C46.PKT line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": " +
               (p.token.empty() ? "not a byte value" : "\"" + p.token + "\" is not a byte value");
    case ImageRead::short_file:
        return "C46.PKT line " + std::to_string(p.line) + ": the file ends after " + std::to_string(p.got) +
               " values";
    case ImageRead::too_large:
        return "C46.PKT is too large: its values go on past the first " + std::to_string(IMAGE_FILE_LIMIT >> 20) +
               " MiB";
    }
    return {};
}

// The line break comes before each group of 16, so the text starts with an empty line and ends
// without a break. 128 bytes give 128 * 3 + 8 * 2 = 400 characters.
std::string format_image_text(const uint8_t* bytes, std::size_t count, bool upper_case) {
    std::string text;
    char entry[8];
    for (std::size_t i = 0; i < count; ++i) {
        if (i % BYTES_PER_LINE == 0) text += LINE_BREAK;
        std::snprintf(entry, sizeof entry, upper_case ? "%02X " : "%02x ", bytes[i]);
        text += entry;
    }
    return text;
}

std::string image_file_target(const char* path) {
    std::string target, problem;
    fileio::replace_target(path, IMAGE_REPLACE, target, problem);
    return target;
}

bool open_image_file(const char* path, fileio::FileInFolder& file, std::string& problem) {
    return file.open(path, IMAGE_REPLACE, problem);
}

bool replace_image_file(const char* path, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem) {
    return fileio::replace_file(path, format_image_text(bytes, count, upper_case), IMAGE_REPLACE, problem);
}

bool replace_image_file(const fileio::FileInFolder& file, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem) {
    return file.replace(format_image_text(bytes, count, upper_case), problem);
}

LockResult ImageFileLock::acquire(const LockWait& wait, std::string& problem) {
    fileio::FileInFolder file;
    std::string why;
    open_image_file(IMAGE_FILE_NAME, file, why);
    return acquire(file, LockFor::writing, wait, problem);
}

LockResult ImageFileLock::acquire(const fileio::FileInFolder& file, LockFor use, const LockWait& wait,
                                  std::string& problem) {
    release();
    const std::string name = file.target() + IMAGE_LOCK_SUFFIX;
    if (file.folder() < 0) {
        problem = name + ": " + std::strerror(file.open_error());
        return LockResult::failed;
    }
    fileio::LockRules rules;
    rules.create = use == LockFor::writing;
    if (rules.create) {
        fileio::GuardMode guard = file.guard_mode();
        rules.mode = guard.mode;
        rules.set_owner = guard.set_owner;
        rules.uid = guard.uid;
        rules.gid = guard.gid;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.wait_ms);
    bool told = false;
    for (;;) {
        std::string why;
        switch (lock_.try_take(file.folder(), file.name() + IMAGE_LOCK_SUFFIX, rules, why)) {
        case fileio::FileLock::Try::taken: return LockResult::taken;
        case fileio::FileLock::Try::absent: return LockResult::unlocked;
        case fileio::FileLock::Try::failed:
            problem = name + ": " + why;
            release();
            return LockResult::failed;
        case fileio::FileLock::Try::held: break;
        }
        if (!told) {
            told = true;
            if (wait.held != nullptr) wait.held(lock_.holder());
        }
        if (wait.give_up != nullptr && wait.give_up()) {
            release();
            return LockResult::given_up;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = name + ": held by another run";
            release();
            return LockResult::timed_out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_POLL_MS));
    }
}

std::string lock_holder_text(long holder) {
    std::string text = "C46.PKT is held by another run";
    // A holder of zero or less carries no process number, so the text leaves it out.
    if (holder > 0) text += " (process " + std::to_string(holder) + ")";
    return text;
}

bool lock_for_screen(ImageFileLock& lock, const fileio::FileInFolder& file, LockFor use) {
    std::string problem;
    LockWait wait;
    wait.held = show_holder;
    wait.give_up = escape_pressed;
    LockResult got = lock.acquire(file, use, wait, problem);
    if (g_holder_shown) restore_screen();
    g_holder_shown = false;
    switch (got) {
    case LockResult::taken:
    case LockResult::unlocked: return true;
    case LockResult::given_up: return false;
    case LockResult::failed:
    case LockResult::timed_out: break;
    }
    put_string((" Can not lock C46.PKT: " + problem + " !! ").c_str(), PROMPT_ROW, LONG_MESSAGE_COL, ATTR_WARNING);
    wait_key();
    return false;
}

bool save_image_file(std::string& problem) {
    fileio::FileInFolder file;
    open_image_file(IMAGE_FILE_NAME, file, problem);
    ImageFileLock lock;
    // The lock is made only in a folder whose file is to be replaced.
    if (file.replaceable(problem)) {
        if (!lock_for_screen(lock, file, LockFor::writing)) {
            problem = "the folder's lock was not taken";
            return false;
        }
        if (replace_image_file(file, eeprom_image, eeprom_size, false, problem)) return true;
    }
    // The screen restore after the item would wipe the message: it waits for a key.
    put_string((" Can not write C46.PKT: " + problem + " !! ").c_str(), PROMPT_ROW, LONG_MESSAGE_COL, ATTR_WARNING);
    wait_key();
    return false;
}

void program_image(const uint8_t* bytes, ProgramResult& result, WordGate* gate) {
    result = ProgramResult{};
    std::memcpy(eeprom_image, bytes, eeprom_size);
    for (uint16_t w = 0; w < eeprom_size / 2; ++w) {
        if (gate != nullptr) gate->begin();
        result.failed_words +=
            eeprom_write_word(w, static_cast<uint16_t>(eeprom_image[2 * w + 1] << 8 | eeprom_image[2 * w]));
        if (gate != nullptr) gate->end(w + 1);
    }
    if (gate != nullptr) gate->begin();
    result.failed_words += eeprom_write_checksums();
    if (gate != nullptr) gate->end(eeprom_size / 2 + eeprom_checksum_words());

    // What the EEPROM now holds: the bytes with the checksum word(s) in place.
    std::memcpy(result.programmed, eeprom_image, sizeof result.programmed);
    uint16_t c1 = eeprom_checksum(128);
    result.programmed[126] = static_cast<uint8_t>(c1);
    result.programmed[127] = static_cast<uint8_t>(c1 >> 8);
    if (adapter.is_532_class && eeprom_size == 256) {
        uint16_t c2 = eeprom_checksum(256);
        result.programmed[254] = static_cast<uint8_t>(c2);
        result.programmed[255] = static_cast<uint8_t>(c2 >> 8);
    }

    eeprom_read_all();
    for (int i = 0; i < eeprom_size; ++i) {
        if (eeprom_image[i] != result.programmed[i]) {
            result.mismatch = i;
            result.wrote = result.programmed[i];
            result.read = eeprom_image[i];
            break;
        }
    }
}

const char* upload_image_file(ProgramResult& result) {
    uint8_t bytes[256];
    ImageProblem problem;
    fileio::FileInFolder file;
    std::string why;
    open_image_file(IMAGE_FILE_NAME, file, why);
    ImageFileLock lock;
    if (!lock_for_screen(lock, file, LockFor::reading)) return "file not locked";
    ImageRead got = read_image_file(file, eeprom_size, bytes, problem);
    lock.release();
    switch (got) {
    case ImageRead::ok: break;
    case ImageRead::missing:
        put_string(" Can not find C46.PKT !!", PROMPT_ROW, PROMPT_COL, ATTR_WARNING);
        wait_key();
        return "no file";
    default:
        // Nothing is written from a file that was not read whole.
        put_string((" " + image_problem_text(problem) + " !!").c_str(), PROMPT_ROW, LONG_MESSAGE_COL, ATTR_WARNING);
        wait_key();
        return "file unusable";
    }
    put_string(" Program EEPROM (Y/N) ? ", PROMPT_ROW, PROMPT_COL, ATTR_WARNING);
    int key = wait_key();
    if (key != 'y' && key != 'Y') return "declined";

    program_image(bytes, result);
    if (result.ok()) return "programmed";
    // The screen restore after the item would wipe the message: it waits for a key.
    put_string(result.failed_words != 0 ? " Writing EEPROM error !! " : " Verify EEPROM error !!  ", PROMPT_ROW,
               PROMPT_COL, ATTR_WARNING);
    wait_key();
    return result.failed_words != 0 ? "write failed" : "verify failed";
}

void note_programming(EepromResult& record, const ProgramResult& result) {
    // The ID comes from the bytes that were meant to be written, not from the read-back, so it is
    // the intended one even when verifying failed.
    record.new_id = image_network_id(result.programmed);
    // Half the size in bytes plus the checksum words, which are written a second time: a 128-byte
    // EEPROM counts 64 words and its checksum words.
    record.words_written = eeprom_size / 2 + eeprom_checksum_words();
    record.words_failed = result.failed_words;
    if (result.mismatch < 0) {
        record.verify = "ok";
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "mismatch at byte %02Xh: wrote %02X, read %02X", result.mismatch, result.wrote,
                      result.read);
        record.verify = buf;
    }
}
