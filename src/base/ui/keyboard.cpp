/*
 * Passes key requests to the platform layer; read_key leaves its result in two shared globals that
 * the next call overwrites.
 */
#include "base/ui/keyboard.h"

#include "platform/platform.h"

uint16_t key_ascii = 0;
uint16_t key_scan = 0;

int key_waiting() { return dos_input_status() != 0 ? 1 : 0; }

void read_key() {
    uint16_t k = bios_read_key();
    key_ascii = char_of(k);
    key_scan = scan_of(k);
}

int wait_key() { return dos_read_char(); }

int wait_answer(const char* question) { return dos_read_answer(question); }
