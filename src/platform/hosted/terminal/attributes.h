// The PC attribute byte (foreground in bits 0-3, background in bits 4-6, blink in
// bit 7) as the terminal shows it: a colour pair and the video attributes.
#pragma once

#include <cstdint>

namespace terminal {

enum class Palette {
    colour16,  // 16 foreground colours of their own: bright colours are colours 8-15
    colour8,   // 8 colours: a bright foreground is the bold of its base colour
    mono,      // no colours (or the monochrome adapter): bold, reverse and underline
};

// The terminal's number for PC colour `pc` (0-15). The PC numbers blue as 1 and
// red as 4; the terminal's own order has them the other way round.
int curses_colour(int pc);

// Colour pairs: one for each foreground (16, or 8 with colour8) and background (8),
// numbered so that light grey on black, the screen's usual colours, is pair 0.
int pair_count(Palette palette);
int colour_pair(int fg, int bg, Palette palette);  // fg 0-15, bg 0-7 (PC numbers)
// The foreground and background of pair `pair` (inverse of colour_pair).
void pair_colours(int pair, Palette palette, int& fg, int& bg);

// Which palette a terminal with these capabilities gets.
Palette choose_palette(bool has_colours, int colours, int colour_pairs);

struct CellStyle {
    int pair = 0;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    bool underline = false;
    bool hidden = false;  // foreground equals background: show a blank
};
CellStyle cell_style(uint8_t attribute, Palette palette);

}  // namespace terminal
