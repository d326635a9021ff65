// netdiag_rate: how many frames a second the network runs move, each figure beside
// the bound it can reach on this machine.
//
//   - internal loopback on one station, with fixed 1514-byte frames, fixed 60-byte
//     frames and the automatic length cycle (60..1514), against the one-frame-in-flight
//     bound at 100 Mb/s (a frame's wire time: preamble, frame, check sequence, gap);
//   - ping-pong between two processes joined by the udp cable, 1514 and 60 bytes,
//     against the bound the responder's polling leaves: after each echo it waits one
//     delay_ms (1) pass before it looks at the echo again, and only then takes the
//     next frame. The two wire crossings of a round trip (the echo out, the master's
//     next frame in) fall within that pass at 100 Mb/s, so a round trip takes at least
//     the longer of the two; the sum of the two, a looser figure, is shown beside it;
//   - the CPU share of each process while it runs;
//   - the round trips a second a raw UDP ping-pong of 1514- and 60-byte datagrams
//     reaches between two threads on this machine, to tell transport from program cost;
//   - the load average before and after, since every figure depends on free processors.
//
//   netdiag_rate [--one-core CORE[,CORE2]]
// With --one-core every thread of the loopback station and of the ping-pong master is
// held to CORE, and those of the responder to CORE2 (CORE + 1 by default): a station
// that has one processor to itself, as on a PC with one. The cores are shown as the
// system reads them back.
//
// The real program runs in detached tmux sessions; frame counts are read from the
// statistics window through the control socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "machine_text.h"
#include "support/bench_support.h"
#include "temp_dir.h"
#include "tmux_session.h"
#include "udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MEASURE_MS = 5000;
constexpr int START_TIMEOUT_MS = 20000;
constexpr double WIRE_MBPS = 100.0;
constexpr double RESPONDER_WAIT_US = 1000.0;

double wire_us(double frame_bytes) { return (8 + frame_bytes + 4 + 12) * 8 / WIRE_MBPS; }

struct Station {
    std::unique_ptr<TmuxSession> session;

    // Straight to the control socket, not through the tool: a poll takes no process start.
    std::string control(const std::string& command) const {
        return control_command(session->control_path(), command);
    }
    // The characters of one screen row.
    std::string row(int r) const {
        ScreenDump d{};
        return parse_screen_dump(control("screen"), d) ? d.text(r, 0, 80) : "";
    }
    long number(int r, int col) const {
        std::string t = row(r);
        if (t.size() < static_cast<std::size_t>(col)) return -1;
        return std::strtol(t.c_str() + col, nullptr, 10);
    }
    bool wait(int r, int col, const std::string& text, int timeout_ms = START_TIMEOUT_MS) const {
        Clock::time_point t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::milliseconds(timeout_ms)) {
            std::string t = row(r);
            if (t.size() >= col + text.size() && t.compare(static_cast<std::size_t>(col), text.size(), text) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void keys(const std::string& k) const { session->send_keys(k); }
    pid_t pid() const { return session->program_pid(); }
};

Station start(const TempDir& dir, const std::string& name, const CardText& card) {
    std::string machine = dir.write(name + ".toml", MachineText{.cards = {card}}.text());
    Station s{std::make_unique<TmuxSession>(
        "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", machine}, {"TERM", "xterm-256color"}})};
    s.wait(11, 51, "F1. Network Diagnose");
    return s;
}

std::string shown_length(int length) {
    std::string t = std::to_string(length);
    return std::string(5 - t.size(), ' ') + t;
}

// Sets the master's frame length with the keys of the run, at most ten keys at a time
// (the keyboard buffer holds only so many unread keys), each group checked on the
// screen. Returns false when the run did not show the length.
bool set_length(const Station& m, int length) {
    // An arrow key ends the automatic lengths; the length then holds still.
    m.keys("Up");
    long v = -1;
    for (int tries = 0; tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long again = m.number(2, 69);
        if (again >= 0 && again == v) break;
        v = again;
    }
    if (v < 0) return false;
    auto press = [&](const char* key, int step, int n) {
        std::string k;
        for (int i = 0; i < n; ++i) {
            k += std::string(" ") + key;
            v += step;
            if (step > 0 && v > 1514) v = 1514;
            if (step < 0 && v < 14) v = 16;
        }
        m.keys(k);
        return m.wait(2, 69, shown_length(static_cast<int>(v)));
    };
    while (v > length + 9)
        if (!press("NPage", -10, static_cast<int>(std::min<long>(10, (v - length) / 10)))) return false;
    while (v + 10 <= length)
        if (!press("PPage", 10, static_cast<int>(std::min<long>(10, (length - v) / 10)))) return false;
    if (v < length && !press("Up", 1, static_cast<int>(length - v))) return false;
    if (v > length && !press("Down", -1, static_cast<int>(v - length))) return false;
    return v == length;
}

struct Rate {
    double frames_per_s;
    double cpu_share[2];
};

// Frames a second counted on the master's transmit column over the measuring time,
// and the CPU share of the given processes meanwhile.
Rate measure(const Station& m, const std::vector<const Station*>& watched) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the new length settles
    long ticks0[2] = {0, 0};
    for (std::size_t i = 0; i < watched.size(); ++i) ticks0[i] = bench::cpu_ticks(watched[i]->pid());
    long tx0 = m.number(6, 28);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(MEASURE_MS));
    long tx1 = m.number(6, 28);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    Rate r{(tx1 - tx0) / s, {0, 0}};
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < watched.size(); ++i)
        r.cpu_share[i] = (bench::cpu_ticks(watched[i]->pid()) - ticks0[i]) / hz / s;
    return r;
}

// The rate as a share of its bound, and, where a target holds for that share, the
// share as a ratio to the target (1.000 is the target; below it the target is not met).
void report(const char* what, double rate, double bound, double target) {
    double ratio = rate / bound;
    std::printf("  %-40s %9.0f frames/s  bound %9.0f  %5.1f %% of it", what, rate, bound, 100 * ratio);
    if (target > 0)
        std::printf("  target %2.0f %%: ratio %.3f  %s", 100 * target, ratio / target,
                    ratio >= target ? "met" : "not met");
    std::printf("\n");
    std::fflush(stdout);
}

// Pins the station's process when asked to; says where it runs.
void place(const Station& s, const char* name, int core) {
    if (core < 0) return;
    std::string shown = bench::pin_to_core(s.pid(), core);
    if (shown.empty()) std::printf("  %s: could not be held to core %d: the figures below are not for one core\n", name, core);
    else std::printf("  %s held to core %d: %s\n", name, core, shown.c_str());
}

void report_length(const Station& m, int length) {
    if (!set_length(m, length)) std::printf("  the run did not take the frame length %d: the figures below are not for it\n", length);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Round trips a second of a datagram between two threads on loopback.
double raw_udp_round_trips(std::size_t bytes) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in aa{}, ba{};
    for (auto* s : {&aa, &ba}) {
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    bind(a, reinterpret_cast<sockaddr*>(&aa), sizeof aa);
    bind(b, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
    socklen_t len = sizeof aa;
    getsockname(a, reinterpret_cast<sockaddr*>(&aa), &len);
    len = sizeof ba;
    getsockname(b, reinterpret_cast<sockaddr*>(&ba), &len);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<uint8_t> buf(2048);
        while (!stop.load()) {
            pollfd p{b, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(b, buf.data(), buf.size(), 0);
            if (n > 0) sendto(b, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&aa), sizeof aa);
        }
    });
    std::vector<uint8_t> frame(bytes, 0x5A);
    long trips = 0;
    Clock::time_point t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
        sendto(a, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
        pollfd p{a, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        if (recv(a, frame.data(), frame.size(), 0) > 0) ++trips;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.store(true);
    echo.join();
    close(a);
    close(b);
    return trips / s;
}

}  // namespace

constexpr double LOOPBACK_TARGET = 0.98;
constexpr double PING_PONG_TARGET = 0.95;

int main(int argc, char** argv) {
    int core = -1, core2 = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--one-core" && i + 1 < argc) {
            char* end = nullptr;
            core = static_cast<int>(std::strtol(argv[++i], &end, 10));
            core2 = *end == ',' ? static_cast<int>(std::strtol(end + 1, &end, 10)) : core + 1;
            if (*end != 0 || core < 0 || core2 < 0) core = -2;
        } else {
            core = -2;
        }
        if (core == -2) {
            std::fprintf(stderr, "usage: netdiag_rate [--one-core CORE[,CORE2]]\n");
            return 2;
        }
    }
    TempDir dir("zntest-netdiag-rate");
    if (!dir.made()) return 1;
    std::printf("netdiag_rate: frames a second of the network runs, as a ratio to their bound\n");
    std::printf("load average before: %s (%ld processors)\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

    double bound_1514 = 1e6 / wire_us(1514), bound_60 = 1e6 / wire_us(60);
    double mean_wire = 0;
    for (int l = 60; l <= 1514; ++l) mean_wire += wire_us(l);
    double bound_cycle = 1e6 / (mean_wire / 1455);

    {
        Station s = start(dir, "loop", CardText{.cable = "none"});
        std::printf("internal loopback, one station:\n");
        place(s, "the station", core);
        s.keys("F1");
        s.wait(9, 36, "Network    Diagnose");
        s.keys("Up Enter");
        s.wait(2, 12, "Zt540xx Internal loopback Diagnose");
        s.keys("Space");
        s.wait(22, 45, "Tx:", 10000);
        Rate cycle = measure(s, {&s});
        report_length(s, 1514);
        Rate big = measure(s, {&s});
        report_length(s, 60);
        Rate small = measure(s, {&s});
        report("1514-byte frames", big.frames_per_s, bound_1514, LOOPBACK_TARGET);
        report("60-byte frames", small.frames_per_s, bound_60, 0);
        report("automatic length cycle 60..1514", cycle.frames_per_s, bound_cycle, 0);
        std::printf("  CPU share of the process: %.0f %% (1514), %.0f %% (60), %.0f %% (cycle)\n",
                    100 * big.cpu_share[0], 100 * small.cpu_share[0], 100 * cycle.cpu_share[0]);
    }
    {
        uint16_t pm = free_udp_port(), pr = free_udp_port();
        auto card = [](const char* station, uint16_t local, uint16_t remote) {
            return CardText{.station = station, .cable = "udp", .local = "127.0.0.1:" + std::to_string(local),
                            .remote = "127.0.0.1:" + std::to_string(remote)};
        };
        Station r = start(dir, "responder", card("00-5A-54-00-00-02", pr, pm));
        Station m = start(dir, "master", card("00-5A-54-00-00-01", pm, pr));
        std::printf("ping-pong, master and responder in two processes:\n");
        place(m, "the master", core);
        place(r, "the responder", core2);
        r.keys("F1");
        r.wait(9, 36, "Network    Diagnose");
        r.keys("Down Enter");
        r.wait(2, 12, "Zt540xx Ping-Pong Slave Mode");
        m.keys("F1");
        m.wait(9, 36, "Network    Diagnose");
        m.keys("Enter");
        m.wait(2, 12, "Zt540xx Ping-Pong Master Mode Diagnose");
        m.keys("Space");
        m.wait(22, 45, "Tx:", 10000);
        report_length(m, 1514);
        Rate big = measure(m, {&m, &r});
        report_length(m, 60);
        Rate small = measure(m, {&m, &r});
        for (int length : {1514, 60}) {
            const Rate& rate = length == 1514 ? big : small;
            double crossings = 2 * wire_us(length);
            std::string what = std::to_string(length) + "-byte frames";
            report(what.c_str(), rate.frames_per_s, 1e6 / std::max(crossings, RESPONDER_WAIT_US), PING_PONG_TARGET);
            std::printf("  %-40s %9s           sum of wait and crossings %9.0f  ratio %5.1f %%\n", "", "",
                        1e6 / (crossings + RESPONDER_WAIT_US), 100 * rate.frames_per_s * (crossings + RESPONDER_WAIT_US) / 1e6);
        }
        std::printf("  CPU share: master %.0f %%, responder %.0f %% (1514); master %.0f %%, responder %.0f %% (60)\n",
                    100 * big.cpu_share[0], 100 * big.cpu_share[1], 100 * small.cpu_share[0], 100 * small.cpu_share[1]);
    }
    for (std::size_t bytes : {std::size_t{1514}, std::size_t{60}}) {
        double raw = raw_udp_round_trips(bytes);
        std::printf("raw UDP round trips of %zu bytes between two threads: %.0f a second (%.1f us each)\n", bytes, raw,
                    raw > 0 ? 1e6 / raw : 0);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}
