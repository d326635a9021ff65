// The master runs: one frame in flight, sent from transmit buffer 0 with a fresh
// length and sequence byte, matched on its way back, compared and counted.
#include "netdiag/master_runs.h"

#include <algorithm>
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
#include "netdiag/stats_window.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t MIN_AUTO_LEN = 60;
constexpr uint16_t AUTO_LEN_SPAN = 1455;  // 60 .. 1514
constexpr uint8_t ATTR_DETECTING = 0x9E;
constexpr uint8_t ATTR_RATE = 0x1A;

void show_pkt_len(uint16_t len) {
    char buf[6];
    put_string(format_uint5(len, buf), 2, 69, ATTR_WINDOW);
}

// Bytes per refresh interval in thousands, held at the top of the 16-bit field; the
// figure shown is returned.
int show_rate(uint32_t bytes, int16_t col) {
    char buf[6];
    auto kb = static_cast<uint16_t>(std::min<uint32_t>(bytes / 1000, 0xFFFF));
    put_string(format_uint5(kb, buf), 22, col, ATTR_RATE);
    return kb;
}

std::string title_line(const char* text, bool with_len) {
    std::string s(75, ' ');
    s[1] = '\xB3';
    s[73] = '\xB3';
    s.replace(10, std::strlen(text), text);
    if (with_len) s.replace(59, 7, "pkt_len");
    return s;
}

}  // namespace

void show_run_title(uint32_t mode, bool draw_title) {
    if (draw_title) {
        const char* text = mode == LOOPBACK_INTERNAL   ? "Zt540xx Internal loopback Diagnose"
                           : mode == LOOPBACK_EXTERNAL ? "Zt540xx External loopback Diagnose"
                                                       : "Zt540xx Ping-Pong Master Mode Diagnose";
        put_string(title_line(text, true).c_str(), 2, 2, ATTR_WINDOW);
    }
    std::string keys = " <ESC> - Exit  <SPC> - Start/Stop Transmit";
    keys.resize(75, ' ');
    put_string(keys.c_str(), 24, 2, ATTR_WINDOW);
}

void send_peer_burst(const uint8_t* peer) {
    build_test_frame(MAX_FRAME_LEN, FILL_COUNTING);
    set_cursor(22, 20);
    for (int i = 0; i < 6; ++i) {
        tx_buf[0][i] = peer[i];
        console_printf("%02X ", peer[i]);
    }
    for (int n = 0; n < 6; ++n) {
        give_to_controller(tx_desc[0]);
        csr_write(CSR1, TX_POLL_VALUE);
        delay_ms(50);
    }
    give_to_controller(tx_desc[0]);
    release_all_rx();
    show_port_label(true);
}

void echo_run_start(EchoRun& run, uint32_t mode) {
    run = EchoRun{};
    run.mode = mode;
    run.started = elapsed_ms();
    adapter_init();
    draw_stats_window();
    show_run_title(mode, true);
    if (mode == LOOPBACK_INTERNAL || mode == LOOPBACK_EXTERNAL)
        adapter.op_mode |= mode | CSR6_FULL_DUPLEX | CSR6_STORE_AND_FORWARD;
    else
        adapter.op_mode |= CSR6_STORE_AND_FORWARD;
    csr_write(CSR6, adapter.op_mode);
    show_phys_address(tx_desc[0], 4, 31, ATTR_TX_COLUMN);
    show_phys_address(rx_desc[0], 4, 66, ATTR_RX_COLUMN);
}

void echo_run_search(EchoRun& run) {
    put_string(" Detecting Responcer !! ", 22, 50, ATTR_DETECTING);
    if (find_responder(run.peer, RESPONDER_ATTEMPTS) == 0) {
        put_string(" No Responcer !! ", 21, 54, ATTR_DETECTING);
        run.how = "no responder";
        return;
    }
    run.state = EchoState::running;
    run.how = "esc";
    send_peer_burst(run.peer);
    for (int n = 0; n < 6; ++n) {
        account_tx_status(0, ATTR_TX_COLUMN);
        account_rx_status(0, ATTR_RX_COLUMN);
    }
    put_string(std::string(24, ' ').c_str(), 22, 50, ATTR_WINDOW);
    put_string("    ", 0, 0, ATTR_WINDOW);
    put_string("Tx:     KB/s  Rx:     KB/s", 22, 45, ATTR_WINDOW);
    if (adapter.media == MEDIA_AUTOSENSE) show_link_state();
}

void echo_run_key(EchoRun& run) {
    csr_write(CSR7, 0);
    read_key();
    if (key_ascii == CHAR_ESC) {
        run.state = EchoState::ended;
    } else if (key_ascii == ' ') {
        if (run.state == EchoState::running) wait_key();
        else echo_run_search(run);
    } else if (key_ascii == 'C' || key_ascii == 'c') {
        run.auto_len = true;
        run.random_len = false;
    } else if (key_ascii == 'R' || key_ascii == 'r') {
        run.random_len = true;
    } else if (key_ascii == 0) {
        int step = 0;
        if (key_scan == SCAN_UP || key_scan == SCAN_RIGHT) step = 1;
        else if (key_scan == SCAN_PAGE_UP) step = 10;
        else if (key_scan == SCAN_DOWN || key_scan == SCAN_LEFT) step = -1;
        else if (key_scan == SCAN_PAGE_DOWN) step = -10;
        if (step != 0) {
            run.auto_len = false;
            int v = run.pkt_len + step;
            if (step > 0 && v > MAX_FRAME_LEN) v = MAX_FRAME_LEN;
            if (step < 0 && v < 14) v = 16;
            run.pkt_len = static_cast<uint16_t>(v);
        }
        show_pkt_len(run.pkt_len);
    }
}

void echo_run_round(EchoRun& run) {
    uint16_t len = run.pkt_len;
    if (run.auto_len) {
        len = run.random_len ? static_cast<uint16_t>(MIN_AUTO_LEN + random_int() % AUTO_LEN_SPAN)
                             : static_cast<uint16_t>(MIN_AUTO_LEN + (stats_counters.tx_packets & 0xFFFF) % AUTO_LEN_SPAN);
    }
    run.pkt_len = len;
    run.tx_bytes += len;
    if (rate_ticks.load() > RATE_REFRESH_TICKS) {
        rate_ticks.store(0);
        run.tx_kbps = show_rate(run.tx_bytes, 48);
        run.rx_kbps = show_rate(run.rx_bytes, 62);
        run.tx_bytes = run.rx_bytes = 0;
    }
    show_pkt_len(len);

    EchoObserver observer;
    observer.transmitted = [&run](bool timed_out) {
        if (timed_out) {
            ++run.tx_timeouts;
            show_count(run.tx_timeouts, 19, TX_VALUE_COL, ATTR_TX_COLUMN);
            ++stats_counters.tx_packets;
            show_count(stats_counters.tx_packets, 6, TX_VALUE_COL, ATTR_TX_COLUMN);
        } else {
            account_tx_status(static_cast<uint16_t>(tx_desc[0]->des0), ATTR_TX_COLUMN);
        }
    };
    observer.discarded = [&run] {
        show_count(run.discarded_frames, 0, 0, ATTR_WINDOW, 0);
        ++run.discarded_frames;
    };
    EchoRound round = send_and_await_echo(len, run.peer, {0, ECHO_TIMEOUT_MS, ECHO_TIMEOUT_MS}, observer);
    run.how = round.echoed && !round.tx_timed_out ? "esc" : "time-out";
    if (!round.echoed) {
        ++run.non_echo_count;
        show_count(run.non_echo_count, 17, TX_VALUE_COL, ATTR_TX_COLUMN);
        return;
    }

    int i = adapter.rx_index;
    uint32_t des0 = rx_desc[i]->des0;
    bool whole = rx_frame_whole(des0);
    if (whole) run.rx_bytes += rx_length_field(des0) - FCS_LENGTH;
    uint16_t s = static_cast<uint16_t>(des0);
    if (s & RDES0_LAST_SEGMENT) {
        account_rx_status(s, ATTR_RX_COLUMN);
        if (!(s & RDES0_ERROR_SUMMARY) && (!whole || !echo_matches(i, len))) {
            ++run.compare_errors;
            show_count(run.compare_errors, 18, TX_VALUE_COL, ATTR_TX_COLUMN);
        }
    }
    release_received();
    show_phys_address(rx_desc[adapter.rx_index], 4, 66, ATTR_RX_COLUMN);
}

void echo_run_end(EchoRun& run) {
    NamedCounters counters = window_counters();
    counters.insert(counters.end(), {{"non_echo_packets", run.non_echo_count},
                                     {"string_cmp_error", run.compare_errors},
                                     {"tx_time_out", run.tx_timeouts}});
    report_network_run(run.mode == LOOPBACK_INTERNAL   ? "internal loopback"
                       : run.mode == LOOPBACK_EXTERNAL ? "external loopback"
                                                       : "ping-pong master",
                       "master", run.started, run.how, counters, run.tx_kbps, run.rx_kbps);
    explode_box(0, 0, 24, 79);
}

void run_echo_test(uint32_t mode) {
    record_started();
    EchoRun run;
    echo_run_start(run, mode);
    while (run.state != EchoState::ended) {
        if (key_waiting()) echo_run_key(run);
        if (run.state == EchoState::running) echo_run_round(run);
    }
    echo_run_end(run);
}
