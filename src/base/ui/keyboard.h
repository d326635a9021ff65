// Key reading: one keystroke as the character and scan code pair of a PC keyboard.
#pragma once

#include <cstdint>

#include "platform/pc_keys.h"  // the characters and scan codes the keys give

extern uint16_t key_ascii;
extern uint16_t key_scan;

int key_waiting();
void read_key();
int wait_key();
// wait_key at a question that Esc does not answer (a Y/N question, say): when the
// keys have run out for good, the run ends there instead of asking forever.
int wait_answer(const char* question);
