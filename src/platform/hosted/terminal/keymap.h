// Terminal keys as the PC keyboard BIOS reports them: a (character, scan code) pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace terminal {

struct PcKey {
    uint8_t ascii;
    uint8_t scan;
    bool operator==(const PcKey&) const = default;
};

// A character the terminal sent (ASCII, a control character, or a Unicode character
// that the PC character set has).
std::optional<PcKey> key_for_char(char32_t ch);
// A key the terminal library decoded from an escape sequence (its KEY_ code).
std::optional<PcKey> key_for_code(int code);
// A key the library knows only by its terminfo name, e.g. "kLFT5" (Ctrl+Left).
std::optional<PcKey> key_for_name(std::string_view name);

// A terminal sends Alt with a key as ESC followed by that key's character. What the
// PC keyboard BIOS reports for it: character 0 and the Alt scan code (letters,
// digits, '-' and '='), no key at all (Alt with other punctuation), or, for anything
// else after the ESC, nothing to do with Alt: Esc and then that key.
enum class AltKind { pc_key, no_key, two_keys };
struct AltKey {
    AltKind kind;
    PcKey key;  // with pc_key
};
AltKey key_for_alt(char32_t ch);

// The scan code of the key that types ASCII character `ch` (either case), or 0.
uint8_t scan_for_ascii(uint8_t ch);

// A key named in a script, without its braces, case-insensitive: "F2", "Down",
// "PgUp", "Enter", "Esc", "Space", "Alt+X", "Ctrl+Left", "Shift+F1", and the key
// names of terminal multiplexers ("Escape", "PPage", "BSpace", "M-x", "C-a", "S-F1").
// Nothing for a name no PC key has.
std::optional<PcKey> key_for_script_name(std::string_view name);

}  // namespace terminal
