// What the benchmarks share beyond the test tools (temporary folders, machine files,
// the terminal driver, the control socket's client): the monotonic clock, a process's
// processor time, and the simulated PC brought up as the program brings up its machine.
#pragma once

#include <sys/types.h>

#include <string>

namespace sim {
class SimPc;
}

namespace bench {

double now_ms();  // monotonic

// The processor time (user and system) the process has used, in clock ticks; -1 when
// it cannot be read.
long cpu_ticks(pid_t pid);

// Every thread of the process put on the one core (threads it starts later inherit
// it). Returns what the system reads back ("3 threads, allowed cores 5"), or an empty
// string when the process could not be pinned.
std::string pin_to_core(pid_t pid, int core);

// The machine made current and started, interrupts dispatched to this thread, the
// timer tick on, console output not copied to standard output.
void start_machine(sim::SimPc& pc);

}  // namespace bench
