/*
 * Looks up TERM in the terminfo database and words the line for the user when the check fails. The
 * entry is loaded just for this test and freed again.
 */
#define NCURSES_NOMACROS
#include "platform/hosted/terminal/terminal_type.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>

namespace terminal {

namespace {

constexpr std::size_t TERM_NAME_SHOWN = 24;

// The terminal type as a line may show it: printable ASCII only, not too long.
std::string shown_name(const char* term) {
    std::string out;
    for (const char* p = term; *p != 0 && out.size() < TERM_NAME_SHOWN; ++p)
        out += (*p > 0x20 && *p < 0x7F) ? *p : '?';
    // Each character read adds one to out, so its size indexes the first character not shown.
    if (term[out.size()] != 0) out += "...";
    return out;
}

}  // namespace

bool terminal_type_usable(std::string& why) {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == 0) {
        why = "zntest: no terminal type (TERM) is set; plain text mode";
        return false;
    }
    int err = 0;
    // Passing err makes setupterm return on failure; with a null pointer it would print a message
    // and exit.
    if (setupterm(nullptr, STDOUT_FILENO, &err) != OK) {
        why = "zntest: terminal type \"" + shown_name(term) + "\" is not known; plain text mode";
        return false;
    }
    char* cup = tigetstr("cup");
    bool positions = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != 0;
    // Frees the entry cup points into, hence the test before it.
    del_curterm(cur_term);
    if (!positions) {
        why = "zntest: terminal type \"" + shown_name(term) + "\" cannot place the cursor; plain text mode";
        return false;
    }
    return true;
}

}  // namespace terminal
