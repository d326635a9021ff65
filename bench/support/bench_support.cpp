/*
 * Gives the benchmarks a monotonic clock in milliseconds, a process's CPU use taken from /proc,
 * and a simulated PC started on the hosted interrupt and timer layer.
 */
#include "bench_support.h"

#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "machines/sim/sim_pc.h"
#include "platform/hosted/hosted.h"

namespace bench {

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Fields are counted from the last ")" because the command name may itself hold spaces or
// parentheses.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // After "pid (comm) ": state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

void start_machine(sim::SimPc& pc) {
    hosted::interrupts_init();
    hosted::set_plain_output(false);
    set_current_machine(&pc);
    // Set before start, so a request raised while the machine starts is already passed on.
    pc.on_interrupt_request = [] { hosted::request_interrupt(); };
    pc.start();
    hosted::tick_start();
}

}  // namespace bench
