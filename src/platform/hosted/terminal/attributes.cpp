#include "platform/hosted/terminal/attributes.h"

namespace terminal {

namespace {

// PC colour 0-7 (black, blue, green, cyan, red, magenta, brown, light grey) to the
// terminal's black, red, green, yellow, blue, magenta, cyan, white.
constexpr int BASE_COLOURS[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int USUAL_FG = 7;
constexpr int USUAL_BG = 0;

int foregrounds(Palette palette) { return palette == Palette::colour16 ? 16 : 8; }

}  // namespace

int curses_colour(int pc) { return BASE_COLOURS[pc & 7] + (pc & 8); }

int pair_count(Palette palette) { return palette == Palette::mono ? 1 : foregrounds(palette) * 8; }

int colour_pair(int fg, int bg, Palette palette) {
    if (palette == Palette::mono) return 0;
    int n = pair_count(palette);
    int index = (fg % foregrounds(palette)) * 8 + (bg & 7);
    int usual = USUAL_FG * 8 + USUAL_BG;
    return (index - usual + n) % n;
}

void pair_colours(int pair, Palette palette, int& fg, int& bg) {
    if (palette == Palette::mono) {
        fg = USUAL_FG;
        bg = USUAL_BG;
        return;
    }
    int n = pair_count(palette);
    int index = (pair + USUAL_FG * 8 + USUAL_BG) % n;
    fg = index / 8;
    bg = index % 8;
}

Palette choose_palette(bool has_colours, int colours, int colour_pairs) {
    if (!has_colours || colours < 8) return Palette::mono;
    if (colours >= 16 && colour_pairs >= pair_count(Palette::colour16)) return Palette::colour16;
    if (colour_pairs >= pair_count(Palette::colour8)) return Palette::colour8;
    return Palette::mono;
}

CellStyle cell_style(uint8_t attribute, Palette palette) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    CellStyle s;
    s.blink = (attribute & 0x80) != 0;
    switch (palette) {
    case Palette::colour16:
        s.pair = colour_pair(fg, bg, palette);
        break;
    case Palette::colour8:
        s.pair = colour_pair(fg & 7, bg, palette);
        s.bold = (fg & 8) != 0;
        break;
    case Palette::mono:
        // As the monochrome adapter reads the byte: 70h is reverse video, a
        // foreground of 1 underlines, bit 3 is the bright (bold) one, and a cell
        // whose foreground and background are both black shows nothing.
        s.bold = (fg & 8) != 0;
        if ((attribute & 0x77) == 0x00) {
            s.hidden = true;
        } else if ((attribute & 0x77) == 0x70) {
            s.reverse = true;
        } else if (bg != 0) {
            s.reverse = (fg & 7) == 0;
        } else if ((fg & 7) == 1) {
            s.underline = true;
        }
        break;
    }
    return s;
}

}  // namespace terminal
