// The terminal library's session, owned by the display thread: the screen it
// draws, the keys it reads, and its life across resizes and Ctrl-Z. Internal to the
// terminal front end.
#pragma once

#include <cstdint>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/attributes.h"

struct screen;  // the terminal library's SCREEN

namespace terminal {

constexpr int ROWS = 25;
constexpr int COLS = 80;
constexpr int CELL_BYTES = ROWS * COLS * 2;

class Display {
public:
    // Takes the terminal over (on the display thread); false when the library could not.
    bool open();
    // Draws whatever changed since the last frame (the cells, the cursor), from the
    // newest copy the program's thread has taken for it.
    void frame();
    // Gives the terminal back: the last frame drawn, the library's modes undone.
    // True when the terminal goes on showing that frame (no alternate screen).
    bool close();

    // Keys the terminal sent, turned into PC keys and queued (key_reader.cpp).
    void read_keys();
    void input_closed();

    void apply_size();
    void suspend();
    void resume();
    bool in_foreground() const;

    int in_fd() const { return in_fd_; }
    bool resize_pending = false;
    bool suspend_pending = false;
    bool continue_pending = false;
    bool background = false;  // another process group has the terminal

private:
    void setup_palette();
    void arm_emergency_restore();
    void show_size_notice();
    void put_cell(int row, int col, uint8_t ch, uint8_t attr, Palette palette);
    void show_cursor(uint8_t start, uint8_t end);
    void draw(const hosted::ScreenCopy& copy);

    ::screen* screen_ = nullptr;
    bool alternate_screen_ = false;  // the terminal keeps the shell's screen apart
    int out_fd_ = 1;
    int in_fd_ = 0;
    bool utf8_ = false;
    Palette colour_palette_ = Palette::mono;
    Palette shown_palette_ = Palette::mono;
    int term_rows_ = 0;
    int term_cols_ = 0;
    bool too_small_ = false;
    bool shown_valid_ = false;  // shown_ is what the terminal has
    uint8_t shown_[CELL_BYTES] = {};
    int shown_row_ = -1;
    int shown_col_ = -1;
    int cursor_visibility_ = -1;  // the last curs_set() level
    hosted::ScreenCopy latest_{{}, 0, 0, 0x0C, 0x0D};  // the newest copy of the program's screen
};

// The display thread's wake-up: any thread, and signal handlers, may call it.
constexpr char WAKE_STOP = 'q';
constexpr char WAKE_RESIZE = 'w';
constexpr char WAKE_SUSPEND = 'z';
constexpr char WAKE_CONTINUE = 'c';
void wake(char why);

}  // namespace terminal
