// The pieces of the network runs, in this process against a simulated PC: the
// statistics window and its counters, how received frames are judged before they are
// compared or echoed, and the search for a responder among strangers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/test_frame.h"
#include "netdiag/echo_test.h"
#include "netdiag/responder.h"
#include "netdiag/stats_window.h"
#include "platform/platform.h"
#include "program_fixture.h"
#include "udp_peer.h"

namespace {

const uint8_t STATION[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x07};
const uint8_t PEER[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x08};

class NetdiagTest : public ProgramTest {
protected:
    void start(sim::CardConfig c = maker_card(0x31)) {
        c.station = std::array<uint8_t, 6>{0x00, 0x5A, 0x54, 0x00, 0x00, 0x07};
        start_program(c);
    }
    // A frame of n bytes (without check sequence) in receive buffer i, held by the host.
    void received(int i, const uint8_t* dst, const uint8_t* src, uint16_t n, uint32_t status = 0x0300) {
        uint8_t* f = rx_buf[i];
        for (int k = 0; k < n && k < BUF_SIZE; ++k) f[k] = static_cast<uint8_t>(k);
        std::memcpy(f, dst, 6);
        std::memcpy(f + 6, src, 6);
        rx_desc[i]->des0 = static_cast<uint32_t>((n + 4) & 0x3FFF) << 16 | status;
    }
};

}  // namespace

TEST_F(NetdiagTest, StatisticsWindowTextsAndColours) {
    start();
    adapter.media = MEDIA_SERIAL;
    draw_stats_window();
    EXPECT_EQ(screen_text(2, 12, 52), "Zt540xx Transmit And Compare With Echo Back Diagnose");
    EXPECT_EQ(screen_text(4, 5, 24), "Transmited Packet Status");
    EXPECT_EQ(screen_text(4, 41, 22), "Received Packet Status");
    EXPECT_EQ(screen_text(6, 5, 24), "1. Transmit Packet   : 0");
    EXPECT_EQ(screen_text(6, 41, 23), "1. Packet Received  : 0");
    EXPECT_EQ(screen_text(11, 41, 23), "6  Ethernet Frame   : 0");
    EXPECT_EQ(screen_text(15, 4, 25), "10. Error_Summary     : 0");
    EXPECT_EQ(screen_text(16, 40, 24), "11. Descriptor Error : 0");
    EXPECT_EQ(screen_text(18, 40, 24), "13. Missed Packet    : 0");
    EXPECT_EQ(screen_text(19, 4, 25), "**  Tx_Time_Out       : 0");
    EXPECT_EQ(screen_text(19, 40, 24), "**  Echo_Time_Out    : 0");
    EXPECT_EQ(screen_text(21, 4, 34), "Src.  Address : 00 5A 54 00 00 07 ");
    EXPECT_EQ(screen_text(22, 4, 15), "Dest. Address :");
    EXPECT_EQ(screen_text(21, 47, 10), "Port : SRI");
    // The frame: corners, tees, the divider between the columns.
    EXPECT_EQ(screen_text(1, 3, 1), "\xDA");
    EXPECT_EQ(screen_text(1, 75, 1), "\xBF");
    EXPECT_EQ(screen_text(3, 39, 1), "\xC2");
    EXPECT_EQ(screen_text(20, 3, 1), "\xC3");
    EXPECT_EQ(screen_text(20, 39, 1), "\xC1");
    EXPECT_EQ(screen_text(12, 39, 1), "\xB3");
    EXPECT_EQ(screen_text(23, 75, 1), "\xD9");
    EXPECT_EQ(screen_attr(0, 0), 0x17);
    EXPECT_EQ(screen_attr(6, 4), 0x0E);
    EXPECT_EQ(screen_attr(19, 38), 0x0E);
    EXPECT_EQ(screen_attr(6, 40), 0x0F);
    EXPECT_EQ(screen_attr(20, 40), 0x17);

    // Descriptor addresses in lower-case hexadecimal without leading zeros.
    show_phys_address(tx_desc[0], 4, 31, ATTR_TX_COLUMN);
    char want[16];
    std::snprintf(want, sizeof want, "%lx", static_cast<unsigned long>(phys_addr(tx_desc[0])));
    EXPECT_EQ(screen_text(4, 31, static_cast<int>(std::strlen(want))), want);
    EXPECT_EQ(screen_attr(4, 31), 0x0E);
}

TEST_F(NetdiagTest, StatusWordsIntoCounters) {
    start();
    draw_stats_window();
    account_tx_status(0, 0x0E);
    EXPECT_EQ(stats_counters.tx_packets, 1u);
    EXPECT_EQ(stats_counters.tx_collisions, 0u);
    EXPECT_EQ(screen_text(6, 28, 2), "1 ");
    EXPECT_EQ(screen_text(16, 28, 2), "0 ");

    account_tx_status(0x8000 | 0x0100 | 0x0078, 0x0E);  // excessive collisions, count 15
    EXPECT_EQ(stats_counters.tx_error_summary, 1u);
    EXPECT_EQ(stats_counters.tx_excess_collisions, 1u);
    EXPECT_EQ(stats_counters.tx_collisions, 15u);
    EXPECT_EQ(screen_text(16, 28, 3), "15 ");

    account_tx_status(0x0002 | 0x0001, 0x0E);  // underflow without the summary, deferred
    EXPECT_EQ(stats_counters.tx_underflow, 0u);
    EXPECT_EQ(stats_counters.tx_deferred, 1u);

    account_rx_status(0x8002, 0x0F);
    EXPECT_EQ(stats_counters.rx_error_summary, 1u);
    EXPECT_EQ(stats_counters.rx_crc_error, 1u);
    account_rx_status(0x0002, 0x0F);
    EXPECT_EQ(stats_counters.rx_crc_error, 1u) << "CRC error counts only with the summary";
    account_rx_status(0x0400 | 0x0020, 0x0F);
    EXPECT_EQ(stats_counters.rx_multicast, 1u);
    EXPECT_EQ(stats_counters.rx_ethernet_frame, 1u);
    EXPECT_EQ(stats_counters.rx_packets, 3u);
    EXPECT_EQ(screen_text(6, 63, 2), "3 ");
    EXPECT_EQ(screen_attr(6, 63), 0x0F);

    // Counters beyond 16 bits, drawn over their whole field.
    stats_counters.tx_packets = 99999;
    account_tx_status(0, 0x0E);
    EXPECT_EQ(screen_text(6, 28, 10), "100000    ");
    stats_counters.tx_packets = 0xFFFFFFFFu;
    account_tx_status(0, 0x0E);
    EXPECT_EQ(screen_text(6, 28, 10), "0         ") << "a shorter number leaves no digits behind";
}

// Each status bit alone (with the error summary where its counter needs it) moves its
// own counter, shown at its own row; a bit that needs the summary moves nothing
// without it. A counter shown is drawn in the attribute given, one left alone keeps
// the window's.
TEST_F(NetdiagTest, EachStatusBitMovesItsOwnCounterAtItsRow) {
    start();
    constexpr uint8_t SHOWN = 0x4E;
    struct Case {
        bool tx;
        uint16_t status;
        std::vector<std::pair<int, const char*>> shown;  // (row, value); the others stay "0"
    };
    const Case cases[] = {
        {true, 0x0000, {{6, "1"}, {16, "0"}}},
        {true, 0x0001, {{6, "1"}, {7, "1"}, {16, "0"}}},
        {true, 0x0002, {{6, "1"}, {16, "0"}}},
        {true, 0x8002, {{6, "1"}, {8, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0x0080, {{6, "1"}, {9, "1"}, {16, "0"}}},
        {true, 0x8100, {{6, "1"}, {10, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0x8200, {{6, "1"}, {11, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0x8400, {{6, "1"}, {12, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0x8800, {{6, "1"}, {13, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0xC000, {{6, "1"}, {14, "1"}, {15, "1"}, {16, "0"}}},
        {true, 0x4F02, {{6, "1"}, {16, "0"}}},
        {true, 0x0018, {{6, "1"}, {16, "3"}}},
        {true, 0x0078, {{6, "1"}, {16, "15"}}},
        {false, 0x0000, {{6, "1"}}},
        {false, 0x8001, {{6, "1"}, {7, "1"}, {17, "1"}}},
        {false, 0x8002, {{6, "1"}, {8, "1"}, {17, "1"}}},
        {false, 0x0004, {{6, "1"}, {9, "1"}}},
        {false, 0x0010, {{6, "1"}, {10, "1"}}},
        {false, 0x0020, {{6, "1"}, {11, "1"}}},
        {false, 0x8040, {{6, "1"}, {12, "1"}, {17, "1"}}},
        {false, 0x8080, {{6, "1"}, {13, "1"}, {17, "1"}}},
        {false, 0x0400, {{6, "1"}, {14, "1"}}},
        {false, 0x8800, {{6, "1"}, {15, "1"}, {17, "1"}}},
        {false, 0xC000, {{6, "1"}, {16, "1"}, {17, "1"}}},
        {false, 0x48C3, {{6, "1"}}},
    };
    for (const Case& c : cases) {
        char what[16];
        std::snprintf(what, sizeof what, "%s %04X", c.tx ? "TDES0" : "RDES0", c.status);
        SCOPED_TRACE(what);
        draw_stats_window();
        if (c.tx) account_tx_status(c.status, SHOWN);
        else account_rx_status(c.status, SHOWN);
        int col = c.tx ? 28 : 63;
        int last_row = c.tx ? 16 : 17;
        for (int row = 6; row <= last_row; ++row) {
            std::string value = "0";
            bool shown = false;
            for (const auto& [r, v] : c.shown) {
                if (r != row) continue;
                value = v;
                shown = true;
            }
            EXPECT_EQ(screen_text(row, col, static_cast<int>(value.size()) + 1), value + " ") << "row " << row;
            EXPECT_EQ(screen_attr(row, col), shown ? SHOWN : (c.tx ? 0x0E : 0x0F)) << "row " << row;
        }
    }
}

TEST_F(NetdiagTest, OnlyWholeFramesAreComparedOrEchoed) {
    start();
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        const uint8_t* src;
        uint16_t n;
        uint32_t status;
        bool echoed;
    } cases[] = {
        {"a unicast frame from the peer", PEER, 100, 0x0300, true},
        {"13 bytes: the shortest echo", PEER, 13, 0x0300, true},
        {"12 bytes: addresses only", PEER, 12, 0x0300, false},
        {"from a group address", group, 100, 0x0300, false},
        {"from the broadcast address", broadcast, 100, 0x0300, false},
        {"from this station", STATION, 100, 0x0300, false},
        {"with the error summary", PEER, 100, 0x8302, false},
        {"not the last segment", PEER, 100, 0x0200, false},
        {"not the first segment", PEER, 100, 0x0100, false},
        {"longer than the buffer", PEER, 1700, 0x0300, false},
        {"the whole buffer", PEER, BUF_SIZE - 4, 0x0300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        received(1, STATION, c.src, c.n, c.status);
        EXPECT_EQ(echo_allowed(1), c.echoed);
    }
    // A length field of all ones is taken as 14 bits, and is still too long.
    rx_desc[1]->des0 = 0x7FFF0300;
    EXPECT_EQ(rx_length_field(rx_desc[1]->des0), 0x3FFF);
    EXPECT_FALSE(echo_allowed(1));
    EXPECT_FALSE(rx_frame_whole(rx_desc[1]->des0));
}

TEST_F(NetdiagTest, AnEchoIsTheRightFrameFromThePeerWhole) {
    start();
    build_test_frame(1514, FILL_COUNTING);
    frame_sequence = 0x41;
    tx_buf[0][14] = frame_sequence;
    // An echo of a 200-byte frame: the same bytes from offset 12 on.
    received(2, STATION, PEER, 200);
    std::memcpy(rx_buf[2] + 12, tx_buf[0] + 12, 188);
    EXPECT_TRUE(is_echo(2, PEER, 200));
    EXPECT_TRUE(echo_matches(2, 200));
    EXPECT_FALSE(is_echo(2, STATION, 200)) << "from someone else";
    received(3, PEER, PEER, 200);
    rx_buf[3][14] = 0x41;
    EXPECT_FALSE(is_echo(3, PEER, 200)) << "addressed to someone else";
    rx_buf[2][14] = 0x40;
    EXPECT_FALSE(is_echo(2, PEER, 200)) << "an older sequence byte";
    rx_buf[2][14] = 0x41;
    for (int at : {12, 150, 199}) {  // the length field, the middle, the last byte
        rx_buf[2][at] ^= 1;
        EXPECT_FALSE(echo_matches(2, 200)) << "a changed byte " << at;
        rx_buf[2][at] ^= 1;
    }
    EXPECT_TRUE(echo_matches(2, 200));

    // A frame of the header alone (14 bytes) has no sequence byte: its echo, padded to
    // 60 bytes, is known by its addresses whatever the padding holds at offset 14.
    build_test_frame(14, FILL_COUNTING);
    received(5, STATION, PEER, 60);
    std::memcpy(rx_buf[5] + 12, tx_buf[0] + 12, 2);
    std::memset(rx_buf[5] + 14, 0, 46);
    EXPECT_TRUE(is_echo(5, PEER, 14));
    EXPECT_TRUE(echo_matches(5, 14));
    EXPECT_FALSE(is_echo(5, STATION, 14)) << "from someone else";
    EXPECT_FALSE(is_echo(5, PEER, 15)) << "a 15-byte frame carries its sequence byte";

    // A short frame leaves padded to 60 bytes: compared over what was sent.
    received(4, STATION, PEER, 60);
    std::memcpy(rx_buf[4] + 12, tx_buf[0] + 12, 8);
    std::memset(rx_buf[4] + 20, 0, 40);
    EXPECT_TRUE(echo_matches(4, 20));
    received(4, STATION, PEER, 20);
    std::memcpy(rx_buf[4] + 12, tx_buf[0] + 12, 8);
    EXPECT_FALSE(echo_matches(4, 20)) << "an echo without its padding is cut short";
    received(4, STATION, PEER, 199);
    EXPECT_FALSE(echo_matches(4, 200)) << "a short echo is no pass";
}

TEST_F(NetdiagTest, TheSearchTakesOnlyAnAnswerToItsProbe) {
    UdpPeer far;
    sim::CardConfig c = maker_card(0x31);
    c.cable = sim::CableKind::udp;
    c.udp_local = "127.0.0.1:" + std::to_string(free_udp_port());
    c.udp_remote = far.address();
    start(c);
    uint16_t card_port = static_cast<uint16_t>(std::stoi(c.udp_local.substr(10)));

    // A stranger broadcasting probes of its own, and stray traffic: no answer.
    std::atomic<bool> stop{false};
    std::atomic<bool> answer{false};
    std::thread other([&] {
        std::vector<uint8_t> probe;
        while (!stop.load()) {
            if (!far.receive(probe, 50)) continue;
            std::vector<uint8_t> f = probe;
            const uint8_t stranger[6] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x09};
            std::memcpy(f.data() + 6, stranger, 6);  // the same probe, from someone else
            far.send_to(card_port, f);
            std::vector<uint8_t> stray(probe.size(), 0x33);
            std::memcpy(stray.data(), STATION, 6);
            std::memcpy(stray.data() + 6, stranger, 6);
            far.send_to(card_port, stray);
            if (answer.load()) {
                std::vector<uint8_t> echo = probe;  // a responder's answer
                std::memcpy(echo.data(), STATION, 6);
                std::memcpy(echo.data() + 6, PEER, 6);
                far.send_to(card_port, echo);
            }
        }
    });
    uint8_t peer[6] = {};
    EXPECT_EQ(find_responder(peer, 10), 0);
    answer.store(true);
    EXPECT_EQ(find_responder(peer, 100), 9);
    stop.store(true);
    other.join();
    EXPECT_EQ(0, std::memcmp(peer, PEER, 6));
}
