// Key reading: one keystroke as the character and scan code pair of a PC keyboard.
#pragma once

#include <cstdint>

extern uint16_t key_ascii;
extern uint16_t key_scan;

constexpr uint16_t KEY_ENTER = 13;
constexpr uint16_t KEY_ESC = 27;
constexpr uint16_t SCAN_UP = 0x48;
constexpr uint16_t SCAN_DOWN = 0x50;
constexpr uint16_t SCAN_LEFT = 0x4B;
constexpr uint16_t SCAN_RIGHT = 0x4D;
constexpr uint16_t SCAN_F1 = 0x3B;
constexpr uint16_t SCAN_F2 = 0x3C;
constexpr uint16_t SCAN_F3 = 0x3D;
constexpr uint16_t SCAN_F4 = 0x3E;
constexpr uint16_t SCAN_F5 = 0x3F;
constexpr uint16_t SCAN_F6 = 0x40;

int key_waiting();
void read_key();
int wait_key();
// wait_key at a question that Esc does not answer (a Y/N question, say): when the
// keys have run out for good, the run ends there instead of asking forever.
int wait_answer(const char* question);
