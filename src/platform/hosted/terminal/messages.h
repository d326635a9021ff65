// Machine messages held while the terminal shows the screen (see terminal.h).
#pragma once

namespace terminal {

// Writes the held messages to standard error, once; async-signal-safe.
void write_held_messages();

}  // namespace terminal
