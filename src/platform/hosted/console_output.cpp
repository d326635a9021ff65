// Formatted output of the run-time library: through the video BIOS teletype onto the
// text screen, and as plain text on standard output when no terminal shows the screen.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "machines/machine.h"
#include "platform/hosted/console.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/platform.h"

namespace {

bool g_plain_output = true;

// The plain text's state, under one lock: the program's thread writes the text, and
// the end of the run flushes it on whichever thread ends the run (a signal's).
std::mutex g_plain_mutex;
// A blank followed by a backspace leaves nothing on a screen, so it leaves nothing in
// the text either (the delay calibration writes many of them).
bool g_held_blank = false;
// Where the last text left the cursor, and whether the text stands at a line start.
bool g_placed = false;
int g_row = 0, g_col = 0;
bool g_line_start = true;

// Where the program moved the cursor since the last text: to another row, the text
// goes on on a new line; further along the same row, the blanks between come first.
void follow_cursor(std::string& out, int row, int col) {
    if (!g_placed) return;
    if (row != g_row) {
        if (!g_line_start) out += '\n';
    } else if (col > g_col) {
        out.append(static_cast<std::size_t>(col - g_col), ' ');
    }
}

void plain_text(std::string& out, const char* text, std::size_t n) {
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
}

void write_out(const std::string& out) {
    if (out.empty()) return;
    g_line_start = out.back() == '\n';
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

// The screen's characters as its text shows them, every kind of blank alike: those of
// the screen last printed between the markers (the program's thread only).
constexpr std::size_t SCREEN_CELLS = 2000;
uint8_t g_printed_screen[SCREEN_CELLS];
bool g_screen_printed_once = false;

void chars_of(const uint8_t* cells, uint8_t* out) {
    for (std::size_t i = 0; i < SCREEN_CELLS; ++i) {
        uint8_t code = cells[i * 2];
        out[i] = code == 0x00 || code == 0xFF ? ' ' : code;
    }
}

// A character of teletype output is a BIOS service that moves the cursor through the
// display controller's ports: about this long on the PC.
constexpr uint64_t TELETYPE_NS = 2'000;

void console_output(const char* text, std::size_t n) {
    if (Machine* m = current_machine()) m->processor_time(TELETYPE_NS * n);
    bool plain = !hosted::terminal_up() && g_plain_output;
    bool shown = hosted::display_started();
    hosted::ScreenState& s = hosted::screen();
    int row = s.cursor_row.load(), col = s.cursor_col.load();
    if (shown) hosted::teletype(text, n);
    if (!plain) return;
    std::lock_guard<std::mutex> lock(g_plain_mutex);
    std::string out;
    if (shown) {
        if (g_held_blank && (row != g_row || col != g_col)) {
            g_held_blank = false;
            out += ' ';
        }
        follow_cursor(out, row, col);
    }
    plain_text(out, text, n);
    write_out(out);
    if (shown) {
        g_placed = true;
        g_row = s.cursor_row.load();
        g_col = s.cursor_col.load();
    }
}

}  // namespace

namespace hosted {

void set_plain_output(bool on) { g_plain_output = on; }
bool plain_output_on() { return g_plain_output; }

void plain_flush() {
    std::lock_guard<std::mutex> lock(g_plain_mutex);
    if (g_held_blank) {
        g_held_blank = false;
        fputc(' ', stdout);
    }
    fflush(stdout);
}

void plain_screen_point() {
    // Only a run that is plain from its start: a terminal given back at the end of the run
    // leaves its own copy of the last screen.
    if (!display_started() || !plain_run() || !g_plain_output) return;
    if (!g_screen_printed_once) {
        std::memset(g_printed_screen, ' ', sizeof g_printed_screen);
        g_screen_printed_once = true;
    }
    uint8_t now[SCREEN_CELLS], typed[SCREEN_CELLS];
    chars_of(visible_cells(), now);
    if (std::memcmp(now, g_printed_screen, SCREEN_CELLS) == 0) return;
    chars_of(teletype_cells(), typed);
    std::memcpy(g_printed_screen, now, SCREEN_CELLS);
    // Nothing but what the plain text has printed: the reader has seen it.
    if (std::memcmp(now, typed, SCREEN_CELLS) == 0) return;
    std::lock_guard<std::mutex> lock(g_plain_mutex);
    std::string out;
    if (g_held_blank) {
        g_held_blank = false;
        out += ' ';
    }
    if (!g_line_start || !out.empty()) out += '\n';
    out += "--- screen ---\n";
    out += terminal::screen_lines(visible_cells());
    out += "--- end of screen ---\n";
    write_out(out);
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
