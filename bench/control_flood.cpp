// control_flood: the control socket under a client that sends 5,000 commands at once,
// as ratios to its bounds.
//
// The real program runs in a detached tmux session at its menu. Measured: a second
// client's answer time, idle and while a flooding client's 5,000 "screen" commands are
// answered (the flood read as fast as it comes); and the growth of the program's
// resident memory while a client that sends 5,000 "faults" commands reads none of its
// answers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "support/bench_support.h"
#include "tmux_session.h"

namespace {

constexpr int START_TIMEOUT_MS = 20000;
constexpr int FLOOD = 5000;
constexpr int IDLE_ROUNDS = 5;
constexpr std::size_t DURING_ROUNDS = 20;
constexpr double ANSWER_BOUND_MS = 250;     // a second client, however long the flood
constexpr double GROWTH_BOUND_KB = 8192;    // the process, for a client that reads nothing
constexpr int UNREAD_HOLD_MS = 3000;

std::string g_control;

// The time one "ping" on a connection of its own takes to be answered; negative when
// it is not answered "ok".
double ping_ms() {
    double t0 = bench::now_ms();
    std::string answer = control_command(g_control, "ping");
    return answer == "ok\n" ? bench::now_ms() - t0 : -1;
}

long resident_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string commands(const std::string& command) {
    std::string c;
    for (int i = 0; i < FLOOD; ++i) c += command + "\n";
    return c;
}

}  // namespace

int main() {
    // The built-in machine.
    auto session = std::make_unique<TmuxSession>(
        "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", ""}, {"TERM", "xterm-256color"}});
    g_control = session->control_path();
    int status = 0;
    std::printf("zntest control socket under a flood (ratio to bound; 1.00 is the bound)\n");
    // Up once its menu is: row 11, column 50 highlighted (attribute 4Bh).
    auto menu_up = [] {
        ScreenDump d{};
        return parse_screen_dump(control_command(g_control, "screen"), d) && d.attr[11][50] == 0x4B;
    };
    double up = bench::now_ms();
    while (!menu_up() && bench::now_ms() - up < START_TIMEOUT_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int pid = session->program_pid();
    if (!menu_up() || pid == 0) {
        std::printf("  the program did not come up\n");
        return 1;
    }

    double idle = 0;
    for (int i = 0; i < IDLE_ROUNDS; ++i) idle = std::max(idle, ping_ms());
    std::printf("  second client, idle:           worst %7.1f ms   ratio %.2f (bound %.0f ms)\n", idle,
                idle / ANSWER_BOUND_MS, ANSWER_BOUND_MS);

    // The flood, read as fast as its answers come.
    int flood = control_connect(g_control);
    std::atomic<int> answers{0};
    std::atomic<bool> reading{true};
    double first = 0, last = 0;
    std::thread reader([&] {
        std::string tail;
        std::vector<char> buf(65536);
        while (answers.load() < FLOOD && reading.load()) {
            pollfd p{flood, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            ssize_t n = recv(flood, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            tail.append(buf.data(), static_cast<std::size_t>(n));
            for (std::size_t at; (at = tail.find("\ncursor ")) != std::string::npos;) {
                std::size_t end = tail.find('\n', at + 1);
                if (end == std::string::npos) break;
                tail.erase(0, end + 1);
                if (answers.fetch_add(1) == 0) first = bench::now_ms();
                last = bench::now_ms();
            }
        }
    });
    std::string all = commands("screen");
    double sent = bench::now_ms();
    for (std::size_t off = 0; off < all.size();) {
        ssize_t n = send(flood, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> during;
    int at_last = 0;
    while (during.size() < DURING_ROUNDS && answers.load() < FLOOD) {
        double t = ping_ms();
        during.push_back(t < 0 ? 1e9 : t);
        at_last = answers.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    reader.join();
    close(flood);
    std::sort(during.begin(), during.end());
    double median = during.empty() ? 1e9 : during[during.size() / 2];
    double worst = during.empty() ? 1e9 : during.back();
    std::printf("  second client, during a flood: median %6.1f ms, worst %6.1f ms   ratio %.2f (bound %.0f ms)\n", median,
                worst, worst / ANSWER_BOUND_MS, ANSWER_BOUND_MS);
    std::printf("                                 %zu answers, the last after %d of the flood's %d\n", during.size(),
                at_last, FLOOD);
    std::printf("  the flood itself:              %d answers in %.1f s (first after %.1f ms)\n", answers.load(),
                (last - sent) / 1000, first - sent);
    double during_worst = worst;
    if (during_worst > ANSWER_BOUND_MS || answers.load() != FLOOD) status = 1;

    // A client that sends its commands and reads nothing; the fault list is a long
    // answer that takes no time to make.
    all = commands("faults");
    long before = resident_kb(pid);
    int greedy = control_connect(g_control);
    std::size_t accepted = 0;
    for (double t0 = bench::now_ms(); bench::now_ms() - t0 < UNREAD_HOLD_MS && accepted < all.size();) {
        ssize_t n = send(greedy, all.data() + accepted, all.size() - accepted, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) accepted += static_cast<std::size_t>(n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    long peak = before;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, resident_kb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    double growth = static_cast<double>(peak - before);
    std::printf("  unread answers, memory growth: %7.0f KiB   ratio %.2f (bound %.0f KiB), %zu of %zu command bytes taken\n",
                growth, growth / GROWTH_BOUND_KB, GROWTH_BOUND_KB, accepted, all.size());
    if (growth > GROWTH_BOUND_KB) status = 1;
    close(greedy);
    if (ping_ms() < 0) {
        std::printf("  the program stopped answering\n");
        status = 1;
    }
    return status;
}
