// Console services of the run-time library: formatted output through the teletype,
// the keyboard buffer behind the BIOS and DOS key services, the random generator,
// and the start and end of the display and the process.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "machines/machine.h"
#include "platform/hosted/control.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t KEY_BUFFER_SIZE = 64;
constexpr uint16_t KEY_ESC = 0x011B;
// A menu loop that asks for a key without touching the hardware in between is idle:
// the key check then waits this long for a key before it answers "none".
constexpr int IDLE_KEY_WAIT_MS = 5;

std::mutex g_key_mutex;
std::condition_variable g_key_cv;
std::deque<uint16_t> g_keys;
bool g_end_of_input = false;
int g_pending_scan = -1;  // DOS function 08h: the scan code after a 0
uint64_t g_last_activity = 0;

bool g_terminal_mode = false;
bool g_plain_output = true;
std::atomic<bool> g_display_started{false};
std::atomic<bool> g_terminal_up{false};
std::mutex g_display_mutex;

uint32_t g_random_state = 1;

// Plain-text output: a blank followed by a backspace leaves nothing on a screen, so
// it leaves nothing in the text either (the delay calibration writes many of them).
bool g_held_blank = false;

void plain_output(const char* text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char ch = text[i];
        if (g_held_blank) {
            g_held_blank = false;
            if (ch == '\b') continue;
            out += ' ';
        }
        if (ch == ' ') {
            g_held_blank = true;
            continue;
        }
        // Plain text carries no control bytes but line ends and tabs (a typed Esc is
        // echoed, for one, and would reach whatever reads the text).
        auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') continue;
        out += ch;
    }
    if (!out.empty()) {
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }
}

void plain_flush() {
    if (g_held_blank) {
        g_held_blank = false;
        fputc(' ', stdout);
    }
    fflush(stdout);
}

void console_output(const char* text, std::size_t n) {
    if (g_display_started.load()) hosted::teletype(text, n);
    if (!g_terminal_up.load() && g_plain_output) plain_output(text, n);
}

bool wait_for_key(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_key_mutex);
    if (!g_keys.empty() || g_end_of_input) return true;
    if (timeout_ms <= 0) return false;
    g_key_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [] { return !g_keys.empty() || g_end_of_input; });
    return !g_keys.empty() || g_end_of_input;
}

// Blocks until a key comes, letting interrupts through between short waits.
uint16_t take_key_blocking() {
    for (;;) {
        uint16_t key = 0;
        {
            hosted::OpGuard g;
            if (hosted::key_take(key, IDLE_KEY_WAIT_MS)) return key;
        }
    }
}

}  // namespace

namespace hosted {

bool terminal_mode() { return g_terminal_mode; }
void set_terminal_mode(bool on) { g_terminal_mode = on; }
void set_plain_output(bool on) { g_plain_output = on; }

void key_push(uint8_t ascii, uint8_t scan) {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        if (g_keys.size() >= KEY_BUFFER_SIZE) return;  // the buffer is full: the key is lost
        g_keys.push_back(static_cast<uint16_t>(scan << 8 | ascii));
    }
    g_key_cv.notify_all();
}

bool key_available() {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    return !g_keys.empty() || g_end_of_input;
}

bool key_take(uint16_t& key, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_key_mutex);
    if (g_keys.empty() && !g_end_of_input && timeout_ms > 0) {
        g_key_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [] { return !g_keys.empty() || g_end_of_input; });
    }
    if (!g_keys.empty()) {
        key = g_keys.front();
        g_keys.pop_front();
        return true;
    }
    if (g_end_of_input) {
        key = KEY_ESC;  // with no input left, every read answers Esc so that the run ends
        return true;
    }
    return false;
}

void keys_end_of_input() {
    {
        std::lock_guard<std::mutex> lock(g_key_mutex);
        g_end_of_input = true;
    }
    g_key_cv.notify_all();
}

void display_start() {
    if (g_display_started.load()) return;
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display_started.load()) return;
    if (Machine* m = current_machine()) screen().mono.store(m->video_mode() == 7);
    if (g_terminal_mode && terminal::start())
        g_terminal_up.store(true);
    else if (g_plain_output)
        terminal::start_plain_input();
    g_display_started.store(true);
}

void display_stop() {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (!g_terminal_up.exchange(false)) return;
    terminal::stop();
    // What the program left on its screen stays readable after the terminal is given
    // back: its rows, up to the last one that is not blank, as plain text.
    const uint8_t* cells = visible_cells();
    int last = -1;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (cells[(r * 80 + c) * 2] != ' ' && cells[(r * 80 + c) * 2] != 0) last = r;
    std::string out;
    for (int r = 0; r <= last; ++r) {
        std::string line;
        for (int c = 0; c < 80; ++c) {
            uint8_t ch = cells[(r * 80 + c) * 2];
            line += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : ' ';
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    plain_output(out.data(), out.size());
}

void exit_process(int status) {
    display_stop();
    control_stop();
    if (!g_terminal_up.load()) plain_flush();
    tick_stop();
    if (Machine* m = current_machine()) m->stop();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace hosted

int console_printf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return n;
    std::size_t len = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                  : sizeof buffer - 1;
    hosted::OpGuard g;
    console_output(buffer, len);
    return n;
}

void console_putc(char c) {
    hosted::OpGuard g;
    console_output(&c, 1);
}

uint16_t bios_read_key() {
    g_pending_scan = -1;
    return take_key_blocking();
}

int dos_input_status() {
    if (g_pending_scan >= 0) return 0xFF;
    hosted::OpGuard g;
    uint64_t activity = hosted::activity_count();
    bool idle = activity == g_last_activity;
    g_last_activity = activity;
    return wait_for_key(idle ? IDLE_KEY_WAIT_MS : 0) ? 0xFF : 0;
}

int dos_read_char() {
    if (g_pending_scan >= 0) {
        int scan = g_pending_scan;
        g_pending_scan = -1;
        return scan;
    }
    uint16_t key = take_key_blocking();
    uint8_t ascii = key & 0xFF;
    if (ascii == 0 || ascii == 0xE0) {
        g_pending_scan = key >> 8;
        return 0;
    }
    return ascii;
}

int random_int() {
    g_random_state = g_random_state * 214013u + 2531011u;
    return static_cast<int>((g_random_state >> 16) & 0x7FFF);
}

void seed_random(unsigned seed) { g_random_state = seed; }

void process_exit(int status) { hosted::exit_process(status); }
