// The console pieces of the hosted run-time library, shared by its files: plain-text
// output and the state of the display. Internal to the hosted platform.
#pragma once

#include <cstddef>

namespace hosted {

// Console output as plain text on standard output (no terminal front end shows it):
// what is held back goes out at the end of the run, from whichever thread ends it.
void plain_flush();
// Whether plain-text output is on (see set_plain_output).
bool plain_output_on();
// The program's thread, where it waits for a key: in plain output, the screen's text
// between marker lines when it changed since it was last printed and shows more than
// the plain text has already printed.
void plain_screen_point();

// The display: started at the program's first screen operation; the terminal front
// end is up while it shows the screen.
bool display_started();
bool terminal_up();
// Whether the display started without a terminal (not: a terminal given back at the end).
bool plain_run();

}  // namespace hosted
