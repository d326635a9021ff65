// The Wake-on-LAN test between two real zntest processes joined by a udp cable (and of
// one station alone, whose cable leads nowhere): the
// whole exchange in both modes, with and without "wakeup.cfg", each power fault, a
// card without a wake-up filter, the menus and help, and a fake target that sends
// the sender frames it must not trust.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"
#include "udp_peer.h"

namespace {

// Limits in milliseconds after which a wait gives up and the test fails, not fixed delays.
// START_MS serves ready(), which covers the program's start as well as the way back to the main
// menu.
constexpr int START_MS = 15000;
constexpr int STEP_MS = 10000;
constexpr int RUN_MS = 60000;  // a whole exchange takes some seconds; a loaded machine more

// What differs from one station to the next. The default revision has a wake-up filter. An empty
// station address is filled in by start_pair only, so a test that builds a Station itself sets the
// address first.
struct StationSetup {
    unsigned device_id = 0x5402;
    unsigned vendor = MAKER_VENDOR_ID;
    unsigned revision = 0x31;
    std::string station;
    std::vector<std::string> faults;
    std::string wakeup_cfg;  // written into the station's directory when not empty
};

// One station: its own directory (the program's current directory), machine file and
// zntest in a tmux pane. Without cable ends the station is alone: its cable leads to a
// network where nobody answers, and with no far end keeping real time it runs on the
// virtual clock.
class Station {
public:
    // Puts everything the program reads in place before the session starts it. An empty local end
    // is what makes the station alone, and that choice settles both the cable and the clock.
    Station(const std::string& root, const std::string& name, const StationSetup& setup, const std::string& local = "",
            const std::string& remote = "") {
        dir_ = root + "/" + name;
        // An existing directory is no error, so a later pair in the same test can use the names a
        // and b again. A wakeup.cfg written there earlier is not removed, and would still count
        // for the later station.
        std::filesystem::create_directories(dir_);
        bool alone = local.empty();
        CardText card{.vendor = setup.vendor,
                      .device_id = setup.device_id,
                      .revision = static_cast<int>(setup.revision),
                      .station = setup.station,
                      .cable = alone ? "idle" : "udp",
                      .local = local,
                      .remote = remote,
                      .faults = setup.faults};
        write_file(dir_ + "/machine.toml", MachineText{.clock = alone ? "virtual" : "", .cards = {card}}.text());
        if (!setup.wakeup_cfg.empty()) write_file(dir_ + "/wakeup.cfg", setup.wakeup_cfg);
        // The program starts in the station's directory.
        session_ = std::make_unique<TmuxSession>(
            "/v", std::map<std::string, std::string>{{"ZNTEST_MACHINE", dir_ + "/machine.toml"}}, 80, 25, false, dir_);
        // What the program does is the subject, not the terminal: keys go straight in.
        session_->keys_through_control();
    }

    TmuxSession& s() { return *session_; }

    ::testing::AssertionResult wait(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms = STEP_MS) {
        // The screen that decided the wait lands in last_. Tests therefore wait for the last line
        // a step draws and then check the other rows of that same screen through last(), without
        // reading the terminal again.
        if (session_->wait_for_screen(pred, timeout_ms, &last_)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "timed out; last screen:\n" << last_.shown();
    }
    ::testing::AssertionResult wait_text(int row, int col, const std::string& text, int timeout_ms = STEP_MS) {
        // Compares as many cells as the text has characters, so trailing blanks count: "Wait
        // PKT....   " also demands three blank cells after the dots.
        return wait([&](const ScreenDump& d) { return d.text(row, col, static_cast<int>(text.size())) == text; },
                    timeout_ms);
    }
    ::testing::AssertionResult ready() {
        // The main menu is recognised by the attribute of one highlighted cell, not by its text.
        // This serves after the start and after a run alike.
        return wait([](const ScreenDump& d) { return d.attr[11][50] == 0x4B; }, START_MS);
    }
    // Refers to the one stored screen, which the next wait on this station overwrites: check
    // everything wanted from it before waiting again.
    const ScreenDump& last() const { return last_; }

private:
    std::string dir_;
    std::unique_ptr<TmuxSession> session_;
    ScreenDump last_{};
};

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class WolRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        root_ = temp_.path();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
    }
    // Crosses the cable ends: the port local to a is remote to b and the other way round. The
    // setups come by value so that default addresses can be filled in.
    void start_pair(StationSetup a, StationSetup b) {
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        if (a.station.empty()) a.station = "00-5A-54-00-0A-01";
        if (b.station.empty()) b.station = "00-5A-54-00-0B-02";
        a_ = std::make_unique<Station>(root_, "a", a, loopback(pa), loopback(pb));
        b_ = std::make_unique<Station>(root_, "b", b, loopback(pb), loopback(pa));
        ASSERT_TRUE(a_->ready());
        ASSERT_TRUE(b_->ready());
    }
    // Opens the menu of the F key on a station and chooses a side.
    void choose(Station& st, const char* fkey, bool sender) {
        // The menu must be seen before a choice is sent, or the keys could reach the main menu.
        // Its first item reads the same for F5 and F6, so one predicate serves both.
        st.s().send_keys(fkey);
        ASSERT_TRUE(st.wait([](const ScreenDump& d) { return d.attr[11][31] == 0x4B && d.text(11, 32, 17) == "PC to be waked up"; }));
        st.s().send_keys(sender ? "Down Enter" : "Enter");
    }
    // The target's and the sender's screens at the end of a healthy run.
    void expect_whole_exchange(Station& target, Station& sender, int mode) {
        ASSERT_TRUE(target.wait_text(19, 21, "Shut down PC for testing..", RUN_MS));
        // The sender's rows move down by one with each PKT2 that answers a burst. Three power
        // states give PKT2, PKT2 and PKT3 at rows 12, 13 and 14, so the offset ends at 2 and this
        // line stands at 15 + 2 = 17.
        ASSERT_TRUE(sender.wait_text(17 + 0, 21, "Remote ACPI PC function....... OK!", RUN_MS));
        const ScreenDump& t = target.last();
        EXPECT_EQ(t.text(4, 22, 34), "PC to be waked up (ACPI supported)");
        EXPECT_EQ(t.text(6, 21, 21), "End Initialize       ");
        EXPECT_EQ(t.text(8, 21, 34), "Receive ACK1.................. OK!");
        EXPECT_EQ(t.text(9, 21, 34), "PMCSR function................ OK!");
        EXPECT_EQ(t.text(10, 21, 11), mode == 0 ? "Magic ID : " : "Wake Pat : ");
        EXPECT_EQ(t.text(12, 21, 34), "Receive ACK2.................. OK!");
        const char* receive = mode == 0 ? "Magic packet receive.......... OK!" : "Wakeup packet receive......... OK!";
        // One row for each low power state, beginning with PS=01 at row 14. OK! starts at column
        // 52: the left edge 21, 30 for the dotted text and 1 for the blank.
        for (int r = 14; r <= 16; ++r) {
            EXPECT_EQ(t.text(r, 21, 34), receive) << "row " << r;
            EXPECT_EQ(t.attr[r][52], 0x1F);
        }
        EXPECT_EQ(t.text(17, 21, 34), mode == 0 ? "Magic packet function......... OK!" : "Wakeup frame function......... OK!");
        EXPECT_EQ(t.text(18, 21, 34), "Receive ACK3.................. OK!");
        EXPECT_EQ(t.attr[19][21], 0x94);
        const ScreenDump& s = sender.last();
        EXPECT_EQ(s.text(4, 26, 25), " PC to send magic packet ");
        EXPECT_EQ(s.text(7, 21, 34), "Receive PKT1.................. OK!");
        EXPECT_EQ(s.text(9, 21, 34), "Receive PKT2.................. OK!");
        EXPECT_EQ(s.text(10, 21, 14), mode == 0 ? "Get Magic ID :" : "Get Wake Pat :");
        // Six bytes of two digits and a blank take 18 cells. The target's label has 11 characters,
        // so its bytes begin at 21 + 11 = 32; the sender's has 14 and a blank follows, giving 36.
        EXPECT_EQ(s.text(10, 36, 18), t.text(10, 32, 18)) << "the bytes the target sent";
        EXPECT_EQ(s.text(11, 21, 20), "Send ACK2 to ACPI PC");
        EXPECT_EQ(s.text(12, 21, 34), "Receive PKT2.................. OK!");
        EXPECT_EQ(s.text(13, 21, 34), "Receive PKT2.................. OK!");
        EXPECT_EQ(s.text(14, 21, 34), "Receive PKT3.................. OK!");
        EXPECT_EQ(s.text(15, 21, 20), "Send ACK3 to ACPI PC");
        EXPECT_EQ(s.text(18, 21, 33), "      Turn off ACPI PC and       ");
        EXPECT_EQ(s.text(19, 21, 33), "press any key to wake up ACPI PC ");
    }
    // Ends both runs: the sender sends its last wake frame on a key, the target leaves
    // on Esc; both are back in the main menu.
    void finish(Station& target, Station& sender) {
        // The order matters: the target must still be in its final wait when the last wake frame
        // arrives, so it gets Esc only once the sender is back in its menu.
        sender.s().send_keys("Space");
        ASSERT_TRUE(sender.ready());
        target.s().send_keys("Escape");
        ASSERT_TRUE(target.ready());
    }

    TempDir temp_{"zntest-wol"};
    std::string root_;
    std::unique_ptr<Station> a_, b_;
};

}  // namespace

TEST_F(WolRun, MagicPacketExchangeRunsToTheEndAndTheStationsSwapRoles) {
    start_pair({}, {});
    choose(*a_, "F5", false);
    choose(*b_, "F5", true);
    expect_whole_exchange(*a_, *b_, 0);
    // The wake events of the exchange itself are cleared by now. When the status is on after
    // finish(), it comes from the sender's final packet.
    EXPECT_EQ(a_->s().control("power"), "ok power D0 pme-enable on pme-status off\n");
    finish(*a_, *b_);
    // The sender's last magic packet reached the target, left in D0 with wake events on.
    EXPECT_EQ(a_->s().control("power"), "ok power D0 pme-enable on pme-status on\n");

    // Second run, roles swapped: each station still has its own Magic ID and starts
    // by calling everyone.
    choose(*b_, "F5", false);
    choose(*a_, "F5", true);
    expect_whole_exchange(*b_, *a_, 0);
    finish(*b_, *a_);
}

TEST_F(WolRun, WakeupFrameExchangeWithTheDefaultRecord) {
    start_pair({}, {});
    choose(*a_, "F6", false);
    choose(*b_, "F6", true);
    expect_whole_exchange(*a_, *b_, 1);
    EXPECT_EQ(a_->last().text(10, 32, 18), "08 06 00 00 00 00 ") << "bytes 12..17 of the record";
    finish(*a_, *b_);
}

TEST_F(WolRun, WakeupFrameExchangeWithWakeupCfgOnBothStations) {
    // Bytes 16, 17, 25 and 42..45 are the ones pattern 0 looks at.
    std::string cfg = "size: 2E\n";
    // Sixteen numbers to a line, each the last decimal digit of its index: byte 12 is 2 and byte
    // 17 is 7, shown as 02 to 07. The size 2E is hexadecimal for 46, just enough to reach byte 45,
    // the last one the pattern looks at.
    for (int k = 0; k < 0x2E; ++k) cfg += (k % 16 ? " " : "\n") + std::to_string(k % 10);
    StationSetup a, b;
    a.wakeup_cfg = b.wakeup_cfg = cfg;
    start_pair(a, b);
    choose(*a_, "F6", false);
    // Here the target is already calling when the sender is started. That works because an
    // unanswered target goes back to sending PKT1 until its attempts run out.
    ASSERT_TRUE(a_->wait_text(6, 21, "End Initialize       "));
    choose(*b_, "F6", true);
    expect_whole_exchange(*a_, *b_, 1);
    EXPECT_EQ(a_->last().text(10, 32, 18), "02 03 04 05 06 07 ") << "record bytes 12..17 from the file";
    finish(*a_, *b_);
}

// Only the sender gets a record of its own. It prints the six bytes the target announces but
// builds the wake-up frame from its own record, so the frame does not fit the target's filter and
// the target sleeps on.
TEST_F(WolRun, WakeupFrameOfAnotherRecordNeverWakesTheTarget) {
    StationSetup b;
    b.wakeup_cfg = "size: 2C\n" + std::string(44 * 3, ' ') ;
    for (int k = 0; k < 0x2C; ++k) b.wakeup_cfg += " 5a";
    start_pair({}, b);
    choose(*a_, "F6", false);
    choose(*b_, "F6", true);
    // Row 13 is the wait message's place for a row offset of 0, so the first burst is out once it
    // shows.
    ASSERT_TRUE(b_->wait_text(13, 21, "Wait PKT....   ", RUN_MS));
    ASSERT_TRUE(b_->wait_text(12, 21, "Send normal and Wakeup packet", RUN_MS));
    // Something must be shown not to happen, so the target gets real time to react wrongly before
    // its screen is looked at.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(a_->wait_text(14, 21, "Test PME_EN=1 PS=01"));
    EXPECT_EQ(a_->last().attr[14][21], 0x94) << "still waiting in power state 01";
    a_->s().send_keys("Escape");
    ASSERT_TRUE(a_->wait_text(17, 21, "Magic packet function error"));
    EXPECT_EQ(a_->last().attr[17][21], 0x94);
    // Status still off confirms at the card itself that no wake event was raised, and D0 that Esc
    // brought it back to full power.
    EXPECT_EQ(a_->s().control("power"), "ok power D0 pme-enable on pme-status off\n");
    a_->s().send_keys("Space");
    ASSERT_TRUE(a_->ready());
}

TEST_F(WolRun, PowerFaultsShowTheirFailures) {
    struct Case {
        const char* fault;
        int row;
        const char* text;
    };
    const Case cases[] = {
        {"tx-in-low-power", 11, "Tx not disable"},
        {"rx-in-low-power", 12, "Rx not disable"},
    };
    for (const Case& c : cases) {
        StationSetup a;
        a.faults = {c.fault};
        start_pair(a, {});
        choose(*a_, "F5", false);
        choose(*b_, "F5", true);
        ASSERT_TRUE(a_->wait_text(19, 21, "PMSCSR error     ", RUN_MS)) << c.fault;
        EXPECT_EQ(a_->last().text(c.row, 21, 14), c.text) << c.fault;
        EXPECT_EQ(a_->last().attr[c.row][21], 0x94) << c.fault;
        a_->s().send_keys("Space");
        ASSERT_TRUE(a_->ready()) << c.fault;
        // The target stopped before building PKT2, so the sender is still sending ordinary frames
        // and needs Esc to leave.
        b_->s().send_keys("Escape");
        ASSERT_TRUE(b_->ready()) << c.fault;
        // Assigning a new station in start_pair would build it before destroying the old one, and
        // two programs would share a directory for a moment. Emptying the pointers first prevents
        // that.
        a_.reset();
        b_.reset();
    }
}

TEST_F(WolRun, ACardThatNeverWakesWaitsUntilEsc) {
    StationSetup a;
    a.faults = {"never-wakes"};
    start_pair(a, {});
    choose(*a_, "F5", false);
    choose(*b_, "F5", true);
    ASSERT_TRUE(b_->wait_text(13, 21, "Wait PKT....   ", RUN_MS));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(a_->wait_text(14, 21, "Test PME_EN=1 PS=01"));
    EXPECT_EQ(a_->last().attr[14][21], 0x94);
    a_->s().send_keys("Escape");
    ASSERT_TRUE(a_->wait_text(17, 21, "Magic packet function error"));
    a_->s().send_keys("Space");
    ASSERT_TRUE(a_->ready());
}

TEST_F(WolRun, ACardWithoutAWakeupFilterRunsF6AsTheMagicTestButNeverWakes) {
    StationSetup a;
    a.revision = 0x21;  // F6 not shown, but it acts
    start_pair(a, {});
    choose(*a_, "F6", false);
    choose(*b_, "F6", true);
    // The handshake and the PMCSR test need no filter, so the run gets as far as ACK2 under the
    // wake-up labels; only the wait for a wake event comes to nothing.
    ASSERT_TRUE(a_->wait_text(12, 21, "Receive ACK2.................. OK!", RUN_MS));
    EXPECT_EQ(a_->last().text(10, 21, 11), "Wake Pat : ");
    ASSERT_TRUE(b_->wait_text(13, 21, "Wait PKT....   ", RUN_MS));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(a_->wait_text(14, 21, "Test PME_EN=1 PS=01"));
    EXPECT_EQ(a_->last().attr[14][21], 0x94);
    a_->s().send_keys("Escape");
    ASSERT_TRUE(a_->wait_text(17, 21, "Magic packet function error"));
}

namespace {

using Frame = std::vector<uint8_t>;

// Builds destination, source, a two-byte length with the high byte first, the repeated text and
// the extra bytes. The length tells the reader where the text ends and the extra bytes begin: 12
// characters five times give 14 + 60 = 74. A given length_field puts a false position there and
// changes nothing else.
Frame handshake_frame_of(const Frame& to, const Frame& from, const std::string& text, int repeat,
                         const Frame& extra = {}, int length_field = -1) {
    Frame f(to);
    f.insert(f.end(), from.begin(), from.end());
    int length = 14 + static_cast<int>(text.size()) * repeat;
    if (length_field < 0) length_field = length;
    f.push_back(static_cast<uint8_t>(length_field >> 8));
    f.push_back(static_cast<uint8_t>(length_field));
    for (int i = 0; i < repeat; ++i) f.insert(f.end(), text.begin(), text.end());
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// Two copies in a row from byte 14 are enough to know the text. The size comes first, since
// std::equal would read past a shorter frame: a text of 12 needs 38 bytes.
bool holds(const Frame& f, const std::string& text) {
    if (f.size() < 14 + 2 * text.size()) return false;
    return std::equal(text.begin(), text.end(), f.begin() + 14) &&
           std::equal(text.begin(), text.end(), f.begin() + 14 + static_cast<long>(text.size()));
}

// The next frame from the station that satisfies pred, within timeout_ms.
bool next_frame(UdpPeer& peer, const std::function<bool(const Frame&)>& pred, Frame& out, int timeout_ms) {
    // Frames that fail pred are dropped and cannot be looked at again. The deadline is checked
    // only before a receive, so a call can overrun it by one receive.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (peer.receive(out, 200) && pred(out)) return true;
    }
    return false;
}

}  // namespace

// A fake target that sends the real sender the frames a restarted or broken target
// could: PKT2s whose appended bytes lie outside the frame, then more PKT2s than
// there are power states.
TEST_F(WolRun, SenderTakesOnlyWholePkt2sAndKeepsItsRowsInsideTheWindow) {
    UdpPeer peer;
    uint16_t pb = free_udp_port();
    StationSetup setup;
    setup.station = "00-5A-54-00-0B-02";
    b_ = std::make_unique<Station>(root_, "b", setup, loopback(pb), peer.address());
    ASSERT_TRUE(b_->ready());
    choose(*b_, "F5", true);
    ASSERT_TRUE(b_->wait_text(7, 21, "Wait PKT1..."));

    const Frame broadcast(6, 0xFF);
    const Frame me = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    const Frame magic = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    Frame got;
    Frame sender;
    // PKT1 is repeated until an ACK1 is seen. Bytes 6 to 11 of the answer are its source, where
    // the later frames go. Without an answer the address stays empty and the comparison below
    // fails.
    for (int i = 0; i < 100 && sender.empty(); ++i) {
        peer.send_to(pb, handshake_frame_of(broadcast, me, "ACPIPACKET01", 5));
        if (next_frame(peer, [](const Frame& f) { return holds(f, "ACPIACKxyz01"); }, got, 100))
            sender.assign(got.begin() + 6, got.begin() + 12);
    }
    ASSERT_EQ(sender, (Frame{0x00, 0x5A, 0x54, 0x00, 0x0B, 0x02}));
    ASSERT_TRUE(b_->wait_text(10, 21, "Wait PKT2..."));

    // Offset FFFFh, then an offset whose six bytes run past the frame's end.
    peer.send_to(pb, handshake_frame_of(sender, me, "ACPIPACKET02", 5, magic, 0xFFFF));
    // 74 is the true end of the text, but only two bytes follow it: the frame ends at 76 where six
    // bytes would need 80.
    peer.send_to(pb, handshake_frame_of(sender, me, "ACPIPACKET02", 5, Frame{0x01, 0x02}, 74));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(b_->wait_text(10, 21, "Wait PKT2..."));
    EXPECT_EQ(b_->last().attr[10][21], 0x94) << "neither was taken";

    peer.send_to(pb, handshake_frame_of(sender, me, "ACPIPACKET02", 5, magic));
    ASSERT_TRUE(b_->wait_text(10, 21, "Get Magic ID :"));
    ASSERT_TRUE(b_->wait_text(10, 36, "01 02 03 04 05 06 "));

    // Each burst ends in a magic packet for the Magic ID from PKT2; answer each with a
    // PKT2, more of them than a real target sends.
    for (int burst = 0; burst < 6; ++burst) {
        // A magic packet has FFh in bytes 14 to 19 and the ID from byte 20, so 26 bytes is the
        // least that holds one. The test passes over the ordinary frames of the burst.
        ASSERT_TRUE(next_frame(peer, [](const Frame& f) { return f.size() >= 26 && f[14] == 0xFF && f[19] == 0xFF; },
                               got, RUN_MS))
            << "burst " << burst;
        EXPECT_EQ(Frame(got.begin() + 20, got.begin() + 26), magic);
        peer.send_to(pb, handshake_frame_of(sender, me, "ACPIPACKET02", 5, magic));
    }
    ASSERT_TRUE(next_frame(peer, [](const Frame& f) { return f.size() >= 26 && f[14] == 0xFF; }, got, RUN_MS));
    peer.send_to(pb, handshake_frame_of(sender, me, "ACPIPACKET03", 5, magic));
    ASSERT_TRUE(next_frame(peer, [](const Frame& f) { return holds(f, "ACPIACKxyz03"); }, got, STEP_MS));
    // ACK3 carries six copies of its text, the other handshake frames five: 14 + 6 * 12 = 86.
    EXPECT_EQ(got.size(), 86u);
    ASSERT_TRUE(b_->wait_text(20, 21, "press any key to wake up ACPI PC "));
    // Six PKT2s move the row offset through 1, 2, 3, 3, 3, 3. It stops at 3, so the result is at
    // row 15 + 3 = 18 and the last line at 17 + 3 = 20, directly above the border.
    const ScreenDump& d = b_->last();
    EXPECT_EQ(d.text(18, 21, 34), "Remote ACPI PC function....... OK!");
    EXPECT_EQ(d.text(21, 20, 1), "\xC8") << "the window's bottom border is untouched";
    EXPECT_EQ(d.text(21, 21, 35), std::string(35, '\xCD'));
    EXPECT_EQ(d.attr[22][30], 0x20);
    b_->s().send_keys("Space");
    ASSERT_TRUE(next_frame(peer, [](const Frame& f) { return f.size() >= 26 && f[14] == 0xFF; }, got, STEP_MS))
        << "the last magic packet";
    ASSERT_TRUE(b_->ready());
}

TEST_F(WolRun, AnAck2ThatComesTooLateEndsTheTargetsRun) {
    StationSetup a;
    // The target repeats PKT1 and so outlasts the delay at ACK1, but PKT2 goes out once and its
    // answer has 400 ms.
    a.faults = {"cable-delays-frames"};
    start_pair(a, {});
    choose(*a_, "F5", false);
    choose(*b_, "F5", true);
    ASSERT_TRUE(a_->wait_text(12, 21, "ACK2 timeout   ", RUN_MS));
    EXPECT_EQ(a_->last().attr[12][21], 0x94);
    a_->s().send_keys("Space");
    ASSERT_TRUE(a_->ready());
    b_->s().send_keys("Escape");
    ASSERT_TRUE(b_->ready());
}

// Tests of one station alone, which need no second program answering in time: on the
// virtual clock, beside the other tests.
class WolOneStation : public WolRun {};

TEST_F(WolOneStation, MenusAndHelp) {
    StationSetup alone;
    alone.station = "00-5A-54-00-0A-01";
    a_ = std::make_unique<Station>(root_, "a", alone);
    ASSERT_TRUE(a_->ready());
    Station& st = *a_;
    st.s().send_keys("F5");
    ASSERT_TRUE(st.wait([](const ScreenDump& d) { return d.attr[11][31] == 0x4B; }));
    const ScreenDump& m = st.last();
    EXPECT_EQ(m.text(10, 30, 27), "\xC9\xCD\xCD\xCD\xCD\xCD ACPI Magic Test \xCD\xCD\xCD\xBB");
    EXPECT_EQ(m.text(11, 30, 27), "\xBA PC to be waked up       \xBA");
    EXPECT_EQ(m.text(12, 30, 27), "\xBA PC to send magic packet \xBA");
    EXPECT_EQ(m.text(13, 30, 27), "\xC8" + std::string(25, '\xCD') + "\xBC");
    EXPECT_EQ(m.text(14, 30, 27), "   <F1> - Help             ");
    EXPECT_EQ(m.attr[10][30], 0x1E);
    EXPECT_EQ(m.attr[12][31], 0x1B);
    EXPECT_EQ(m.attr[9][28], 0x20);
    st.s().send_keys("Up");
    ASSERT_TRUE(st.wait([](const ScreenDump& d) { return d.attr[12][31] == 0x4B && d.attr[11][31] == 0x1B; }))
        << "Up on the first item wraps";
    ScreenDump before{};
    // Copied with the second item highlighted, as the help screen will overwrite last(). Closing
    // the help must bring back the selection too.
    ASSERT_TRUE(st.s().screen(before));
    st.s().send_keys("F1");
    ASSERT_TRUE(st.wait_text(5, 15, "\xBA             ACPI Test Help Description"));
    const ScreenDump& h = st.last();
    EXPECT_EQ(h.text(4, 15, 48), "\xC9" + std::string(46, '\xCD') + "\xBB");
    EXPECT_EQ(h.text(6, 15, 48), "\xCC" + std::string(46, '\xCD') + "\xB9");
    EXPECT_EQ(h.text(8, 15, 48), "\xBA PC to be waked up                            \xBA");
    EXPECT_EQ(h.text(10, 15, 48), "\xBA    PC have to support ACPI and Wake On Lan   \xBA");
    EXPECT_EQ(h.text(16, 15, 48), "\xBA    and send a magic packet to wake up the PC \xBA");
    EXPECT_EQ(h.text(17, 15, 48), "\xBA    if the PC's ACPI function can work        \xBA");
    EXPECT_EQ(h.text(20, 15, 48), "\xC8" + std::string(46, '\xCD') + "\xBC");
    EXPECT_EQ(h.text(21, 15, 48), " Press any key to continue...                   ");
    EXPECT_EQ(h.attr[21][15], 0x1E);
    st.s().send_keys("x");
    ASSERT_TRUE(st.wait([&](const ScreenDump& d) {
        // Characters and attributes of rows 0 to 23 must match; the terminal's bottom row, 24, is
        // not compared.
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 80; ++c)
                if (d.ch[r][c] != before.ch[r][c] || d.attr[r][c] != before.attr[r][c]) return false;
        return true;
    })) << "the menu comes back exactly";
    st.s().send_keys("Escape");
    ASSERT_TRUE(st.ready());

    st.s().send_keys("F6");
    ASSERT_TRUE(st.wait([](const ScreenDump& d) { return d.attr[11][31] == 0x4B; }));
    EXPECT_EQ(st.last().text(10, 30, 27), "\xC9\xCD\xCD\xCD\xCD ACPI Wakeup Test \xCD\xCD\xCD\xBB");
    EXPECT_EQ(st.last().text(12, 30, 27), "\xBA PC to send wakeup packet\xBA");
    EXPECT_EQ(st.last().text(15, 28, 17), "Pattern: defaults");
    EXPECT_EQ(st.s().control("power"), "ok power D0 pme-enable on pme-status off\n");
    st.s().send_keys("Escape");
    ASSERT_TRUE(st.ready());
}

TEST_F(WolOneStation, NobodyAnswersBothSidesTimeOut) {
    // Two stations whose cables lead nowhere.
    StationSetup a, b;
    a.station = "00-5A-54-00-0A-01";
    b.station = "00-5A-54-00-0B-02";
    a_ = std::make_unique<Station>(root_, "a", a);
    b_ = std::make_unique<Station>(root_, "b", b);
    ASSERT_TRUE(a_->ready());
    ASSERT_TRUE(b_->ready());
    choose(*a_, "F5", false);
    choose(*b_, "F5", true);
    // The target gives up after 1500 looks 10 ms apart, which makes 15 s, and the sender after
    // 15000 passes. Each notice then waits for a key.
    for (Station* st : {a_.get(), b_.get()}) {
        ASSERT_TRUE(st->wait_text(19, 30, "Timeout!!", RUN_MS));  // some 15 s each, skipped on the virtual clock
        EXPECT_EQ(st->last().attr[19][30], 0x1F);
        EXPECT_EQ(st->last().text(20, 30, 18), "press any key.....");
    }
    // The notice leaves the rows above it alone, so the last wait message still tells which step
    // ran out of time.
    EXPECT_EQ(a_->last().text(8, 21, 11), "Wait ACK...");
    EXPECT_EQ(b_->last().text(7, 21, 12), "Wait PKT1...");
    a_->s().send_keys("Space");
    b_->s().send_keys("Space");
    ASSERT_TRUE(a_->ready());
    ASSERT_TRUE(b_->ready());
}

TEST_F(WolOneStation, ACardStuckInLowPowerCannotSendPkt1) {
    StationSetup a;
    a.station = "00-5A-54-00-0A-01";
    a.faults = {"stuck-in-low-power"};
    a_ = std::make_unique<Station>(root_, "a", a);
    ASSERT_TRUE(a_->ready());
    choose(*a_, "F5", false);
    ASSERT_TRUE(a_->wait_text(7, 21, "Send PKT1 timeout     ", RUN_MS));
    EXPECT_EQ(a_->last().attr[7][21], 0x94);
    a_->s().send_keys("Space");
    ASSERT_TRUE(a_->ready());
}
