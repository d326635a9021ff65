/*
 * Draws by writing character and attribute byte pairs straight into the 80-column screen memory at
 * video_base, while clearing and cursor control go through the BIOS. A position becomes a linear
 * cell index, row * 80 + col, and cells outside the 2000 are skipped. Boxes are composed from
 * single glyph writes, and the exploding window from a series of boxes.
 */
#include "base/ui/screen.h"

#include "base/hw/timer_tick.h"
#include "base/ui/frame.h"
#include "platform/platform.h"

// While this is null, the cell writers below do nothing and screen_text_at returns an empty
// string.
uint8_t* video_base = nullptr;

namespace {

constexpr int CELL_COUNT = 2000;  // 25 rows of 80 cells

// The cell index of (row, col), or -1 when it lies outside the 4000-byte array:
// such writes are dropped rather than reaching the memory beyond it.
int cell_index(int row, int col) {
    // Only the combined index is checked: column 85 of row 0 is cell 85, which is column 5 of row
    // 1.
    int index = row * 80 + col;
    return (index >= 0 && index < CELL_COUNT) ? index : -1;
}

void write_cell(int index, uint8_t ch, uint8_t attr) {
    if (index < 0 || index >= CELL_COUNT || video_base == nullptr) return;
    // Each cell is two bytes, character first: the last cell, 1999, occupies bytes 3998 and 3999.
    video_base[index * 2] = ch;
    video_base[index * 2 + 1] = attr;
}

void put_glyph(char glyph, int row, int col, uint8_t attr) {
    write_cell(cell_index(row, col), static_cast<uint8_t>(glyph), attr);
}

}  // namespace

void put_string(const char* text, int16_t row, int16_t col, uint8_t attr) {
    // Cells are consecutive: text past column 79 goes on at column 0 of the next row.
    int index = row * 80 + col;
    for (const char* p = text; *p != 0; ++p, ++index)
        write_cell(index, static_cast<uint8_t>(*p), attr);
}

void put_char(uint8_t ch, int16_t row, int16_t col, uint8_t attr) { write_cell(cell_index(row, col), ch, attr); }

void set_attr(int16_t row, int16_t col, uint8_t attr) {
    int index = cell_index(row, col);
    if (index < 0 || video_base == nullptr) return;
    video_base[index * 2 + 1] = attr;
}

void set_attr_run(int16_t row, int16_t col, int16_t count, uint8_t attr) {
    int index = row * 80 + col;
    for (int i = 0; i < count; ++i, ++index) {
        if (index < 0 || index >= CELL_COUNT || video_base == nullptr) continue;
        video_base[index * 2 + 1] = attr;
    }
}

void clear_window(int16_t top, int16_t left, int16_t bottom, int16_t right) {
    // A line count of 0 makes the BIOS blank the whole window, filling it with attribute 0x07.
    bios_scroll_up(0, 0x07, static_cast<uint8_t>(top), static_cast<uint8_t>(left),
                   static_cast<uint8_t>(bottom), static_cast<uint8_t>(right));
}

void set_cursor(int16_t row, int16_t col) {
    bios_set_cursor_position(0, static_cast<uint8_t>(row), static_cast<uint8_t>(col));
}

// Letters other than E and N leave the cursor as it is.
void set_cursor_shape(char letter) {
    if (letter == 'E')
        bios_set_cursor_type(0x20, 0x0D);  // bit 5 of the start line: cursor off
    else if (letter == 'N')
        bios_set_cursor_type(0x0C, 0x0D);  // underline, scan lines 12-13
}

// All four edges are inclusive. With fill 0 the cells inside keep what they held; any other value
// blanks them in attr.
void draw_box(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t attr, int16_t fill) {
    int w = right - left;
    int h = bottom - top;
    put_glyph(D_TOP_LEFT, top, left, attr);
    for (int c = left + 1; w > 1 && c < right; ++c) put_glyph(D_HORIZONTAL, top, c, attr);
    put_glyph(D_TOP_RIGHT, top, right, attr);
    for (int r = top + 1; h > 1 && r < bottom; ++r) {
        put_glyph(D_VERTICAL, r, left, attr);
        if (fill != 0 && w > 1)
            for (int c = left + 1; c < right; ++c) put_glyph(' ', r, c, attr);
        put_glyph(D_VERTICAL, r, right, attr);
    }
    put_glyph(D_BOTTOM_LEFT, bottom, left, attr);
    for (int c = left + 1; w > 1 && c < right; ++c) put_glyph(D_HORIZONTAL, bottom, c, attr);
    put_glyph(D_BOTTOM_RIGHT, bottom, right, attr);
}

void explode_box(int16_t top, int16_t left, int16_t bottom, int16_t right) {
    int H = bottom - top;
    int W = right - left;
    int hm = H % 2;
    int wm = W % 2;
    // For an odd height the centre is rounded up and hm taken off the bottom edge again: rows 5 to
    // 10 give r0 = 8, so the steps cover rows 7-8, 6-9 and 5-10.
    int r0 = (top + bottom) / 2 + hm;
    int c0 = (left + right) / 2 + wm;
    int S = H / 2 + hm;
    float q = static_cast<float>(W) / static_cast<float>(H);
    for (int i = 1; i <= S; ++i) {
        delay_ms(10);
        // The width grows in proportion to the height: a box 8 rows by 40 columns across has q = 5
        // and widens by 5 columns on each side per step.
        int d = static_cast<int>(q * static_cast<float>(i));
        draw_box(static_cast<int16_t>(r0 - i), static_cast<int16_t>(c0 - d),
                 static_cast<int16_t>(r0 - hm + i), static_cast<int16_t>(c0 + d), ATTR_FRAME, 0);
    }
}

// The buffer needs six bytes. Digits are filled in from the right and blanks take the leading
// places, so 42 becomes three blanks and "42", and 0 becomes five blanks.
char* format_uint5(uint16_t value, char* buffer) {
    unsigned v = value;
    buffer[5] = 0;
    for (int pos = 4; pos >= 0; --pos) {
        if (v != 0) {
            buffer[pos] = static_cast<char>('0' + v % 10);
            v /= 10;
        } else {
            buffer[pos] = ' ';
        }
    }
    return buffer;
}

std::string screen_text_at(int16_t row, int16_t col, int16_t len) {
    std::string text;
    int first = row * 80 + col;
    for (int i = first; i < first + len && i >= 0 && i < CELL_COUNT && video_base != nullptr; ++i)
        text += static_cast<char>(video_base[i * 2]);
    // The explicit length 2 makes the zero byte part of the set, so cells holding 0 are trimmed
    // like spaces.
    std::size_t begin = text.find_first_not_of(" \0", 0, 2);
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
    return text.substr(begin, end - begin + 1);
}
