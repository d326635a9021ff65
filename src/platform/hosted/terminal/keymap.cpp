/*
 * Turns terminal input and the key names of scripts into PcKey pairs of character and scan code,
 * with an empty result where no PC key fits. Display::read_keys() drives the typed side:
 * characters go to key_for_char(), or to key_for_alt() right behind an ESC; library key codes go
 * to key_for_code(), and those it does not know are tried again by curses name in key_for_name().
 * Script names have their own path, key_for_script_name(), which shares key_for_alt() with the
 * typed keys. The lookups read constant tables and keep no state, so they may be called in any
 * order.
 */
#ifndef NCURSES_WIDECHAR
// Has to be defined before curses.h is first included, since the header picks its declarations by
// it.
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include "platform/hosted/terminal/keymap.h"

#include <curses.h>

#include <array>
#include <initializer_list>
#include <string>

#include "platform/pc_charset.h"
#include "platform/pc_keys.h"

namespace terminal {

namespace {

// Scan codes of the main block of a US keyboard (set 1), by the ASCII character the
// key types unshifted or shifted.
constexpr std::array<uint8_t, 128> make_scan_table() {
    std::array<uint8_t, 128> t{};
    // Neighbouring keys have consecutive scan codes, so a row needs only its first: 'c' is at
    // index 3 of the row from 0x2B, hence 0x2E. Both strings must be equally long, because the
    // loop watches only the end of `lower`.
    auto row = [&t](const char* lower, const char* upper, uint8_t first) {
        for (int i = 0; lower[i] != 0; ++i) {
            t[static_cast<uint8_t>(lower[i])] = static_cast<uint8_t>(first + i);
            t[static_cast<uint8_t>(upper[i])] = static_cast<uint8_t>(first + i);
        }
    };
    row("1234567890-=", "!@#$%^&*()_+", 0x02);
    row("qwertyuiop[]", "QWERTYUIOP{}", 0x10);
    row("asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E);
    row("\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B);
    t[' '] = SCAN_SPACE;
    return t;
}

// Characters that no row lists, such as the control codes, stay 0.
constexpr std::array<uint8_t, 128> SCANS = make_scan_table();

// Alt with the digit row: its own scan codes, from Alt+1's up to Alt+='s.
constexpr std::string_view ALT_DIGIT_ROW = "1234567890-=";

struct CodeKey {
    int code;
    PcKey key;
};

const CodeKey CODE_KEYS[] = {
    {KEY_UP, {0, SCAN_UP}},         {KEY_DOWN, {0, SCAN_DOWN}},        {KEY_LEFT, {0, SCAN_LEFT}},
    {KEY_RIGHT, {0, SCAN_RIGHT}},   {KEY_PPAGE, {0, SCAN_PAGE_UP}},    {KEY_NPAGE, {0, SCAN_PAGE_DOWN}},
    {KEY_HOME, {0, SCAN_HOME}},     {KEY_END, {0, SCAN_END}},          {KEY_IC, {0, SCAN_INSERT}},
    {KEY_DC, {0, SCAN_DELETE}},     {KEY_BACKSPACE, {CHAR_BACKSPACE, SCAN_BACKSPACE}},
    {KEY_ENTER, {CHAR_ENTER, SCAN_ENTER}},  {KEY_BTAB, {0, SCAN_TAB}},
    // The keypad's corners, where the terminal reports them as such.
    {KEY_A1, {0, SCAN_HOME}},       {KEY_A3, {0, SCAN_PAGE_UP}},       {KEY_C1, {0, SCAN_END}},
    {KEY_C3, {0, SCAN_PAGE_DOWN}},  {KEY_B2, {0, SCAN_KEYPAD_5}},
    // Shift does not change the cursor keys.
    {KEY_SR, {0, SCAN_UP}},         {KEY_SF, {0, SCAN_DOWN}},          {KEY_SLEFT, {0, SCAN_LEFT}},
    {KEY_SRIGHT, {0, SCAN_RIGHT}},  {KEY_SHOME, {0, SCAN_HOME}},       {KEY_SEND, {0, SCAN_END}},
    {KEY_SPREVIOUS, {0, SCAN_PAGE_UP}}, {KEY_SNEXT, {0, SCAN_PAGE_DOWN}}, {KEY_SIC, {0, SCAN_INSERT}},
    {KEY_SDC, {0, SCAN_DELETE}},
    {KEY_F(11), {0, SCAN_F11}},     {KEY_F(12), {0, SCAN_F12}},
};

// Curses hands out the codes of extended keys at run time, so there is no KEY_ constant to compare
// with; the name is what stays fixed.
struct NamedKey {
    std::string_view name;
    PcKey key;
};

// Ctrl with the cursor keys: the "5" names of the terminfo extended keys.
constexpr NamedKey NAMED_KEYS[] = {
    {"kUP5", {0, SCAN_CTRL_UP}},     {"kDN5", {0, SCAN_CTRL_DOWN}},     {"kLFT5", {0, SCAN_CTRL_LEFT}},
    {"kRIT5", {0, SCAN_CTRL_RIGHT}}, {"kHOM5", {0, SCAN_CTRL_HOME}},    {"kEND5", {0, SCAN_CTRL_END}},
    {"kPRV5", {0, SCAN_CTRL_PAGE_UP}}, {"kNXT5", {0, SCAN_CTRL_PAGE_DOWN}}, {"kIC5", {0, SCAN_CTRL_INSERT}},
    {"kDC5", {0, SCAN_CTRL_DELETE}},
};

}  // namespace

// 0 means that no key of the main block types the character; Enter, Tab and Esc give 0 too, as
// their scan codes are set in key_for_char().
uint8_t scan_for_ascii(uint8_t ch) { return ch < 0x80 ? SCANS[ch] : 0; }

std::optional<PcKey> key_for_char(char32_t ch) {
    switch (ch) {
    case CHAR_ENTER:
    case CHAR_LINE_FEED:  // from a terminal that sends one for Enter
        return PcKey{CHAR_ENTER, SCAN_ENTER};
    // read_keys() dereferences the result for CHAR_ESC without testing it, so this case must go on
    // returning a key.
    case CHAR_ESC:
        return PcKey{CHAR_ESC, SCAN_ESC};
    case CHAR_TAB:
        return PcKey{CHAR_TAB, SCAN_TAB};
    case CHAR_BACKSPACE:
    case CHAR_DELETE:  // the terminal's Backspace, whichever of the two it sends
        return PcKey{CHAR_BACKSPACE, SCAN_BACKSPACE};
    // Ctrl with the keys that type these: the character, and the scan code of the key.
    case 0x00:  // Ctrl+Space / Ctrl+@
        return PcKey{0x00, SCANS['2']};
    case 0x1C:  // Ctrl+\, Ctrl+], Ctrl+^, Ctrl+_
        return PcKey{0x1C, SCANS['\\']};
    case 0x1D:
        return PcKey{0x1D, SCANS[']']};
    case 0x1E:
        return PcKey{0x1E, SCANS['6']};
    case 0x1F:
        return PcKey{0x1F, SCANS['-']};
    default:
        break;
    }
    if (ch >= 0x01 && ch <= 0x1A)  // Ctrl with a letter
        return PcKey{static_cast<uint8_t>(ch), SCANS['a' + ch - 1]};
    if (ch < 0x80) return PcKey{static_cast<uint8_t>(ch), SCANS[ch]};
    // Beyond ASCII only characters with a CP437 code get through, and with scan code 0, since the
    // table knows no key for them.
    int code = cp437_from_unicode(ch);
    if (code < 0) return std::nullopt;
    return PcKey{static_cast<uint8_t>(code), 0};
}

AltKey key_for_alt(char32_t ch) {
    // The range test comes before the narrowing to char: U+0131 would otherwise be cut to 0x31 and
    // pass for the digit 1.
    std::size_t digit = ch < 0x80 ? ALT_DIGIT_ROW.find(static_cast<char>(ch)) : std::string_view::npos;
    if (digit != std::string_view::npos)
        return {AltKind::pc_key, PcKey{0, static_cast<uint8_t>(SCAN_ALT_1 + digit)}};
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return {AltKind::pc_key, PcKey{0, SCANS[ch]}};
    // Other printable characters, such as '!', have no Alt form here, and read_keys() then drops
    // the ESC along with them.
    if (ch > 0x20 && ch < 0x7F) return {AltKind::no_key, {}};
    // Control codes, space, DEL and anything beyond ASCII: read_keys() queues Esc, then handles
    // the character as a key of its own.
    return {AltKind::two_keys, {}};
}

std::optional<PcKey> key_for_code(int code) {
    // Each block of ten maps by offset: KEY_F(14) is one past KEY_F(13) and so gives SCAN_SHIFT_F1
    // + 1. F11 and F12 lie outside these blocks and are found in CODE_KEYS.
    if (code >= KEY_F(1) && code <= KEY_F(10))
        return PcKey{0, static_cast<uint8_t>(SCAN_F1 + code - KEY_F(1))};
    // The terminal numbers Shift+F1 as F13, Ctrl+F1 as F25 and Alt+F1 as F49.
    if (code >= KEY_F(13) && code <= KEY_F(22))
        return PcKey{0, static_cast<uint8_t>(SCAN_SHIFT_F1 + code - KEY_F(13))};
    if (code >= KEY_F(25) && code <= KEY_F(34))
        return PcKey{0, static_cast<uint8_t>(SCAN_CTRL_F1 + code - KEY_F(25))};
    if (code >= KEY_F(49) && code <= KEY_F(58))
        return PcKey{0, static_cast<uint8_t>(SCAN_ALT_F1 + code - KEY_F(49))};
    for (const CodeKey& k : CODE_KEYS)
        if (k.code == code) return k.key;
    return std::nullopt;
}

namespace {

// The keys a script names, by their names (in lower case) and their modifier.
enum class Mod { none, shift, ctrl, alt };

struct ScriptKey {
    // Unused places are empty views, which the search has to skip or an empty name would match
    // them.
    std::string_view names[4];  // the name and its other spellings
    PcKey plain, shift, ctrl;   // ctrl {0, 0}: the key has no Ctrl form
};

const ScriptKey SCRIPT_KEYS[] = {
    {{"up"}, {0, SCAN_UP}, {0, SCAN_UP}, {0, SCAN_CTRL_UP}},
    {{"down"}, {0, SCAN_DOWN}, {0, SCAN_DOWN}, {0, SCAN_CTRL_DOWN}},
    {{"left"}, {0, SCAN_LEFT}, {0, SCAN_LEFT}, {0, SCAN_CTRL_LEFT}},
    {{"right"}, {0, SCAN_RIGHT}, {0, SCAN_RIGHT}, {0, SCAN_CTRL_RIGHT}},
    {{"home"}, {0, SCAN_HOME}, {0, SCAN_HOME}, {0, SCAN_CTRL_HOME}},
    {{"end"}, {0, SCAN_END}, {0, SCAN_END}, {0, SCAN_CTRL_END}},
    {{"pgup", "pageup", "ppage"}, {0, SCAN_PAGE_UP}, {0, SCAN_PAGE_UP}, {0, SCAN_CTRL_PAGE_UP}},
    {{"pgdn", "pagedown", "npage", "pgdown"}, {0, SCAN_PAGE_DOWN}, {0, SCAN_PAGE_DOWN}, {0, SCAN_CTRL_PAGE_DOWN}},
    {{"ins", "insert", "ic"}, {0, SCAN_INSERT}, {0, SCAN_INSERT}, {0, SCAN_CTRL_INSERT}},
    {{"del", "delete", "dc"}, {0, SCAN_DELETE}, {0, SCAN_DELETE}, {0, SCAN_CTRL_DELETE}},
    {{"enter", "return"}, {CHAR_ENTER, SCAN_ENTER}, {CHAR_ENTER, SCAN_ENTER}, {CHAR_LINE_FEED, SCAN_ENTER}},
    {{"esc", "escape"}, {CHAR_ESC, SCAN_ESC}, {CHAR_ESC, SCAN_ESC}, {0, 0}},
    {{"space", "spc"}, {CHAR_SPACE, SCAN_SPACE}, {CHAR_SPACE, SCAN_SPACE}, {0x00, SCANS['2']}},
    {{"tab"}, {CHAR_TAB, SCAN_TAB}, {0, SCAN_TAB}, {0, 0}},
    {{"btab"}, {0, SCAN_TAB}, {0, SCAN_TAB}, {0, 0}},
    {{"backspace", "bspace", "bs"}, {CHAR_BACKSPACE, SCAN_BACKSPACE}, {CHAR_BACKSPACE, SCAN_BACKSPACE},
     {CHAR_DELETE, SCAN_BACKSPACE}},
};

// ASCII only, so the result does not depend on the LC_CTYPE locale that start() sets.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool take_prefix(std::string& s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
        // Something must remain after the prefix: "s-" alone is left whole, while "m--" becomes
        // "-", the Alt form of the minus key.
        if (s.size() > p.size() && std::string_view(s).substr(0, p.size()) == p) {
            s.erase(0, p.size());
            return true;
        }
    }
    return false;
}

std::optional<PcKey> function_key(int n, Mod mod) {
    if (n >= 1 && n <= 10) {
        uint8_t first = mod == Mod::none ? SCAN_F1 : mod == Mod::shift ? SCAN_SHIFT_F1 : mod == Mod::ctrl ? SCAN_CTRL_F1
                                                                                                             : SCAN_ALT_F1;
        return PcKey{0, static_cast<uint8_t>(first + n - 1)};
    }
    // F11 and F12 have scan codes apart from the first ten, so they count from their own base.
    if (n == 11 || n == 12) {
        uint8_t first = mod == Mod::none ? SCAN_F11 : mod == Mod::shift ? SCAN_SHIFT_F11 : mod == Mod::ctrl ? SCAN_CTRL_F11
                                                                                                              : SCAN_ALT_F11;
        return PcKey{0, static_cast<uint8_t>(first + n - 11)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<PcKey> key_for_script_name(std::string_view name) {
    std::string s(name);
    // The single character a modifier goes with keeps its case; the rest does not matter.
    std::string low;
    for (char c : s) low += lower(c);
    Mod mod = Mod::none;
    std::string rest = low;
    // One modifier at most is taken off; "ctrl+shift+up" leaves "shift+up", which matches no name.
    if (take_prefix(rest, {"shift+", "shift-", "s-"})) mod = Mod::shift;
    else if (take_prefix(rest, {"ctrl+", "ctrl-", "c-"})) mod = Mod::ctrl;
    else if (take_prefix(rest, {"alt+", "alt-", "m-"})) mod = Mod::alt;

    // At most two digits, so n cannot overflow; a lone "f" is left for the single-character case,
    // as in "alt+f".
    if (rest.size() >= 2 && rest[0] == 'f' && rest.size() <= 3) {
        int n = 0;
        bool digits = true;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] < '0' || rest[i] > '9') digits = false;
            else n = n * 10 + (rest[i] - '0');
        }
        if (digits) return function_key(n, mod);
    }
    for (const ScriptKey& k : SCRIPT_KEYS) {
        for (std::string_view n : k.names) {
            if (n.empty() || n != rest) continue;
            if (mod == Mod::none) return k.plain;
            if (mod == Mod::shift) return k.shift;
            // Both fields are tested because Ctrl+Space is a real key with character 0; only its
            // scan code tells it from {0, 0}.
            if (mod == Mod::ctrl && (k.ctrl.ascii != 0 || k.ctrl.scan != 0)) return k.ctrl;
            return std::nullopt;
        }
    }
    // Without Ctrl or Alt a single character is no name: scripts write such keys as plain bytes.
    if (rest.size() == 1 && mod != Mod::none && mod != Mod::shift) {
        char c = rest[0];
        if (mod == Mod::alt) {
            // Through unsigned char, or a byte from 0x80 up could turn negative and widen to a
            // huge char32_t.
            AltKey alt = key_for_alt(static_cast<unsigned char>(c));
            if (alt.kind == AltKind::pc_key) return alt.key;
            return std::nullopt;
        }
        // Here the letter's own key is kept: "ctrl+m" gives 0x0D with the scan code of M, where
        // key_for_char() would make that byte Enter.
        if (c >= 'a' && c <= 'z') return PcKey{static_cast<uint8_t>(c - 'a' + 1), SCANS[static_cast<uint8_t>(c)]};
    }
    return std::nullopt;
}

std::optional<PcKey> key_for_name(std::string_view name) {
    // The match is exact, case included, unlike that of script names.
    for (const NamedKey& k : NAMED_KEYS)
        if (k.name == name) return k.key;
    return std::nullopt;
}

}  // namespace terminal
