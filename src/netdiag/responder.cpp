// The responder: every frame that arrives goes straight back to its sender from the
// receive buffer it landed in, with the addresses exchanged.
#include "netdiag/responder.h"

#include <cstring>
#include <string>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "netdiag/basic_diag.h"
#include "netdiag/master_runs.h"
#include "netdiag/stats_window.h"
#include "platform/platform.h"

namespace {

// Answers incoming frames by sending each acceptable one back to its source, until Esc is pressed.
// Both entry points prepare the controller through responder_start, draw their own window and
// enter responder_loop, which steps through the receive ring one descriptor a pass. A filled
// descriptor goes to responder_take, which counts it, turns it round in its own buffer, waits for
// the transmission and only then releases it. Transmit descriptor 0 is borrowed for this and
// points into receive buffers until the loop ends.
constexpr uint32_t ESC_CHECK_POLLS = 100;
constexpr uint16_t RESPONDER_FRAME_LEN = 1520;

// ANDing the six destination bytes leaves 0xFF only if each of them is 0xFF; a single 0xFE among
// them gives 0xFE.
bool is_broadcast(const uint8_t* f) {
    uint8_t b = 0xFF;
    for (int k = 0; k < 6; ++k) b &= f[k];
    return b == 0xFF;
}

}  // namespace

// The descriptor is checked before the buffer is touched, so a broken or too short frame is
// refused without its source address being read.
bool echo_allowed(int i) {
    uint32_t des0 = rx_desc[i]->des0;
    if (!rx_frame_whole(des0) || rx_length_field(des0) <= MIN_WHOLE_LENGTH) return false;
    const uint8_t* source = rx_buf[i] + 6;
    // An echo to a group address, or to ourselves, would come back to be echoed again.
    return !(source[0] & 1) && std::memcmp(source, adapter.station_address, 6) != 0;
}

// Call it only for a frame that echo_allowed accepted, because the length is used here unchecked.
// The source is copied over the destination before our own address replaces it; the other way
// round the requester would be lost.
void arm_echo(int i, bool show_requester) {
    uint8_t* f = rx_buf[i];
    if (show_requester) set_cursor(22, 20);
    for (int k = 0; k < 6; ++k) {
        f[k] = f[k + 6];
        if (show_requester) console_printf("%02X ", f[k]);
    }
    std::memcpy(f + 6, adapter.station_address, 6);
    // The received length counts the checksum, which is not sent back as data: with a four-byte
    // checksum, 64 received bytes become 60 to send.
    uint16_t n = static_cast<uint16_t>(rx_length_field(rx_desc[i]->des0) - FCS_LENGTH);
    tx_desc[0]->des1 = TX_TEST_CONTROL | n;
    tx_desc[0]->des2 = phys_addr(f);
    // Length and buffer address must be in place before this, as the controller may read the
    // descriptor from here on.
    give_to_controller(tx_desc[0]);
    csr_write(CSR1, TX_POLL_VALUE);
}

void responder_take(ResponderRun& run, int i) {
    uint32_t des0 = rx_desc[i]->des0;
    // A broken frame is counted but never read.
    bool broadcast = rx_frame_whole(des0) && is_broadcast(rx_buf[i]);
    // Broadcasts stay out of both counters but can still be echoed. The test had to be made before
    // arm_echo, which overwrites the destination address it looks at.
    if (!broadcast) {
        if (run.basic) {
            ++stats_counters.rx_packets;
            show_count(stats_counters.rx_packets, 15, RX_VALUE_COL, ATTR_RX_COLUMN, BASIC_COUNT_WIDTH);
        } else {
            account_rx_status(static_cast<uint16_t>(des0), ATTR_RX_COLUMN);
        }
    }
    if (echo_allowed(i)) {
        arm_echo(i, !run.basic);
        bool sent = responder_await_sent(run);
        // A false result with the run still going is a real time-out; after Esc running is already
        // false and nothing is reported.
        if (!sent && run.running) {
            if (run.basic) {
                // The text is eight characters, as wide as the count it covers, so the next count
                // drawn there replaces it.
                put_string("time_out", 14, RX_VALUE_COL, ATTR_RX_COLUMN);
            } else {
                ++run.echo_timeouts;
                show_count(run.echo_timeouts, 19, RX_VALUE_COL, ATTR_RX_COLUMN);
            }
        } else if (sent && !broadcast) {
            if (run.basic) {
                ++stats_counters.tx_packets;
                show_count(stats_counters.tx_packets, 14, RX_VALUE_COL, ATTR_TX_COLUMN, BASIC_COUNT_WIDTH);
            } else {
                account_tx_status(static_cast<uint16_t>(tx_desc[0]->des0), ATTR_TX_COLUMN);
            }
        }
    }
    // Comes after the wait because the echo is sent out of this very buffer; released sooner, it
    // could be overwritten by a new frame while being sent.
    release_rx_desc(i);
}

// Returns true once the controller has cleared OWN. False means either that the polls ran out or
// that Esc was pressed, and the caller tells them apart by run.running. Other keys are read and
// dropped.
bool responder_await_sent(ResponderRun& run) {
    for (uint32_t polls = 1; polls <= ECHO_WAIT_POLLS; ++polls) {
        delay_ms(1);
        if (!(tx_desc[0]->des0 & OWN)) return true;
        // A transmission that never completes must not hold the user for a minute; a
        // tenth of a second is soon enough to see Esc.
        if (polls % ESC_CHECK_POLLS == 0 && key_waiting()) {
            read_key();
            if (key_ascii == CHAR_ESC) {
                run.running = false;
                return false;
            }
        }
    }
    return false;
}

void responder_pass(ResponderRun& run) {
    int i = adapter.rx_index;
    if (!(rx_desc[i]->des0 & OWN)) responder_take(run, i);
    // The index moves on even if the descriptor was still empty, so the passes keep circling the
    // ring, from slot RING_SIZE - 1 back to 0.
    adapter.rx_index = static_cast<uint16_t>((i + 1) % RING_SIZE);
    if (!run.basic) show_phys_address(rx_desc[adapter.rx_index], 4, 66, ATTR_RX_COLUMN);
    // If Esc was already taken during the wait for the echo, no further key is consumed.
    if (run.running && key_waiting()) {
        read_key();
        if (key_ascii == CHAR_ESC) run.running = false;
    }
}

namespace {

void responder_loop(bool basic) {
    record_started();
    ResponderRun run;
    run.basic = basic;
    run.started = elapsed_ms();
    while (run.running) responder_pass(run);
    tx_desc[0]->des2 = phys_addr(tx_buf[0]);
    NamedCounters counters = {{"transmit_packets", stats_counters.tx_packets},
                              {"receive_packets", stats_counters.rx_packets}};
    if (!basic) {
        counters = window_counters();
        counters.push_back({"echo_time_out", run.echo_timeouts});
    }
    report_network_run(basic ? "basic ping-pong responder" : "ping-pong responder", "responder", run.started, "esc",
                       counters);
    explode_box(0, 0, 24, 79);
}

void responder_start() {
    send_setup_frame(SETUP_CONTROL_PERFECT, hash_filter_table);
    adapter_init();
    // Letting bad frames through is what allows responder_take to count them.
    adapter.op_mode |= CSR6_PASS_BAD_FRAMES | CSR6_STORE_AND_FORWARD;
    csr_write(CSR6, adapter.op_mode);
    build_test_frame(RESPONDER_FRAME_LEN, FILL_COUNTING);
}

}  // namespace

void run_responder() {
    responder_start();
    draw_stats_window();
    std::string title(75, ' ');
    title[1] = '\xB3';
    title[73] = '\xB3';
    const char* text = "Zt540xx Ping-Pong Slave Mode";
    title.replace(10, std::strlen(text), text);
    put_string(title.c_str(), 2, 2, ATTR_WINDOW);
    std::string keys = "  <ESC>-Exit";
    keys.resize(75, ' ');
    put_string(keys.c_str(), 24, 2, ATTR_WINDOW);
    // Replaces the hash table that responder_start loaded with filter_table before the first frame
    // is taken.
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    adapter.rx_index = 0;
    show_phys_address(tx_desc[0], 4, 31, ATTR_TX_COLUMN);
    show_phys_address(rx_desc[0], 4, 66, ATTR_RX_COLUMN);
    responder_loop(false);
}

void run_basic_responder() {
    responder_start();
    draw_transfer_window();
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    adapter.rx_index = 0;
    responder_loop(true);
}
