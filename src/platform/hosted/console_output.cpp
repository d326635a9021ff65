// Formatted output of the run-time library: through the video BIOS teletype onto the
// text screen, and as plain text on standard output when no terminal shows the screen.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "machines/machine.h"
#include "platform/hosted/console.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

bool g_plain_output = true;

// Plain-text output: a blank followed by a backspace leaves nothing on a screen, so
// it leaves nothing in the text either (the delay calibration writes many of them).
bool g_held_blank = false;
// A signal's end of the run flushes the text from its own thread while the program's
// may still be writing it.
std::mutex g_plain_lock;

// A character of teletype output is a BIOS service that moves the cursor through the
// display controller's ports: about this long on the PC.
constexpr uint64_t TELETYPE_NS = 2'000;

void console_output(const char* text, std::size_t n) {
    if (Machine* m = current_machine()) m->processor_time(TELETYPE_NS * n);
    if (hosted::display_started()) hosted::teletype(text, n);
    if (!hosted::terminal_up() && g_plain_output) hosted::plain_output(text, n);
}

}  // namespace

namespace hosted {

void set_plain_output(bool on) { g_plain_output = on; }
bool plain_output_on() { return g_plain_output; }

void plain_output(const char* text, std::size_t n) {
    std::lock_guard<std::mutex> lock(g_plain_lock);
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
    std::lock_guard<std::mutex> lock(g_plain_lock);
    if (g_held_blank) {
        g_held_blank = false;
        fputc(' ', stdout);
    }
    fflush(stdout);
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
