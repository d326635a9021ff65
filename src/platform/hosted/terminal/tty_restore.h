// What it takes to give the terminal back without the terminal library: the modes
// it had when the front end took it over, and the control strings that leave the
// full-screen state. Kept ready so that a fatal signal handler can use them.
#pragma once

namespace terminal {

// Saves the modes of terminal `fd`; call before anything changes them.
bool tty_save(int fd);
// The control strings that leave the full-screen state, in the order to send them
// (padding marks are removed). Arms the emergency restore.
void tty_arm(const char* const* strings, int count);
// The terminal was given back in the ordinary way: nothing left to restore.
void tty_disarm();
// Puts the saved modes back on the saved terminal (no output).
void tty_restore_modes();

}  // namespace terminal
