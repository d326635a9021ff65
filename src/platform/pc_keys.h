// The PC keyboard's keys as its BIOS reports them: a character and a scan code, and
// the word of the two that the key services return. Plain constants, named here once
// for the program and for the hosted layer that produces them.
#pragma once

#include <cstdint>

// ---- Characters ------------------------------------------------------------------
constexpr uint8_t CHAR_BACKSPACE = 0x08;
constexpr uint8_t CHAR_TAB = 0x09;
constexpr uint8_t CHAR_LINE_FEED = 0x0A;  // Ctrl+Enter
constexpr uint8_t CHAR_ENTER = 0x0D;
constexpr uint8_t CHAR_ESC = 0x1B;
constexpr uint8_t CHAR_SPACE = 0x20;
constexpr uint8_t CHAR_DELETE = 0x7F;  // Ctrl+Backspace

// ---- Scan codes ------------------------------------------------------------------
// The keys of the typing block have theirs by their place on the keyboard (the
// terminal's key map derives them); these are the others.
constexpr uint8_t SCAN_ESC = 0x01;
constexpr uint8_t SCAN_BACKSPACE = 0x0E;
constexpr uint8_t SCAN_TAB = 0x0F;
constexpr uint8_t SCAN_ENTER = 0x1C;
constexpr uint8_t SCAN_SPACE = 0x39;

// F1..F10 one after the other, and each with Shift, with Ctrl and with Alt.
constexpr uint8_t SCAN_F1 = 0x3B;
constexpr uint8_t SCAN_F2 = 0x3C;
constexpr uint8_t SCAN_F3 = 0x3D;
constexpr uint8_t SCAN_F4 = 0x3E;
constexpr uint8_t SCAN_F5 = 0x3F;
constexpr uint8_t SCAN_F6 = 0x40;
constexpr uint8_t SCAN_F7 = 0x41;
constexpr uint8_t SCAN_F8 = 0x42;
constexpr uint8_t SCAN_F9 = 0x43;
constexpr uint8_t SCAN_F10 = 0x44;
constexpr uint8_t SCAN_SHIFT_F1 = 0x54;
constexpr uint8_t SCAN_CTRL_F1 = 0x5E;
constexpr uint8_t SCAN_ALT_F1 = 0x68;
// F11 and F12 came later and have codes after the rest.
constexpr uint8_t SCAN_F11 = 0x85;
constexpr uint8_t SCAN_F12 = 0x86;
constexpr uint8_t SCAN_SHIFT_F11 = 0x87;
constexpr uint8_t SCAN_CTRL_F11 = 0x89;
constexpr uint8_t SCAN_ALT_F11 = 0x8B;

// The cursor block and the keypad (Shift leaves them as they are).
constexpr uint8_t SCAN_HOME = 0x47;
constexpr uint8_t SCAN_UP = 0x48;
constexpr uint8_t SCAN_PAGE_UP = 0x49;
constexpr uint8_t SCAN_LEFT = 0x4B;
constexpr uint8_t SCAN_KEYPAD_5 = 0x4C;
constexpr uint8_t SCAN_RIGHT = 0x4D;
constexpr uint8_t SCAN_END = 0x4F;
constexpr uint8_t SCAN_DOWN = 0x50;
constexpr uint8_t SCAN_PAGE_DOWN = 0x51;
constexpr uint8_t SCAN_INSERT = 0x52;
constexpr uint8_t SCAN_DELETE = 0x53;
// ... with Ctrl.
constexpr uint8_t SCAN_CTRL_LEFT = 0x73;
constexpr uint8_t SCAN_CTRL_RIGHT = 0x74;
constexpr uint8_t SCAN_CTRL_END = 0x75;
constexpr uint8_t SCAN_CTRL_PAGE_DOWN = 0x76;
constexpr uint8_t SCAN_CTRL_HOME = 0x77;
constexpr uint8_t SCAN_CTRL_PAGE_UP = 0x84;
constexpr uint8_t SCAN_CTRL_UP = 0x8D;
constexpr uint8_t SCAN_CTRL_DOWN = 0x91;
constexpr uint8_t SCAN_CTRL_INSERT = 0x92;
constexpr uint8_t SCAN_CTRL_DELETE = 0x93;

// Alt with the digit row: Alt+1 up to Alt+= one after the other.
constexpr uint8_t SCAN_ALT_1 = 0x78;

// ---- Key words -------------------------------------------------------------------
// What the BIOS key service returns: the scan code in the high byte, the character in
// the low one.
constexpr uint16_t key_word(uint8_t scan, uint8_t ch) { return static_cast<uint16_t>(scan << 8 | ch); }
constexpr uint8_t char_of(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }
constexpr uint8_t scan_of(uint16_t word) { return static_cast<uint8_t>(word >> 8); }

constexpr uint16_t KEY_WORD_ESC = key_word(SCAN_ESC, CHAR_ESC);  // 011Bh
