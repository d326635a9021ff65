// The network runs step by step, in this process on the recording machine and the
// virtual clock: the round both masters share (a frame out, its echo back), each step
// of the echo run and of the basic master, and the responder's take of one frame. Each
// case asserts the state the step leaves and the register accesses it made, so that a
// wrong branch shows here rather than as a time-out of a whole run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/adapter/controller_init.h"
#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/test_frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "card_names.h"
#include "netdiag/basic_diag.h"
#include "netdiag/echo_test.h"
#include "netdiag/responder.h"
#include "netdiag/stats_window.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"

namespace {

const std::array<uint8_t, 6> STATION = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x07};
const uint8_t PEER[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x08};
constexpr uint8_t KEY_ESC_SCAN = 0x01;

class NetdiagSteps : public ProgramTest {
protected:
    // Whether an echo comes does not depend on the time the runs wait: the virtual clock.
    NetdiagSteps() { on_virtual_clock = true; }
    void start(const std::string& cable, const char* fault = nullptr) {
        sim::CardConfig c = maker_card(0x31);
        c.station = STATION;
        c.cable = simcard::cable_named(cable);
        if (fault != nullptr) c.faults.set(simcard::fault_named(fault));
        ASSERT_NO_FATAL_FAILURE(start_program(c));
        while (key_waiting()) read_key();  // none left over from a case before
    }
    // The physical address shown at (row, col), as the runs show it.
    std::string address_at(int row, int col, const volatile void* p) {
        char want[16];
        std::snprintf(want, sizeof want, "%lx", static_cast<unsigned long>(phys_addr(const_cast<const void*>(p))));
        return screen_text(row, col, static_cast<int>(std::strlen(want))) == want ? want : "not there";
    }
    // The writes of the trace to one register.
    std::vector<uint32_t> writes_to(int csr) {
        std::vector<uint32_t> out;
        for (const Access& a : csr_trace())
            if (a.kind == 'W' && a.port == io_base + 8 * csr) out.push_back(a.value);
        return out;
    }
    // A frame of n bytes (without check sequence) in receive buffer i, held by the host.
    static void received(int i, const uint8_t* dst, const uint8_t* src, uint16_t n) {
        uint8_t* f = rx_buf[i];
        for (int k = 0; k < n; ++k) f[k] = static_cast<uint8_t>(k);
        std::memcpy(f, dst, 6);
        std::memcpy(f + 6, src, 6);
        rx_desc[i]->des0 = static_cast<uint32_t>(n + 4) << 16 | 0x0300;
    }
    // The receiver off, so that the ring holds only what a case puts there.
    static void receiver_off() { csr_write(CSR6, adapter.op_mode & ~CSR6_RX_START); }
};

// The frame in transmit buffer 0 as a master run builds it, to the given station.
void build_round_frame(const uint8_t* to) {
    build_test_frame(MAX_FRAME_LEN, FILL_COUNTING);
    std::memcpy(tx_buf[0], to, 6);
}

// Waits (bounded, on the run's clock) for receive descriptor i to hold a frame.
bool frame_arrives(int i) {
    uint32_t t0 = elapsed_ms();
    while (rx_desc[i]->des0 & OWN)
        if (elapsed_ms() - t0 > 2000) return false;
    return true;
}

// The cases of a table each in a fresh fixture, the test named after the case.
template <class Case>
std::string by_what(const testing::TestParamInfo<Case>& info) {
    return case_name(info.param.what);
}

}  // namespace

namespace {

struct RoundCase {
    const char* what;
    const char* cable;
    const char* fault;
    bool late_echo_first;  // the echo of the frame before waits in the ring
    EchoWaits waits;
    bool tx_timed_out, echoed;
    int discarded;
    uint32_t least_ms;  // the round cannot end sooner; with an echo it ends before the echo wait
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.what; }
const RoundCase ROUND_CASES[] = {
    {"an echo through the loopback plug", "loopback", nullptr, false, {0, 400, 400}, false, true, 0, 0},
    {"the basic run's pause after the poll", "loopback", nullptr, false, {50, 400, 1000}, false, true, 0, 50},
    {"a late echo of the frame before, then the echo", "loopback", nullptr, true, {0, 400, 400}, false, true, 1, 0},
    {"no echo on an idle cable", "idle", nullptr, false, {0, 400, 400}, false, false, 0, 400},
    {"no echo within the basic run's second", "idle", nullptr, false, {50, 400, 1000}, false, false, 0, 1050},
    {"a hung transmitter, then no echo either", "idle", "tx-stalls", false, {0, 400, 400}, true, false, 0, 800},
};
class SendAndAwaitEcho : public NetdiagSteps, public testing::WithParamInterface<RoundCase> {};

}  // namespace

TEST_P(SendAndAwaitEcho, Given) {
    const RoundCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.cable, c.fault));
    build_round_frame(STATION.data());
    if (c.late_echo_first) {
        send_sequenced_frame(100);
        ASSERT_TRUE(frame_arrives(0));
    }
    clear_trace();
    uint8_t before = frame_sequence;
    int transmitted = 0, discarded = 0;
    bool seen_timed_out = false;
    EchoObserver observer;
    observer.transmitted = [&](bool timed_out) {
        ++transmitted;
        seen_timed_out = timed_out;
        EXPECT_EQ(discarded, 0) << "the transmit wait comes first";
    };
    observer.discarded = [&] {
        ++discarded;
        EXPECT_EQ(rx_desc[adapter.rx_index]->des0 & OWN, 0u) << "told before it is handed back";
    };
    uint32_t t0 = elapsed_ms();
    EchoRound round = send_and_await_echo(200, STATION.data(), c.waits, observer);
    uint32_t took = elapsed_ms() - t0;

    EXPECT_EQ(round.tx_timed_out, c.tx_timed_out);
    EXPECT_EQ(round.echoed, c.echoed);
    EXPECT_EQ(transmitted, 1);
    EXPECT_EQ(seen_timed_out, c.tx_timed_out);
    EXPECT_EQ(discarded, c.discarded);
    // The frame sent: its length field, the next sequence byte, the size in TDES1.
    EXPECT_EQ(frame_sequence, static_cast<uint8_t>(before + 1));
    EXPECT_EQ(tx_buf[0][12], 0);
    EXPECT_EQ(tx_buf[0][13], 200 - 14);
    EXPECT_EQ(tx_buf[0][SEQUENCE_OFFSET], frame_sequence);
    EXPECT_EQ(tx_desc[0]->des1, 0xE3000000u | 200);
    EXPECT_GE(took, c.least_ms);
    if (c.echoed) {
        EXPECT_LT(took, c.waits.settle_ms + c.waits.echo_timeout_ms);
        EXPECT_TRUE(is_echo(adapter.rx_index, STATION.data(), 200));
        EXPECT_EQ(rx_desc[adapter.rx_index]->des0 & OWN, 0u) << "the echo stays the host's";
        EXPECT_EQ(adapter.rx_index, c.late_echo_first ? 1 : 0);
        if (c.late_echo_first) {
            EXPECT_EQ(rx_desc[0]->des0 & OWN, OWN) << "the late echo went back";
        }
    } else {
        // Each wait ends within a few ticks of its bound.
        EXPECT_LT(took, c.least_ms + 250) << "the waits end at their bounds";
    }
    // The one access of a round: the poll, then the pause before the waits.
    TraceWalker t(csr_trace(), io_base);
    t.write(CSR1, TX_POLL_VALUE);
    t.pause(c.waits.settle_ms);
    t.done(delay_clock());
}

INSTANTIATE_TEST_SUITE_P(NetdiagSteps, SendAndAwaitEcho, testing::ValuesIn(ROUND_CASES), by_what<RoundCase>);

namespace {

struct EchoRoundCase {
    const char* what;
    uint32_t mode;
    const char* cable;
    const char* fault;
    const uint8_t* peer;
    uint32_t tx_packets, rx_packets, non_echo, compare_errors, tx_timeouts;
    const char* how;
};
void PrintTo(const EchoRoundCase& c, std::ostream* os) { *os << c.what; }
const EchoRoundCase ECHO_ROUND_CASES[] = {
    {"the echo in internal loopback", LOOPBACK_INTERNAL, "idle", nullptr, STATION.data(), 1, 1, 0, 0, 0, "esc"},
    {"no echo from the peer", LOOPBACK_NONE, "idle", nullptr, PEER, 1, 0, 1, 0, 0, "time-out"},
    {"an echo with a byte changed", LOOPBACK_INTERNAL, "idle", "tx-corrupts-data", STATION.data(), 1, 1, 0, 1, 0,
     "esc"},
    {"a transmission that never completes", LOOPBACK_INTERNAL, "idle", "tx-stalls", STATION.data(), 1, 0, 1, 0, 1,
     "time-out"},
};
class EchoRunRound : public NetdiagSteps, public testing::WithParamInterface<EchoRoundCase> {};

}  // namespace

TEST_P(EchoRunRound, Given) {
    const EchoRoundCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.cable, c.fault));
    EchoRun run;
    echo_run_start(run, c.mode);
    run.state = EchoState::running;
    std::memcpy(run.peer, c.peer, 6);
    build_round_frame(c.peer);
    clear_trace();
    echo_run_round(run);

    EXPECT_EQ(run.state, EchoState::running);
    EXPECT_EQ(run.pkt_len, 60) << "the first automatic length";
    EXPECT_EQ(stats_counters.tx_packets, c.tx_packets);
    EXPECT_EQ(stats_counters.rx_packets, c.rx_packets);
    EXPECT_EQ(run.non_echo_count, c.non_echo);
    EXPECT_EQ(run.compare_errors, c.compare_errors);
    EXPECT_EQ(run.tx_timeouts, c.tx_timeouts);
    EXPECT_STREQ(run.how, c.how);
    EXPECT_EQ(screen_text(6, 28, 2), std::to_string(c.tx_packets) + " ");
    EXPECT_EQ(screen_text(17, 28, 1), std::to_string(c.non_echo));
    EXPECT_EQ(screen_text(18, 28, 1), std::to_string(c.compare_errors));
    EXPECT_EQ(screen_text(19, 28, 1), std::to_string(c.tx_timeouts));
    EXPECT_EQ(screen_text(2, 69, 5), "   60");
    if (c.rx_packets == 1) {
        EXPECT_EQ(adapter.rx_index, 1) << "past the echo, handed back";
        EXPECT_EQ(rx_desc[0]->des0 & OWN, OWN);
        EXPECT_NE(address_at(4, 66, rx_desc[1]), "not there") << "the next descriptor shown";
    } else {
        for (int i = 0; i < RING_SIZE; ++i) EXPECT_EQ(rx_desc[i]->des0 & OWN, OWN) << "no echo: nothing taken";
        EXPECT_NE(address_at(4, 66, rx_desc[0]), "not there") << "no echo: on to the next frame at once";
    }
    EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{TX_POLL_VALUE});
    EXPECT_EQ(csr_trace().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(NetdiagSteps, EchoRunRound, testing::ValuesIn(ECHO_ROUND_CASES),
                         by_what<EchoRoundCase>);

TEST_F(NetdiagSteps, EchoRunKeys) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint8_t>> keys;  // (character, scan code); the first is the step's
        EchoState from;
        uint16_t len_before;
        EchoState state;
        uint16_t len;
        bool auto_len, random_len;
    };
    constexpr uint8_t UP = 0x48, DOWN = 0x50, LEFT = 0x4B, RIGHT = 0x4D, PAGE_UP = 0x49, PAGE_DOWN = 0x51;
    const Case cases[] = {
        {"Esc ends a stopped run", {{27, KEY_ESC_SCAN}}, EchoState::stopped, 60, EchoState::ended, 60, true, false},
        {"Esc ends a running one", {{27, KEY_ESC_SCAN}}, EchoState::running, 60, EchoState::ended, 60, true, false},
        {"Space pauses until the next key, which is not read as a key", {{' ', 0x39}, {27, KEY_ESC_SCAN}},
         EchoState::running, 60, EchoState::running, 60, true, false},
        {"R: random lengths", {{'R', 0x13}}, EchoState::running, 60, EchoState::running, 60, true, true},
        {"Up: one more, fixed", {{0, UP}}, EchoState::running, 16, EchoState::running, 17, false, false},
        {"Right as Up", {{0, RIGHT}}, EchoState::running, 100, EchoState::running, 101, false, false},
        {"Down from 16", {{0, DOWN}}, EchoState::running, 16, EchoState::running, 15, false, false},
        {"Left from 14 goes to 16", {{0, LEFT}}, EchoState::running, 14, EchoState::running, 16, false, false},
        {"Page Down from 20 goes to 16", {{0, PAGE_DOWN}}, EchoState::running, 20, EchoState::running, 16, false, false},
        {"Page Up from 1510 stops at 1514", {{0, PAGE_UP}}, EchoState::running, 1510, EchoState::running, 1514, false,
         false},
        {"Up at 1514 stays", {{0, UP}}, EchoState::running, 1514, EchoState::running, 1514, false, false},
        {"another extended key only shows the length", {{0, 0x4C}}, EchoState::running, 77, EchoState::running, 77,
         true, false},
        {"another character key does nothing", {{'x', 0x2D}}, EchoState::running, 60, EchoState::running, 60, true,
         false},
    };
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EchoRun run;
        run.state = c.from;
        run.pkt_len = c.len_before;
        for (auto [ascii, scan] : c.keys) hosted::key_push(ascii, scan);
        put_string("     ", 2, 69, ATTR_WINDOW);
        clear_trace();
        ASSERT_TRUE(key_waiting());
        echo_run_key(run);
        EXPECT_FALSE(key_waiting()) << "every key pushed was read";
        EXPECT_EQ(run.state, c.state);
        EXPECT_EQ(run.pkt_len, c.len);
        EXPECT_EQ(run.auto_len, c.auto_len);
        EXPECT_EQ(run.random_len, c.random_len);
        if (c.keys[0].first == 0) {
            char shown[6];
            std::snprintf(shown, sizeof shown, "%5u", c.len);
            EXPECT_EQ(screen_text(2, 69, 5), shown);
        }
        // Interrupts off before any key is looked at; nothing else reaches the card.
        TraceWalker t(csr_trace(), io_base);
        t.write(CSR7, 0);
        t.done();
    }

    // C after an arrow key: automatic lengths again, not random.
    EchoRun run;
    run.state = EchoState::running;
    run.auto_len = false;
    run.random_len = true;
    hosted::key_push('c', 0x2E);
    echo_run_key(run);
    EXPECT_TRUE(run.auto_len);
    EXPECT_FALSE(run.random_len);
}

// Nobody answers: the run stays stopped and says so.
TEST_F(NetdiagSteps, EchoRunSearchWhereNobodyAnswers) {
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    EchoRun run;
    echo_run_start(run, LOOPBACK_NONE);
    clear_trace();
    echo_run_search(run);
    EXPECT_EQ(run.state, EchoState::stopped);
    EXPECT_STREQ(run.how, "no responder");
    EXPECT_EQ(screen_text(21, 54, 17), " No Responcer !! ");
    EXPECT_EQ(screen_text(22, 50, 24), " Detecting Responcer !! ");
    // One setup frame and RESPONDER_ATTEMPTS + 1 probes, no burst.
    EXPECT_EQ(writes_to(CSR1).size(), 1u + RESPONDER_ATTEMPTS + 1);
}

// In internal loopback the card's own probe answers: the burst, then running.
TEST_F(NetdiagSteps, EchoRunSearchInInternalLoopback) {
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    EchoRun run;
    echo_run_start(run, LOOPBACK_INTERNAL);
    clear_trace();
    echo_run_search(run);
    EXPECT_EQ(run.state, EchoState::running);
    EXPECT_STREQ(run.how, "esc");
    EXPECT_EQ(0, std::memcmp(run.peer, STATION.data(), 6));
    EXPECT_EQ(0, std::memcmp(tx_buf[0], STATION.data(), 6)) << "the burst goes to the peer";
    EXPECT_EQ(stats_counters.tx_packets, 6u);
    EXPECT_EQ(stats_counters.rx_packets, 6u);
    EXPECT_EQ(screen_text(22, 45, 26), "Tx:     KB/s  Rx:     KB/s");
    // Setup frame, one probe, the narrowing setup frame, the six frames of the burst.
    std::vector<uint32_t> polls = writes_to(CSR1);
    EXPECT_EQ(polls.size(), 1u + 1 + 1 + 6);
    for (int i = 0; i < RING_SIZE; ++i) EXPECT_EQ(rx_desc[i]->des0 & OWN, OWN) << "the burst's echoes dropped";
}

// The search on an idle cable: nobody answers.
TEST_F(NetdiagSteps, BasicMasterSearchWhereNobodyAnswers) {
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    BasicRun run;
    basic_master_start(run, LOOPBACK_NONE);
    EXPECT_EQ(run.state, BasicState::searching);
    clear_trace();
    basic_master_search(run);
    EXPECT_EQ(run.state, BasicState::searching);
    EXPECT_STREQ(run.how, "no responder");
    EXPECT_EQ(screen_text(12, 45, 25), "No Client preasent !!!   ");
    EXPECT_EQ(writes_to(CSR1).size(), 1u + BASIC_RESPONDER_ATTEMPTS + 1) << "one setup frame, 251 probes";
}

// The search finds the card's own probe through the plug; then the steps of the run.
TEST_F(NetdiagSteps, BasicMasterSteps) {
    ASSERT_NO_FATAL_FAILURE(start("loopback"));
    BasicRun run;
    basic_master_start(run, LOOPBACK_NONE);
    basic_master_search(run);
    ASSERT_EQ(run.state, BasicState::found);
    EXPECT_EQ(0, std::memcmp(run.peer, STATION.data(), 6));

    // Found: the box again with both counters at 0, the frame for the peer armed, no poll.
    stats_counters.tx_packets = 5;
    clear_trace();
    basic_master_found(run);
    EXPECT_EQ(run.state, BasicState::sending);
    EXPECT_EQ(stats_counters.tx_packets, 0u);
    EXPECT_EQ(0, std::memcmp(tx_buf[0], STATION.data(), 6));
    EXPECT_EQ(tx_desc[0]->des0 & OWN, OWN);
    EXPECT_EQ(tx_desc[0]->des1, 0xE3000000u | MAX_FRAME_LEN);
    for (int i = 0; i < RING_SIZE; ++i) EXPECT_EQ(rx_desc[i]->des0 & OWN, OWN);
    EXPECT_TRUE(csr_trace().empty());

    // One frame and its echo: both counters, still sending; the poll, then 50 ms.
    clear_trace();
    basic_master_send(run);
    EXPECT_EQ(run.state, BasicState::sending);
    EXPECT_STREQ(run.how, "esc");
    EXPECT_EQ(screen_text(14, 63, 2), "1 ");
    EXPECT_EQ(screen_text(15, 63, 2), "1 ");
    TraceWalker t(csr_trace(), io_base);
    t.write(CSR1, TX_POLL_VALUE);
    t.pause(50);
    t.done(delay_clock());

    // The plug pulled: "no echo", and the next pass searches again.
    ASSERT_EQ(pc->control("card 0 cable idle").rfind("ok", 0), 0u);
    basic_master_send(run);
    EXPECT_EQ(run.state, BasicState::searching);
    EXPECT_STREQ(run.how, "time-out");
    EXPECT_EQ(screen_text(14, 63, 2), "2 ");
    EXPECT_EQ(screen_text(15, 63, 7), "no echo");
}

// A transmission that never completes: "time_out" and a key, the frame counted anyway.
TEST_F(NetdiagSteps, BasicMasterSendOnAHungTransmitter) {
    ASSERT_NO_FATAL_FAILURE(start("loopback", "tx-stalls"));
    BasicRun run;
    basic_master_start(run, LOOPBACK_NONE);
    run.state = BasicState::sending;
    std::memcpy(run.peer, STATION.data(), 6);
    build_round_frame(STATION.data());
    hosted::key_push(' ', 0x39);
    basic_master_send(run);
    EXPECT_FALSE(key_waiting()) << "the time-out waited for the key";
    EXPECT_EQ(run.state, BasicState::searching);
    EXPECT_EQ(stats_counters.tx_packets, 1u);
    EXPECT_EQ(stats_counters.rx_packets, 0u);
}

TEST_F(NetdiagSteps, BasicMasterPassKeys) {
    ASSERT_NO_FATAL_FAILURE(start("loopback"));
    BasicRun run;
    basic_master_start(run, LOOPBACK_NONE);
    // Esc ends the run before any step: nothing reaches the card.
    hosted::key_push(27, KEY_ESC_SCAN);
    clear_trace();
    basic_master_pass(run);
    EXPECT_EQ(run.state, BasicState::ended);
    EXPECT_TRUE(csr_trace().empty());

    // Another key holds the run until one more (an Esc then does not end it); the pass
    // then searches, finds the card's own probe and sends the first frame.
    run.state = BasicState::searching;
    hosted::key_push(' ', 0x39);
    hosted::key_push(27, KEY_ESC_SCAN);
    basic_master_pass(run);
    EXPECT_FALSE(key_waiting());
    EXPECT_EQ(run.state, BasicState::sending);
    EXPECT_EQ(stats_counters.tx_packets, 1u) << "found and sent in the same pass";
    EXPECT_EQ(stats_counters.rx_packets, 1u);
}

namespace {

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
struct TakeCase {
    const char* what;
    const uint8_t* dst;
    const uint8_t* src;
    uint16_t n;
    bool basic;
    bool echoed;
    uint32_t rx_counted, tx_counted;
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.what; }
const TakeCase TAKE_CASES[] = {
    {"a unicast frame", STATION.data(), PEER, 1514, false, true, 1, 1},
    {"a broadcast probe: echoed, not counted", BROADCAST, PEER, 128, false, true, 0, 0},
    {"12 bytes: counted, not echoed", STATION.data(), PEER, 12, false, false, 1, 0},
    {"from this station: not echoed", STATION.data(), STATION.data(), 100, false, false, 1, 0},
    {"a unicast frame in the basic responder", STATION.data(), PEER, 300, true, true, 1, 1},
};
class ResponderTakesOneFrame : public NetdiagSteps, public testing::WithParamInterface<TakeCase> {};

}  // namespace

TEST_P(ResponderTakesOneFrame, Given) {
    const TakeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    receiver_off();
    if (c.basic) draw_transfer_window();
    else draw_stats_window();
    received(2, c.dst, c.src, c.n);
    ResponderRun run;
    run.basic = c.basic;
    clear_trace();
    responder_take(run, 2);

    EXPECT_TRUE(run.running);
    EXPECT_EQ(stats_counters.rx_packets, c.rx_counted);
    EXPECT_EQ(stats_counters.tx_packets, c.tx_counted);
    EXPECT_EQ(rx_desc[2]->des0 & OWN, OWN) << "handed back";
    if (c.echoed) {
        EXPECT_EQ(tx_desc[0]->des2, phys_addr(rx_buf[2])) << "sent from the receive buffer";
        EXPECT_EQ(tx_desc[0]->des1, 0xE3000000u | c.n);
        EXPECT_EQ(0, std::memcmp(rx_buf[2], c.src, 6));
        EXPECT_EQ(0, std::memcmp(rx_buf[2] + 6, STATION.data(), 6));
        EXPECT_EQ(tx_desc[0]->des0 & OWN, 0u) << "it left";
        EXPECT_EQ(writes_to(CSR1), std::vector<uint32_t>{TX_POLL_VALUE});
    } else {
        EXPECT_EQ(tx_desc[0]->des2, phys_addr(tx_buf[0]));
        EXPECT_TRUE(csr_trace().empty());
    }
    EXPECT_EQ(csr_trace().size(), c.echoed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(NetdiagSteps, ResponderTakesOneFrame, testing::ValuesIn(TAKE_CASES), by_what<TakeCase>);

TEST_F(NetdiagSteps, ResponderEchoThatNeverLeaves) {
    // The whole wait: counted as an echo time-out, and the responder goes on.
    ASSERT_NO_FATAL_FAILURE(start("idle", "tx-stalls"));
    receiver_off();
    draw_stats_window();
    received(1, STATION.data(), PEER, 200);
    ResponderRun run;
    uint64_t before = delay_clock();
    responder_take(run, 1);
    EXPECT_GE(delay_clock() - before, ECHO_WAIT_POLLS) << "the whole 50,000 polls";
    EXPECT_TRUE(run.running);
    EXPECT_EQ(run.echo_timeouts, 1u);
    EXPECT_EQ(screen_text(19, 63, 2), "1 ");
    EXPECT_EQ(stats_counters.tx_packets, 0u);
    EXPECT_EQ(rx_desc[1]->des0 & OWN, OWN);

    // Esc during the wait ends it within a tenth of a second, and the run with it;
    // nothing is counted for the echo.
    received(1, STATION.data(), PEER, 200);
    hosted::key_push(27, KEY_ESC_SCAN);
    before = delay_clock();
    responder_take(run, 1);
    EXPECT_LE(delay_clock() - before, 100u);
    EXPECT_FALSE(run.running);
    EXPECT_EQ(run.echo_timeouts, 1u);
}

TEST_F(NetdiagSteps, ResponderPass) {
    ASSERT_NO_FATAL_FAILURE(start("idle"));
    receiver_off();
    draw_stats_window();
    ResponderRun run;
    // Nothing there: on to the next descriptor, its address shown.
    adapter.rx_index = 5;
    clear_trace();
    responder_pass(run);
    EXPECT_EQ(adapter.rx_index, 0);
    EXPECT_TRUE(csr_trace().empty());
    EXPECT_NE(address_at(4, 66, rx_desc[0]), "not there");

    // A frame there: echoed, and on; a key other than Esc is read and ignored.
    received(0, STATION.data(), PEER, 100);
    hosted::key_push('x', 0x2D);
    responder_pass(run);
    EXPECT_EQ(adapter.rx_index, 1);
    EXPECT_EQ(stats_counters.rx_packets, 1u);
    EXPECT_FALSE(key_waiting());
    EXPECT_TRUE(run.running);
    hosted::key_push(27, KEY_ESC_SCAN);
    responder_pass(run);
    EXPECT_FALSE(run.running);
}
