// Placeholder until the terminal front end lands: no terminal is taken over, so the
// screen's console output goes to standard output as plain text.
#include "platform/hosted/terminal/terminal.h"

namespace terminal {
bool start() { return false; }
void stop() {}
void start_plain_input() {}
void emergency_restore() {}
}  // namespace terminal
