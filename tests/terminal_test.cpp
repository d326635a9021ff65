// The terminal front end: its tables (character set, keys, attributes) and the real
// program run in a pseudo-terminal under tmux.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include <curses.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hosted/terminal/attributes.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/pc_charset.h"
#include "terminal_run.h"
#include "tmux_session.h"
#include "maker_vendor.h"

using namespace terminal;

namespace {

// ---- Character set ----------------------------------------------------------------------

TEST(TerminalCp437, GlyphsOfSelectedCodes) {
    struct Case {
        uint8_t code;
        char32_t glyph;
    };
    // Codes 0x00 and 0x20 share the plain space, while 0xFF is the no-break space U+00A0. The
    // distinctness test below depends on that difference, since it exempts code 0x00 but not 0xFF.
    const Case cases[] = {
        {0x00, U' '}, {0x20, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x10, U'►'}, {0x18, U'↑'},
        {0x19, U'↓'}, {0x1A, U'→'}, {0x1B, U'←'}, {0x1F, U'▼'}, {0x41, U'A'}, {0x7E, U'~'},
        {0x7F, U'⌂'}, {0x80, U'Ç'}, {0x9C, U'£'}, {0xB0, U'░'}, {0xB1, U'▒'}, {0xB2, U'▓'},
        {0xB3, U'│'}, {0xBA, U'║'}, {0xBB, U'╗'}, {0xC4, U'─'}, {0xC9, U'╔'}, {0xCD, U'═'},
        {0xCE, U'╬'}, {0xDA, U'┌'}, {0xDB, U'█'}, {0xE1, U'ß'}, {0xE3, U'π'}, {0xF8, U'°'},
        {0xFE, U'■'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(cp437_glyph(c.code)), static_cast<uint32_t>(c.glyph))
            << "code " << std::hex << int(c.code);
}

TEST(TerminalCp437, EveryGlyphIsDistinctAndOneColumnWide) {
    // A glyph the terminal draws two columns wide (or not at all) would tear the row.
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    // setlocale returns a pointer into storage that a later setlocale call may overwrite, so the
    // name is copied before the locale is changed.
    std::string saved = old != nullptr ? old : "C";
    // wcwidth answers according to LC_CTYPE, so the widths below mean something only under a UTF-8
    // locale. If the switch fails the locale is unchanged, and the early return leaves nothing to
    // put back.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::set<char32_t> seen;
    for (int code = 0; code < 256; ++code) {
        char32_t g = cp437_glyph(static_cast<uint8_t>(code));
        EXPECT_EQ(wcwidth(static_cast<wchar_t>(g)), 1) << "code " << std::hex << code;
        // Code 0x00 has the same glyph as 0x20, so it is left out of the set. Its width is still
        // checked above.
        if (code != 0x00) {
            EXPECT_TRUE(seen.insert(g).second) << "code " << std::hex << code << " repeats";
        }
    }
    // The locale belongs to the whole process, so later tests would inherit it. The checks in the
    // loop are EXPECTs, which do not return early, so this line is reached even after a failure.
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(TerminalCp437, TypedCharactersFindTheirCodes) {
    // A round trip over the upper 128 codes, for instance 0x9C to the pound sign and back to 0x9C.
    // It can hold only while no two of these codes share a glyph.
    for (int code = 0x80; code <= 0xFF; ++code)
        EXPECT_EQ(cp437_from_unicode(cp437_glyph(static_cast<uint8_t>(code))), code);
    // Only the upper half is looked up: ASCII and the control pictures are not.
    EXPECT_EQ(cp437_from_unicode(U'A'), -1);
    EXPECT_EQ(cp437_from_unicode(U'☺'), -1);
    // The smiley above is the glyph of code 0x01, whereas the euro sign is the glyph of no code. A
    // character outside the searched half and one missing from the set give the same -1.
    EXPECT_EQ(cp437_from_unicode(U'€'), -1);
}

TEST(TerminalCp437, FallbackWithoutUnicode) {
    for (int code = 0; code < 256; ++code) {
        Fallback f = cp437_fallback(static_cast<uint8_t>(code));
        // The substitute has to be printable for the control codes 0x00 to 0x1F and for 0x7F too,
        // because a raw control byte would act on the terminal instead of filling a cell.
        EXPECT_TRUE(f.ascii >= 0x20 && f.ascii < 0x7F) << "code " << std::hex << code;
        if (code >= 0x20 && code < 0x7F) {
            EXPECT_EQ(f.ascii, code);
        }
    }
    struct Case {
        uint8_t code;
        char acs;
    };
    // The letters are the VT100 line-drawing names that terminfo's acsc uses. Double and single
    // lines fall together, as 0xCD and 0xC4 both give 'q', and 0 means that the code has no
    // line-drawing form and the ASCII substitute is what remains.
    const Case lines[] = {{0xC9, 'l'}, {0xBB, 'k'}, {0xC8, 'm'}, {0xBC, 'j'}, {0xCD, 'q'}, {0xC4, 'q'},
                          {0xBA, 'x'}, {0xB3, 'x'}, {0xC5, 'n'}, {0xB0, 'h'}, {0xDB, '0'}, {0x18, '-'},
                          {0x19, '.'}, {0x41, 0},   {0x00, 0}};
    for (const Case& c : lines)
        EXPECT_EQ(cp437_fallback(c.code).acs, c.acs) << "code " << std::hex << int(c.code);
}

// ---- Keys -------------------------------------------------------------------------------------

TEST(TerminalKeys, CharactersGiveBiosPairs) {
    struct Case {
        char32_t ch;
        PcKey key;
    };
    // A pair is the character, then the scan code. Shift changes only the first, so 'a' and 'A'
    // share 0x1E. Carriage return and line feed both become Enter, and 0x7F and 0x08 both become
    // Backspace. A control character takes its letter's scan code (0x1A has that of Z, 0x2C), and
    // a character from the upper half of the PC set comes as its code with scan 0.
    const Case cases[] = {
        {U'a', {0x61, 0x1E}}, {U'A', {0x41, 0x1E}}, {U'q', {0x71, 0x10}}, {U'Q', {0x51, 0x10}},
        {U'z', {0x7A, 0x2C}}, {U'm', {0x6D, 0x32}}, {U'1', {0x31, 0x02}}, {U'9', {0x39, 0x0A}},
        {U'0', {0x30, 0x0B}}, {U'!', {0x21, 0x02}}, {U'-', {0x2D, 0x0C}}, {U'=', {0x3D, 0x0D}},
        {U'[', {0x5B, 0x1A}}, {U';', {0x3B, 0x27}}, {U'\'', {0x27, 0x28}}, {U'`', {0x60, 0x29}},
        {U'\\', {0x5C, 0x2B}}, {U',', {0x2C, 0x33}}, {U'/', {0x2F, 0x35}}, {U'?', {0x3F, 0x35}},
        {U' ', {0x20, 0x39}},
        {0x0D, {0x0D, 0x1C}}, {0x0A, {0x0D, 0x1C}}, {0x1B, {0x1B, 0x01}}, {0x09, {0x09, 0x0F}},
        {0x7F, {0x08, 0x0E}}, {0x08, {0x08, 0x0E}},
        {0x01, {0x01, 0x1E}}, {0x11, {0x11, 0x10}}, {0x1A, {0x1A, 0x2C}}, {0x1C, {0x1C, 0x2B}},
        {U'é', {0x82, 0x00}}, {U'£', {0x9C, 0x00}}, {U'═', {0xCD, 0x00}},
    };
    for (const Case& c : cases) {
        std::optional<PcKey> got = key_for_char(c.ch);
        // Stops the test here when no key was found, since the lines below dereference the
        // optional.
        ASSERT_TRUE(got.has_value()) << "char " << std::hex << uint32_t(c.ch);
        EXPECT_EQ(got->ascii, c.key.ascii) << "char " << std::hex << uint32_t(c.ch);
        EXPECT_EQ(got->scan, c.key.scan) << "char " << std::hex << uint32_t(c.ch);
    }
    EXPECT_FALSE(key_for_char(U'€').has_value());
    // The argument is a Unicode code point and not a PC code: code 0x85 of the PC set is a letter,
    // but U+0085 is a control with no key.
    EXPECT_FALSE(key_for_char(0x85).has_value());  // a C1 control code
}

TEST(TerminalKeys, LetterAndDigitRowsFollowTheKeyboard) {
    struct Row {
        const char* keys;
        uint8_t first_scan;
    };
    // Scan codes rise by one from key to key along a row, so the first is enough. 'e' is at index
    // 2 of its row, which gives 0x10 + 2 = 0x12, and '0' ends the digit row at 0x02 + 9 = 0x0B.
    const Row rows[] = {{"1234567890", 0x02}, {"qwertyuiop", 0x10}, {"asdfghjkl", 0x1E}, {"zxcvbnm", 0x2C}};
    std::set<uint8_t> scans;
    for (const Row& r : rows) {
        for (int i = 0; r.keys[i] != 0; ++i) {
            uint8_t ch = static_cast<uint8_t>(r.keys[i]);
            EXPECT_EQ(scan_for_ascii(ch), r.first_scan + i) << r.keys[i];
            // Digits sort below 'a' and are skipped, as they have no upper case. For a letter,
            // subtracting 32 gives the capital (0x61 to 0x41), which sits on the same key.
            if (ch >= 'a') {
                EXPECT_EQ(scan_for_ascii(static_cast<uint8_t>(ch - 32)), scan_for_ascii(ch));
            }
            scans.insert(scan_for_ascii(ch));
        }
    }
    // The rows hold 10 + 10 + 9 + 7 = 36 keys, so a smaller set would mean that two keys share a
    // scan code.
    EXPECT_EQ(scans.size(), 36u);
    // A byte above the ASCII range has no key of its own, which agrees with the scan code 0 that
    // accented letters get in the pairs above.
    EXPECT_EQ(scan_for_ascii(0xE9), 0);
}

TEST(TerminalKeys, DecodedKeysGiveExtendedPairs) {
    struct Case {
        int code;
        PcKey key;
    };
    // Curses numbers shifted function keys on from F12: F13 is Shift+F1, F25 is Ctrl+F1 and F49 is
    // Alt+F1 in the usual xterm layout. Shift+F1 to Shift+F10 run without a gap, so F22 is 0x54 +
    // 9 = 0x5D. F11 and F12 do not continue from F10 and have codes of their own, 0x85 and 0x86.
    const Case cases[] = {
        {KEY_F(1), {0, 0x3B}},   {KEY_F(2), {0, 0x3C}},   {KEY_F(10), {0, 0x44}},  {KEY_F(11), {0, 0x85}},
        {KEY_F(12), {0, 0x86}},  {KEY_F(13), {0, 0x54}},  {KEY_F(22), {0, 0x5D}},  {KEY_F(25), {0, 0x5E}},
        {KEY_F(49), {0, 0x68}},  {KEY_UP, {0, 0x48}},     {KEY_DOWN, {0, 0x50}},   {KEY_LEFT, {0, 0x4B}},
        {KEY_RIGHT, {0, 0x4D}},  {KEY_PPAGE, {0, 0x49}},  {KEY_NPAGE, {0, 0x51}},  {KEY_HOME, {0, 0x47}},
        {KEY_END, {0, 0x4F}},    {KEY_IC, {0, 0x52}},     {KEY_DC, {0, 0x53}},     {KEY_SLEFT, {0, 0x4B}},
        {KEY_ENTER, {0x0D, 0x1C}}, {KEY_BACKSPACE, {0x08, 0x0E}}, {KEY_BTAB, {0, 0x0F}},
    };
    for (const Case& c : cases) {
        std::optional<PcKey> got = key_for_code(c.code);
        ASSERT_TRUE(got.has_value()) << keyname(c.code);
        EXPECT_EQ(got->ascii, c.key.ascii) << keyname(c.code);
        EXPECT_EQ(got->scan, c.key.scan) << keyname(c.code);
    }
    // KEY_F(0) and KEY_F(23) lie just outside the mapped runs. KEY_MOUSE and KEY_RESIZE are events
    // that curses delivers through the same channel as keys, and must not turn into a keystroke.
    for (int unmapped : {KEY_F(23), KEY_F(0), KEY_MOUSE, KEY_RESIZE})
        EXPECT_FALSE(key_for_code(unmapped).has_value()) << keyname(unmapped);
    // Curses has no fixed KEY_ constant for an arrow with Ctrl, so these are found by their
    // extended terminfo names. The suffix 5 stands for Ctrl and 3 for Alt, which has no pair here.
    EXPECT_EQ(key_for_name("kLFT5"), (PcKey{0, 0x73}));
    EXPECT_EQ(key_for_name("kRIT5"), (PcKey{0, 0x74}));
    EXPECT_FALSE(key_for_name("kLFT3").has_value());
}

TEST(TerminalKeys, AltKeysGiveBiosAltPairs) {
    struct Case {
        char32_t ch;
        AltKind kind;
        PcKey key;
    };
    const Case cases[] = {
        // Letters in either case: character 0 and the letter's own scan code.
        {U'f', AltKind::pc_key, {0, 0x21}}, {U'F', AltKind::pc_key, {0, 0x21}}, {U'x', AltKind::pc_key, {0, 0x2D}},
        {U'q', AltKind::pc_key, {0, 0x10}}, {U'a', AltKind::pc_key, {0, 0x1E}}, {U'z', AltKind::pc_key, {0, 0x2C}},
        {U'm', AltKind::pc_key, {0, 0x32}},
        // The digit row has scan codes of its own with Alt.
        {U'1', AltKind::pc_key, {0, 0x78}}, {U'9', AltKind::pc_key, {0, 0x80}}, {U'0', AltKind::pc_key, {0, 0x81}},
        {U'-', AltKind::pc_key, {0, 0x82}}, {U'=', AltKind::pc_key, {0, 0x83}},
        // Alt with other punctuation: the keyboard BIOS reports no key.
        {U'[', AltKind::no_key, {}}, {U';', AltKind::no_key, {}}, {U'/', AltKind::no_key, {}}, {U'!', AltKind::no_key, {}},
        // Anything else after an ESC is a key of its own.
        {0x1B, AltKind::two_keys, {}}, {0x0D, AltKind::two_keys, {}}, {U' ', AltKind::two_keys, {}},
        {0x01, AltKind::two_keys, {}}, {U'é', AltKind::two_keys, {}},
    };
    for (const Case& c : cases) {
        AltKey got = key_for_alt(c.ch);
        EXPECT_EQ(got.kind, c.kind) << "char " << std::hex << uint32_t(c.ch);
        // The pair is compared only for this kind. For no_key and two_keys the table leaves it
        // empty, and whatever the function put there is not looked at.
        if (c.kind == AltKind::pc_key) {
            EXPECT_EQ(got.key, c.key) << "char " << std::hex << uint32_t(c.ch) << " scan " << int(got.key.scan);
        }
    }
    // Every Alt+letter and Alt+digit is a pair of its own.
    std::set<uint8_t> scans;
    for (char32_t ch : std::u32string(U"abcdefghijklmnopqrstuvwxyz1234567890-=")) scans.insert(key_for_alt(ch).key.scan);
    // 26 letters, 10 digits, '-' and '=' make 38. The letters keep their plain scan codes, and the
    // digit row moves to 0x78 and up, clear of them.
    EXPECT_EQ(scans.size(), 38u);
}

// ---- Attributes --------------------------------------------------------------------------------

TEST(TerminalAttributes, PcColoursInTerminalOrder) {
    // PC: black blue green cyan red magenta brown grey, then the bright eight.
    const int expected[16] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,  COLOR_RED,     COLOR_MAGENTA,
                              COLOR_YELLOW, COLOR_WHITE,  8 + COLOR_BLACK, 8 + COLOR_BLUE, 8 + COLOR_GREEN,
                              8 + COLOR_CYAN, 8 + COLOR_RED, 8 + COLOR_MAGENTA, 8 + COLOR_YELLOW, 8 + COLOR_WHITE};
    // The two orders swap the blue and red bits: PC colour 1 is blue, which curses numbers 4, and
    // PC colour 4 is red, which curses numbers 1. Brown takes the place of yellow, and the bright
    // half is the same order plus 8.
    for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(curses_colour(pc), expected[pc]) << "PC colour " << pc;
}

TEST(TerminalAttributes, PairsAreUniqueAndGreyOnBlackIsPairZero) {
    for (Palette p : {Palette::colour16, Palette::colour8}) {
        // There are eight backgrounds in both palettes, because the top bit of an attribute byte
        // means blink. That makes 16 x 8 = 128 pairs or 8 x 8 = 64.
        int fgs = p == Palette::colour16 ? 16 : 8;
        EXPECT_EQ(pair_count(p), fgs * 8);
        // Curses reserves pair 0 for the terminal's default colours, so the ordinary text
        // attribute 0x07 has to land there while the other combinations share out the remaining
        // numbers.
        EXPECT_EQ(colour_pair(7, 0, p), 0);
        std::set<int> pairs;
        for (int fg = 0; fg < fgs; ++fg) {
            for (int bg = 0; bg < 8; ++bg) {
                int pair = colour_pair(fg, bg, p);
                EXPECT_GE(pair, 0);
                EXPECT_LT(pair, pair_count(p));
                pairs.insert(pair);
                // The inverse must give back what went in; starting from -1 keeps an output that
                // was never written from passing as colour 0.
                int back_fg = -1, back_bg = -1;
                pair_colours(pair, p, back_fg, back_bg);
                EXPECT_EQ(back_fg, fg);
                EXPECT_EQ(back_bg, bg);
            }
        }
        // With each pair inside 0 to pair_count - 1, as many different pairs as pair_count means
        // that the numbering has neither gaps nor collisions.
        EXPECT_EQ(static_cast<int>(pairs.size()), pair_count(p));
    }
}

TEST(TerminalAttributes, AttributeBytes) {
    struct Case {
        uint8_t attr;
        Palette palette;
        int fg, bg;  // expected colours of the pair (ignored for mono)
        bool bold, blink, reverse, underline, hidden;
    };
    // The low four bits are the foreground, the next three the background and the top one blink.
    // With eight colours the foreground's bright bit becomes bold: 0x9A is blink, background 1 and
    // foreground 10, shown as bold colour 2. Mono follows the monochrome adapter, where foreground
    // 1 underlines, 0x70 reverses and 0x00 hides.
    const Case cases[] = {
        {0x07, Palette::colour16, 7, 0, false, false, false, false, false},
        {0x1F, Palette::colour16, 15, 1, false, false, false, false, false},
        {0x4E, Palette::colour16, 14, 4, false, false, false, false, false},
        {0x8E, Palette::colour16, 14, 0, false, true, false, false, false},
        {0xF0, Palette::colour16, 0, 7, false, true, false, false, false},
        {0x1F, Palette::colour8, 7, 1, true, false, false, false, false},
        {0x30, Palette::colour8, 0, 3, false, false, false, false, false},
        {0x9A, Palette::colour8, 2, 1, true, true, false, false, false},
        {0x07, Palette::mono, 0, 0, false, false, false, false, false},
        {0x0F, Palette::mono, 0, 0, true, false, false, false, false},
        {0x70, Palette::mono, 0, 0, false, false, true, false, false},
        {0x01, Palette::mono, 0, 0, false, false, false, true, false},
        {0x09, Palette::mono, 0, 0, true, false, false, true, false},
        {0x00, Palette::mono, 0, 0, false, false, false, false, true},
        {0x87, Palette::mono, 0, 0, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        CellStyle s = cell_style(c.attr, c.palette);
        SCOPED_TRACE(testing::Message() << "attribute " << std::hex << int(c.attr) << " palette "
                                        << static_cast<int>(c.palette));
        // Mono cells stay in pair 0 and differ only by the flags checked below.
        if (c.palette == Palette::mono) {
            EXPECT_EQ(s.pair, 0);
        } else {
            int fg = -1, bg = -1;
            pair_colours(s.pair, c.palette, fg, bg);
            EXPECT_EQ(fg, c.fg);
            EXPECT_EQ(bg, c.bg);
        }
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.blink, c.blink);
        EXPECT_EQ(s.reverse, c.reverse);
        EXPECT_EQ(s.underline, c.underline);
        EXPECT_EQ(s.hidden, c.hidden);
    }
}

TEST(TerminalAttributes, PaletteFromTerminalCapabilities) {
    // Without colour support the counts do not matter, however large they are.
    EXPECT_EQ(choose_palette(false, 256, 65536), Palette::mono);
    EXPECT_EQ(choose_palette(true, 256, 65536), Palette::colour16);
    EXPECT_EQ(choose_palette(true, 16, 256), Palette::colour16);
    EXPECT_EQ(choose_palette(true, 8, 64), Palette::colour8);
    // Sixteen foregrounds on eight backgrounds need 128 pairs. With 64 the choice drops to eight
    // colours, which need exactly 8 x 8 = 64.
    EXPECT_EQ(choose_palette(true, 16, 64), Palette::colour8);  // too few pairs for 16 x 8
    // 32 pairs fall short even of the 64 for eight colours, so colour is given up altogether.
    EXPECT_EQ(choose_palette(true, 8, 32), Palette::mono);
    EXPECT_EQ(choose_palette(true, 2, 4), Palette::mono);
}

// ---- The real program in a terminal -------------------------------------------------------------

class TerminalRun : public TerminalRunBase {};
// The card selection, on either machine.
class TerminalSelection : public TerminalRunBase, public testing::WithParamInterface<MachineKind> {};

TEST_P(TerminalSelection, NoCardMessageStaysReadableAfterExit) {
    TmuxSession s("/v", machine("none", GetParam()), 80, 25, true);
    ASSERT_TRUE(s.started());
    int status = -1;
    // The program ends by itself here, with no key sent, so this wait spans its start as well and
    // takes the longer limit.
    ASSERT_TRUE(s.wait_exit(START_MS, &status)) << s.capture();
    EXPECT_EQ(status, 0);
    EXPECT_NE(s.capture().find("No any PCI Ethernet card in this system"), std::string::npos) << s.capture();
    expect_terminal_given_back(s);
}

TEST_P(TerminalSelection, CardListPromptEchoesAndIgnoresOtherDigits) {
    TmuxSession s("/v", machine("two", GetParam()), 80, 25);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    std::vector<std::string> rows = lines_of(s.capture());
    ASSERT_GE(rows.size(), 11u);
    EXPECT_EQ(rows[4], "There are 2 PCI network cards on the system.");
    EXPECT_EQ(rows[6], "Card No.       VendorID      DeviceID");
    EXPECT_EQ(rows[7], "      1          " + maker_vendor_digits() + "   ----   5402");
    EXPECT_EQ(rows[8], "      2          " + maker_vendor_digits() + "   ----   5402");
    EXPECT_EQ(rows[10], "Select a card to run diagnostic program.('Q' or ESC for quit)");
    // The pane's cursor is the program's: at the start of the answer row.
    EXPECT_EQ(s.display("#{cursor_y} #{cursor_x} #{alternate_on}"), "11 0 1");

    // With two cards neither digit selects one. The newline in the awaited text ties the echo to
    // the start of a line, since the digits also occur inside the card table.
    for (const char* key : {"4", "0"}) {
        s.send_keys(key);
        ASSERT_TRUE(s.wait_for_text("\n" + std::string(key), EXIT_MS)) << s.capture();
        // The row must hold just this key: the "0" replaces the "4" in the same cell instead of
        // following it.
        EXPECT_EQ(lines_of(s.capture())[11], key);
        EXPECT_EQ(s.display("#{pane_dead}"), "0");
    }
    s.send_keys("2");
    // The card is taken and the program goes on past the list.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_MS);
    // Polled by hand because the wait is for text to disappear. The loop also ends at the
    // deadline, so the check after it decides the result.
    while (s.capture().find("Select a card") != std::string::npos && std::chrono::steady_clock::now() < deadline)
        usleep(20000);
    EXPECT_EQ(s.capture().find("Select a card"), std::string::npos) << s.capture();
}

TEST_P(TerminalSelection, EscapeQuitsTheCardList) {
    // A lone Esc is Esc (how soon it takes effect is measured by bench/terminal_response).
    TmuxSession s("/v", machine("two", GetParam()), 80, 25);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    s.send_keys("Escape");
    int status = -1;
    ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
    // Quitting at the card list gives status 1, while leaving the expert menu with Esc gives 0, as
    // the next test expects.
    EXPECT_EQ(status, 1);
    EXPECT_NE(s.capture().find("Select a card to run diagnostic program."), std::string::npos);
}

// Alt with a key comes from the terminal as ESC and that key; the menus must see the
// PC's Alt pair, which they ignore, and not an Esc. Each Alt key is followed by a key
// with a visible effect: once that shows, the Alt key has been read.
TEST_F(TerminalRun, AltKeysAreNotEscInTheExpertMenu) {
    TmuxSession s("/v", machine("one"), 80, 25);
    ASSERT_TRUE(s.started());
    // Finds the highlight bar by its attribute 0x4B (bright cyan on red) at column 50, and gives
    // -1 when no row has it, for example before the menu is drawn.
    auto bar_row = [](const ScreenDump& d) {
        for (int r = 0; r < 25; ++r)
            if (d.attr[r][50] == 0x4B) return r;
        return -1;
    };
    ScreenDump dump{};
    ASSERT_TRUE(s.wait_for_screen([&](const ScreenDump& d) { return bar_row(d) == 11; }, START_MS, &dump))
        << s.capture();
    int row = 11;
    for (const char* alt : {"M-f", "M-F", "M-x", "M-q", "M-1", "M-0", "M-=", "M-["}) {
        SCOPED_TRACE(alt);
        s.send_keys(std::string(alt) + " Down");
        // Any move of the bar will do, so the test does not rely on which row Down leads to.
        // Requiring a row above 0 rejects the -1 of a screen without a bar, which is what an Alt
        // key taken for Esc would lead to.
        ASSERT_TRUE(s.wait_for_screen([&](const ScreenDump& d) { return bar_row(d) != row && bar_row(d) > 0; },
                                      EXIT_MS, &dump))
            << s.capture();
        // The next round compares with the row the bar has now; a row left over from earlier would
        // let its wait succeed before Down was read.
        row = bar_row(dump);
        EXPECT_EQ(s.display("#{pane_dead}"), "0");
    }
    // Esc itself still leaves.
    s.send_keys("Escape");
    int status = -1;
    ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
    EXPECT_EQ(status, 0);
}

TEST_F(TerminalRun, AltXDoesNotCloseNicInformation) {
    // Started without /v, the program comes up in the basic menu, whose bar is looked for at
    // column 21 and not at column 50 as in the expert menu.
    TmuxSession s("", machine("one"), 80, 25);
    ASSERT_TRUE(s.started());
    auto basic_bar = [](int row) {
        return [row](const ScreenDump& d) { return d.attr[row][21] == 0x4B; };
    };
    ASSERT_TRUE(s.wait_for_screen(basic_bar(6), START_MS)) << s.capture();
    s.send_keys("F1");
    ASSERT_TRUE(s.wait_for_text("Vendor ID:", EXIT_MS)) << s.capture();
    // Alt+X, then one Esc: the Esc closes the window, and the basic menu is still
    // there to take the Down arrow. Were Alt+X an Esc, the second Esc would end the run.
    s.send_keys("M-x Escape Down");
    ScreenDump dump{};
    EXPECT_TRUE(s.wait_for_screen(basic_bar(7), EXIT_MS, &dump)) << s.capture();
    // The bar on row 7 shows that Down reached the basic menu. This search of the same dump shows
    // that the window had gone by then.
    for (int r = 0; r < 25; ++r) EXPECT_EQ(dump.text(r, 0, 80).find("Vendor ID:"), std::string::npos) << "row " << r;
    EXPECT_EQ(s.display("#{pane_dead}"), "0");
}

TEST_P(TerminalSelection, AltQDoesNotQuitTheCardList) {
    TmuxSession s("/v", machine("two", GetParam()), 80, 25);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    // Alt+Q is character 0 and scan code 10h: the prompt echoes and refuses both, as it
    // does the "4" after them.
    s.send_keys("M-q 4");
    // Keys are read in the order sent, so once the "4" is in the answer cell, Alt+Q has been dealt
    // with and the check that the program still runs is meaningful.
    ASSERT_TRUE(s.wait_for_screen([](const ScreenDump& d) { return d.ch[11][0] == '4'; }, EXIT_MS)) << s.capture();
    EXPECT_EQ(s.display("#{pane_dead}"), "0");
    // Card 2 is accepted after both refusals and leads to the expert menu, so the prompt was still
    // reading normally.
    s.send_keys("2");
    EXPECT_TRUE(s.wait_for_screen([](const ScreenDump& d) { return d.attr[11][50] == 0x4B; }, START_MS))
        << s.capture();
}

TEST_F(TerminalRun, OneCellChangeSendsAFewBytes) {
    // What the terminal gets over time while nothing changes is measured by
    // bench/terminal_response; here: a key that changes one cell is sent as a few
    // bytes, not as a new screen, and nothing else comes with it.
    TmuxSession s("/v", machine("two"), 80, 25);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    std::string log = dir_ + "/pane-output";
    // Logging starts after the prompt is on the screen, so the bytes of the first full drawing are
    // not counted.
    s.tmux({"pipe-pane", "-o", "-t", TmuxSession::SESSION, "cat >> " + shell_quote(log)});
    auto logged = [&] { return read_file(log); };
    // The printed characters among the bytes: without control bytes and CSI sequences.
    auto printed = [&] {
        std::string bytes = logged(), out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                // Steps over ESC and '[', then on to the final byte (0x40 to 0x7E), which the
                // outer loop's increment passes. So ESC [12;1H4 leaves just "4". An ESC followed
                // by anything else is dropped alone, and what comes after it would show up in the
                // comparison at the end.
                i += 2;
                while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
            } else if (static_cast<unsigned char>(bytes[i]) >= 0x20 && bytes[i] != '\x1b') {
                out += bytes[i];
            }
        }
        return out;
    };
    // Waits on the printed characters and not on the raw log, where a '4' or '0' may be part of a
    // cursor or colour sequence.
    auto wait_logged = [&](char ch) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_MS);
        while (printed().find(ch) == std::string::npos && std::chrono::steady_clock::now() < deadline) usleep(20000);
        return printed().find(ch) != std::string::npos;
    };
    s.send_keys("4");
    ASSERT_TRUE(wait_logged('4')) << s.capture();
    s.send_keys("0");
    ASSERT_TRUE(wait_logged('0')) << s.capture();
    ASSERT_TRUE(s.wait_for_text("\n0", EXIT_MS));
    std::string bytes = logged();
    // A full redraw would cover 80 x 25 = 2000 cells, far beyond this limit.
    EXPECT_LT(bytes.size(), 100u) << bytes;
    // Each key came as its own small change: the "4", then the "0" over it.
    EXPECT_EQ(printed(), "40") << bytes;
}

TEST_F(TerminalRun, TypedGlyphsShowAsTheirCharacters) {
    // The prompt echoes what it reads: control and upper-half codes come back as the
    // pictures of the PC character set.
    TmuxSession s("/v", machine("two"), 80, 25);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    struct Case {
        std::string keys;
        bool literal;
        uint8_t code;
        char32_t glyph;
    };
    const Case cases[] = {
        {"C-x", false, 0x18, U'↑'}, {"C-y", false, 0x19, U'↓'}, {"C-a", false, 0x01, U'☺'},
        {"£", true, 0x9C, U'£'},    {"═", true, 0xCD, U'═'},    {"░", true, 0xB0, U'░'},
    };
    // Each character is echoed over the previous one in the first cell of row 11, so the waits
    // below cannot be met by an earlier case as long as neighbouring cases differ.
    for (const Case& c : cases) {
        if (c.literal)
            s.send_text(c.keys);
        else
            s.send_keys(c.keys);
        ScreenDump dump{};
        // The program's own screen is checked first, then the pane. A failure here points at the
        // reading of the key, and one in the next check at the drawing of the glyph.
        EXPECT_TRUE(s.wait_for_screen([&](const ScreenDump& d) { return d.ch[11][0] == c.code; }, EXIT_MS, &dump))
            << c.keys << ": cell holds " << std::hex << int(dump.ch[11][0]);
        EXPECT_TRUE(s.wait_for_text("\n" + utf8(c.glyph), EXIT_MS)) << c.keys << "\n" << s.capture();
    }
}

TEST_F(TerminalRun, TerminationSignalsGiveTheTerminalBack) {
    struct Case {
        const char* name;
        int signal;  // 0: Ctrl-C typed at the terminal
        int status;
    };
    // A fault (SIGSEGV) ends the run too, after the last-resort restore.
    const Case cases[] = {
        {"Ctrl-C", 0, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}, {"SIGSEGV", SIGSEGV, 139}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmuxSession s("/v", machine("two"), 80, 25, true);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        EXPECT_EQ(s.display("#{alternate_on}"), "1");
        if (c.signal == 0)
            s.send_keys("C-c");
        else
            ASSERT_TRUE(s.signal_program(c.signal));
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        // The usual status for an end by a signal is 128 plus its number: 15 gives 143 for
        // SIGTERM, 1 gives 129 for SIGHUP and 11 gives 139 for SIGSEGV. Ctrl-C counts as SIGINT,
        // 128 + 2 = 130.
        EXPECT_EQ(status, c.status);
        expect_terminal_given_back(s);
        // What the program left on its screen is printed for the shell.
        if (c.signal != SIGSEGV) {
            EXPECT_NE(s.capture().find("Select a card to run diagnostic program."), std::string::npos);
        }
    }
}

TEST_F(TerminalRun, SmallTerminalShowsNoticeUntilEnlarged) {
    TmuxSession s("/v", machine("two"), 60, 20);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for_text("zntest needs a terminal of at least 80 x 25 (now 60x20)", START_MS))
        << s.capture();
    // The notice stands alone: no part of the card list may be drawn beside it.
    EXPECT_EQ(lines_of(s.capture()).size(), 1u) << s.capture();
    // The program runs meanwhile: its screen holds the card list.
    EXPECT_TRUE(s.wait_for_screen(
        [](const ScreenDump& d) { return d.text(10, 0, 14) == "Select a card "; }, START_MS));

    // Exactly the minimum size is enough, and the screen must come back without a key being
    // pressed.
    s.resize(80, 25);
    ASSERT_TRUE(s.wait_for_text("Select a card to run diagnostic program.", EXIT_MS)) << s.capture();
    EXPECT_EQ(s.capture().find("needs a terminal"), std::string::npos);

    // One row too few brings the notice back, with the new size in it.
    s.resize(80, 24);
    ASSERT_TRUE(s.wait_for_text("(now 80x24)", EXIT_MS)) << s.capture();
    s.resize(100, 30);
    ASSERT_TRUE(s.wait_for_text("Select a card to run diagnostic program.", EXIT_MS)) << s.capture();
    std::vector<std::string> rows = lines_of(s.capture());
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[4], "There are 2 PCI network cards on the system.");
    EXPECT_EQ(rows[8], "      2          " + maker_vendor_digits() + "   ----   5402");
    // In a pane larger than 80 x 25 the screen keeps to the top left corner, so the rows above and
    // the cursor have the same coordinates as at the minimum size.
    EXPECT_EQ(s.display("#{cursor_y} #{cursor_x}"), "11 0");

    // Keys still reach the program.
    s.send_keys("q");
    int status = -1;
    ASSERT_TRUE(s.wait_exit(EXIT_MS, &status));
    EXPECT_EQ(status, 1);
}

// A cell of the pane as `capture-pane -e` describes it.
struct PaneCell {
    char32_t ch = U' ';
    int fg = -1, bg = -1;  // -1: the terminal's default colour
    bool bold = false, blink = false;
};

// Reads capture-pane -e -N output: text with the SGR sequences that change the
// cell attributes; the attributes carry from one line to the next.
std::vector<std::vector<PaneCell>> parse_pane(const std::string& text) {
    std::vector<std::vector<PaneCell>> rows(1);
    PaneCell pen;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            // A new row is opened at each newline, so text that ends in one leaves an empty row at
            // the end of the result.
            rows.emplace_back();
            ++i;
        } else if (b == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // Finds the letter that closes the sequence. Only 'm' changes the pen; other sequences
            // are skipped whole, and one that is cut off ends the parsing.
            std::size_t end = text.find_first_of("ABCDEFGHJKSTfhlmnsu", i + 2);
            if (end == std::string::npos) break;
            if (text[end] == 'm') {
                std::vector<int> ps;
                std::istringstream in(text.substr(i + 2, end - i - 2));
                // An omitted parameter counts as 0, so ";1" is a reset followed by bold. A bare
                // ESC [m yields no parameter at all, and the next line turns it into the same
                // reset.
                for (std::string p; std::getline(in, p, ';');) ps.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
                if (ps.empty()) ps.push_back(0);
                for (std::size_t k = 0; k < ps.size(); ++k) {
                    int p = ps[k];
                    if (p == 0) pen = PaneCell{};
                    else if (p == 1) pen.bold = true;
                    else if (p == 5) pen.blink = true;
                    else if (p == 22) pen.bold = false;
                    else if (p == 25) pen.blink = false;
                    else if (p >= 30 && p <= 37) pen.fg = p - 30;
                    else if (p >= 90 && p <= 97) pen.fg = p - 90 + 8;
                    else if (p == 39) pen.fg = -1;
                    else if (p >= 40 && p <= 47) pen.bg = p - 40;
                    else if (p >= 100 && p <= 107) pen.bg = p - 100 + 8;
                    else if (p == 49) pen.bg = -1;
                    else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                        (p == 38 ? pen.fg : pen.bg) = ps[k + 2];
                        // Passes the two operands of a 256-colour sequence. In 38;5;12 the
                        // foreground becomes 12; without the skip the 5 would be read again as
                        // blink.
                        k += 2;
                    }
                }
            }
            i = end + 1;
        } else {
            // One UTF-8 character, one cell.
            int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            // The mask keeps the payload bits of the lead byte: 0x0F for three bytes. E2 95 94
            // gives 2, then 0x95, then 0x2554, the double corner.
            char32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
            for (int k = 1; k < len && i + k < text.size(); ++k)
                cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            PaneCell cell = pen;
            cell.ch = cp;
            rows.back().push_back(cell);
            i += static_cast<std::size_t>(len);
        }
    }
    return rows;
}

// The ANSI colour number (30 + n, or 90 + n - 8) a PC colour comes out as.
constexpr int ANSI_OF_PC[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

TEST_F(TerminalRun, PaneShowsEveryCellWithItsGlyphAndColours) {
    // With 16 colours a bright foreground is a colour of its own; with 8 it is bold.
    struct Case {
        const char* term;
        bool sixteen;
    };
    for (const Case& t : {Case{"tmux-256color", true}, Case{"screen", false}}) {
        SCOPED_TRACE(t.term);
        std::map<std::string, std::string> env = machine("two");
        env["TERM"] = t.term;
        TmuxSession s("/v", env, 80, 25);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        s.send_keys("2");
        // The main screen: frames, shades and colours.
        ScreenDump dump{};
        ASSERT_TRUE(s.wait_for_screen(
            [](const ScreenDump& d) {
                int boxes = 0, shades = 0, colours = 0;
                for (int r = 0; r < 25; ++r)
                    for (int c = 0; c < 80; ++c) {
                        boxes += d.ch[r][c] >= 0xB3 && d.ch[r][c] <= 0xDA;
                        shades += d.ch[r][c] >= 0xB0 && d.ch[r][c] <= 0xB2;
                        colours += d.attr[r][c] != 0x07;
                    }
                // The thresholds make sure that the comparison below runs on a screen with frames,
                // shades and attributes other than 0x07, and not on one that is still blank or
                // plain.
                return boxes > 20 && shades > 20 && colours > 20;
            },
            START_MS, &dump));

        std::vector<std::vector<PaneCell>> pane;
        auto matches = [&](std::string* why) {
            for (int r = 0; r < 25; ++r) {
                if (pane.size() <= static_cast<std::size_t>(r) || pane[r].size() < 80) {
                    *why = "row " + std::to_string(r) + " is short";
                    return false;
                }
                for (int c = 0; c < 80; ++c) {
                    const PaneCell& p = pane[r][c];
                    uint8_t a = dump.attr[r][c];
                    // Attribute 0x1E has foreground 14 on background 1. With sixteen colours the
                    // pane must show colour 11, with eight it must show 3 and bold; the background
                    // is 4 in both.
                    int fg = t.sixteen ? ANSI_OF_PC[a & 0x0F] : ANSI_OF_PC[a & 0x07];
                    bool bold = !t.sixteen && (a & 0x08) != 0;
                    std::ostringstream cell;
                    cell << "cell " << r << "," << c << " code " << std::hex << int(dump.ch[r][c]) << " attr "
                         << int(a) << ": pane has U+" << uint32_t(p.ch) << std::dec << " fg " << p.fg << " bg "
                         << p.bg << " bold " << p.bold << " blink " << p.blink;
                    *why = cell.str();
                    // The description is stored before the comparisons, so when one of them fails
                    // it is about the cell that differs.
                    if (p.ch != cp437_glyph(dump.ch[r][c])) return false;
                    // The pane must name its colours explicitly: the default, -1, matches no entry
                    // of the table, so grey on black has to arrive as 7 on 0.
                    if (p.fg != fg || p.bg != ANSI_OF_PC[(a >> 4) & 7]) return false;
                    if (p.blink != ((a & 0x80) != 0) || p.bold != bold) return false;
                }
            }
            return true;
        };
        // The pane catches up within a frame or two; the screen itself may change too.
        std::string why;
        bool same = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_MS);
        while (!same && std::chrono::steady_clock::now() < deadline) {
            // -e keeps the colour sequences that parse_pane reads, and -N keeps trailing spaces.
            // Without the latter, rows ending in blanks would be shorter than 80 cells and be
            // refused.
            pane = parse_pane(s.tmux({"capture-pane", "-p", "-e", "-N", "-t", TmuxSession::SESSION}));
            same = matches(&why);
            if (!same) {
                usleep(20000);
                // Takes the reference again as well as the pane, since a screen that changed after
                // the first dump could otherwise never match.
                ASSERT_TRUE(s.screen(dump));
            }
        }
        EXPECT_TRUE(same) << why;
        std::string text = s.capture();
        EXPECT_NE(text.find("╔"), std::string::npos);
        EXPECT_NE(text.find("═"), std::string::npos);
        EXPECT_NE(text.find("░"), std::string::npos) << text;
    }
}

// ---- Without a terminal ----------------------------------------------------------------------------

// An escape sequence of the kind a terminal library writes: ESC and an introducer.
bool has_escape_sequence(const std::string& out) {
    // It takes two bytes to make a sequence, so an ESC at the very end of the output, or before a
    // character outside the list, does not count.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '\x1b' && std::string("[]()PX^_=>78cM").find(out[i + 1]) != std::string::npos) return true;
    return false;
}

TEST_F(TerminalRun, WithoutTerminalOutputIsPlainAndEndOfInputEnds) {
    struct Case {
        const char* machine;
        int status;
        const char* text;
    };
    const Case cases[] = {{"none", 0, "No any PCI Ethernet card in this system"},
                          {"two", 1, "Select a card to run diagnostic program."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        std::string out;
        // Standard input is /dev/null: its end answers Esc at the prompt.
        int st = run_program({ZNTEST_BINARY, "/v"}, {{"TERM", "xterm-256color"}, {"ZNTEST_MACHINE", dir_ + "/" + c.machine + ".toml"}},
                             &out, EXIT_MS);
        // WEXITSTATUS has a meaning only for a process that exited, so an end by a signal has to
        // be ruled out first.
        ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << "did not end: " << out;
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // TERM names a capable colour terminal in this run, so plain output has to follow from the
        // missing terminal and not from the terminal type.
        EXPECT_FALSE(has_escape_sequence(out)) << out;
    }
}

TEST_F(TerminalRun, PlainInputBytesAreKeys) {
    // "4" is echoed and refused, a line end is Enter (refused too), "q" quits.
    std::string script = dir_ + "/keys.txt";
    // The stream is a temporary, so it is closed, and the file complete, at the end of this
    // statement, before the shell opens it for reading.
    std::ofstream(script) << "4\r\nq";
    std::string out;
    // The shell is there for the input redirection. With exec the program takes its place, so the
    // status seen below is the program's own.
    std::string cmd = std::string("exec '") + ZNTEST_BINARY + "' /v < '" + script + "'";
    int st = run_program({"sh", "-c", cmd}, {{"ZNTEST_MACHINE", dir_ + "/two.toml"}}, &out, EXIT_MS);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // This marker is 21 characters long, so the substring taken at prompt + 21 below is the whole
    // output after it, and anything extra at the end fails the comparison too.
    std::size_t prompt = out.find("('Q' or ESC for quit)");
    ASSERT_NE(prompt, std::string::npos) << out;
    // The echo, on the prompt's own line below the text: "4", one carriage return for
    // the one Enter, then "q".
    EXPECT_EQ(out.substr(prompt + 21), "\n4\rq") << out;
}

}  // namespace

// The TEST_P cases of TerminalSelection run only through this line, once for each machine kind
// listed. The TerminalRun tests take no parameter and are not affected.
INSTANTIATE_TEST_SUITE_P(Machines, TerminalSelection, ON_EVERY_MACHINE);
