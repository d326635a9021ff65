// What the benchmarks share beyond the test tools (temporary folders, machine files,
// the terminal driver, the control socket's client): the monotonic clock, a process's
// processor time, and the simulated PC brought up as the program brings up its machine.
#pragma once

#include <sys/types.h>

namespace sim {
class SimPc;
}

namespace bench {

double now_ms();  // monotonic

// The processor time (user and system) the process has used, in clock ticks; -1 when
// it cannot be read.
long cpu_ticks(pid_t pid);

// The machine made current and started, interrupts dispatched to this thread, the
// timer tick on, console output not copied to standard output.
void start_machine(sim::SimPc& pc);

}  // namespace bench
