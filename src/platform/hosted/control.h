// The control interface of a running zntest: a Unix socket named by ZNTEST_CONTROL,
// one command a line, one answer a line. The machine's own commands (cable, partner)
// go to the machine; "screen" answers with the text screen.
#pragma once

#include <string>

namespace hosted {

void control_start(const std::string& socket_path);
void control_stop();
// One command, as the socket would answer it.
std::string control_command(const std::string& line);

}  // namespace hosted
