// The terminal front end: shows the text cell array in the user's terminal and turns
// the terminal's keys into PC keyboard (character, scan code) pairs.
#pragma once

namespace terminal {

// Takes over the terminal (standard input and output must be terminals) and starts
// the thread that draws the screen and reads keys. Returns false if it could not.
bool start();
// Gives the terminal back as it was found. Safe to call more than once.
void stop();
// With no terminal front end: keys come from standard input as plain bytes (a
// production script, a pipe); its end makes every further key read answer Esc.
void start_plain_input();
// Last-resort restore from a fatal signal handler: async-signal-safe only.
void emergency_restore();

}  // namespace terminal
