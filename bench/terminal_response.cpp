// terminal_response: how the terminal front end answers, as ratios to its bounds.
//
// The real program runs in a detached tmux session at its card list (a machine file
// with two cards). Measured: the time from a lone Esc to the end of the program (a
// lone Esc waits only the short escape delay for a sequence to follow), the bytes the
// terminal gets for a key that changes one cell, and the bytes it gets while the
// screen does not change.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int START_TIMEOUT_MS = 20000;
constexpr int ROUNDS = 5;
constexpr double ESC_BOUND_MS = 100;
constexpr double KEY_BYTES_BOUND = 10;
constexpr int IDLE_S = 2;

std::unique_ptr<TmuxSession> g_session;

// Polled more often than the session's own waits do, for the figure's sake.
bool wait_for(const std::string& what, const std::string& needle, int timeout_ms, double* ms = nullptr) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if ((what == "dead" ? g_session->display("#{pane_dead}").rfind("1", 0) == 0
                            : g_session->capture().find(needle) != std::string::npos)) {
            if (ms != nullptr) *ms = elapsed;
            return true;
        }
        if (elapsed > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool start_program(const std::string& machine) {
    g_session.reset();
    g_session = std::make_unique<TmuxSession>(
        "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", machine}, {"TERM", "xterm-256color"}});
    return wait_for("text", "Select a card to run diagnostic program.", START_TIMEOUT_MS);
}

std::uintmax_t file_size(const std::string& path) {
    std::error_code ec;
    std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

int main() {
    TempDir dir("zntest-response");
    if (!dir.made()) return 1;
    const std::string two = dir.write("two.toml", MachineText{.cards = {CardText{}, CardText{.device = 5}}}.text());
    int status = 0;
    std::printf("zntest terminal response (ratio to target; 1.00 is the target)\n");

    std::vector<double> esc;
    for (int round = 0; round < ROUNDS; ++round) {
        if (!start_program(two)) {
            std::printf("  the program did not come up\n");
            status = 1;
            break;
        }
        Clock::time_point t0 = Clock::now();
        g_session->send_keys("Escape");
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
        std::printf("  lone Esc to exit:       mean %6.1f ms, worst %6.1f ms   ratio %.3f (target %.0f ms)  %s\n",
                    sum / static_cast<double>(esc.size()), worst, worst / ESC_BOUND_MS, ESC_BOUND_MS,
                    worst <= ESC_BOUND_MS ? "met" : "not met");
    }

    if (start_program(two)) {
        std::string log = dir.file("pane-output");
        g_session->tmux({"pipe-pane", "-o", "-t", TmuxSession::SESSION, "cat >> " + shell_quote(log)});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_session->send_keys("4");
        wait_for("text", "\n4", START_TIMEOUT_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::uintmax_t key_bytes = file_size(log);
        std::this_thread::sleep_for(std::chrono::seconds(IDLE_S));
        std::uintmax_t idle_bytes = file_size(log) - key_bytes;
        std::printf("  one cell changed:       %4ju bytes                       ratio %.1f (target %.0f bytes)  %s\n",
                    key_bytes, static_cast<double>(key_bytes) / KEY_BYTES_BOUND, KEY_BYTES_BOUND,
                    key_bytes <= KEY_BYTES_BOUND ? "met" : "not met");
        std::printf("  unchanged screen, %d s:  %4ju bytes                       (target 0 bytes)  %s\n", IDLE_S,
                    idle_bytes, idle_bytes == 0 ? "met" : "not met");
    } else {
        status = 1;
    }
    g_session.reset();
    return status;
}
