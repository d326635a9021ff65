// terminal_response: how the terminal front end answers, as ratios to its bounds.
//
// The real program runs in a detached tmux session at its card list (a machine file
// with two cards). Measured: the time from a lone Esc to the end of the program (a
// lone Esc waits only the short escape delay for a sequence to follow), the bytes the
// terminal gets for a key that changes one cell, and the bytes it gets while the
// screen does not change.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/maker_vendor.h"
#include "support/bench_support.h"

namespace {

using bench::shell_quote;

using Clock = std::chrono::steady_clock;

constexpr int START_TIMEOUT_MS = 20000;
constexpr int ROUNDS = 5;
constexpr double ESC_BOUND_MS = 700;
constexpr double KEY_BYTES_BOUND = 100;
constexpr int IDLE_S = 2;

std::string g_socket;
std::string g_dir;

std::string tmux(const std::string& args) {
    return bench::tmux_command(g_socket, "-f /dev/null " + args);
}

bool wait_for(const std::string& what, const std::string& needle, int timeout_ms, double* ms = nullptr) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if ((what == "dead" ? tmux("display -p -t 0 '#{pane_dead}'").rfind("1", 0) == 0
                            : tmux("capture-pane -p -t 0").find(needle) != std::string::npos)) {
            if (ms != nullptr) *ms = elapsed;
            return true;
        }
        if (elapsed > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool start_program() {
    tmux("kill-server");
    std::string program = "env ZNTEST_MACHINE=" + shell_quote(g_dir + "/two.toml") + " TERM=xterm-256color " +
                          shell_quote(ZNTEST_BINARY) + " /v";
    tmux("new-session -d -x 80 -y 25 " + shell_quote(program) + " \\; set remain-on-exit on \\; set -s escape-time 0");
    return wait_for("text", "Select a card to run diagnostic program.", START_TIMEOUT_MS);
}

std::uintmax_t file_size(const std::string& path) {
    std::error_code ec;
    std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

int main() {
    char dir[] = "/tmp/zntest-response-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    g_dir = dir;
    g_socket = "zntest-response-" + std::to_string(getpid());
    std::ofstream(g_dir + "/two.toml") << "[[card]]\nbus=0\ndevice=3\nvendor=" << maker_vendor_literal() << "\ndevice_id=0x5402\n"
                                          << "[[card]]\nbus=0\ndevice=5\nvendor=" << maker_vendor_literal() << "\ndevice_id=0x5402\n";
    int status = 0;
    std::printf("zntest terminal response (ratio to bound; 1.00 is the bound)\n");

    std::vector<double> esc;
    for (int round = 0; round < ROUNDS; ++round) {
        if (!start_program()) {
            std::printf("  the program did not come up\n");
            status = 1;
            break;
        }
        Clock::time_point t0 = Clock::now();
        tmux("send-keys -t 0 Escape");
        if (!wait_for("dead", "", START_TIMEOUT_MS)) {
            std::printf("  Esc did not end the program\n");
            status = 1;
            break;
        }
        esc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!esc.empty()) {
        double worst = 0, sum = 0;
        for (double v : esc) {
            worst = v > worst ? v : worst;
            sum += v;
        }
        std::printf("  lone Esc to exit:       mean %6.1f ms, worst %6.1f ms   ratio %.2f (bound %.0f ms)\n",
                    sum / static_cast<double>(esc.size()), worst, worst / ESC_BOUND_MS, ESC_BOUND_MS);
    }

    if (start_program()) {
        std::string log = g_dir + "/pane-output";
        tmux("pipe-pane -o -t 0 " + shell_quote("cat >> " + shell_quote(log)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tmux("send-keys -t 0 4");
        wait_for("text", "\n4", START_TIMEOUT_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::uintmax_t key_bytes = file_size(log);
        std::this_thread::sleep_for(std::chrono::seconds(IDLE_S));
        std::uintmax_t idle_bytes = file_size(log) - key_bytes;
        std::printf("  one cell changed:       %4ju bytes                       ratio %.2f (bound %.0f bytes)\n",
                    key_bytes, static_cast<double>(key_bytes) / KEY_BYTES_BOUND, KEY_BYTES_BOUND);
        std::printf("  unchanged screen, %d s:  %4ju bytes                       (bound 0 bytes)\n", IDLE_S,
                    idle_bytes);
        if (idle_bytes != 0) status = 1;
    } else {
        status = 1;
    }
    tmux("kill-server");
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
    return status;
}
