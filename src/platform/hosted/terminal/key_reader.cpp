// Keys on the display thread: what the terminal library decoded, turned into the
// PC keyboard's (character, scan code) pairs and queued like the BIOS key buffer.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include <curses.h>

#include <optional>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/display.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/pc_keys.h"

namespace terminal {

namespace {

void push(const PcKey& key) { hosted::key_push(key.ascii, key.scan); }

}  // namespace

void Display::read_keys() {
    // An ESC with another character right behind it (the library has already waited
    // its short escape delay for one) is Alt with that key; alone it is Esc.
    bool after_esc = false;
    for (;;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) break;
        if (after_esc) {
            after_esc = false;
            if (kind == OK) {
                AltKey alt = key_for_alt(static_cast<char32_t>(ch));
                if (alt.kind == AltKind::pc_key) push(alt.key);
                if (alt.kind != AltKind::two_keys) continue;
            }
            push(*key_for_char(CHAR_ESC));
        }
        std::optional<PcKey> key;
        if (kind == KEY_CODE_YES) {
            int code = static_cast<int>(ch);
            if (code == KEY_RESIZE) {
                resize_pending = true;
                continue;
            }
            key = key_for_code(code);
            if (!key) {
                const char* name = keyname(code);
                if (name != nullptr) key = key_for_name(name);
            }
        } else if (ch == CHAR_ESC) {
            after_esc = true;
            continue;
        } else {
            key = key_for_char(static_cast<char32_t>(ch));
        }
        if (key) push(*key);
    }
    if (after_esc) push(*key_for_char(CHAR_ESC));
}

void Display::input_closed() {
    // The terminal is gone (a hang-up usually ends the run as well): no more keys.
    in_fd_ = -1;
    hosted::keys_end_of_input();
}

}  // namespace terminal
