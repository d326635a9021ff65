// idle_cpu: how much of one core zntest uses while it sits in a main menu waiting
// for a key, and how long its link display takes to follow a cable change.
//
// For each of the expert menu, the basic menu and the NIC Information window, the
// real program is started in a detached tmux session on the built-in machine; once
// the screen is up and settled, the process's CPU time (user + system, from
// /proc/PID/stat) is taken over 10 s of wall time. Where the screen shows the link,
// the cable is then pulled and re-plugged a few times through the control socket
// while the screen is polled for the change.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "support/bench_support.h"
#include "tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MEASURE_S = 10;
constexpr int SETTLE_MS = 1500;
constexpr int START_TIMEOUT_MS = 20000;
constexpr int LINK_TIMEOUT_MS = 10000;
constexpr int LINK_ROUNDS = 5;

std::unique_ptr<TmuxSession> g_session;

// Straight to the control socket, not through the tool: a poll takes no process start.
std::string control(const std::string& command) { return control_command(g_session->control_path(), command); }

// Polls the screen until pred holds; the milliseconds since t0 it took, or -1 on timeout.
double wait_screen(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms,
                   Clock::time_point t0 = Clock::now()) {
    ScreenDump s{};
    for (;;) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (parse_screen_dump(control("screen"), s) && pred(s)) return ms;
        if (ms > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Screenful {
    const char* name;
    const char* args;
    const char* keys;  // typed once the main menu is up
    std::function<bool(const ScreenDump&)> ready;
    // The link cells: whether they show a link, whether they show none.
    std::function<bool(const ScreenDump&)> link_up, link_down;
};

bool start_program(const Screenful& s) {
    // The built-in machine.
    g_session = std::make_unique<TmuxSession>(
        s.args, std::map<std::string, std::string>{{"ZNTEST_MACHINE", ""}, {"TERM", "xterm-256color"}});
    auto menu_up = [&s](const ScreenDump& sc) {
        return std::string(s.args) == "/v" ? sc.attr[11][50] == 0x4B : sc.attr[6][21] == 0x4B;
    };
    if (wait_screen(menu_up, START_TIMEOUT_MS) < 0) return false;
    if (*s.keys) g_session->send_keys(s.keys);
    return wait_screen(s.ready, START_TIMEOUT_MS) >= 0;
}

void report_link(const Screenful& s) {
    std::vector<double> down, up;
    // From the moment the command is sent: the screen may change before its answer is back.
    for (int round = 0; round < LINK_ROUNDS; ++round) {
        Clock::time_point t0 = Clock::now();
        control("cable none");
        down.push_back(wait_screen(s.link_down, LINK_TIMEOUT_MS, t0));
        t0 = Clock::now();
        control("cable loopback");
        up.push_back(wait_screen(s.link_up, LINK_TIMEOUT_MS, t0));
    }
    auto show = [](const char* what, std::vector<double> v) {
        if (std::find(v.begin(), v.end(), -1.0) != v.end()) {
            std::printf("    %-34s not seen within %d ms\n", what, LINK_TIMEOUT_MS);
            return;
        }
        std::sort(v.begin(), v.end());
        std::printf("    %-34s median %6.2f ms, max %6.2f ms (%zu changes, from the command sent)\n", what,
                    v[v.size() / 2], v.back(), v.size());
    };
    show("link display after unplugging:", down);
    show("link display after re-plugging:", up);
}

}  // namespace

int main() {
    const long ticks_per_s = sysconf(_SC_CLK_TCK);

    auto expert_link = [](const ScreenDump& s) { return s.attr[18][21] == 0x1F && s.text(18, 21, 3) != "..."; };
    auto expert_none = [](const ScreenDump& s) { return s.attr[18][21] == 0x9F && s.text(18, 21, 3) == "..."; };
    auto nic_link = [](const ScreenDump& s) { return s.attr[17][50] == 0x1B && s.text(17, 50, 3) != "..."; };
    auto nic_none = [](const ScreenDump& s) { return s.attr[17][50] == 0x9F && s.text(17, 50, 3) == "..."; };
    const Screenful screens[] = {
        {"expert menu (/v)", "/v", "", expert_link, expert_link, expert_none},
        {"basic menu", "", "", [](const ScreenDump& s) { return s.attr[6][21] == 0x4B; }, nullptr, nullptr},
        {"NIC Information window", "", "F1", nic_link, nic_link, nic_none},
    };

    std::printf("zntest idle cost: CPU share of one core over %d s, built-in machine\n", MEASURE_S);
    int status = 0;
    for (const Screenful& s : screens) {
        std::printf("  %s\n", s.name);
        if (!start_program(s)) {
            std::printf("    did not come up\n");
            status = 1;
            g_session.reset();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        pid_t pid = static_cast<pid_t>(std::atol(g_session->display("#{pane_pid}").c_str()));
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        if (comm != "zntest") {
            // The pane's shell did not exec the program: measuring it would say nothing.
            std::printf("    the pane runs \"%s\", not zntest\n", comm.c_str());
            status = 1;
            g_session.reset();
            continue;
        }
        long t0 = bench::cpu_ticks(pid);
        Clock::time_point w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(MEASURE_S));
        long t1 = bench::cpu_ticks(pid);
        double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        if (t0 < 0 || t1 < 0) {
            std::printf("    process %d not readable\n", static_cast<int>(pid));
            status = 1;
        } else {
            double share = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(ticks_per_s) / wall;
            std::printf("    CPU %6.2f %% of one core (%ld ticks of 1/%ld s in %.2f s)\n", share, t1 - t0,
                        ticks_per_s, wall);
        }
        if (s.link_up) report_link(s);
        g_session->send_keys("Escape Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_session.reset();
    }
    return status;
}
