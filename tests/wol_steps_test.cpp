// The two sides of the Wake-on-LAN test state by state, in this process on the
// recording machine and the virtual clock: for each step the frames the other side
// left in the receive ring, then the state it goes to, what it shows and the register
// and PMCSR accesses it makes. A wrong branch shows here as the state or access it
// took, not as a time-out of a whole exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/test_frame.h"
#include "base/ui/keyboard.h"
#include "card_names.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"
#include "wol/wol.h"
#include "wol/wol_sender.h"
#include "wol/wol_target.h"

namespace {

// Given to the simulated card in start, so the source address of built frames is known in advance.
const std::array<uint8_t, 6> STATION = {0x00, 0x5A, 0x54, 0x00, 0x0A, 0x01};
const uint8_t OTHER[6] = {0x00, 0x5A, 0x54, 0x00, 0x0B, 0x02};  // the other side's station
const uint8_t OTHER_MAGIC_ID[6] = {0x5A, 0x00, 0x00, 0x54, 0x02, 0x0B};
constexpr uint8_t ATTR_WARNING_TEXT = 0x94;
constexpr uint8_t ATTR_BODY_TEXT = 0x17;
constexpr uint8_t ATTR_OK = 0x1F;

// A handshake frame from the other side as it builds it: the text repeated, the length
// field saying the frame's length up to the text's end, then the appended bytes.
std::vector<uint8_t> handshake_from_other(const char* text, int repeat = 5, const std::vector<uint8_t>& appended = {}) {
    std::size_t n = std::strlen(text);
    // For a 12-character text five times, 14 + 60 = 74. The appended bytes add to the frame but
    // not to this length.
    std::size_t length = 14 + n * static_cast<std::size_t>(repeat);
    std::vector<uint8_t> f(length + appended.size());
    std::memcpy(f.data(), STATION.data(), 6);
    std::memcpy(f.data() + 6, OTHER, 6);
    // High byte first, so 74 is stored as 00 4A.
    f[12] = static_cast<uint8_t>(length >> 8);
    f[13] = static_cast<uint8_t>(length);
    for (std::size_t r = 0; r < static_cast<std::size_t>(repeat); ++r) std::memcpy(f.data() + 14 + r * n, text, n);
    std::copy(appended.begin(), appended.end(), f.begin() + static_cast<std::ptrdiff_t>(length));
    return f;
}

// Puts a frame into receive descriptor i as the controller would.
void put_rx(int i, const std::vector<uint8_t>& frame) {
    std::memcpy(rx_buf[i], frame.data(), frame.size());
    // OWN is left clear, so the slot counts as received. The count is the frame's size plus four.
    rx_desc[i]->des0 = static_cast<uint32_t>(frame.size() + 4) << 16 | 0x0300;
}

// The handshake text the frame in transmit buffer 0 carries, repeated `repeat` times
// from byte 14, addressed as frame_template says.
bool tx_holds(const char* text, int repeat) {
    const uint8_t* f = tx_buf[0];
    std::size_t n = std::strlen(text);
    // Bytes 0 to 5 are the destination and 6 to 11 the source.
    if (std::memcmp(f, frame_template, 6) != 0 || std::memcmp(f + 6, STATION.data(), 6) != 0) return false;
    for (int r = 0; r < repeat; ++r)
        if (std::memcmp(f + 14 + r * n, text, n) != 0) return false;
    // The mask keeps the length bits of des1. The second form allows for six appended bytes: a
    // 74-byte handshake may also be sent as 80.
    return (tx_desc[0]->des1 & 0x7FF) == 14 + n * static_cast<std::size_t>(repeat) ||
           (tx_desc[0]->des1 & 0x7FF) == 14 + n * static_cast<std::size_t>(repeat) + 6;
}

// Each test calls start, sets up the run as the step before would have left it, queues the keys
// the step will ask for, and calls one step. It then checks the run, the screen and the trace. A
// step is called directly, so nothing outside it moves the run on.
class WolSteps : public ProgramTest {
protected:
    // What a step decides does not depend on the time it waits: the virtual clock.
    WolSteps() { on_virtual_clock = true; }
    // A card on a cable where nobody answers, its receiver off: the ring holds only
    // what a case puts there; frames sent leave.
    void start(const char* fault = nullptr) {
        // Starts the program on a new card with at most one named fault. It uses fatal assertions,
        // which end only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop
        // as well.
        sim::CardConfig c = maker_card(0x31);
        c.station = STATION;
        c.cable = sim::CableKind::idle;
        if (fault != nullptr) c.faults.set(simcard::fault_named(fault));
        ASSERT_NO_FATAL_FAILURE(start_program(c));
        while (key_waiting()) read_key();  // none left over from a case before
        // Writes the program's own operating mode less the receive start bit, so the other
        // settings stay as they were.
        csr_write(CSR6, adapter.op_mode & ~CSR6_RX_START);
        draw_wol_test_window();
        std::memset(frame_template, 0xFF, 6);
        // Done last, so the register accesses of starting up do not appear in the counts the tests
        // make.
        clear_trace();
    }
    // Returns the values in the order written. Reads and other registers are left out, so an empty
    // result says only that this register was not written.
    std::vector<uint32_t> writes_to(int csr) {
        std::vector<uint32_t> out;
        for (const Access& a : csr_trace())
            if (a.kind == 'W' && a.port == io_base + 8 * csr) out.push_back(a.value);
        return out;
    }
    // The values written to PMCSR, each as its two configuration words, low half
    // first, to the card's own function.
    std::vector<uint32_t> pmcsr_values() {
        // The device number sits above the three function bits: 3 << 3 = 24.
        constexpr uint32_t CARD_DEVFN = 3 << 3;  // bus 0, device 3, function 0
        std::vector<uint32_t> out;
        std::vector<Access> t = trace();
        // Looks at entries in pairs, so it stops one short of the end. A recorded configuration
        // access carries the device and function in its high 16 bits and the data word in its low
        // 16.
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i].kind != 'C' || t[i].port != PM_CSR_OFFSET) continue;
            EXPECT_EQ(t[i + 1].kind, 'C');
            EXPECT_EQ(t[i + 1].port, PM_CSR_OFFSET + 2) << "the high half right after";
            EXPECT_EQ(t[i].value >> 16, CARD_DEVFN);
            EXPECT_EQ(t[i + 1].value >> 16, CARD_DEVFN);
            // Joins the two words: a low word of 0x0100 with a high word of 0 gives 0x00000100.
            out.push_back((t[i].value & 0xFFFF) | (t[i + 1].value & 0xFFFF) << 16);
        }
        return out;
    }
    // The text is compared over its full length, but the attribute only at its first cell. Where a
    // line changes colour part way, the later part needs its own check.
    void expect_text(int row, int col, const std::string& text, uint8_t attr) {
        EXPECT_EQ(screen_text(row, col, static_cast<int>(text.size())), text) << "row " << row;
        EXPECT_EQ(screen_attr(row, col), attr) << "row " << row;
    }
    // Queues the keys before the step runs. A notice that waits for a key would otherwise wait on
    // the host for one that never comes.
    static void keys(int n) {
        for (int i = 0; i < n; ++i) hosted::key_push(' ', 0x39);
    }
};

// Turns raw arrays into vectors, so that EXPECT_EQ compares and prints the bytes and not the
// pointers.
std::vector<uint8_t> bytes(const uint8_t* p, std::size_t n) { return std::vector<uint8_t>(p, p + n); }
const std::vector<uint8_t> BROADCAST(6, 0xFF);

// The cases of a table each in a fresh fixture, the test named after the case.
template <class Case>
std::string by_what(const testing::TestParamInfo<Case>& info) {
    // The descriptions hold spaces and punctuation, so they go through case_name before they serve
    // as test names.
    return case_name(info.param.what);
}
std::string by_mode(const testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "magic_packet" : "wake_up_frame";
}

}  // namespace

// ---- The sender ------------------------------------------------------------------------

namespace {

// The ring fills slots from 0 up; slots beyond it stay with the card. waited_before is the pass
// count at entry, and exit also tells the test to queue a key for the timeout notice.
struct Pkt1Case {
    const char* what;
    std::vector<std::vector<uint8_t>> ring;
    uint32_t waited_before;
    SenderState state;
    bool exit;
    bool learnt;  // the target's address in frame_template
};
// GoogleTest finds this overload by name and prints the description for a parameter instead of its
// raw bytes.
void PrintTo(const Pkt1Case& c, std::ostream* os) { *os << c.what; }
// Starting the count at PKT1_PASSES makes the pass under test the 15001st, the first beyond the
// bound. The last row shows that a frame found in that pass is still taken although the run ends.
const Pkt1Case PKT1_CASES[] = {
    {"an empty ring", {}, 0, SenderState::wait_pkt1, false, false},
    {"an ordinary frame only", {handshake_from_other(WOL_NORMAL)}, 0, SenderState::wait_pkt1, false, false},
    {"PKT1 behind another frame", {handshake_from_other(WOL_NORMAL), handshake_from_other(WOL_PKT1)}, 0,
     SenderState::send_ack1, false, true},
    {"no PKT1 in the 15001st pass", {}, PKT1_PASSES, SenderState::wait_pkt1, true, false},
    {"PKT1 just after the 15000th pass: taken, but the run ends", {handshake_from_other(WOL_PKT1)}, PKT1_PASSES,
     SenderState::send_ack1, true, true},
};
class SenderWaitsForPkt1 : public WolSteps, public testing::WithParamInterface<Pkt1Case> {};

}  // namespace

TEST_P(SenderWaitsForPkt1, Given) {
    const Pkt1Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t i = 0; i < c.ring.size(); ++i) put_rx(static_cast<int>(i), c.ring[i]);
    SenderRun run;
    run.waited = c.waited_before;
    if (c.exit) keys(1);
    sender_wait_pkt1(run);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.exit, c.exit);
    EXPECT_EQ(run.waited, c.waited_before + 1);
    // The target's address is the source address of its PKT1, copied into frame_template. Until
    // one is found, frames stay addressed to everyone.
    EXPECT_EQ(bytes(frame_template, 6), c.learnt ? bytes(OTHER, 6) : BROADCAST);
    if (c.learnt) {
        expect_text(7, 21, "Receive PKT1..................", ATTR_BODY_TEXT);
        // "OK!" has a brighter attribute than the rest of the line, hence a check of its own.
        expect_text(7, 52, "OK!", ATTR_OK);
    } else {
        expect_text(7, 21, "Wait PKT1...", ATTR_WARNING_TEXT);
    }
    if (c.exit) {
        EXPECT_EQ(run.failure_row, WOL_TIMEOUT_ROW);
        expect_text(19, 30, "Timeout!!", ATTR_OK);
        EXPECT_FALSE(key_waiting()) << "the notice waited for a key";
    }
    // The ordinary frames ahead of PKT1 are handed back too, so the ring cannot fill up with them.
    for (int i = 0; i < RING_SIZE; ++i) EXPECT_EQ(rx_desc[i]->des0 & OWN, OWN) << "ring slot " << i;
    EXPECT_TRUE(csr_trace().empty()) << "nothing is sent while waiting";
}

INSTANTIATE_TEST_SUITE_P(WolSteps, SenderWaitsForPkt1, testing::ValuesIn(PKT1_CASES), by_what<Pkt1Case>);

// Called as after a PKT1 was taken: the target's address is already in frame_template. Each of the
// five ACK1s costs one poll and no other register access, so the trace holds exactly five entries.
TEST_F(WolSteps, SenderAcknowledgesPkt1FiveTimes) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    SenderRun run;
    run.state = SenderState::send_ack1;
    sender_send_ack1(run);
    EXPECT_EQ(run.state, SenderState::send_normal);
    EXPECT_FALSE(run.exit);
    EXPECT_TRUE(tx_holds(WOL_ACK1, 5)) << "to the target alone";
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>(5, TX_POLL_VALUE));
    EXPECT_EQ(csr_trace().size(), 5u);
    expect_text(9, 21, "Send normal packets continuously", ATTR_BODY_TEXT);
    expect_text(10, 21, "Wait PKT2...", ATTR_WARNING_TEXT);
}

// A transmitter that hangs: the message and a key for each of the five, state 2 all the
// same, and the run ends. After the first, each builder polls for the descriptor the
// card keeps before the poll of its own.
TEST_F(WolSteps, SenderAcknowledgesPkt1WhileTheTransmitterHangs) {
    ASSERT_NO_FATAL_FAILURE(start("tx-stalls"));
    // One key for each of the five timeout messages.
    keys(5);
    SenderRun run;
    run.state = SenderState::send_ack1;
    sender_send_ack1(run);
    EXPECT_EQ(run.state, SenderState::send_normal);
    EXPECT_TRUE(run.exit);
    EXPECT_EQ(run.failure_row, 8);
    expect_text(8, 21, "Send ACK1 timeout      ", ATTR_WARNING_TEXT);
    EXPECT_FALSE(key_waiting());
    // The first frame finds the descriptor free and polls once. The other four poll twice each, so
    // 1 + 4 * 2 = 9.
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>(1 + 4 * 2, TX_POLL_VALUE));
}

namespace {

// mode chooses what the six bytes after the handshake text mean: 0 for the Magic ID, 1 for the
// pattern. shown is nullptr where PKT2 must not be taken.
struct Pkt2Case {
    const char* what;
    int mode;
    std::vector<uint8_t> pkt2;  // empty: none in the ring
    SenderState state;
    const char* shown;  // "Get Magic ID :" / "Get Wake Pat :" at row 10, or nullptr
};
void PrintTo(const Pkt2Case& c, std::ostream* os) { *os << c.what; }
const std::vector<uint8_t> PATTERN = {0x08, 0x06, 0x00, 0x00, 0x00, 0x00};
// The third row has only three bytes after the text, so the frame is 77 bytes long and not 80. It
// is not accepted, and the sender keeps sending ordinary frames.
const Pkt2Case PKT2_CASES[] = {
    {"no PKT2 yet", 0, {}, SenderState::send_normal, nullptr},
    {"PKT2 with the Magic ID", 0, handshake_from_other(WOL_PKT2, 5, bytes(OTHER_MAGIC_ID, 6)), SenderState::send_burst,
     "Get Magic ID :"},
    {"PKT2 without all six bytes", 0, handshake_from_other(WOL_PKT2, 5, {0x5A, 0x00, 0x00}), SenderState::send_normal,
     nullptr},
    {"PKT2 with the pattern", 1, handshake_from_other(WOL_PKT2, 5, PATTERN), SenderState::send_burst, "Get Wake Pat :"},
};
class SenderSendsOrdinaryFramesUntilPkt2 : public WolSteps, public testing::WithParamInterface<Pkt2Case> {};

}  // namespace

TEST_P(SenderSendsOrdinaryFramesUntilPkt2, Given) {
    const Pkt2Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    // Slot 3 with the slots before it still owned by the card: the search must not stop at the
    // first empty one.
    if (!c.pkt2.empty()) put_rx(3, c.pkt2);
    SenderRun run;
    run.mode = c.mode;
    run.state = SenderState::send_normal;
    // Starts away from 0 to show that the step resets it, whether or not PKT2 came.
    run.d = 2;
    // Filled with a known value, so the cases that must not change the Magic ID can be checked.
    std::memcpy(run.target_magic_id, wol_magic_id(), 6);
    sender_send_normal(run);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.d, 0);
    EXPECT_FALSE(run.exit);
    bool taken = c.shown != nullptr;
    // The ordinary frame, then five ACK2s once PKT2 is taken.
    EXPECT_EQ(writes_to(CSR1).size(), taken ? 6u : 1u);
    // Buffer 0 holds the last frame built, which is an ACK2 once PKT2 was taken. Together with the
    // ordinary frame the five ACK2s make six polls.
    EXPECT_TRUE(tx_holds(taken ? WOL_ACK2 : WOL_NORMAL, 5));
    if (taken) {
        expect_text(9, 21, "Receive PKT2.................. OK!", ATTR_BODY_TEXT);
        expect_text(10, 21, c.shown, ATTR_BODY_TEXT);
        expect_text(11, 21, "Send ACK2 to ACPI PC", ATTR_BODY_TEXT);
    }
    if (c.mode == 0 && taken) {
        EXPECT_EQ(bytes(run.target_magic_id, 6), bytes(OTHER_MAGIC_ID, 6));
        expect_text(10, 36, "5a 00 00 54 02 0b ", ATTR_OK);
    } else {
        EXPECT_EQ(bytes(run.target_magic_id, 6), bytes(wol_magic_id(), 6)) << "the Magic ID kept";
    }
    // In this mode the six bytes go to pattern_shown, and target_magic_id was checked above to be
    // untouched.
    if (c.mode == 1) {
        EXPECT_EQ(bytes(run.pattern_shown, 6), PATTERN);
        expect_text(10, 36, "08 06 00 00 00 00 ", ATTR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(WolSteps, SenderSendsOrdinaryFramesUntilPkt2, testing::ValuesIn(PKT2_CASES),
                         by_what<Pkt2Case>);

namespace {

// The parameter is the mode: 0 sends the magic packet as the tenth frame, 1 the wake-up frame from
// the record.
class SenderBurstOfNineAndTheWakeFrame : public WolSteps, public testing::WithParamInterface<int> {};

}  // namespace

TEST_P(SenderBurstOfNineAndTheWakeFrame, For) {
    const int mode = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    WakeupConfig cfg;
    wakeup_config_defaults(&cfg);
    SenderRun run;
    run.mode = mode;
    run.cfg = &cfg;
    run.state = SenderState::send_burst;
    run.d = 1;
    // Any start value but 0 shows that the step adds one and does not set the count. It counts
    // magic packets only, so in the other mode it stays 7.
    run.magic_count = 7;
    std::memcpy(run.target_magic_id, OTHER_MAGIC_ID, 6);
    sender_send_burst(run);
    EXPECT_EQ(run.state, SenderState::wait_report);
    EXPECT_EQ(run.magic_count, mode == 0 ? 8u : 7u);
    expect_text(13, 21, mode == 0 ? "Send normal and magic packet" : "Send normal and Wakeup packet", ATTR_BODY_TEXT);
    expect_text(14, 21, "Wait PKT....   ", ATTR_WARNING_TEXT);
    // Nine ordinary frames 100 ms apart, then the wake frame, none waited for.
    TraceWalker t(csr_trace(), io_base);
    // The pause after the ninth frame belongs to the loop too: the wake frame also goes out 100 ms
    // after the one before it.
    for (int i = 0; i < 9; ++i) {
        t.write(CSR1, TX_POLL_VALUE);
        t.pause(100);
    }
    t.write(CSR1, TX_POLL_VALUE);
    t.done();
    if (mode == 0) {
        EXPECT_EQ(tx_desc[0]->des1, 0xE300007Au) << "the magic packet";
        // Byte 14 follows the addresses and the length field. Six bytes of FFh come first, then
        // the copies of the Magic ID from byte 20.
        EXPECT_EQ(bytes(tx_buf[0] + 14, 6), BROADCAST);
        EXPECT_EQ(bytes(tx_buf[0] + 20, 6), bytes(OTHER_MAGIC_ID, 6)) << "for the target's Magic ID";
    } else {
        EXPECT_EQ(tx_desc[0]->des1, 0xE3000080u) << "the wake-up frame";
        // The record supplies the frame from byte 12 to 127, 116 bytes. Its first 12 bytes are not
        // used, as the addresses come from frame_template and the card.
        EXPECT_EQ(bytes(tx_buf[0] + 12, 116), bytes(cfg.bytes + 12, 116));
    }
    EXPECT_EQ(bytes(tx_buf[0], 6), bytes(OTHER, 6));
}

INSTANTIATE_TEST_SUITE_P(WolSteps, SenderBurstOfNineAndTheWakeFrame, testing::Values(0, 1), by_mode);

namespace {

// d is the row offset at which a report is shown: the text goes to row 12 + d_before, so with 3 it
// is on row 15.
struct ReportCase {
    const char* what;
    std::vector<std::vector<uint8_t>> ring;
    int d_before;
    SenderState state;
    int d;
    const char* row_text;  // at row 12 + d_before
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.what; }
// These two stand before the table because objects at namespace scope are initialised in the order
// they are defined, and the table copies them.
const std::vector<uint8_t> PKT2 = handshake_from_other(WOL_PKT2, 5, bytes(OTHER_MAGIC_ID, 6));
const std::vector<uint8_t> PKT3 = handshake_from_other(WOL_PKT3, 5, bytes(OTHER_MAGIC_ID, 6));
// PKT2 raises d by one but not beyond 3, so later reports reuse the lowest rows. PKT3 leaves d
// alone and ends the bursts.
const ReportCase REPORT_CASES[] = {
    {"nothing yet", {}, 0, SenderState::wait_report, 0, nullptr},
    {"PKT2: the next burst, a row lower", {PKT2}, 0, SenderState::send_burst, 1, "Receive PKT2.................. OK!"},
    {"PKT2 at the lowest rows", {PKT2}, 3, SenderState::send_burst, 3, "Receive PKT2.................. OK!"},
    {"PKT3: the last power state woke", {PKT3}, 1, SenderState::wake_target, 1, "Receive PKT3.................. OK!"},
    {"PKT2 first, PKT3 behind it", {PKT2, PKT3}, 0, SenderState::send_burst, 1, "Receive PKT2.................. OK!"},
};
class SenderWaitsForTheReport : public WolSteps, public testing::WithParamInterface<ReportCase> {};

}  // namespace

TEST_P(SenderWaitsForTheReport, Given) {
    const ReportCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    for (std::size_t i = 0; i < c.ring.size(); ++i) put_rx(static_cast<int>(i), c.ring[i]);
    SenderRun run;
    run.state = SenderState::wait_report;
    run.d = c.d_before;
    sender_wait_report(run);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.d, c.d);
    EXPECT_FALSE(run.exit);
    if (c.row_text != nullptr) expect_text(12 + c.d_before, 21, c.row_text, ATTR_BODY_TEXT);
    if (c.state == SenderState::wake_target) {
        EXPECT_TRUE(tx_holds(WOL_ACK3, 6)) << "ACK3 with six copies";
        expect_text(13 + c.d_before, 21, "Send ACK3 to ACPI PC", ATTR_BODY_TEXT);
        // One ACK3 is sent, unlike the five copies of ACK1 and ACK2 in the earlier steps.
        EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{TX_POLL_VALUE});
    } else {
        // After PKT2 the step sends nothing; the frames are left to the burst state it goes to.
        EXPECT_TRUE(csr_trace().empty());
    }
    // A search takes one frame. If the step drained the ring instead, the report behind the first
    // would be lost.
    if (c.ring.size() == 2) {
        EXPECT_EQ(rx_desc[1]->des0 & OWN, 0u) << "PKT3 stays for a later pass";
    }
}

INSTANTIATE_TEST_SUITE_P(WolSteps, SenderWaitsForTheReport, testing::ValuesIn(REPORT_CASES), by_what<ReportCase>);

// The last step of the sender: it waits for the key, sends one wake frame and ends the run. The
// state does not change, so exit is the only sign that it is over.
TEST_F(WolSteps, SenderWakesTheTargetOnAKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    SenderRun run;
    run.state = SenderState::wake_target;
    run.d = 2;
    std::memcpy(run.target_magic_id, OTHER_MAGIC_ID, 6);
    keys(1);
    sender_wake_target(run);
    EXPECT_TRUE(run.exit);
    EXPECT_FALSE(key_waiting());
    expect_text(17, 21, "Remote ACPI PC function....... OK!", ATTR_BODY_TEXT);
    expect_text(19, 21, "press any key to wake up ACPI PC ", ATTR_WARNING_TEXT);
    // The length bits 0x7A are 122 bytes, the size of a magic packet. The run's mode was left at
    // its initial value.
    EXPECT_EQ(tx_desc[0]->des1, 0xE300007Au);
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{TX_POLL_VALUE});
}

// A pass does its step first and then acts on the key, so a PKT1 in the ring is still taken and
// counted when Esc is already waiting.
TEST_F(WolSteps, EscEndsTheSenderAfterThePassStep) {
    ASSERT_NO_FATAL_FAILURE(start());
    put_rx(0, handshake_from_other(WOL_PKT1));
    SenderRun run;
    hosted::key_push(27, 0x01);
    sender_pass(run);
    EXPECT_TRUE(run.exit);
    EXPECT_EQ(run.state, SenderState::send_ack1) << "the step of the pass still ran";
    EXPECT_EQ(run.waited, 1u);
}

namespace {

class SenderStepByStateNumber : public WolSteps, public testing::WithParamInterface<int> {};

}  // namespace

// Each state number runs its own step: on an empty ring, with a key for the step that
// waits for one, the state each leaves.
TEST_P(SenderStepByStateNumber, State) {
    // Indexed by the state number the step starts from. On an empty ring the states that look for
    // a frame, 0, 2 and 4, stay where they are, while 1 and 3 send and move on. State 5 stays as
    // well and ends the run.
    const SenderState after[] = {SenderState::wait_pkt1,   SenderState::send_normal, SenderState::send_normal,
                                 SenderState::wait_report, SenderState::wait_report, SenderState::wake_target};
    const int n = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    SenderRun run;
    run.state = static_cast<SenderState>(n);
    if (n == 5) keys(1);
    sender_step(run);
    EXPECT_EQ(run.state, after[n]);
    EXPECT_EQ(run.exit, n == 5);
}

// Range leaves out its end, so this gives 0 to 5, one for each entry of the table in the test.
INSTANTIATE_TEST_SUITE_P(WolSteps, SenderStepByStateNumber, testing::Range(0, 6));

// ---- The target ------------------------------------------------------------------------

namespace {

class TargetStepByStateNumber : public WolSteps, public testing::WithParamInterface<int> {};

}  // namespace

TEST_P(TargetStepByStateNumber, State) {
    // Indexed by the state number the step starts from. State 1 finds no ACK1 and goes back to
    // send PKT1 again; state 5 finds no ACK2 but keeps waiting, since its time has only begun.
    const TargetState after[] = {TargetState::wait_ack1, TargetState::send_pkt1,  TargetState::build_pkt2,
                                 TargetState::send_pkt2, TargetState::wait_ack2,  TargetState::wait_ack2,
                                 TargetState::test_wake, TargetState::shut_down};
    const int n = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    TargetRun run;
    run.state = static_cast<TargetState>(n);
    // State 5 measures its wait from here. Set to the present, it cannot time out in this one
    // step.
    run.pkt2_sent_at = elapsed_ms();
    if (n == 6) {
        hosted::key_push(27, 0x01);  // the wake event test given up, and the key after it
        keys(1);
    }
    target_step(run);
    EXPECT_EQ(run.state, after[n]);
    // Only the abandoned wake event test ends the run; state 7 goes on until Esc.
    EXPECT_EQ(run.exit, n == 6);
}

INSTANTIATE_TEST_SUITE_P(WolSteps, TargetStepByStateNumber, testing::Range(0, 8));

// The first call of the target. It does not know the sender's address yet, so PKT1 goes to the
// broadcast address, and one poll sends it.
TEST_F(WolSteps, TargetCallsWithPkt1) {
    ASSERT_NO_FATAL_FAILURE(start());
    TargetRun run;
    target_send_pkt1(run);
    EXPECT_EQ(run.state, TargetState::wait_ack1);
    EXPECT_FALSE(run.exit);
    EXPECT_TRUE(tx_holds(WOL_PKT1, 5));
    EXPECT_EQ(bytes(tx_buf[0], 6), BROADCAST) << "to everyone";
    // This side's poll writes 1, not FFh.
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{1});
    expect_text(7, 21, "Send PKT1 to Control PC", ATTR_BODY_TEXT);
    expect_text(8, 21, "Wait ACK...", ATTR_WARNING_TEXT);
}

// PKT1 never leaves: the message, a key; the wait message and state 1 all the same.
TEST_F(WolSteps, TargetCallsWithPkt1ThatNeverLeaves) {
    ASSERT_NO_FATAL_FAILURE(start("tx-stalls"));
    keys(1);
    TargetRun run;
    target_send_pkt1(run);
    EXPECT_TRUE(run.exit);
    // The row of the message that failed, kept in the run after the step returns.
    EXPECT_EQ(run.failure_row, 7);
    EXPECT_EQ(run.state, TargetState::wait_ack1);
    expect_text(7, 21, "Send PKT1 timeout     ", ATTR_WARNING_TEXT);
    expect_text(8, 21, "Wait ACK...", ATTR_WARNING_TEXT);
    EXPECT_FALSE(key_waiting());
}

namespace {

// attempts_before is the count at entry; the step adds one whether or not ACK1 is there.
struct Ack1Case {
    const char* what;
    std::vector<std::vector<uint8_t>> ring;
    uint32_t attempts_before;
    TargetState state;
    bool exit;
};
void PrintTo(const Ack1Case& c, std::ostream* os) { *os << c.what; }
// Starting at ACK1_ATTEMPTS, the step makes the 1501st attempt, one beyond the bound, and the run
// ends. The state still goes back to send_pkt1, so the caller must look at exit first.
const Ack1Case ACK1_CASES[] = {
    {"no ACK1: PKT1 again", {}, 0, TargetState::send_pkt1, false},
    {"another frame only", {handshake_from_other(WOL_NORMAL)}, 0, TargetState::send_pkt1, false},
    {"ACK1", {handshake_from_other(WOL_NORMAL), handshake_from_other(WOL_ACK1)}, 3, TargetState::test_pmcsr, false},
    {"no ACK1 after the 1501st attempt", {}, ACK1_ATTEMPTS, TargetState::send_pkt1, true},
};
class TargetWaitsForAck1 : public WolSteps, public testing::WithParamInterface<Ack1Case> {};

}  // namespace

TEST_P(TargetWaitsForAck1, Given) {
    const Ack1Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t i = 0; i < c.ring.size(); ++i) put_rx(static_cast<int>(i), c.ring[i]);
    TargetRun run;
    run.state = TargetState::wait_ack1;
    run.attempts = c.attempts_before;
    if (c.exit) keys(1);
    // Taken just before the step, so the difference is the step's own delay.
    uint64_t before = delay_clock();
    target_wait_ack1(run);
    EXPECT_GE(delay_clock() - before, 10u) << "10 ms before each look";
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.attempts, c.attempts_before + 1);
    EXPECT_EQ(run.exit, c.exit);
    bool answered = c.state == TargetState::test_pmcsr;
    EXPECT_EQ(bytes(frame_template, 6), answered ? bytes(OTHER, 6) : BROADCAST) << "the sender's address";
    if (answered) {
        expect_text(8, 21, "Receive ACK1.................. OK!", ATTR_BODY_TEXT);
        // Column 52 is where "OK!" starts; expect_text looked only at the attribute of the first
        // cell.
        EXPECT_EQ(screen_attr(8, 52), ATTR_OK);
    }
    if (c.exit) {
        EXPECT_EQ(run.failure_row, WOL_TIMEOUT_ROW);
        expect_text(19, 30, "Timeout!!", ATTR_OK);
    }
    // An ordinary frame in front of ACK1, or one that came alone, goes back to the card as well.
    for (int i = 0; i < RING_SIZE; ++i) EXPECT_EQ(rx_desc[i]->des0 & OWN, OWN) << "ring slot " << i;
    // This step only listens. The repeated PKT1 belongs to the state it returns to.
    EXPECT_TRUE(csr_trace().empty());
}

INSTANTIATE_TEST_SUITE_P(WolSteps, TargetWaitsForAck1, testing::ValuesIn(ACK1_CASES), by_what<Ack1Case>);

TEST_F(WolSteps, TargetTestsPmcsr) {
    // A healthy card keeps its transmitter and receiver off in each low power state.
    ASSERT_NO_FATAL_FAILURE(start());
    TargetRun run;
    run.state = TargetState::test_pmcsr;
    target_test_pmcsr(run);
    EXPECT_EQ(run.state, TargetState::build_pkt2);
    EXPECT_FALSE(run.exit);
    expect_text(9, 21, "PMCSR function................ OK!", ATTR_BODY_TEXT);
    // The row below is blanked with 29 spaces, leaving it free for what the next step shows there.
    expect_text(10, 21, std::string(29, ' '), ATTR_BODY_TEXT);
    // The low two bits select the power state and 0x0100 is the PME enable bit: D0, D1, D2, D3 and
    // back to D0.
    EXPECT_EQ(pmcsr_values(), (std::vector<uint32_t>{0x0100, 0x0101, 0x0102, 0x0103, 0x0100}));
    EXPECT_EQ(writes_to(CSR1).size(), 3u) << "the armed frame offered in each state";
}

// One that goes on sending: the error, a key, the run ends.
TEST_F(WolSteps, TargetTestsPmcsrOfACardThatGoesOnSending) {
    // With this fault the simulated card still sends in low power, which the step must notice and
    // report.
    ASSERT_NO_FATAL_FAILURE(start("tx-in-low-power"));
    keys(1);
    TargetRun run;
    run.state = TargetState::test_pmcsr;
    target_test_pmcsr(run);
    // A failed test does not move on to build PKT2.
    EXPECT_EQ(run.state, TargetState::test_pmcsr);
    EXPECT_TRUE(run.exit);
    EXPECT_EQ(run.failure_row, 19);
    expect_text(19, 21, "PMSCSR error     ", ATTR_WARNING_TEXT);
    expect_text(11, 21, "Tx not disable", ATTR_WARNING_TEXT);
    // The same five writes as for a healthy card: the failure does not cut the sequence short, and
    // the card is left in D0.
    EXPECT_EQ(pmcsr_values(), (std::vector<uint32_t>{0x0100, 0x0101, 0x0102, 0x0103, 0x0100}));
    EXPECT_FALSE(key_waiting());
}

namespace {

// The parameter is the mode: with 0 PKT2 carries the Magic ID, with 1 the bytes of the record from
// 12 on.
class TargetBuildsThenSendsPkt2 : public WolSteps, public testing::WithParamInterface<int> {};

}  // namespace

TEST_P(TargetBuildsThenSendsPkt2, For) {
    const int mode = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    std::memcpy(frame_template, OTHER, 6);
    WakeupConfig cfg;
    wakeup_config_defaults(&cfg);
    TargetRun run;
    run.mode = mode;
    run.cfg = &cfg;
    run.state = TargetState::build_pkt2;
    target_build_pkt2(run);
    // Built and armed, not sent.
    EXPECT_EQ(run.state, TargetState::send_pkt2);
    EXPECT_TRUE(csr_trace().empty());
    // The build step hands the frame to the card but does not poll, so the descriptor stays owned
    // until the send step.
    EXPECT_EQ(tx_desc[0]->des0 & OWN, OWN);
    // The length bits are 80, which is 74 + 6, or 190, which is 74 + 116.
    EXPECT_EQ(tx_desc[0]->des1, mode == 0 ? 0xE3000050u : 0xE30000BEu);
    std::vector<uint8_t> appended = mode == 0 ? bytes(wol_magic_id(), 6) : bytes(cfg.bytes + 12, 6);
    // The appended data starts at byte 74, right after the five copies. In mode 1 only the first
    // six of its 116 bytes are compared, the six the screen shows.
    EXPECT_EQ(bytes(tx_buf[0] + 74, 6), appended);
    // Six groups of three characters and the terminating zero take 19 bytes.
    char shown[32];
    std::snprintf(shown, sizeof shown, "%02x %02x %02x %02x %02x %02x ", appended[0], appended[1], appended[2],
                  appended[3], appended[4], appended[5]);
    // At the cursor, in the colours already there: the bytes in the bright bar.
    EXPECT_EQ(screen_text(10, 21, 29), std::string(mode == 0 ? "Magic ID : " : "Wake Pat : ") + shown);
    // The label is 11 characters long, so the first byte shown starts at column 21 + 11 = 32.
    EXPECT_EQ(screen_attr(10, 32), ATTR_OK);

    // Read before the step, to check that pkt2_sent_at is set anew when PKT2 goes out. The wait
    // for ACK2 counts from that moment.
    uint32_t now = elapsed_ms();
    target_send_pkt2(run);
    EXPECT_EQ(run.state, TargetState::wait_ack2);
    EXPECT_GE(run.pkt2_sent_at, now);
    EXPECT_EQ(tx_desc[0]->des0 & OWN, 0u) << "it left";
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{TX_POLL_VALUE});
    expect_text(12, 21, "Wait ACK2...", ATTR_WARNING_TEXT);
}

INSTANTIATE_TEST_SUITE_P(WolSteps, TargetBuildsThenSendsPkt2, testing::Values(0, 1), by_mode);

namespace {

struct Ack2Case {
    const char* what;
    bool ack2;
    uint32_t since_ms;  // since PKT2 was sent
    TargetState state;
    bool exit;
};
void PrintTo(const Ack2Case& c, std::ostream* os) { *os << c.what; }
// The two rows 50 ms past the bound differ only in whether ACK2 is there. If it is, it wins over
// the expired time, so a late look at the ring does not end a run that was answered.
const Ack2Case ACK2_CASES[] = {
    {"ACK2", true, 0, TargetState::test_wake, false},
    {"ACK2 at the bound", true, ACK_WAIT_MS + 50, TargetState::test_wake, false},
    {"none yet", false, 0, TargetState::wait_ack2, false},
    {"none within 400 ms", false, ACK_WAIT_MS + 50, TargetState::wait_ack2, true},
};
class TargetWaitsForAck2 : public WolSteps, public testing::WithParamInterface<Ack2Case> {};

}  // namespace

TEST_P(TargetWaitsForAck2, Given) {
    const Ack2Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    if (c.ack2) put_rx(4, handshake_from_other(WOL_ACK2));
    TargetRun run;
    run.state = TargetState::wait_ack2;
    // Moves the sending time into the past, so the bound is passed without waiting for it.
    run.pkt2_sent_at = elapsed_ms() - c.since_ms;
    // Only the timeout message waits for a key.
    if (c.exit) keys(1);
    target_wait_ack2(run);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.exit, c.exit);
    if (c.ack2) expect_text(12, 21, "Receive ACK2.................. OK!", ATTR_BODY_TEXT);
    if (c.exit) {
        EXPECT_EQ(run.failure_row, 12);
        expect_text(12, 21, "ACK2 timeout   ", ATTR_WARNING_TEXT);
    }
    EXPECT_TRUE(csr_trace().empty()) << "PKT2 is not sent again";
}

INSTANTIATE_TEST_SUITE_P(WolSteps, TargetWaitsForAck2, testing::ValuesIn(ACK2_CASES), by_what<Ack2Case>);

TEST_F(WolSteps, EscDuringTheWakeEventTest) {
    // Esc while the first low power state waits: full power, and the run ends with the
    // error after one more key.
    ASSERT_NO_FATAL_FAILURE(start());
    TargetRun run;
    run.state = TargetState::test_wake;
    // The order counts: Esc is read by the test that waits for the wake event, and the key behind
    // it answers the error message.
    hosted::key_push(27, 0x01);
    keys(1);
    target_test_wake(run);
    EXPECT_TRUE(run.exit);
    // The state stays, so a run given up here never reaches shut_down.
    EXPECT_EQ(run.state, TargetState::test_wake);
    EXPECT_EQ(run.failure_row, 17);
    expect_text(17, 21, "Magic packet function error", ATTR_WARNING_TEXT);
    EXPECT_FALSE(key_waiting());
    // 0x8101 selects D1 with PME enabled; writing 1 to bit 15 clears the PME status. The last
    // write returns the card to D0, so giving up does not leave it in low power.
    EXPECT_EQ(pmcsr_values(), (std::vector<uint32_t>{0x8101, 0x8101, 0x8101, 0x0100}));
    EXPECT_TRUE(writes_to(CSR1).empty()) << "no report without a wake event";
}

// The last state loops on itself: a pass shows the text and looks for Esc, and nothing but Esc
// ends the run here.
TEST_F(WolSteps, TargetShutDownUntilEsc) {
    ASSERT_NO_FATAL_FAILURE(start());
    TargetRun run;
    run.state = TargetState::shut_down;
    for (int pass = 0; pass < 3; ++pass) target_pass(run);
    EXPECT_FALSE(run.exit);
    EXPECT_EQ(run.state, TargetState::shut_down);
    expect_text(19, 21, "Shut down PC for testing..", ATTR_WARNING_TEXT);
    // Three passes without a port, register or configuration access, the timer tick's own aside:
    // in this state the target leaves the card alone.
    EXPECT_TRUE(trace_without_ticks().empty());
    hosted::key_push(27, 0x01);
    target_pass(run);
    EXPECT_TRUE(run.exit);
}
