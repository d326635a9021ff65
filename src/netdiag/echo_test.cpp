// The master runs: one frame in flight, sent from transmit buffer 0 with a fresh
// length and sequence byte, matched on its way back, compared and counted.
#include "netdiag/echo_test.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/controller_init.h"
#include "core/descriptor_rings.h"
#include "core/register_model.h"
#include "hw/port_access.h"
#include "hw/timer_tick.h"
#include "netdiag/stats_window.h"
#include "netdiag/test_frame.h"
#include "platform/platform.h"
#include "ui/keyboard.h"
#include "ui/screen.h"

namespace {

// Runs the full master test: frames go out one at a time from transmit buffer 0, and each must
// come back from the peer before the time limit. Space looks for a peer and starts the traffic;
// after that each turn of the loop picks a length, sends, waits for the descriptor, searches the
// receive ring for the echo and compares it. The echo is checked against the transmit buffer and
// the current sequence byte, so neither may change until the check is done. adapter.rx_index is
// the shared place in the ring, left on the echo while it is examined and moved on when the
// descriptors are released. Esc ends the loop, and the counters go into a report.
constexpr uint16_t MIN_AUTO_LEN = 60;
constexpr uint16_t AUTO_LEN_SPAN = 1455;  // 60 .. 1514
constexpr uint16_t MIN_WIRE_FRAME = 60;   // shorter frames leave padded
constexpr uint8_t ATTR_DETECTING = 0x9E;
constexpr uint8_t ATTR_RATE = 0x1A;

// Keeps the low 24 bits of the status word and clears the rest before setting OWN. From then on
// the descriptor belongs to the controller, so buffer and length must be ready first.
void set_own(volatile Descriptor* d) { d->des0 = (d->des0 & 0x00FFFFFFu) | OWN; }

void show_pkt_len(uint16_t len) {
    char buf[6];
    put_string(format_uint5(len, buf), 2, 69, ATTR_WINDOW);
}

// Bytes per refresh interval in thousands, held at the top of the 16-bit field; the
// figure shown is returned.
int show_rate(uint32_t bytes, int16_t col) {
    char buf[6];
    // Without the limit a large count would wrap: 70,000,000 bytes gives 70000, which would show
    // as 4464 in 16 bits instead of 65535.
    auto kb = static_cast<uint16_t>(std::min<uint32_t>(bytes / 1000, 0xFFFF));
    put_string(format_uint5(kb, buf), 22, col, ATTR_RATE);
    return kb;
}

// The replacements keep the line at 75 characters. Drawn at column 2, the "pkt_len" label ends at
// column 67, just before the number show_pkt_len puts at column 69.
std::string title_line(const char* text, bool with_len) {
    std::string s(75, ' ');
    s[1] = '\xB3';
    s[73] = '\xB3';
    s.replace(10, std::strlen(text), text);
    if (with_len) s.replace(59, 7, "pkt_len");
    return s;
}

}  // namespace

// The key line is redrawn on each call, the title only when draw_title is 1.
void show_run_title(uint32_t mode, int draw_title) {
    if (draw_title == 1) {
        const char* text = mode == LOOPBACK_INTERNAL   ? "Zt540xx Internal loopback Diagnose"
                           : mode == LOOPBACK_EXTERNAL ? "Zt540xx External loopback Diagnose"
                                                       : "Zt540xx Ping-Pong Master Mode Diagnose";
        put_string(title_line(text, true).c_str(), 2, 2, ATTR_WINDOW);
    }
    std::string keys = " <ESC> - Exit  <SPC> - Start/Stop Transmit";
    keys.resize(75, ' ');
    put_string(keys.c_str(), 24, 2, ATTR_WINDOW);
}

// Sends the same full-length frame six times to the peer. Completion is not checked; the 50 ms
// pause is all the time each one gets before the descriptor is handed over again, about 300 ms in
// total.
void send_peer_burst(const uint8_t* peer) {
    build_test_frame(MAX_FRAME_LEN, FILL_COUNTING);
    set_cursor(22, 20);
    for (int i = 0; i < 6; ++i) {
        tx_buf[0][i] = peer[i];
        console_printf("%02X ", peer[i]);
    }
    for (int n = 0; n < 6; ++n) {
        set_own(tx_desc[0]);
        csr_write(CSR1, TX_POLL_VALUE);
        delay_ms(50);
    }
    set_own(tx_desc[0]);
    release_all_rx();
    show_port_label(true);
}

// Expects the frame already built in buffer 0 and a length of at least 14, since the header is
// subtracted. A length of 1514 stores 1500, as bytes 05 and DC.
void send_sequenced_frame(uint16_t length) {
    uint8_t* f = tx_buf[0];
    f[12] = static_cast<uint8_t>((length - 14) >> 8);
    f[13] = static_cast<uint8_t>(length - 14);
    ++frame_sequence;
    f[SEQUENCE_OFFSET] = frame_sequence;
    // Only the low 16 bits take the length; the upper half of des1 is kept. OWN follows, and the
    // poll comes last so the controller finds a finished descriptor.
    tx_desc[0]->des1 = (tx_desc[0]->des1 & 0xFFFF0000u) | length;
    set_own(tx_desc[0]);
    csr_write(CSR1, TX_POLL_VALUE);
}

// An echo is addressed to this station and comes from the peer, so the addresses are swapped
// compared with the frame sent. The sequence byte rejects late echoes of earlier frames.
bool is_echo(int i, const uint8_t* peer, uint16_t sent) {
    if (!rx_frame_readable(rx_desc[i]->des0)) return false;
    const uint8_t* f = rx_buf[i];
    // A frame of the header alone has no room for the sequence byte (its echo carries
    // padding there): only the addresses can tell its echo.
    bool sequenced = sent > SEQUENCE_OFFSET;
    return (!sequenced || f[SEQUENCE_OFFSET] == frame_sequence) && std::memcmp(f, adapter.station_address, 6) == 0 &&
           std::memcmp(f + 6, peer, 6) == 0;
}

// Compares from byte 12 on, because the swapped addresses before it differ by design. For a frame
// of 16 bytes the echo must be 60 long after removing the checksum, but only 4 bytes are compared,
// not the padding.
bool echo_matches(int i, uint16_t sent) {
    uint16_t got = static_cast<uint16_t>(rx_length_field(rx_desc[i]->des0) - FCS_LENGTH);
    if (got != std::max(sent, MIN_WIRE_FRAME)) return false;  // cut short, or grown on the way
    return find_mismatch(rx_buf[i] + 12, tx_buf[0] + 12, static_cast<uint16_t>(sent - 12)) == NO_MISMATCH;
}

// Gives back filled descriptors in ring order up to the first one the controller owns. The
// RING_SIZE limit ends the loop even if new frames keep arriving meanwhile.
void release_received() {
    for (int n = 0; n < RING_SIZE && !(rx_desc[adapter.rx_index]->des0 & OWN); ++n) {
        release_rx_desc(adapter.rx_index);
        adapter.rx_index = static_cast<uint16_t>((adapter.rx_index + 1) % RING_SIZE);
    }
}

void run_echo_test(uint32_t mode) {
    uint16_t pkt_len = 60;
    bool auto_len = true;
    bool random_len = false;
    uint32_t discarded_frames = 0;
    uint32_t started = elapsed_ms();
    const char* how = "esc";  // how the run stands when Esc ends it: "esc", "no responder", "time-out"
    // Both stay -1 in the report if the run ends before the first rate refresh.
    int tx_kbps = -1, rx_kbps = -1;

    adapter_init();
    draw_stats_window();
    show_run_title(mode, 1);
    if (mode == LOOPBACK_INTERNAL || mode == LOOPBACK_EXTERNAL)
        adapter.op_mode |= mode | OM_FULL_DUPLEX | OM_STORE_AND_FORWARD;
    else
        adapter.op_mode |= OM_STORE_AND_FORWARD;
    csr_write(CSR6, adapter.op_mode);
    uint32_t non_echo_count = 0, compare_errors = 0, tx_timeouts = 0;
    show_phys_address(tx_desc[0], 4, 31, ATTR_TX_COLUMN);
    show_phys_address(rx_desc[0], 4, 66, ATTR_RX_COLUMN);
    bool running = false;
    uint32_t tx_bytes = 0, rx_bytes = 0;
    uint8_t peer[6] = {};

    for (;;) {
        if (key_waiting()) {
            csr_write(CSR7, 0);
            read_key();
            if (key_ascii == CHAR_ESC) break;
            if (key_ascii == ' ') {
                if (running) {
                    // While running, space pauses by blocking here until another key comes.
                    wait_key();
                } else {
                    put_string(" Detecting Responcer !! ", 22, 50, ATTR_DETECTING);
                    // With no peer found, running stays false and the loop goes on polling keys,
                    // so space can try again.
                    if (find_responder(peer, RESPONDER_ATTEMPTS) == 0) {
                        put_string(" No Responcer !! ", 21, 54, ATTR_DETECTING);
                        how = "no responder";
                    } else {
                        running = true;
                        how = "esc";
                        send_peer_burst(peer);
                        // Six rounds, matching the six polls in send_peer_burst.
                        for (int n = 0; n < 6; ++n) {
                            account_tx_status(0, ATTR_TX_COLUMN);
                            account_rx_status(0, ATTR_RX_COLUMN);
                        }
                        put_string(std::string(24, ' ').c_str(), 22, 50, ATTR_WINDOW);
                        put_string("    ", 0, 0, ATTR_WINDOW);
                        put_string("Tx:     KB/s  Rx:     KB/s", 22, 45, ATTR_WINDOW);
                        if (adapter.media == MEDIA_AUTOSENSE) show_link_state();
                    }
                }
            } else if (key_ascii == 'C' || key_ascii == 'c') {
                auto_len = true;
                random_len = false;
            } else if (key_ascii == 'R' || key_ascii == 'r') {
                random_len = true;
            } else if (key_ascii == 0) {
                int step = 0;
                if (key_scan == SCAN_UP || key_scan == SCAN_RIGHT) step = 1;
                else if (key_scan == SCAN_PAGE_UP) step = 10;
                else if (key_scan == SCAN_DOWN || key_scan == SCAN_LEFT) step = -1;
                else if (key_scan == SCAN_PAGE_DOWN) step = -10;
                if (step != 0) {
                    // Stepping by hand ends the automatic lengths. It starts from the length last
                    // sent, because pkt_len follows every frame.
                    auto_len = false;
                    int v = pkt_len + step;
                    if (step > 0 && v > MAX_FRAME_LEN) v = MAX_FRAME_LEN;
                    if (step < 0 && v < 14) v = 16;
                    pkt_len = static_cast<uint16_t>(v);
                }
                show_pkt_len(pkt_len);
            }
        }
        if (!running) continue;

        uint16_t len = pkt_len;
        // Without the random option the length grows with the packet count: 60 for count 0, 1514
        // for 1454, then 60 again at 1455.
        if (auto_len) {
            len = random_len ? static_cast<uint16_t>(MIN_AUTO_LEN + random_int() % AUTO_LEN_SPAN)
                             : static_cast<uint16_t>(MIN_AUTO_LEN + (stats_counters.tx_packets & 0xFFFF) % AUTO_LEN_SPAN);
        }
        pkt_len = len;
        tx_bytes += len;
        // Both totals are cleared together at each refresh, so the two rates cover the same
        // interval.
        if (rate_ticks.load() > RATE_REFRESH_TICKS) {
            rate_ticks.store(0);
            tx_kbps = show_rate(tx_bytes, 48);
            rx_kbps = show_rate(rx_bytes, 62);
            tx_bytes = rx_bytes = 0;
        }
        show_pkt_len(len);
        send_sequenced_frame(len);

        uint32_t t0 = elapsed_ms();
        bool timed_out = false;
        while (tx_desc[0]->des0 & OWN) {
            if (elapsed_ms() - t0 > ECHO_TIMEOUT_MS) {
                ++tx_timeouts;
                show_count(tx_timeouts, 19, TX_VALUE_COL, ATTR_TX_COLUMN);
                // The packet is counted here because a time-out skips the account_tx_status call
                // below.
                ++stats_counters.tx_packets;
                show_count(stats_counters.tx_packets, 6, TX_VALUE_COL, ATTR_TX_COLUMN);
                timed_out = true;
                break;
            }
        }
        if (!timed_out) account_tx_status(static_cast<uint16_t>(tx_desc[0]->des0), ATTR_TX_COLUMN);

        // The clock starts afresh, and the echo is looked for even after a transmit time-out.
        t0 = elapsed_ms();
        bool found = false;
        for (;;) {
            int i = adapter.rx_index;
            if (rx_desc[i]->des0 & OWN) {
                // An empty slot is stepped over rather than waited on, so the search circles the
                // ring and finds the echo wherever it landed. A foreign frame is released in
                // place, and a later turn passes it once the controller owns it.
                adapter.rx_index = static_cast<uint16_t>((i + 1) % RING_SIZE);
            } else if (is_echo(i, peer, len)) {
                found = true;
                break;
            } else {
                show_count(discarded_frames, 0, 0, ATTR_WINDOW, 0);
                ++discarded_frames;
                release_rx_desc(i);
            }
            if (elapsed_ms() - t0 > ECHO_TIMEOUT_MS) {
                ++non_echo_count;
                show_count(non_echo_count, 17, TX_VALUE_COL, ATTR_TX_COLUMN);
                break;
            }
        }
        how = found && !timed_out ? "esc" : "time-out";
        // The run goes on with the next frame after a lost echo, without a new search for the
        // peer.
        if (!found) continue;

        int i = adapter.rx_index;
        uint32_t des0 = rx_desc[i]->des0;
        bool whole = rx_frame_whole(des0);
        // The length field includes the checksum, so a field of 64 adds 60, in line with tx_bytes,
        // which counts frames without it.
        if (whole) rx_bytes += rx_length_field(des0) - FCS_LENGTH;
        uint16_t s = static_cast<uint16_t>(des0);
        if (s & RDES0_LAST_SEGMENT) {
            account_rx_status(s, ATTR_RX_COLUMN);
            // Frames with a reported receive error are left out, so this counter shows damage the
            // controller did not notice.
            if (!(s & RDES0_ERROR_SUMMARY) && (!whole || !echo_matches(i, len))) {
                ++compare_errors;
                show_count(compare_errors, 18, TX_VALUE_COL, ATTR_TX_COLUMN);
            }
        }
        // Must follow the comparison, since released buffers may be filled again at once.
        release_received();
        show_phys_address(rx_desc[adapter.rx_index], 4, 66, ATTR_RX_COLUMN);
    }
    // The window's counters come first, then the three kept as locals of this run.
    NamedCounters counters = window_counters();
    counters.insert(counters.end(), {{"non_echo_packets", non_echo_count},
                                     {"string_cmp_error", compare_errors},
                                     {"tx_time_out", tx_timeouts}});
    report_network_run(mode == LOOPBACK_INTERNAL   ? "internal loopback"
                       : mode == LOOPBACK_EXTERNAL ? "external loopback"
                                                   : "ping-pong master",
                       "master", started, how, counters, tx_kbps, rx_kbps);
    explode_box(0, 0, 24, 79);
}
