// The EEPROM image file's text (c46.pkt, a card's eeprom file), written and read here
// independently of the program: a line break, then 16 entries of two hexadecimal digits
// and a blank a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Capital digits unless `upper` is false.
std::string image_text(const std::vector<uint8_t>& bytes, bool upper = true);
// The entries of such a text, whatever blanks and line breaks stand between them.
std::vector<uint8_t> image_bytes(const std::string& text);
