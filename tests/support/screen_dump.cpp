/*
 * Decodes the hexadecimal text of a screen into character and attribute arrays, then cuts pieces
 * out of them or lays them out for reading. parse_screen_dump has to succeed before text or shown
 * is used, because the arrays have no initial values.
 */
#include "screen_dump.h"

#include <cstdio>
#include <sstream>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// A start outside the screen gives an empty string; text(0, 78, 5) gives the two cells of columns
// 78 and 79.
std::string ScreenDump::text(int row, int col, int len) const {
    std::string out;
    if (row < 0 || row >= 25 || col < 0) return out;
    for (int c = col; c < 80 && c < col + len; ++c) out += static_cast<char>(ch[row][c]);
    return out;
}

std::string ScreenDump::shown(bool numbered, int attr_col) const {
    std::string rows;
    for (int r = 0; r < 25; ++r) {
        if (numbered) {
            char head[8];
            std::snprintf(head, sizeof head, "%2d ", r);
            rows += head;
        }
        for (int c = 0; c < 80; ++c) rows += (ch[r][c] >= 0x20 && ch[r][c] < 0x7F) ? static_cast<char>(ch[r][c]) : '#';
        // A column past 79 is ignored just as a negative one is.
        if (attr_col >= 0 && attr_col < 80) {
            char attrs[16];
            std::snprintf(attrs, sizeof attrs, "  [%02X]", attr[r][attr_col]);
            rows += attrs;
        }
        rows += '\n';
    }
    return rows;
}

bool parse_screen_dump(const std::string& answer, ScreenDump& out) {
    std::istringstream in(answer);
    std::string line;
    for (int r = 0; r < 25; ++r) {
        // 80 cells of 4 digits make 320; anything after them on the line is ignored.
        if (!std::getline(in, line) || line.size() < 320) return false;
        for (int c = 0; c < 80; ++c) {
            int d[4];
            for (int k = 0; k < 4; ++k) d[k] = hex_digit(line[static_cast<std::size_t>(c * 4 + k)]);
            if (d[0] < 0 || d[1] < 0 || d[2] < 0 || d[3] < 0) return false;
            // The digits 4107 give character 0x41 and attribute 0x07.
            out.ch[r][c] = static_cast<uint8_t>(d[0] << 4 | d[1]);
            out.attr[r][c] = static_cast<uint8_t>(d[2] << 4 | d[3]);
        }
    }
    if (!std::getline(in, line)) return false;
    unsigned row = 0, col = 0, start = 0, end = 0;
    // Row and column are read as decimal, the start and end as hexadecimal.
    if (std::sscanf(line.c_str(), "cursor %u %u %x %x", &row, &col, &start, &end) != 4) return false;
    out.cursor_row = static_cast<int>(row);
    out.cursor_col = static_cast<int>(col);
    out.cursor_start = static_cast<uint8_t>(start);
    out.cursor_end = static_cast<uint8_t>(end);
    return true;
}
