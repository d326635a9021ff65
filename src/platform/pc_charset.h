// The character set of the PC text screen: what each of the 256 character codes
// looks like, as a Unicode code point, and how to approximate it where the terminal
// cannot show Unicode. Named here once for the program (a screen's text in its records)
// and for the terminal front end that draws the screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The code point that shows character code `code`. Codes 00h and 20h are blanks;
// the other control codes are the pictures the display adapter's font has for them.
char32_t cp437_glyph(uint8_t code);

// Appends code point `cp` (below 10000h, as every picture above is) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// A text of character codes (off the screen) in UTF-8, each code as the screen shows it.
std::string cp437_text_utf8(std::string_view codes);

// The character code whose picture is `ch` among codes 80h..FFh, or -1. Used for
// keys typed as non-ASCII characters (an accented letter, a pound sign).
int cp437_from_unicode(char32_t ch);

// For a terminal without Unicode: either a line-drawing character of the terminal's
// alternate character set (`acs`, the VT100 letter that names it, e.g. 'q' for a
// horizontal line) or, when acs is 0, a plain ASCII stand-in.
struct Fallback {
    char ascii;
    char acs;
};
Fallback cp437_fallback(uint8_t code);
