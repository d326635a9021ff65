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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"

namespace {

using bench::shell_quote;

using Clock = std::chrono::steady_clock;

constexpr int MEASURE_S = 10;
constexpr int SETTLE_MS = 1500;
constexpr int START_TIMEOUT_MS = 20000;
constexpr int LINK_TIMEOUT_MS = 10000;
constexpr int LINK_ROUNDS = 5;

std::string g_tmux_socket;
std::string g_control_path;

std::string tmux(const std::string& args) { return bench::tmux_command(g_tmux_socket, args); }

std::string control(const std::string& command) { return bench::control_command(g_control_path, command); }

struct Screen {
    uint8_t ch[25][80];
    uint8_t attr[25][80];
    std::string text(int row, int col, int len) const {
        return std::string(reinterpret_cast<const char*>(&ch[row][col]), static_cast<std::size_t>(len));
    }
};

bool read_screen(Screen& s) {
    std::istringstream in(control("screen"));
    std::string line;
    for (int r = 0; r < 25; ++r) {
        if (!std::getline(in, line) || line.size() < 320) return false;
        for (int c = 0; c < 80; ++c) {
            s.ch[r][c] = static_cast<uint8_t>(std::stoul(line.substr(static_cast<std::size_t>(c * 4), 2), nullptr, 16));
            s.attr[r][c] = static_cast<uint8_t>(std::stoul(line.substr(static_cast<std::size_t>(c * 4 + 2), 2), nullptr, 16));
        }
    }
    return true;
}

// Polls the screen until pred holds; the milliseconds it took, or -1 on timeout.
double wait_screen(const std::function<bool(const Screen&)>& pred, int timeout_ms) {
    Clock::time_point t0 = Clock::now();
    Screen s{};
    for (;;) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (read_screen(s) && pred(s)) return ms;
        if (ms > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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

struct Screenful {
    const char* name;
    const char* args;
    const char* keys;  // typed once the main menu is up
    std::function<bool(const Screen&)> ready;
    // The link cells: whether they show a link, whether they show none.
    std::function<bool(const Screen&)> link_up, link_down;
};

bool start_program(const Screenful& s) {
    std::string program = "env -u ZNTEST_MACHINE ZNTEST_CONTROL=" + shell_quote(g_control_path) + " TERM=xterm-256color " +
                          shell_quote(ZNTEST_BINARY) + " " + s.args;
    tmux("-f /dev/null new-session -d -x 80 -y 25 " + shell_quote(program));
    auto menu_up = [&s](const Screen& sc) {
        return std::string(s.args) == "/v" ? sc.attr[11][50] == 0x4B : sc.attr[6][21] == 0x4B;
    };
    if (wait_screen(menu_up, START_TIMEOUT_MS) < 0) return false;
    if (*s.keys) tmux(std::string("send-keys -t 0 ") + s.keys);
    return wait_screen(s.ready, START_TIMEOUT_MS) >= 0;
}

void report_link(const Screenful& s) {
    std::vector<double> down, up;
    for (int round = 0; round < LINK_ROUNDS; ++round) {
        control("cable none");
        down.push_back(wait_screen(s.link_down, LINK_TIMEOUT_MS));
        control("cable loopback");
        up.push_back(wait_screen(s.link_up, LINK_TIMEOUT_MS));
    }
    auto show = [](const char* what, std::vector<double> v) {
        if (std::find(v.begin(), v.end(), -1.0) != v.end()) {
            std::printf("    %-34s not seen within %d ms\n", what, LINK_TIMEOUT_MS);
            return;
        }
        std::sort(v.begin(), v.end());
        std::printf("    %-34s median %6.1f ms, max %6.1f ms (%zu changes)\n", what, v[v.size() / 2], v.back(),
                    v.size());
    };
    show("link display after unplugging:", down);
    show("link display after re-plugging:", up);
}

}  // namespace

int main() {
    char dir[] = "/tmp/zntest-idle-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    g_control_path = std::string(dir) + "/control.sock";
    g_tmux_socket = "zntest-idle-" + std::to_string(getpid());
    const long ticks_per_s = sysconf(_SC_CLK_TCK);

    auto expert_link = [](const Screen& s) { return s.attr[18][21] == 0x1F && s.text(18, 21, 3) != "..."; };
    auto expert_none = [](const Screen& s) { return s.attr[18][21] == 0x9F && s.text(18, 21, 3) == "..."; };
    auto nic_link = [](const Screen& s) { return s.attr[17][50] == 0x1B && s.text(17, 50, 3) != "..."; };
    auto nic_none = [](const Screen& s) { return s.attr[17][50] == 0x9F && s.text(17, 50, 3) == "..."; };
    const Screenful screens[] = {
        {"expert menu (/v)", "/v", "", expert_link, expert_link, expert_none},
        {"basic menu", "", "", [](const Screen& s) { return s.attr[6][21] == 0x4B; }, nullptr, nullptr},
        {"NIC Information window", "", "F1", nic_link, nic_link, nic_none},
    };

    std::printf("zntest idle cost: CPU share of one core over %d s, built-in machine\n", MEASURE_S);
    int status = 0;
    for (const Screenful& s : screens) {
        std::printf("  %s\n", s.name);
        if (!start_program(s)) {
            std::printf("    did not come up\n");
            status = 1;
            tmux("kill-server");
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        pid_t pid = static_cast<pid_t>(std::atol(tmux("display -p -t 0 '#{pane_pid}'").c_str()));
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        if (comm != "zntest") {
            // The pane's shell did not exec the program: measuring it would say nothing.
            std::printf("    the pane runs \"%s\", not zntest\n", comm.c_str());
            status = 1;
            tmux("kill-server");
            continue;
        }
        long t0 = cpu_ticks(pid);
        Clock::time_point w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(MEASURE_S));
        long t1 = cpu_ticks(pid);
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
        tmux("send-keys -t 0 Escape Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tmux("kill-server");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
