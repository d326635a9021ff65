// The basic-mode network diagnostic: a three-item menu, a master that searches for
// its peer again whenever an echo fails to come, and the responder.
#include "netdiag/basic_diag.h"

#include <cstring>
#include <string>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "netdiag/master_runs.h"
#include "netdiag/network_menu.h"
#include "netdiag/stats_window.h"
#include "platform/platform.h"

namespace {

// Runs the small network diagnostic as a state machine driven one pass at a time until Esc. A pass
// handles a waiting key, then searches for a peer, prepares the frame and sends it, falling
// through from one state to the next when each step succeeds. A missing echo puts the run back to
// searching, and the next peer found starts the counters again. The run structure holds the peer,
// the state and the outcome so far, while the packet counts live in the shared stats_counters. The
// menu at the end starts the runs and supplies the callback that restores the adapter's modes.
constexpr uint16_t BASIC_MIN_LEN = 60;
constexpr uint16_t BASIC_LEN_SPAN = 200;  // 60 .. 259
constexpr uint32_t BASIC_SETTLE_MS = 50;   // the fixed pause after every poll
constexpr uint8_t ATTR_SHADOW = 0x0E;
constexpr uint8_t ATTR_HINT = 0x3E;
constexpr uint8_t ATTR_KEYS = 0x31;
constexpr int16_t FIRST_ITEM_ROW = 14;
constexpr int16_t ITEM_COUNT = 3;
constexpr int16_t BAR_COL = 6;
constexpr int16_t BAR_WIDTH = 33;

// Row 14 is the "Transmit packets" line of draw_transfer_window and row 15, below, the "Receive
// Packets" line; move them together.
void show_tx_count() {
    show_count(stats_counters.tx_packets, 14, RX_VALUE_COL, ATTR_TX_COLUMN, BASIC_COUNT_WIDTH);
}

void show_rx_count() {
    show_count(stats_counters.rx_packets, 15, RX_VALUE_COL, ATTR_RX_COLUMN, BASIC_COUNT_WIDTH);
}

// The case numbers are positions in the ITEMS array of run_basic_network_menu, so the two must
// keep the same order.
void run_item(int16_t current) {
    switch (current) {
    case 0: run_basic_master(LOOPBACK_INTERNAL); break;
    case 1: run_basic_master(LOOPBACK_NONE); break;
    case 2: run_basic_responder(); break;
    default: break;
    }
}

}  // namespace

// Besides drawing, this zeroes all of stats_counters, so calling it in the middle of a run
// discards the counts.
void draw_transfer_window() {
    const std::string shadow(29, ' ');
    for (int16_t row = 12; row <= 17; ++row) put_string(shadow.c_str(), row, 44, ATTR_SHADOW);
    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, 29, D_TOP_RIGHT).c_str(), 11, 43, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, "     Transfer Windows", ' ', 29, D_VERTICAL).c_str(), 12, 43, ATTR_BRIGHT);
    put_string(frame_row(D_LEFT_TEE, "", D_HORIZONTAL, 29, D_RIGHT_TEE).c_str(), 13, 43, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, " Transmit packets :", ' ', 29, D_VERTICAL).c_str(), 14, 43, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, " Receive  Packets :", ' ', 29, D_VERTICAL).c_str(), 15, 43, ATTR_BRIGHT);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, 29, D_BOTTOM_RIGHT).c_str(), 16, 43, ATTR_BRIGHT);
    std::string keys = "  <Esc> - Exit";
    // Padding to 79 columns wipes whatever longer text stood on the key line.
    keys.resize(79, ' ');
    put_string(keys.c_str(), 24, 0, ATTR_KEYS);
    stats_counters = StatsCounters{};
}

void basic_master_start(BasicRun& run, uint32_t mode) {
    run = BasicRun{};
    run.mode = mode;
    // Initialization comes before the mode bits are merged in, and CSR6 is written after that, so
    // the register receives the complete value.
    adapter_init();
    draw_transfer_window();
    if (mode == LOOPBACK_INTERNAL)
        adapter.op_mode |= LOOPBACK_INTERNAL | CSR6_FULL_DUPLEX | CSR6_STORE_AND_FORWARD;
    else
        adapter.op_mode |= CSR6_STORE_AND_FORWARD;
    csr_write(CSR6, adapter.op_mode);
    run.state = BasicState::searching;
    csr_write(CSR7, 0);
    run.started = elapsed_ms();
}

// Call only with a key waiting. The second wait makes any key but Esc a pause, and the key that
// ends the pause is not examined, so Esc pressed there merely resumes.
void basic_master_key(BasicRun& run) {
    read_key();
    if (key_ascii == CHAR_ESC) {
        run.state = BasicState::ended;
        return;
    }
    wait_key();
}

void basic_master_search(BasicRun& run) {
    // On failure the state stays searching, so the next pass tries again, and Esc is noticed
    // between the attempts.
    if (find_responder(run.peer, BASIC_RESPONDER_ATTEMPTS) == 0) {
        put_string("No Client preasent !!!   ", 12, 45, ATTR_SHADOW);
        run.how = "no responder";
        return;
    }
    run.state = BasicState::found;
    run.how = "esc";
}

void basic_master_found(BasicRun& run) {
    // Every successful search comes through here, also after a lost echo, so the totals reported
    // at the end cover only the time since the last one.
    draw_transfer_window();
    run.state = BasicState::sending;
    build_test_frame(MAX_FRAME_LEN, FILL_COUNTING);
    // The peer's address goes over the first six bytes, the Ethernet destination, after the build
    // so that the build cannot overwrite it.
    std::memcpy(tx_buf[0], run.peer, 6);
    give_to_controller(tx_desc[0]);
    release_all_rx();
}

void basic_master_send(BasicRun& run) {
    // A random value of 1234 leaves 34 after the modulo, giving a frame of 94 bytes.
    uint16_t len = static_cast<uint16_t>(BASIC_MIN_LEN + random_int() % BASIC_LEN_SPAN);
    EchoObserver observer;
    observer.transmitted = [&run](bool timed_out) {
        run.how = timed_out ? "time-out" : "esc";
        if (timed_out) {
            set_cursor(14, 63);
            console_printf("time_out");
            wait_key();
        }
        // A transmission that timed out is counted too, so this is the number of attempts.
        ++stats_counters.tx_packets;
        show_tx_count();
    };
    EchoRound round = send_and_await_echo(len, run.peer, {BASIC_SETTLE_MS, ECHO_TIMEOUT_MS, BASIC_ECHO_TIMEOUT_MS},
                                          observer);
    if (!round.echoed) {
        run.how = "time-out";
        set_cursor(15, 63);
        console_printf("no echo");
        run.state = BasicState::searching;
    } else {
        // With an echo in hand, rx_index still stands on its descriptor. Everything needed from it
        // must be read before release_received moves the index on.
        int i = adapter.rx_index;
        uint32_t des0 = rx_desc[i]->des0;
        if (des0 & RDES0_LAST_SEGMENT) {
            ++stats_counters.rx_packets;
            show_rx_count();
        }
        // A frame the controller flagged with an error is not compared; "Compare error" is for
        // frames that looked good but came back incomplete or different.
        if (!(des0 & RDES0_ERROR_SUMMARY) && (!rx_frame_whole(des0) || !echo_matches(i, len))) {
            set_cursor(15, 63);
            console_printf("Compare error");
            wait_key();
        }
    }
    // Done with or without an echo, so leftover frames do not hold on to receive descriptors.
    release_received();
}

// Separate ifs rather than an else chain: a successful search moves the state to found, then
// sending, and the first frame leaves in the same pass. After a failed search the later tests do
// not match.
void basic_master_pass(BasicRun& run) {
    if (key_waiting()) {
        basic_master_key(run);
        if (run.state == BasicState::ended) return;
    }
    // A search that succeeds goes on to the first frame in the same pass.
    if (run.state == BasicState::searching) basic_master_search(run);
    if (run.state == BasicState::found) basic_master_found(run);
    if (run.state == BasicState::sending) basic_master_send(run);
}

void run_basic_master(uint32_t mode) {
    record_started();
    BasicRun run;
    basic_master_start(run, mode);
    while (run.state != BasicState::ended) basic_master_pass(run);
    // By now run.how tells how the last search or frame went, as Esc itself does not change it.
    report_network_run(mode == LOOPBACK_INTERNAL ? "basic internal loopback" : "basic ping-pong master", "master",
                       run.started, run.how,
                       {{"transmit_packets", stats_counters.tx_packets}, {"receive_packets", stats_counters.rx_packets}});
}

void run_basic_network_menu() {
    // A master run ORs bits into adapter.op_mode. The callback below holds copies of both values,
    // so it can undo that.
    uint32_t saved_bus_mode = adapter.bus_mode;
    uint32_t saved_op_mode = adapter.op_mode;
    seed_random(elapsed_ms() & 0xFFFF);

    const std::string shadow(35, ' ');
    // Drawn before the frame, one row lower and one column further right, so only its edge stays
    // visible.
    for (int16_t row = 12; row <= 18; ++row) put_string(shadow.c_str(), row, 6, ATTR_SHADOW);
    static const char* const ITEMS[ITEM_COUNT] = {"Internal loopback Test", "Ping-Pong Test (Master Mode)",
                                                  "Ping-Pong Test (Slave  Mode)"};
    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, 35, D_TOP_RIGHT).c_str(), 11, 5, ATTR_FRAME);
    put_string(frame_row(D_VERTICAL, "        Network    Diagnose", ' ', 35, D_VERTICAL).c_str(), 12, 5, ATTR_FRAME);
    put_string(frame_row(D_LEFT_TEE, "", D_HORIZONTAL, 35, D_RIGHT_TEE).c_str(), 13, 5, ATTR_FRAME);
    for (int16_t i = 0; i < ITEM_COUNT; ++i)
        put_string(frame_row(D_VERTICAL, (std::string("  ") + ITEMS[i]).c_str(), ' ', 35, D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), 5, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, 35, D_BOTTOM_RIGHT).c_str(), 17, 5, ATTR_FRAME);
    put_string("   <F1> Help  ", 24, 60, ATTR_HINT);
    for (int16_t row = 14; row <= 16; ++row) set_attr_run(row, BAR_COL, BAR_WIDTH, ATTR_MENU);
    set_attr_run(FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, MENU_HILITE_ATTR);

    run_item_menu({ITEM_COUNT, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU, show_network_help, run_item, nullptr,
                   [saved_bus_mode, saved_op_mode] {
                       adapter.bus_mode = saved_bus_mode;
                       adapter.op_mode = saved_op_mode;
                   }});
}
