// What the benchmarks share: the monotonic clock, shell commands and their output,
// tmux on a socket of its own, the program's control socket, a free loopback port,
// and the simulated PC brought up as the program brings up its machine.
#pragma once

#include <cstdint>
#include <string>

namespace sim {
class SimPc;
}

namespace bench {

double now_ms();  // monotonic

std::string shell_quote(const std::string& s);
// What the command writes to its standard output.
std::string run_command(const std::string& command);
// tmux on the server of this socket, its errors dropped.
std::string tmux_command(const std::string& socket, const std::string& args);
// One command on a program's control socket; empty when nobody answers.
std::string control_command(const std::string& socket_path, const std::string& command);
// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port();

// The machine made current and started, interrupts dispatched to this thread, the
// timer tick on, console output not copied to standard output.
void start_machine(sim::SimPc& pc);

}  // namespace bench
