/*
 * Reads process figures from Linux's /proc, holds processes to a core, and brings up a simulated
 * PC. The measuring functions keep nothing between calls: a caller takes cpu_ticks before and
 * after a stretch of work and uses the difference.
 */
#include "bench_support.h"

#include <sched.h>
#include <time.h>

#include <filesystem>

#include <fstream>
#include <set>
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

// The command name may itself hold spaces or parentheses, so fields are counted from the last ')'
// of the line.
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

std::string pin_to_core(pid_t pid, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    std::string shown;
    int threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator(task_dir, ec)) {
        pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        // Affinity belongs to a thread, not the process, so each task is set by its own id.
        if (sched_setaffinity(tid, sizeof set, &set) != 0) return "";
        ++threads;
    }
    if (ec || threads == 0) return "";
    // Read back after all are set: what the system holds them to.
    std::set<std::string> lists;
    for (const auto& entry : std::filesystem::directory_iterator(task_dir, ec)) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:\t", 0) == 0) lists.insert(line.substr(19));
    }
    // The set folds equal lists: threads all on core 5 show "5", while one still on 0-7 gives "0-7
    // / 5".
    for (const std::string& l : lists) shown += (shown.empty() ? "" : " / ") + l;
    shown = std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", allowed cores " + shown;
    return shown;
}

// The request hook is in place before the machine starts, and the tick begins last, once there is
// a current machine.
void start_machine(sim::SimPc& pc) {
    hosted::interrupts_init();
    hosted::set_plain_output(false);
    set_current_machine(&pc);
    pc.on_interrupt_request = [] { hosted::request_interrupt(); };
    pc.start();
    hosted::tick_start();
}

}  // namespace bench
