/*
 * Reads keystrokes, moves a menu's highlight bar and keeps a stack of saved text screens. read_key
 * leaves its result in the shared key_ascii and key_scan, whereas wait_key returns a character and
 * leaves both alone. Each save_screen needs one matching restore_screen, newest first, because the
 * two share the stack and the count of refused saves.
 */
#include "ui/keyboard.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "ui/screen.h"

uint16_t key_ascii = 0;
uint16_t key_scan = 0;
uint32_t screen_stack_depth = 0;

namespace {

constexpr std::size_t SCREEN_BYTES = 4000;
uint8_t* screen_slots[SCREEN_STACK_DEPTH] = {};
// Saves refused for a full stack (or for want of memory) that still await their
// restore: each such restore is absorbed so that no other level's copy is lost.
uint32_t refused_saves = 0;

}  // namespace

int key_waiting() { return dos_input_status() != 0 ? 1 : 0; }

void read_key() {
    // Esc arrives as 011Bh and splits into key_ascii 1Bh and key_scan 01h.
    uint16_t k = bios_read_key();
    key_ascii = k & 0xFF;
    key_scan = k >> 8;
}

int wait_key() { return dos_read_char(); }

int16_t menu_move(uint16_t scan, int16_t current, int16_t count, int16_t first_row, int16_t col,
                  int16_t width, uint8_t normal_attr) {
    if (scan == SCAN_DOWN || scan == SCAN_RIGHT) {
        set_attr_run(static_cast<int16_t>(first_row + current), col, width, normal_attr);
        ++current;
        // Both ends wrap: with count 3, Down on item 2 gives 0 and Up on item 0 gives 2.
        if (current >= count) current = 0;
    } else if (scan == SCAN_UP || scan == SCAN_LEFT) {
        set_attr_run(static_cast<int16_t>(first_row + current), col, width, normal_attr);
        --current;
        if (current < 0) current = static_cast<int16_t>(count - 1);
    } else {
        return current;
    }
    set_attr_run(static_cast<int16_t>(first_row + current), col, width, MENU_HILITE_ATTR);
    return current;
}

void save_screen() {
    if (screen_stack_depth == SCREEN_STACK_DEPTH) {
        for (int i = 0; i < 24; ++i) console_printf("Buffer full!!!");
        wait_key();
        // The restore paired with this save must pop nothing, or it would put back and free an
        // outer level's screen.
        ++refused_saves;
        return;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(SCREEN_BYTES));
    if (block == nullptr) {
        ++refused_saves;
        return;
    }
    std::memcpy(block, video_base, SCREEN_BYTES);
    screen_slots[screen_stack_depth++] = block;
}

void restore_screen() {
    if (refused_saves > 0) {
        --refused_saves;
        return;
    }
    if (screen_stack_depth == 0) return;
    uint8_t* block = screen_slots[--screen_stack_depth];
    screen_slots[screen_stack_depth] = nullptr;
    std::memcpy(video_base, block, SCREEN_BYTES);
    std::free(block);
}
