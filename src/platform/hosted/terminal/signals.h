// The signal dispositions the terminal front end takes while it shows the screen:
// window changes and Ctrl-Z reach the display thread through its wake-up pipe, and
// every signal that would end the process gives the terminal back first.
#pragma once

namespace terminal {

// Installs the front end's handlers; call before the display thread starts.
void take_signals();
// Only the handlers that give the terminal back before a signal ends the process
// (the terminal's modes are changed, but no screen is drawn).
void take_ending_signals();
// The terminal library catches Ctrl-C and SIGTERM for itself when their action is
// the default one; the program handles those elsewhere, so theirs are put back.
void restore_termination_signals();
// Puts back every disposition take_signals() changed (those still ours).
void give_back_signals();
// Stops the process the way SIGTSTP's default action would (not at all when the
// process group is orphaned), then goes on.
void stop_as_by_default();

}  // namespace terminal
