// A client of the program's control socket, without the zntest-machine tool: for the
// tests whose subject is the socket itself and for the benchmarks that time it.
#pragma once

#include <string>

// A connection to the socket at `path` (close-on-exec); -1 when nobody listens there.
int control_connect(const std::string& path);
// Sends `bytes`, ends this side and reads the answer to its end, for at most
// timeout_ms. `error` (when given) gets what went wrong: "cannot connect", "short
// send", "no end of the answer" or the failure of a read (a reset, for one); the
// answer then holds what came before it.
std::string control_converse(const std::string& path, const std::string& bytes, int timeout_ms,
                             std::string* error = nullptr);
// One command line and its whole answer; empty when nobody answers.
std::string control_command(const std::string& path, const std::string& command, int timeout_ms = 30000);
