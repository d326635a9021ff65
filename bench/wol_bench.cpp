// wol_bench: the wall time of one whole Wake-on-LAN exchange between two real zntest
// processes on a udp cable, per mode, against the sum of the waits the two sides
// prescribe on the path from Enter to the end.
//
// The prescribed waits on that path: the target's initialization (10 + 2 + 10 + 10 +
// 10 + 40 + 10 ms on revision 31h), the PMCSR test (1000 ms, then 400 ms in each of
// the three power states for the frame that must not leave), and the sender's three
// bursts (100 ms, then nine ordinary frames 100 ms apart each). Everything else (the
// frames themselves, the searches, the screen) is what the figure measures; the target
// is 1.02 of the prescribed waits. The steps of the exchange are timed as the two
// screens show them, each beside the prescribed waits it contains, to show where the
// time beyond went.
//
// Then the sender alone, with nobody on the cable: its wait for PKT1 is 15,000 passes
// of a 1 ms delay and a key check, so the pass time is the wait's time over 15,000,
// against the 1 ms the pass prescribes (a key check that slept in each pass, as it may
// in a menu that does nothing else, would make it several times as long).
#include <chrono>
#include <cstdio>
#include <filesystem>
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

constexpr int INIT_MS = 10 + 2 + 10 + 10 + 10 + 40 + 10;
constexpr int PMCSR_TEST_MS = 1000 + 3 * 400;
constexpr int BURSTS_MS = 3 * (100 + 9 * 100);
constexpr int PRESCRIBED_MS = INIT_MS + PMCSR_TEST_MS + BURSTS_MS;
constexpr int TIMEOUT_MS = 120000;
constexpr double TARGET = 1.02;

// A station in a folder of its own, which is the program's current directory.
std::unique_ptr<TmuxSession> station(const TempDir& root, const char* name, const char* id, uint16_t local,
                                     uint16_t remote) {
    std::string dir = root.file(name);
    std::filesystem::create_directories(dir);
    CardText card{.station = id, .cable = "udp", .local = "127.0.0.1:" + std::to_string(local),
                  .remote = "127.0.0.1:" + std::to_string(remote)};
    write_file(dir + "/machine.toml", MachineText{.cards = {card}}.text());
    return std::make_unique<TmuxSession>(
        "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", dir + "/machine.toml"}}, 80, 25, false, dir);
}

bool text_at(const TmuxSession& s, int row, int col, const std::string& text, int timeout_ms) {
    return s.wait_for_screen([&](const ScreenDump& d) { return d.text(row, col, static_cast<int>(text.size())) == text; },
                             timeout_ms);
}

// A step of the exchange as one side's screen shows it, and the prescribed waits that
// lie between the step before and this one.
struct Step {
    bool target;  // whose screen
    int row, col;
    std::string text;
    const char* name;
    int prescribed_ms;
    double seen_ms = -1;
};

std::vector<Step> steps(int mode) {
    std::string received = mode == 0 ? "Magic packet receive" : "Wakeup packet receive";
    return {
        {true, 6, 21, "End Initialize", "target initialized", INIT_MS},
        {false, 7, 21, "Receive PKT1", "sender has PKT1", 0},
        {true, 8, 21, "Receive ACK1", "target has ACK1", 10},  // one delay_ms (10) before the search
        {true, 9, 21, "PMCSR function", "PMCSR test passed", PMCSR_TEST_MS},
        {false, 9, 21, "Receive PKT2", "sender has PKT2", 0},
        {true, 14, 21, received, "wake event, power state 01", 100 + 9 * 100},
        {true, 15, 21, received, "wake event, power state 10", 100 + 9 * 100},
        {true, 16, 21, received, "wake event, power state 11", 100 + 9 * 100},
        {true, 19, 21, "Shut down PC for testing..", "target done", 0},
        {false, 17, 21, "Remote ACPI PC function....... OK!", "sender done", 0},
    };
}

// One exchange; returns its wall time in ms, or -1. The steps get the time each was
// first seen, from Enter on (both screens polled every millisecond or so).
long run_once(int mode, std::vector<Step>& seen) {
    TempDir root("wol-bench");
    if (!root.made()) return -1;
    long ms = -1;
    {
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        auto target = station(root, "a", "00-5A-54-00-0A-01", pa, pb);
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
        target->send_keys("Enter");
        seen = steps(mode);
        std::size_t next = 0;
        while (next < seen.size()) {
            double now = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (now > TIMEOUT_MS) return -1;
            ScreenDump d[2]{};
            bool got[2] = {parse_screen_dump(control_command(target->control_path(), "screen"), d[0]),
                           parse_screen_dump(control_command(sender->control_path(), "screen"), d[1])};
            for (std::size_t i = next; i < seen.size(); ++i) {
                Step& st = seen[i];
                int who = st.target ? 0 : 1;
                if (st.seen_ms < 0 && got[who] && d[who].text(st.row, st.col, static_cast<int>(st.text.size())) == st.text)
                    st.seen_ms = now;
            }
            while (next < seen.size() && seen[next].seen_ms >= 0) ++next;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ms = static_cast<long>(std::max(seen[seen.size() - 1].seen_ms, seen[seen.size() - 2].seen_ms));
    }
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
    std::printf("prescribed waits on the path: %d ms (initialization %d, PMCSR test %d, three bursts %d)\n",
                PRESCRIBED_MS, INIT_MS, PMCSR_TEST_MS, BURSTS_MS);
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
        double before = 0;
        for (const Step& st : seen) {
            std::printf("    %-28s at %7.1f ms: %6.1f ms since the step before, %5d ms of it prescribed\n", st.name,
                        st.seen_ms, st.seen_ms - before, st.prescribed_ms);
            before = st.seen_ms;
        }
    }
    constexpr int PKT1_PASSES = 15000;
    long alone = sender_alone();
    if (alone < 0) {
        std::printf("sender alone: the wait for PKT1 did not end\n");
        return 1;
    }
    double pass_ms = static_cast<double>(alone - INIT_MS) / PKT1_PASSES;
    std::printf("sender alone: PKT1 wait %ld ms for %d passes: %.4f ms a pass, target %.2f ms: ratio %.3f  %s\n",
                alone, PKT1_PASSES, pass_ms, TARGET, pass_ms / TARGET, pass_ms <= TARGET ? "met" : "not met");
    return status;
}
