// The program's text screen as its control socket's "screen" command answers it: 25
// rows of 80 cells, each cell four hexadecimal digits (character code, attribute), then
// the line "cursor ROW COL START END".
#pragma once

#include <cstdint>
#include <string>

struct ScreenDump {
    uint8_t ch[25][80];
    uint8_t attr[25][80];
    int cursor_row, cursor_col;
    uint8_t cursor_start, cursor_end;
    // `len` character codes from (row, col), cut at the end of the row.
    std::string text(int row, int col, int len) const;
    // The screen for a failure message, a line a row, codes outside printable ASCII as
    // '#'; each row led by its number when numbered, and followed by the attribute of
    // column attr_col when that is not negative.
    std::string shown(bool numbered = true, int attr_col = -1) const;
};

// False (and `out` partly filled) when the answer is not a whole screen.
bool parse_screen_dump(const std::string& answer, ScreenDump& out);
