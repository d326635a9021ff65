// The window shared by the ping-pong master, the loopback runs and the responder:
// a transmit column and a receive column of status counters, fed from the status
// words of completed descriptors.
#include "netdiag/stats_window.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#include "base/adapter/result_report.h"
#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

// Turns the status words of completed descriptors into running totals and shows those totals as
// they change. A status word enters through account_tx_status or account_rx_status; account_status
// walks that column's table, raises the matching members of stats_counters and redraws them with
// show_count. The same two tables supply the window's labels and the names in a run's record, so
// an entry's row, label and name change together. draw_stats_window zeroes the totals, so it comes
// before a run's first status word, and report_network_run has to read them before the next draw.
StatsCounters stats_counters;

namespace {

constexpr int WINDOW_WIDTH = 79;
constexpr int FRAME_LEFT = 3;
constexpr int FRAME_RIGHT = 75;
constexpr int DIVIDER = 39;
// Label and value columns are tied together: the "0" of "1. Transmit Packet   : 0" is character
// 23, so it lands in column 5 + 23 = 28, which is TX_VALUE_COL. On the receive side it is 41 + 22
// = 63, RX_VALUE_COL. A label of another length would leave its "0" beside the live value.
constexpr int TX_LABEL_COL = 5;
constexpr int RX_LABEL_COL = 41;

// How a status word moves a counter.
enum class Counts {
    always,        // every status word
    bit,           // its bit is set
    // Without the error summary the bit is ignored, so such a counter holds only frames the
    // adapter also marked as failed.
    with_summary,  // its bit is set together with the error summary
    field,         // by the value of its bits
};

// One counter of the window: what moves it, where it stands, its label with the value
// "0" it starts with, and its name in a run's record.
struct StatusCounter {
    // A mask within the low 16 bits, as status words are counted as uint16_t. It is 0 for
    // Counts::always, which does not look at it, and must not be 0 for Counts::field, whose shift
    // is taken from its lowest set bit.
    uint32_t bits;
    Counts counts;
    uint32_t StatsCounters::*counter;
    // Rows 17 to 19 on the left and 18 to 19 on the right hold fixed labels written by
    // window_line, so a table entry must stay off them.
    int16_t row;
    const char* label;
    // Both columns end up in one list, so the names must differ across the tables too, as with
    // tx_error_summary and rx_error_summary.
    const char* record_name;
};

// The two columns, top to bottom: the counting and the window follow these tables.
constexpr StatusCounter TX_STATUS_COUNTERS[] = {
    {0, Counts::always, &StatsCounters::tx_packets, 6, "1. Transmit Packet   : 0", "transmit_packet"},
    {TDES0_DEFERRED, Counts::bit, &StatsCounters::tx_deferred, 7, "2. Deferred          : 0", "deferred"},
    {TDES0_UNDERFLOW, Counts::with_summary, &StatsCounters::tx_underflow, 8, "3. Underflow         : 0", "underflow"},
    {TDES0_HEARTBEAT_FAIL, Counts::bit, &StatsCounters::tx_heartbeat_fail, 9, "4. Heartbeat_Fail    : 0", "heartbeat_fail"},
    {TDES0_EXCESS_COLLISIONS, Counts::with_summary, &StatsCounters::tx_excess_collisions, 10,
     "5. Exec_Collisions   : 0", "excess_collisions"},
    {TDES0_LATE_COLLISION, Counts::with_summary, &StatsCounters::tx_late_collision, 11, "6. Late_Collision    : 0",
     "late_collision"},
    {TDES0_NO_CARRIER, Counts::with_summary, &StatsCounters::tx_no_carrier, 12, "7. No_Carrier        : 0", "no_carrier"},
    {TDES0_LOSS_OF_CARRIER, Counts::with_summary, &StatsCounters::tx_loss_of_carrier, 13, "8. Loss_Of_Carrier   : 0",
     "loss_of_carrier"},
    {TDES0_JABBER_TIMEOUT, Counts::with_summary, &StatsCounters::tx_jabber_timeout, 14, "9. Tx_Jabber_Timeout : 0",
     "tx_jabber_timeout"},
    {TDES0_ERROR_SUMMARY, Counts::bit, &StatsCounters::tx_error_summary, 15, "10. Error_Summary     : 0",
     "tx_error_summary"},
    {TDES0_COLLISION_COUNT, Counts::field, &StatsCounters::tx_collisions, 16, "11. Collision_Count   : 0",
     "collision_count"},
};
constexpr StatusCounter RX_STATUS_COUNTERS[] = {
    {0, Counts::always, &StatsCounters::rx_packets, 6, "1. Packet Received  : 0", "packet_received"},
    {RDES0_FIFO_OVERFLOW, Counts::with_summary, &StatsCounters::rx_fifo_overflow, 7, "2. FIFO Overflow    : 0",
     "fifo_overflow"},
    {RDES0_CRC_ERROR, Counts::with_summary, &StatsCounters::rx_crc_error, 8, "3. CRC Error        : 0", "crc_error"},
    {RDES0_DRIBBLING_BIT, Counts::bit, &StatsCounters::rx_dribbling_bit, 9, "4. Dribbling Bit    : 0", "dribbling_bit"},
    {RDES0_WATCHDOG, Counts::bit, &StatsCounters::rx_watchdog, 10, "5. Rx_Watchdog_Jab. : 0", "rx_watchdog_jabber"},
    {RDES0_ETHERNET_FRAME, Counts::bit, &StatsCounters::rx_ethernet_frame, 11, "6  Ethernet Frame   : 0", "ethernet_frame"},
    {RDES0_COLLISION_SEEN, Counts::with_summary, &StatsCounters::rx_collision_seen, 12, "7. Collision Seen   : 0",
     "collision_seen"},
    {RDES0_FRAME_TOO_LONG, Counts::with_summary, &StatsCounters::rx_frame_too_long, 13, "8. Frame_Too_Long   : 0",
     "frame_too_long"},
    {RDES0_MULTICAST, Counts::bit, &StatsCounters::rx_multicast, 14, "9. Multicast Frame  : 0", "multicast_frame"},
    {RDES0_RUNT, Counts::with_summary, &StatsCounters::rx_runt, 15, "10. Runt_Frame       : 0", "runt_frame"},
    {RDES0_DESCRIPTOR_ERROR, Counts::with_summary, &StatsCounters::rx_descriptor_error, 16, "11. Descriptor Error : 0",
     "descriptor_error"},
    {RDES0_ERROR_SUMMARY, Counts::bit, &StatsCounters::rx_error_summary, 17, "12. Error Summary    : 0",
     "rx_error_summary"},
};
// account_status tests TDES0_ERROR_SUMMARY for receive words as well, which holds only while both
// constants are the same bit.
static_assert(TDES0_ERROR_SUMMARY == RDES0_ERROR_SUMMARY, "one summary bit gates both columns");

// The window's 25 lines: frame, title, column headings, labels with their "0" values.
std::string window_line(int row) {
    std::string s(WINDOW_WIDTH, ' ');
    // Overwrites in place, so the line keeps its 79 characters as long as the text ends inside it;
    // a text running past the end would lengthen the line.
    auto place = [&s](int col, const char* text) { s.replace(static_cast<std::size_t>(col), std::strlen(text), text); };
    if (row == 0 || row == 24) return s;
    char left = '\xB3', right = '\xB3', fill = ' ', mid = ' ';
    // Line-drawing characters of the PC's code page 437. The divider hangs from the tee in row 3
    // and ends in the one in row 20; rows 2, 21 and 22 keep a blank there, leaving the title and
    // the addresses undivided.
    if (row == 1) left = '\xDA', right = '\xBF', fill = '\xC4', mid = '\xC4';
    else if (row == 23) left = '\xC0', right = '\xD9', fill = '\xC4', mid = '\xC4';
    else if (row == 3) left = '\xC3', right = '\xB4', fill = '\xC4', mid = '\xC2';
    else if (row == 20) left = '\xC3', right = '\xB4', fill = '\xC4', mid = '\xC1';
    else if (row >= 4 && row <= 19) mid = '\xB3';
    for (int c = FRAME_LEFT + 1; c < FRAME_RIGHT; ++c) s[static_cast<std::size_t>(c)] = fill;
    s[FRAME_LEFT] = left;
    s[FRAME_RIGHT] = right;
    // Has to follow the fill loop, which also runs over the divider's column.
    s[DIVIDER] = mid;
    switch (row) {
    case 2: place(12, "Zt540xx Transmit And Compare With Echo Back Diagnose"); break;
    case 4:
        place(5, "Transmited Packet Status");
        place(41, "Received Packet Status");
        break;
    case 17: place(4, "**  Non_Echo_Packets  : 0"); break;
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
    default: break;
    }
    // The counters' labels; two-digit numbers start a column further left.
    auto label = [&place, row](const StatusCounter& c, int col) {
        // The shift keeps the values aligned: in "10. Error_Summary     : 0" the "0" is character
        // 24, and 4 + 24 is again column 28. The cast is needed because isdigit is undefined for
        // negative char values.
        if (c.row == row) place(std::isdigit(static_cast<unsigned char>(c.label[1])) ? col - 1 : col, c.label);
    };
    for (const StatusCounter& c : TX_STATUS_COUNTERS) label(c, TX_LABEL_COL);
    for (const StatusCounter& c : RX_STATUS_COUNTERS) label(c, RX_LABEL_COL);
    return s;
}

// Moves the column's counters by status word s and shows each one moved (a field's
// counter also when nothing was added to it).
template <std::size_t N>
void account_status(const StatusCounter (&column)[N], uint16_t s, int16_t value_col, uint8_t attr) {
    bool summary = (s & TDES0_ERROR_SUMMARY) != 0;
    for (const StatusCounter& c : column) {
        uint32_t& counter = stats_counters.*c.counter;
        // In this switch, break goes on to show_count while continue moves to the next counter, so
        // a counter that did not move costs no screen write.
        switch (c.counts) {
        case Counts::always: ++counter; break;
        case Counts::bit:
            if (!(s & c.bits)) continue;
            ++counter;
            break;
        case Counts::with_summary:
            if (!summary || !(s & c.bits)) continue;
            ++counter;
            break;
        // Adds the field's value rather than one: with a mask of 0x78, a word holding 0x18 there
        // would add 0x18 >> 3 = 3.
        case Counts::field: counter += (s & c.bits) >> std::countr_zero(c.bits); break;
        }
        show_count(counter, c.row, value_col, attr);
    }
}

}  // namespace

// Digits by hand rather than through printf: the runs redraw several counters for
// every frame, thousands of times a second.
void show_count(uint32_t value, int16_t row, int16_t col, uint8_t attr, int width) {
    // Ten digits hold the largest 32-bit value, 4294967295. They are produced lowest first and
    // reversed into text below.
    char digits[10];
    int n = 0;
    // Tests at the end so that 0 still yields one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // Blanks pad up to width but stop at 15 characters, leaving room for the terminator: 42 with
    // width 10 becomes "42" and eight blanks. A width smaller than the number does not cut it.
    char text[16];
    int len = 0;
    while (n > 0) text[len++] = digits[--n];
    while (len < width && len < static_cast<int>(sizeof text) - 1) text[len++] = ' ';
    text[len] = 0;
    put_string(text, row, col, attr);
}

void show_phys_address(const volatile void* p, int16_t row, int16_t col, uint8_t attr) {
    static const char HEX[] = "0123456789abcdef";
    // The cast drops volatile for phys_addr; the descriptor itself is not read here. Eight digits
    // cover 32 bits, and the text has neither leading zeros nor padding, so it takes only as many
    // columns as the address has digits.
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

// The short form ends by column 63, clear of the link state at column 67. The long form reaches
// column 69 and shares three cells with it, so whichever is drawn last shows there.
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
    // A media value without a case leaves the screen as it was.
    if (text != nullptr) put_string(text, 21, 47, ATTR_WINDOW);
}

void show_link_state() {
    // Each text is six characters wide, so a new state fully covers the old one. The default's
    // 0x97 is ATTR_WINDOW with the top attribute bit set, which sets an unresolved link apart.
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
    // Recolours the two halves between the frame lines, leaving the divider in the window's
    // colour. It follows the text because put_string sets the attribute of the cells it writes.
    for (int16_t row = 4; row <= 19; ++row) {
        set_attr_run(row, 4, 35, ATTR_TX_COLUMN);
        set_attr_run(row, 40, 35, ATTR_RX_COLUMN);
    }
    // Matches the "0" values just drawn; the labels come from the tables, not from the counters.
    stats_counters = StatsCounters{};
    show_port_label(false);
    // Column 20 of row 21 lies just behind the "Src.  Address :" label, which ends in column 18.
    set_cursor(21, 20);
    for (uint8_t b : adapter.station_address) console_printf("%02X ", b);
}

void account_tx_status(uint16_t s, uint8_t attr) { account_status(TX_STATUS_COUNTERS, s, TX_VALUE_COL, attr); }

// Takes only the low half of RDES0; the frame length in the upper bits plays no part in the
// counting.
void account_rx_status(uint16_t s, uint8_t attr) { account_status(RX_STATUS_COUNTERS, s, RX_VALUE_COL, attr); }

// Copies the values as they stand, transmit column first; later status words do not change a list
// already taken.
NamedCounters window_counters() {
    NamedCounters out;
    for (const StatusCounter& c : TX_STATUS_COUNTERS) out.push_back({c.record_name, stats_counters.*c.counter});
    for (const StatusCounter& c : RX_STATUS_COUNTERS) out.push_back({c.record_name, stats_counters.*c.counter});
    return out;
}

// A run's mode as the network menus show it.
std::string menu_name(const std::string& mode) {
    static const std::pair<const char*, const char*> NAMES[] = {
        {"ping-pong master", "Ping-Pong Master Mode"},       {"ping-pong responder", "Ping-Pong Slave  Mode"},
        {"external loopback", "External loopback"},          {"internal loopback", "Internal loopback"},
        {"basic internal loopback", "Internal loopback Test"}, {"basic ping-pong master", "Ping-Pong Test (Master Mode)"},
        {"basic ping-pong responder", "Ping-Pong Test (Slave  Mode)"},
    };
    for (const auto& [name, shown] : NAMES)
        if (mode == name) return shown;
    return mode;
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
    // The last frame sent, as its descriptor still says (a setup frame is none of the run's).
    uint32_t control = tx_desc[0]->des1;
    if (r.frames_sent != 0 && !(control & TDES1_SETUP_FRAME))
        r.frame_length = static_cast<int>(control & TDES1_BUFFER1_SIZE);
    r.menu_name = menu_name(mode);
    report_result("network_run", outcome, std::move(r));
}
