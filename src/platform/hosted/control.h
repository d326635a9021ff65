// The control interface of a running zntest: a Unix socket named by ZNTEST_CONTROL,
// one command a line, each answered in turn; the connection ends when the client
// ends its side. The machine's own commands (cable, partner) go to the machine;
// "screen" answers with the text screen.
#pragma once

#include <string>

namespace hosted {

// Listens on the path. A path that another zntest (or any program) listens on, or
// that is not a socket, is refused: false, with a one-line message in `error`. A
// stale socket left by an earlier run is taken over.
bool control_start(const std::string& socket_path, std::string& error);
// Stops serving; removes the socket if the path still names this process's own.
void control_stop();
// One command, as the socket would answer it.
std::string control_command(const std::string& line);

}  // namespace hosted
