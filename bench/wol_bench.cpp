// wol_bench: the wall time of one whole Wake-on-LAN exchange between two real zntest
// processes on a udp cable, per mode, against the sum of the waits the two sides
// prescribe on the path from Enter to the end.
//
// The prescribed waits on that path: the opening of the target's window (ten steps
// of 10 ms), the target's initialization (10 + 2, then 10 + 10 + 10 + 10 on a card
// with a link unit, the setup frame's 20 + 20, then 5 + 5 ms), the 10 ms before its
// first search for ACK1, the PMCSR test (1000 ms, then the 400 ms in each of the three
// power states for the frame that must not leave), and the sender's three bursts
// (100 ms, then nine ordinary frames 100 ms apart each). Everything else (the frames
// themselves, the searches, the screen, the key reaching the program, the 400 ms
// waits ending only at a timer tick, the sender's 20 ms pass between PKT2 and its
// search) is what the figure measures; the target is 1.02 of the prescribed waits.
// The steps of the exchange are timed by the target's frames, as its card's capture
// file holds them, each beside the prescribed waits it contains.
//
// Then the sender alone, with nobody on the cable: its wait for PKT1 is 15,000 passes
// of a 1 ms delay and a key check, so the pass time is the wait's time over 15,000,
// against the 1 ms the pass prescribes (a key check that slept in each pass, as it may
// in a menu that does nothing else, would make it several times as long).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"
#include "udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WINDOW_MS = 10 * 10;
constexpr int INIT_MS = 10 + 2 + 10 + 10 + 10 + 10 + 20 + 20 + 5 + 5;
constexpr int ACK1_SEARCH_MS = 10;
// A wait of "more than 400 ms" on the program's clock, which moves in timer ticks,
// ends at the eighth tick after its start: 7 to 8 ticks for the first of the PMCSR
// test (counted at its least), exactly 8 for the next two, each started just after the
// tick that ended the one before.
constexpr double TICK_MS = 54.925;
constexpr double PMCSR_TEST_MS = 1000 + 7 * TICK_MS + 2 * 8 * TICK_MS;
constexpr double PMCSR_NOMINAL_MS = 1000 + 3 * 400;
constexpr int BURSTS_MS = 3 * (100 + 9 * 100);
constexpr double PRESCRIBED_MS = WINDOW_MS + INIT_MS + ACK1_SEARCH_MS + PMCSR_TEST_MS + BURSTS_MS;
constexpr int TIMEOUT_MS = 120000;
constexpr double TARGET = 1.02;

// A station in a folder of its own, which is the program's current directory.
std::unique_ptr<TmuxSession> station(const TempDir& root, const char* name, const char* id, uint16_t local,
                                     uint16_t remote, const std::string& capture = "") {
    std::string dir = root.file(name);
    std::filesystem::create_directories(dir);
    CardText card{.station = id, .cable = "udp", .local = "127.0.0.1:" + std::to_string(local),
                  .remote = "127.0.0.1:" + std::to_string(remote), .capture = capture};
    write_file(dir + "/machine.toml", MachineText{.cards = {card}}.text());
    return std::make_unique<TmuxSession>(
        "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", dir + "/machine.toml"}}, 80, 25, false, dir);
}

// Straight to the control socket every millisecond, not through the tool: the end of
// the exchange is seen when it comes.
bool text_at(const TmuxSession& s, int row, int col, const std::string& text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ScreenDump d{};
        if (parse_screen_dump(control_command(s.control_path(), "screen"), d) &&
            d.text(row, col, static_cast<int>(text.size())) == text)
            return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A frame of the target's that marks a step of the exchange, and the prescribed waits
// between the step before (Enter, for the first) and the frame leaving.
struct Step {
    const char* text;  // the handshake text the frame starts with
    const char* name;
    double prescribed_ms;
    double at_ms = -1;  // from Enter
};

// The times the target's frames left, read back from its card's capture file (whole
// records, each stamped with the time of day when the card took the frame).
void read_capture(const std::string& path, double enter_wall_ms, std::vector<Step>& steps) {
    std::ifstream in(path, std::ios::binary);
    char header[24];
    if (!in.read(header, sizeof header)) return;
    std::size_t next = 0;
    for (;;) {
        uint32_t rec[4];
        if (!in.read(reinterpret_cast<char*>(rec), sizeof rec)) return;
        std::vector<char> frame(rec[2]);
        if (!in.read(frame.data(), static_cast<std::streamsize>(frame.size()))) return;
        if (next >= steps.size() || frame.size() < 14 + 12) continue;
        std::string text(frame.data() + 14, 12);
        if (text == steps[next].text) {
            steps[next].at_ms = rec[0] * 1000.0 + rec[1] / 1000.0 - enter_wall_ms;
            ++next;
        }
    }
}

double wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// One exchange; returns its wall time in ms, or -1. The steps get the times the
// target's handshake frames left, from Enter on.
long run_once(int mode, std::vector<Step>& steps) {
    TempDir root("wol-bench");
    if (!root.made()) return -1;
    long ms = -1;
    steps = {
        {"ACPIPACKET01", "target sends PKT1", WINDOW_MS + INIT_MS},
        {"ACPIPACKET02", "PMCSR test passed, PKT2", ACK1_SEARCH_MS + PMCSR_TEST_MS},
        {"ACPIPACKET02", "wake event in state 01", BURSTS_MS / 3},
        {"ACPIPACKET02", "wake event in state 10", BURSTS_MS / 3},
        {"ACPIPACKET03", "wake event in state 11", BURSTS_MS / 3},
    };
    double enter_wall = 0;
    {
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        auto target = station(root, "a", "00-5A-54-00-0A-01", pa, pb, root.file("target.pcap"));
        auto sender = station(root, "b", "00-5A-54-00-0B-02", pb, pa);
        auto ready = [](const ScreenDump& d) { return d.attr[11][50] == 0x4B; };
        if (!target->wait_for_screen(ready, 20000) || !sender->wait_for_screen(ready, 20000)) return -1;
        const char* key = mode == 0 ? "F5" : "F6";
        target->send_keys(key);
        sender->send_keys(key);
        auto menu = [](const ScreenDump& d) { return d.attr[11][31] == 0x4B; };
        if (!target->wait_for_screen(menu, 10000) || !sender->wait_for_screen(menu, 10000)) return -1;
        sender->send_keys("Down Enter");
        auto t0 = Clock::now();
        enter_wall = wall_ms();
        target->send_keys("Enter");
        if (text_at(*target, 19, 21, "Shut down PC for testing..", TIMEOUT_MS) &&
            text_at(*sender, 17, 21, "Remote ACPI PC function....... OK!", TIMEOUT_MS))
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    read_capture(root.file("target.pcap"), enter_wall, steps);
    return ms;
}

// The sender's wait for a PKT1 that never comes, from Enter to "Timeout!!", in ms.
long sender_alone() {
    TempDir root("wol-bench");
    if (!root.made()) return -1;
    long ms = -1;
    {
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        auto sender = station(root, "b", "00-5A-54-00-0B-02", pa, pb);
        auto ready = [](const ScreenDump& d) { return d.attr[11][50] == 0x4B; };
        if (!sender->wait_for_screen(ready, 20000)) return -1;
        sender->send_keys("F5");
        auto menu = [](const ScreenDump& d) { return d.attr[11][31] == 0x4B; };
        if (!sender->wait_for_screen(menu, 10000)) return -1;
        auto t0 = Clock::now();
        sender->send_keys("Down Enter");
        if (text_at(*sender, 19, 30, "Timeout!!", TIMEOUT_MS))
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    return ms;
}

}  // namespace

int main() {
    std::printf("wol_bench: one whole exchange between two zntest processes on a udp cable\n");
    std::printf("prescribed waits on the path: %.1f ms (window %d, initialization %d, ACK1 search %d, PMCSR test %.1f "
                "on the tick clock, three bursts %d)\n",
                PRESCRIBED_MS, WINDOW_MS, INIT_MS, ACK1_SEARCH_MS, PMCSR_TEST_MS, BURSTS_MS);
    int status = 0;
    for (int mode = 0; mode < 2; ++mode) {
        std::vector<Step> seen;
        long ms = run_once(mode, seen);
        const char* name = mode == 0 ? "magic packet (F5)" : "wake-up frame (F6)";
        if (ms < 0) {
            std::printf("%-20s  did not complete\n", name);
            status = 1;
            continue;
        }
        double ratio = static_cast<double>(ms) / PRESCRIBED_MS;
        std::printf("%-20s  %6ld ms   %.3f of the prescribed waits, target %.2f: ratio %.3f  %s\n", name, ms, ratio,
                    TARGET, ratio / TARGET, ratio <= TARGET ? "met" : "not met");
        std::printf("%-20s  (%.3f of the waits with the three 400 ms taken as 400 ms)\n", "",
                    static_cast<double>(ms) / (PRESCRIBED_MS - PMCSR_TEST_MS + PMCSR_NOMINAL_MS));
        double before = 0;
        for (const Step& st : seen) {
            if (st.at_ms < 0) {
                std::printf("    %-28s not in the capture\n", st.name);
                break;
            }
            std::printf("    %-28s at %7.1f ms: %6.1f ms since the step before, %6.1f ms of it prescribed\n", st.name,
                        st.at_ms, st.at_ms - before, st.prescribed_ms);
            before = st.at_ms;
        }
        std::printf("    %-28s at %7ld ms: %6.1f ms since the step before\n", "both screens show the end", ms,
                    static_cast<double>(ms) - before);
    }
    constexpr int PKT1_PASSES = 15000;
    long alone = sender_alone();
    if (alone < 0) {
        std::printf("sender alone: the wait for PKT1 did not end\n");
        return 1;
    }
    double pass_ms = static_cast<double>(alone - WINDOW_MS - INIT_MS) / PKT1_PASSES;
    std::printf("sender alone: PKT1 wait %ld ms for %d passes: %.4f ms a pass, target %.2f ms: ratio %.3f  %s\n",
                alone, PKT1_PASSES, pass_ms, TARGET, pass_ms / TARGET, pass_ms <= TARGET ? "met" : "not met");
    return status;
}
