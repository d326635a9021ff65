// The window shared by the ping-pong master, the loopback runs and the responder:
// a transmit column and a receive column of status counters, fed from the status
// words of completed descriptors.
#include "netdiag/stats_window.h"

#include <cstring>
#include <string>

#include "core/register_model.h"
#include "core/result_report.h"
#include "hw/port_access.h"
#include "platform/platform.h"
#include "ui/screen.h"

StatsCounters stats_counters;

namespace {

constexpr int WINDOW_WIDTH = 79;
constexpr int FRAME_LEFT = 3;
constexpr int FRAME_RIGHT = 75;
constexpr int DIVIDER = 39;

// The window's 25 lines: frame, title, column headings, labels with their "0" values.
std::string window_line(int row) {
    std::string s(WINDOW_WIDTH, ' ');
    auto place = [&s](int col, const char* text) { s.replace(static_cast<std::size_t>(col), std::strlen(text), text); };
    if (row == 0 || row == 24) return s;
    char left = '\xB3', right = '\xB3', fill = ' ', mid = ' ';
    if (row == 1) left = '\xDA', right = '\xBF', fill = '\xC4', mid = '\xC4';
    else if (row == 23) left = '\xC0', right = '\xD9', fill = '\xC4', mid = '\xC4';
    else if (row == 3) left = '\xC3', right = '\xB4', fill = '\xC4', mid = '\xC2';
    else if (row == 20) left = '\xC3', right = '\xB4', fill = '\xC4', mid = '\xC1';
    else if (row >= 4 && row <= 19) mid = '\xB3';
    for (int c = FRAME_LEFT + 1; c < FRAME_RIGHT; ++c) s[static_cast<std::size_t>(c)] = fill;
    s[FRAME_LEFT] = left;
    s[FRAME_RIGHT] = right;
    s[DIVIDER] = mid;
    static const char* const TX_LABELS[] = {
        "1. Transmit Packet   : 0", "2. Deferred          : 0", "3. Underflow         : 0",
        "4. Heartbeat_Fail    : 0", "5. Exec_Collisions   : 0", "6. Late_Collision    : 0",
        "7. No_Carrier        : 0", "8. Loss_Of_Carrier   : 0", "9. Tx_Jabber_Timeout : 0",
        "10. Error_Summary     : 0", "11. Collision_Count   : 0",
    };
    static const char* const RX_LABELS[] = {
        "1. Packet Received  : 0", "2. FIFO Overflow    : 0", "3. CRC Error        : 0",
        "4. Dribbling Bit    : 0", "5. Rx_Watchdog_Jab. : 0", "6  Ethernet Frame   : 0",
        "7. Collision Seen   : 0", "8. Frame_Too_Long   : 0", "9. Multicast Frame  : 0",
        "10. Runt_Frame       : 0", "11. Descriptor Error : 0",
    };
    switch (row) {
    case 2: place(12, "Zt540xx Transmit And Compare With Echo Back Diagnose"); break;
    case 4:
        place(5, "Transmited Packet Status");
        place(41, "Received Packet Status");
        break;
    case 17:
        place(4, "**  Non_Echo_Packets  : 0");
        place(40, "12. Error Summary    : 0");
        break;
    case 18:
        place(4, "**  String_Cmp_Error  : 0");
        place(40, "13. Missed Packet    : 0");
        break;
    case 19:
        place(4, "**  Tx_Time_Out       : 0");
        place(40, "**  Echo_Time_Out    : 0");
        break;
    case 21: place(4, "Src.  Address :"); break;
    case 22: place(4, "Dest. Address :"); break;
    default:
        if (row >= 6 && row <= 16) {
            int i = row - 6;
            place(i >= 9 ? 4 : 5, TX_LABELS[i]);
            place(i >= 9 ? 40 : 41, RX_LABELS[i]);
        }
        break;
    }
    return s;
}

void increment(uint32_t& counter, int16_t row, int16_t col, uint8_t attr) {
    ++counter;
    show_count(counter, row, col, attr);
}

}  // namespace

// Digits by hand rather than through printf: the runs redraw several counters for
// every frame, thousands of times a second.
void show_count(uint32_t value, int16_t row, int16_t col, uint8_t attr, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[16];
    int len = 0;
    while (n > 0) text[len++] = digits[--n];
    while (len < width && len < static_cast<int>(sizeof text) - 1) text[len++] = ' ';
    text[len] = 0;
    put_string(text, row, col, attr);
}

void show_phys_address(const volatile void* p, int16_t row, int16_t col, uint8_t attr) {
    static const char HEX[] = "0123456789abcdef";
    uint32_t a = phys_addr(const_cast<const void*>(p));
    char digits[8];
    int n = 0;
    do {
        digits[n++] = HEX[a & 0xF];
        a >>= 4;
    } while (a != 0);
    char text[9];
    int len = 0;
    while (n > 0) text[len++] = digits[--n];
    text[len] = 0;
    put_string(text, row, col, attr);
}

void show_port_label(bool long_form) {
    const char* text = nullptr;
    switch (adapter.media) {
    case MEDIA_AUTOSENSE: text = long_form ? "Port : AutoSense       " : "Port : AutoSense "; break;
    case MEDIA_100FD: text = long_form ? "Port : 100 Full Duplex " : "Port : 100FD     "; break;
    case MEDIA_100HD: text = long_form ? "Port : 100 Half Duplex " : "Port : 100HD     "; break;
    case MEDIA_10FD: text = long_form ? "Port : 10  Full Duplex " : "Port : 10FD      "; break;
    case MEDIA_10HD: text = long_form ? "Port : 10  Half Duplex " : "Port : 10HD      "; break;
    case MEDIA_MII: text = long_form ? "Port : MII             " : "Port : MII"; break;
    case MEDIA_SERIAL: text = long_form ? "Port : SRI             " : "Port : SRI"; break;
    case MEDIA_SYM: text = long_form ? "Port : SYM             " : "Port : SYM"; break;
    default: break;
    }
    if (text != nullptr) put_string(text, 21, 47, ATTR_WINDOW);
}

void show_link_state() {
    switch (link_code(csr_read(CSR20))) {
    case LINK_10HD: put_string(" 10HD ", 21, 67, ATTR_WINDOW); break;
    case LINK_10FD: put_string(" 10FD ", 21, 67, ATTR_WINDOW); break;
    case LINK_100HD: put_string(" 100HD", 21, 67, ATTR_WINDOW); break;
    case LINK_100FD: put_string(" 100FD", 21, 67, ATTR_WINDOW); break;
    default: put_string(" ...  ", 21, 67, 0x97); break;
    }
}

void draw_stats_window() {
    clear_window(0, 0, 24, 79);
    explode_box(0, 0, 24, 78);
    for (int16_t i = 0; i <= 24; ++i) put_string(window_line(i).c_str(), i, 0, ATTR_WINDOW);
    for (int16_t row = 4; row <= 19; ++row) {
        set_attr_run(row, 4, 35, ATTR_TX_COLUMN);
        set_attr_run(row, 40, 35, ATTR_RX_COLUMN);
    }
    stats_counters = StatsCounters{};
    show_port_label(false);
    set_cursor(21, 20);
    for (uint8_t b : adapter.station_address) console_printf("%02X ", b);
}

void account_tx_status(uint16_t s, uint8_t attr) {
    StatsCounters& c = stats_counters;
    auto inc = [attr](uint32_t& counter, int16_t row) { increment(counter, row, TX_VALUE_COL, attr); };
    inc(c.tx_packets, 6);
    if (s & 0x0001) inc(c.tx_deferred, 7);
    if (s & 0x0080) inc(c.tx_heartbeat_fail, 9);
    if (s & 0x8000) {
        inc(c.tx_error_summary, 15);
        if (s & 0x4000) inc(c.tx_jabber_timeout, 14);
        if (s & 0x0800) inc(c.tx_loss_of_carrier, 13);
        if (s & 0x0400) inc(c.tx_no_carrier, 12);
        if (s & 0x0200) inc(c.tx_late_collision, 11);
        if (s & 0x0100) inc(c.tx_excess_collisions, 10);
        if (s & 0x0002) inc(c.tx_underflow, 8);
    }
    c.tx_collisions += (s & 0x78u) >> 3;
    show_count(c.tx_collisions, 16, TX_VALUE_COL, attr);
}

void account_rx_status(uint16_t s, uint8_t attr) {
    StatsCounters& c = stats_counters;
    auto inc = [attr](uint32_t& counter, int16_t row) { increment(counter, row, RX_VALUE_COL, attr); };
    inc(c.rx_packets, 6);
    if (s & 0x8000) {
        inc(c.rx_error_summary, 17);
        if (s & 0x0001) inc(c.rx_fifo_overflow, 7);
        if (s & 0x0002) inc(c.rx_crc_error, 8);
        if (s & 0x0040) inc(c.rx_collision_seen, 12);
        if (s & 0x0080) inc(c.rx_frame_too_long, 13);
        if (s & 0x0800) inc(c.rx_runt, 15);
        if (s & 0x4000) inc(c.rx_descriptor_error, 16);
    }
    if (s & 0x0004) inc(c.rx_dribbling_bit, 9);
    if (s & 0x0010) inc(c.rx_watchdog, 10);
    if (s & 0x0020) inc(c.rx_ethernet_frame, 11);
    if (s & 0x0400) inc(c.rx_multicast, 14);
}

NamedCounters window_counters() {
    const StatsCounters& c = stats_counters;
    return {{"transmit_packet", c.tx_packets},
            {"deferred", c.tx_deferred},
            {"underflow", c.tx_underflow},
            {"heartbeat_fail", c.tx_heartbeat_fail},
            {"excess_collisions", c.tx_excess_collisions},
            {"late_collision", c.tx_late_collision},
            {"no_carrier", c.tx_no_carrier},
            {"loss_of_carrier", c.tx_loss_of_carrier},
            {"tx_jabber_timeout", c.tx_jabber_timeout},
            {"tx_error_summary", c.tx_error_summary},
            {"collision_count", c.tx_collisions},
            {"packet_received", c.rx_packets},
            {"fifo_overflow", c.rx_fifo_overflow},
            {"crc_error", c.rx_crc_error},
            {"dribbling_bit", c.rx_dribbling_bit},
            {"rx_watchdog_jabber", c.rx_watchdog},
            {"ethernet_frame", c.rx_ethernet_frame},
            {"collision_seen", c.rx_collision_seen},
            {"frame_too_long", c.rx_frame_too_long},
            {"multicast_frame", c.rx_multicast},
            {"runt_frame", c.rx_runt},
            {"descriptor_error", c.rx_descriptor_error},
            {"rx_error_summary", c.rx_error_summary}};
}

void report_network_run(const char* mode, const char* side, uint32_t started_ms, const char* outcome,
                        const NamedCounters& counters, int tx_kbps, int rx_kbps) {
    NetworkRunResult r;
    r.mode = mode;
    r.side = side;
    r.run_time_ms = elapsed_ms() - started_ms;
    r.frames_sent = stats_counters.tx_packets;
    r.frames_received = stats_counters.rx_packets;
    r.counters = counters;
    r.tx_kbps = tx_kbps;
    r.rx_kbps = rx_kbps;
    report_result("network_run", outcome, std::move(r));
}
