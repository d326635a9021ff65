// The text screen: the cell arrays at B800h and B000h, the hardware cursor, and the
// video BIOS services the program uses (set cursor type and position, scroll up,
// teletype output).
#include <cstring>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

constexpr int ROWS = 25;
constexpr int COLS = 80;

hosted::ScreenState& state() {
    static hosted::ScreenState s;
    return s;
}

uint8_t* active() { return state().mono.load() ? state().mono_cells : state().cells; }

void scroll_window(uint8_t lines, uint8_t attr, int top, int left, int bottom, int right) {
    if (bottom >= ROWS) bottom = ROWS - 1;
    if (right >= COLS) right = COLS - 1;
    if (top > bottom || left > right) return;
    uint8_t* cells = active();
    int height = bottom - top + 1;
    if (lines == 0 || lines >= height) lines = 0;  // blank the whole window
    for (int r = top; r <= bottom; ++r) {
        int src = r + lines;
        for (int c = left; c <= right; ++c) {
            uint8_t* dst = cells + (r * COLS + c) * 2;
            if (lines != 0 && src <= bottom) {
                const uint8_t* from = cells + (src * COLS + c) * 2;
                dst[0] = from[0];
                dst[1] = from[1];
            } else {
                dst[0] = ' ';
                dst[1] = attr;
            }
        }
    }
}

}  // namespace

namespace hosted {

ScreenState& screen() { return state(); }

const uint8_t* visible_cells() { return active(); }

void teletype(const char* text, std::size_t n) {
    ScreenState& s = state();
    int row = s.cursor_row.load();
    int col = s.cursor_col.load();
    uint8_t* cells = active();
    for (std::size_t i = 0; i < n; ++i) {
        char ch = text[i];
        if (ch == '\n') {
            // The run-time library writes a carriage return before each line feed.
            col = 0;
            ++row;
        } else if (ch == '\r') {
            col = 0;
        } else if (ch == '\b') {
            if (col > 0) --col;
        } else if (ch == '\a') {
            continue;
        } else {
            cells[(row * COLS + col) * 2] = static_cast<uint8_t>(ch);
            if (++col >= COLS) {
                col = 0;
                ++row;
            }
        }
        if (row >= ROWS) {
            scroll_window(1, 0x07, 0, 0, ROWS - 1, COLS - 1);
            row = ROWS - 1;
        }
    }
    s.cursor_row.store(static_cast<uint8_t>(row));
    s.cursor_col.store(static_cast<uint8_t>(col));
}

}  // namespace hosted

uint8_t* video_memory(uint16_t segment) {
    hosted::display_start();
    return segment == 0xB000 ? state().mono_cells : state().cells;
}

void bios_set_cursor_type(uint8_t start_line, uint8_t end_line) {
    hosted::display_start();
    state().cursor_start.store(start_line);
    state().cursor_end.store(end_line);
}

void bios_set_cursor_position(uint8_t page, uint8_t row, uint8_t col) {
    hosted::display_start();
    if (page != 0) return;
    // Positions off the screen are kept off it, as the adapter would never show them.
    state().cursor_row.store(row < ROWS ? row : ROWS - 1);
    state().cursor_col.store(col < COLS ? col : COLS - 1);
}

void bios_scroll_up(uint8_t lines, uint8_t fill_attr, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right) {
    hosted::display_start();
    scroll_window(lines, fill_attr, top, left, bottom, right);
}

uint8_t bios_video_mode() {
    hosted::OpGuard g;
    return current_machine()->video_mode();
}

uint8_t bios_model_byte() {
    hosted::OpGuard g;
    return current_machine()->model_byte();
}
