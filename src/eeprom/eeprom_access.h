// The expert menu's EEPROM screen: dump, hex editor over "c46.pkt", upload and
// download, and its help.
#pragma once

#include <cstdint>

constexpr int EDIT_BUFFER_SIZE = 500;

void eeprom_access_screen();
void dump_eeprom();
void edit_image_file();
void show_eeprom_help();
// The two digit cells of byte i in the editor's layout.
void mark_dump_byte(int i, uint8_t attr);
int hex_digit_value(int ch);
