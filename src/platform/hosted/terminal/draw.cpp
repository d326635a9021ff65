// Drawing: each frame compares the text cells with what the terminal last got and
// writes only the cells that changed, in the terminal's colours and character set.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include <curses.h>

#include <cstring>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/attributes.h"
#include "platform/hosted/terminal/display.h"
#include "platform/pc_charset.h"

namespace terminal {

namespace {

constexpr uint8_t CURSOR_OFF_BIT = 0x20;

attr_t video_attributes(const CellStyle& s) {
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.blink) a |= A_BLINK;
    if (s.reverse) a |= A_REVERSE;
    if (s.underline) a |= A_UNDERLINE;
    return a;
}

}  // namespace

void Display::frame() {
    hosted::ScreenCopy fresh;
    if (hosted::take_display_frame(fresh)) latest_ = fresh;
    draw(latest_);
}

void Display::draw(const hosted::ScreenCopy& copy) {
    if (too_small_) return;
    const hosted::ScreenState& s = hosted::screen();
    const uint8_t* cells = copy.cells;
    int row = copy.cursor_row;
    int col = copy.cursor_col;
    uint8_t start = copy.cursor_start;
    uint8_t end = copy.cursor_end;
    Palette palette = s.mono.load() ? Palette::mono : colour_palette_;
    if (palette != shown_palette_) shown_valid_ = false;

    bool changed = false;
    for (int i = 0; i < CELL_BYTES; i += 2) {
        if (shown_valid_ && cells[i] == shown_[i] && cells[i + 1] == shown_[i + 1]) continue;
        put_cell(i / 2 / COLS, i / 2 % COLS, cells[i], cells[i + 1], palette);
        changed = true;
    }
    std::memcpy(shown_, cells, sizeof shown_);
    shown_valid_ = true;
    shown_palette_ = palette;

    row = row < ROWS ? row : ROWS - 1;
    col = col < COLS ? col : COLS - 1;
    int visibility = cursor_visibility_;
    show_cursor(start, end);
    if (!changed && row == shown_row_ && col == shown_col_ && visibility == cursor_visibility_) return;
    wmove(stdscr, row, col);
    shown_row_ = row;
    shown_col_ = col;
    wnoutrefresh(stdscr);
    doupdate();
}

void Display::put_cell(int row, int col, uint8_t ch, uint8_t attr, Palette palette) {
    CellStyle style = cell_style(attr, palette);
    attr_t a = video_attributes(style);
    uint8_t code = style.hidden ? ' ' : ch;
    if (utf8_) {
        wchar_t text[2] = {static_cast<wchar_t>(cp437_glyph(code)), 0};
        cchar_t cell;
        setcchar(&cell, text, a, static_cast<short>(style.pair), nullptr);
        mvwadd_wch(stdscr, row, col, &cell);  // ERR at the last cell only: it is written
    } else {
        Fallback f = cp437_fallback(code);
        chtype glyph = f.acs != 0 ? NCURSES_ACS(f.acs) : static_cast<unsigned char>(f.ascii);
        mvwaddch(stdscr, row, col, glyph | a | static_cast<chtype>(COLOR_PAIR(style.pair)));
    }
}

void Display::show_cursor(uint8_t start, uint8_t end) {
    // Bit 5 of the start line switches the cursor off; a cursor of three or more scan
    // lines is a block, shown as the terminal's "very visible" cursor.
    int want = 1;
    if ((start & CURSOR_OFF_BIT) != 0)
        want = 0;
    else if ((start & 0x1F) <= (end & 0x1F) && (end & 0x1F) - (start & 0x1F) >= 3)
        want = 2;
    if (want == cursor_visibility_) return;
    if (curs_set(want) == ERR && want == 2) curs_set(1);
    cursor_visibility_ = want;
}

}  // namespace terminal
