// Text screen output: cells straight into video memory, frames, the window animation,
// the cursor services and a five-digit number field.
#pragma once

#include <cstdint>
#include <string>

extern uint8_t* video_base;  // cell (0, 0); set at start-up from the BIOS video mode

constexpr uint8_t ATTR_FRAME = 0x1E;
constexpr uint8_t ATTR_BODY = 0x17;
constexpr uint8_t ATTR_BRIGHT = 0x1F;
constexpr uint8_t ATTR_MENU = 0x1B;
constexpr uint8_t ATTR_WARNING = 0x94;
constexpr uint8_t ATTR_BLANK = 0x07;
constexpr uint8_t MENU_HILITE_ATTR = 0x4B;  // the highlighted row of a menu

void put_string(const char* text, int16_t row, int16_t col, uint8_t attr);
void put_char(uint8_t ch, int16_t row, int16_t col, uint8_t attr);
void set_attr(int16_t row, int16_t col, uint8_t attr);
void set_attr_run(int16_t row, int16_t col, int16_t count, uint8_t attr);
void clear_window(int16_t top, int16_t left, int16_t bottom, int16_t right);
void set_cursor(int16_t row, int16_t col);
void set_cursor_shape(char letter);
void draw_box(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t attr, int16_t fill);
void explode_box(int16_t top, int16_t left, int16_t bottom, int16_t right);
char* format_uint5(uint16_t value, char* buffer);
// The characters of `len` cells from (row, col) as the screen holds them, blanks at
// both ends cut: what a record says the screen showed.
std::string screen_text_at(int16_t row, int16_t col, int16_t len);
