// The udp cable of the real binary, as a technician meets it through zntest-machine:
// datagrams that are no frame of the cable counted in the card's status, and a port
// that is taken at run time answered as an error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine_text.h"
#include "process_run.h"
#include "temp_dir.h"
#include "tmux_session.h"
#include "udp_peer.h"

namespace {

constexpr int START_MS = 60000;
constexpr int COUNT_MS = 30000;

class UdpCableRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    // zntest /v on one card with a udp cable from `local` to `remote`, at its menu.
    std::unique_ptr<TmuxSession> start(const std::string& local, const std::string& remote) {
        std::string path =
            temp_.write("udp.toml", MachineText{.cards = {CardText{.cable = "udp", .local = local, .remote = remote}}}.text());
        auto s = std::make_unique<TmuxSession>("/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", path}});
        EXPECT_TRUE(s->started());
        // Row 11, column 50: the highlight of the menu's first entry.
        EXPECT_TRUE(s->wait_for_screen([](const ScreenDump& d) { return d.attr[11][50] == 0x4B; }, START_MS))
            << s->capture();
        return s;
    }
    // zntest-machine with the words given: its exit status and what it printed.
    static int tool(const TmuxSession& s, const std::vector<std::string>& words, std::string& out) {
        ToolRun r = run_machine_tool(s.control_path(), words, 30000);
        out = r.out;
        return r.status;
    }
    TempDir temp_{"zntest-udp-run"};
};

}  // namespace

TEST_F(UdpCableRun, DatagramsThatAreNoFrameOfTheCableAreCountedInTheStatus) {
    UdpPeer far, stranger;
    std::string local = "127.0.0.1:" + std::to_string(free_udp_port());
    std::unique_ptr<TmuxSession> s = start(local, far.address());
    uint16_t port = static_cast<uint16_t>(std::stoi(local.substr(local.find(':') + 1)));
    const std::vector<uint8_t> frame(100, 0x5A);
    for (int i = 0; i < 5; ++i) stranger.send_to(port, frame);
    for (std::size_t n : {std::size_t{0}, std::size_t{13}, std::size_t{1515}, std::size_t{65507}})
        far.send_to(port, std::vector<uint8_t>(n, 0xA5));
    far.send_to(port, frame);  // a frame, taken
    std::string expected = "ok cable udp " + local + " " + far.address() + " partner auto link 100fd dropped 4 refused 5\n";
    std::string out;
    EXPECT_TRUE(wait_until([&] { return tool(*s, {"card", "0", "status"}, out) == 0 && out == expected; }, COUNT_MS))
        << out;
    s->send_keys("Escape");
    int status = -1;
    EXPECT_TRUE(s->wait_exit(30000, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(UdpCableRun, APortTakenAtRunTimeIsAnsweredAsAnError) {
    UdpPeer far, taken;
    std::string local = "127.0.0.1:" + std::to_string(free_udp_port());
    std::unique_ptr<TmuxSession> s = start(local, far.address());
    std::string out;
    EXPECT_EQ(tool(*s, {"card", "0", "cable", "udp", taken.address(), far.address()}, out), 1);
    EXPECT_EQ(out, "error: cannot bind " + taken.address() + ": Address already in use (the cable is unplugged)\n");
    EXPECT_EQ(tool(*s, {"card", "0", "status"}, out), 0);
    EXPECT_EQ(out, "ok cable none partner auto link none\n");
    // Its own end again, and the cable is back.
    EXPECT_EQ(tool(*s, {"card", "0", "cable", "udp", local, far.address()}, out), 0);
    EXPECT_EQ(out, "ok cable udp " + local + " " + far.address() + "\n");
}
