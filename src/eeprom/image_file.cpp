// Reading, writing and replacing "c46.pkt", and the two transfers of the EEPROM access
// screen between the file and the EEPROM.
#include "eeprom/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/register_model.h"
#include "eeprom/serial_eeprom.h"
#include "ui/keyboard.h"
#include "ui/screen.h"

namespace {

constexpr std::size_t BYTES_PER_LINE = 16;
constexpr const char* LINE_BREAK = "\r\n";
// Far more than any image file; a larger one is read this far only.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;
constexpr std::size_t SHOWN_TOKEN_CHARS = 12;
constexpr int LOCK_POLL_MS = 10;

constexpr int16_t PROMPT_ROW = 17;
constexpr int16_t PROMPT_COL = 29;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One token as a byte: 1-2 hexadecimal digits after an optional 0x; -1 otherwise.
int token_value(const char* t, std::size_t n) {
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

std::string printable(const char* t, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && i < SHOWN_TOKEN_CHARS; ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (n > SHOWN_TOKEN_CHARS) s += "...";
    return s;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ImageRead parse_image_text(const std::string& text, std::size_t count, uint8_t* out, ImageProblem& problem) {
    problem = ImageProblem{};
    int line = 1;
    std::size_t got = 0;
    std::size_t i = 0;
    while (got < count) {
        while (i < text.size() && is_space(text[i])) {
            if (text[i] == '\n') ++line;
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
            problem.token = printable(text.data() + start, i - start);
            problem.got = got;
            return problem.kind;
        }
        out[got++] = static_cast<uint8_t>(v);
    }
    problem.got = got;
    return ImageRead::ok;
}

ImageRead read_image_file(const char* path, std::size_t count, uint8_t* out, ImageProblem& problem) {
    problem = ImageProblem{};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem.kind = errno == ENOENT ? ImageRead::missing : ImageRead::unreadable;
        problem.reason = std::strerror(errno);
        return problem.kind;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem.kind = ImageRead::unreadable;
            problem.reason = std::strerror(errno);
            close(fd);
            return problem.kind;
        }
        if (n == 0 || text.size() >= MAX_FILE_BYTES) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return parse_image_text(text, count, out, problem);
}

std::string image_problem_text(const ImageProblem& p) {
    switch (p.kind) {
    case ImageRead::ok: return "C46.PKT is usable";
    case ImageRead::missing: return "Can not find C46.PKT";
    case ImageRead::unreadable: return "Can not read C46.PKT: " + p.reason;
    case ImageRead::bad_token:
        return "C46.PKT line " + std::to_string(p.line) + ": \"" + p.token + "\" is not a byte value";
    case ImageRead::short_file:
        return "C46.PKT line " + std::to_string(p.line) + ": the file ends after " + std::to_string(p.got) +
               " values";
    }
    return {};
}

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
    char resolved[PATH_MAX];
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved) != nullptr) return resolved;
    return path;
}

bool replace_image_file(const char* path, const uint8_t* bytes, std::size_t count, bool upper_case,
                        std::string& problem) {
    const std::string target = image_file_target(path);
    const std::string temp = target + IMAGE_TEMP_SUFFIX;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = failed(temp.c_str());
        return false;
    }
    // The new file keeps the old one's permissions.
    struct stat old {};
    if (stat(target.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
    bool written = write_all(fd, format_image_text(bytes, count, upper_case));
    if (!written) problem = failed(temp.c_str());
    if (written && fsync(fd) != 0) {
        problem = failed(temp.c_str());
        written = false;
    }
    if (close(fd) != 0 && written) {
        problem = failed(temp.c_str());
        written = false;
    }
    if (!written) {
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        problem = failed(target.c_str());
        unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the card is programmed.
    std::string dir = target;
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        problem = failed(dir.c_str());
        if (dfd >= 0) close(dfd);
        return false;
    }
    close(dfd);
    return true;
}

bool ImageFileLock::acquire(int wait_ms, std::string& problem) {
    release();
    const std::string name = image_file_target(IMAGE_FILE_NAME) + IMAGE_LOCK_SUFFIX;
    fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        problem = failed(name.c_str());
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_POLL_MS));
    }
    problem = errno == EWOULDBLOCK ? name + ": held by another run" : failed(name.c_str());
    close(fd_);
    fd_ = -1;
    return false;
}

void ImageFileLock::release() {
    if (fd_ < 0) return;
    close(fd_);  // closing drops the lock
    fd_ = -1;
}

bool save_image_file(std::string& problem) {
    ImageFileLock lock;
    if (!lock.acquire(IMAGE_LOCK_WAIT_MS, problem)) return false;
    return replace_image_file(IMAGE_FILE_NAME, eeprom_image, eeprom_size, false, problem);
}

void program_image(const uint8_t* bytes, ProgramResult& result) {
    result = ProgramResult{};
    std::memcpy(eeprom_image, bytes, eeprom_size);
    for (uint16_t w = 0; w < eeprom_size / 2; ++w)
        result.failed_words +=
            eeprom_write_word(w, static_cast<uint16_t>(eeprom_image[2 * w + 1] << 8 | eeprom_image[2 * w]));
    result.failed_words += eeprom_write_checksums();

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
    switch (read_image_file(IMAGE_FILE_NAME, eeprom_size, bytes, problem)) {
    case ImageRead::ok: break;
    case ImageRead::missing:
        put_string(" Can not find C46.PKT !!", PROMPT_ROW, PROMPT_COL, ATTR_WARNING);
        wait_key();
        return "no file";
    default:
        // Nothing is written from a file that was not read whole.
        put_string((" " + image_problem_text(problem) + " !!").c_str(), PROMPT_ROW, 0, ATTR_WARNING);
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
