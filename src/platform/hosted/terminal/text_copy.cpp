// The text copy of the program's last screen, printed once the terminal is given
// back (the terminal's own screen then shows the shell's text again).
#include <string>
#include <vector>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/pc_charset.h"

namespace terminal {

namespace {

constexpr int ROWS = 25;
constexpr int COLS = 80;

// Blanks as far as the text is concerned: they are cut at the end of a row.
bool blank(uint8_t code) { return code == 0x00 || code == 0x20 || code == 0xFF; }

void append_row(std::string& out, const uint8_t* cells, int r, bool utf8) {
    int end = COLS;
    while (end > 0 && blank(cells[(r * COLS + end - 1) * 2])) --end;
    for (int c = 0; c < end; ++c) {
        uint8_t code = cells[(r * COLS + c) * 2];
        if (blank(code))
            out += ' ';
        else if (utf8)
            append_utf8(out, cp437_glyph(code));
        else
            out += cp437_fallback(code).ascii;
    }
    out += '\n';
}

}  // namespace

std::string screen_text(const uint8_t* cells, bool utf8) {
    int last = -1;
    for (int i = 0; i < ROWS * COLS; ++i)
        if (!blank(cells[i * 2])) last = i / COLS;
    std::string out;
    for (int r = 0; r <= last; ++r) append_row(out, cells, r, utf8);
    return out;
}

std::string screen_lines(const uint8_t* cells) {
    std::string out;
    for (int r = 0; r < ROWS; ++r) append_row(out, cells, r, true);
    return out;
}

bool screen_shows(const std::vector<std::string>& texts, int copy_wait_ms) {
    hosted::ScreenCopy copy;
    hosted::screen_copy(copy, copy_wait_ms);
    // A script's text holds no line end, so it matches within one row only.
    const std::string lines = screen_lines(copy.cells);
    for (const std::string& text : texts)
        if (lines.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace terminal
