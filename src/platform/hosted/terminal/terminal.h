// The terminal front end: shows the text cell array in the user's terminal and turns
// the terminal's keys into PC keyboard (character, scan code) pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace terminal {

enum class Start {
    shown,       // the front end shows the screen
    unsuitable,  // the terminal type cannot show it: plain mode, keys taken as typed
    failed,      // not a terminal, or the terminal library could not take it over
};
// Takes over the terminal (standard input and output must be terminals) and starts
// the thread that draws the screen and reads keys. With `unsuitable`, `why` gets the
// line that tells the user so, and the terminal is set to pass keys as they are typed
// until stop().
Start start(std::string* why);
// Gives the terminal back as it was found. True when the terminal goes on showing the
// program's last screen (it has no alternate screen to go back from). Safe to call
// more than once.
bool stop();
// With no terminal front end: keys come from standard input as plain bytes (a
// production script, a pipe); its end makes every further key read answer Esc.
void start_plain_input();
// The line about keys on standard input that were left unused (keys_answers_only), or
// "" when there is none.
std::string plain_input_end_message();
// Last-resort restore from a fatal signal handler: async-signal-safe only. Also
// writes the machine messages held meanwhile.
void emergency_restore();

// What the program left on its screen as text for the terminal after it is given
// back: the rows up to the last that is not blank, trailing blanks cut, each
// character as the screen showed it (UTF-8, or an ASCII stand-in without it).
std::string screen_text(const uint8_t* cells, bool utf8);
// All 25 rows of a screen as text for scripts: a line each, trailing blanks cut, each
// character as the screen shows it, in UTF-8.
std::string screen_lines(const uint8_t* cells);
// Whether a row of the screen, as the program's thread hands it over (within
// copy_wait_ms), shows any of `texts` (UTF-8).
bool screen_shows(const std::vector<std::string>& texts, int copy_wait_ms);
// Whether the locale's character set is UTF-8.
bool locale_is_utf8();

// Machine messages while the terminal shows the screen: held from hold_messages()
// until release_messages(), which writes them to standard error, a line each.
void hold_messages();
void release_messages();

}  // namespace terminal
