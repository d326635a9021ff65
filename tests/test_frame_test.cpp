/*
 * Checks how test and setup frames are laid out in memory, how transmit and receive descriptors
 * are marked, and how a responder is searched for over a simulated cable. The fixture tests start
 * the program on a simulated card, call one routine, then read the shared state it leaves:
 * tx_desc[0], tx_buf[0], filter_table, rx_desc and the screen. The setup frame and mismatch tests
 * need no card and work on plain buffers.
 */
#include <gtest/gtest.h>

#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/test_frame.h"
#include "card_names.h"
#include "platform/platform.h"
#include "program_fixture.h"

class TestFrameTest : public ProgramTest {
protected:
    // The cable and station address go into the configuration before start_program, since the card
    // is built from it.
    void start(const std::string& cable = "loopback") {
        sim::CardConfig c = maker_card(0x31);
        c.cable = simcard::cable_named(cable);
        c.station = std::array<uint8_t, 6>{0x00, 0x5A, 0x54, 0x00, 0x00, 0x07};
        start_program(c);
    }
};

TEST_F(TestFrameTest, TestFrameLayouts) {
    start();
    // The length field is the frame length less the 14 header bytes, high byte first: 128 gives
    // 114 (0x0072), 1514 gives 1500 (0x05DC), 14 gives 0. The low bits of tdes1 hold the whole
    // length, so 1514 appears there as 0x5EA.
    struct Case { uint16_t length; uint8_t fill; uint8_t len_hi, len_lo; uint32_t tdes1; };
    const Case cases[] = {{128, FILL_COUNTING, 0x00, 0x72, 0xE3000080u},
                          {1514, FILL_COUNTING, 0x05, 0xDC, 0xE30005EAu},
                          {14, FILL_COUNTING, 0x00, 0x00, 0xE300000Eu},
                          {128, 0x16, 0x00, 0x72, 0xE3000080u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " fill " << int(c.fill));
        tx_desc[0]->des0 = 0x7F001234;  // bits 30..24 go, the status below stays
        build_test_frame(c.length, c.fill);
        const uint8_t* f = tx_buf[0];
        EXPECT_EQ(0, std::memcmp(f, frame_template, 6));
        EXPECT_EQ(0, std::memcmp(f + 6, adapter.station_address, 6));
        EXPECT_EQ(f[12], c.len_hi);
        EXPECT_EQ(f[13], c.len_lo);
        for (int i = 14; i < c.length; ++i) {
            // The count runs from the start of the frame, not of the payload, so the first payload
            // byte, at offset 14, is 0x0E.
            uint8_t want = c.fill == FILL_COUNTING ? static_cast<uint8_t>(i % 256) : c.fill;
            ASSERT_EQ(f[i], want) << "offset " << i;
        }
        EXPECT_EQ(tx_desc[0]->des1, c.tdes1);
        EXPECT_EQ(tx_desc[0]->des0, 0x80001234u);
    }
    // The count wraps after 255: offset 256 holds 0 again, and 1513 - 5 * 256 = 233, or 0xE9.
    build_test_frame(1514, FILL_COUNTING);
    EXPECT_EQ(tx_buf[0][256], 0x00);
    EXPECT_EQ(tx_buf[0][1513], 0xE9);
}

TEST(SetupFrame, AddressesInTheLowHalvesOfTheLongwords) {
    test_frame_tables_reset();
    const uint8_t station[6] = {0x00, 0x5A, 0x54, 0x11, 0x22, 0x33};
    std::memcpy(filter_table, station, 6);
    uint8_t frame[SETUP_FRAME_SIZE];
    // The 0xEE filling shows which bytes the builder leaves alone: two address bytes are written,
    // then two skipped, in each longword.
    std::memset(frame, 0xEE, sizeof frame);
    build_setup_frame(filter_table, frame);
    const uint8_t first[] = {0x00, 0x5A, 0xEE, 0xEE, 0x54, 0x11, 0xEE, 0xEE, 0x22, 0x33};
    EXPECT_EQ(0, std::memcmp(frame, first, sizeof first));
    const uint8_t broadcast[] = {0xFF, 0xFF, 0xEE, 0xEE, 0xFF, 0xFF, 0xEE, 0xEE, 0xFF, 0xFF};
    // An address takes three longwords, 12 bytes, so table entry 1 starts at 12 and entry 15 at
    // 180.
    EXPECT_EQ(0, std::memcmp(frame + 12, broadcast, sizeof broadcast));
    const uint8_t last[] = {0x00, 0x01, 0xEE, 0xEE, 0x02, 0x03, 0xEE, 0xEE, 0xAB, 0xCF};
    EXPECT_EQ(0, std::memcmp(frame + 180, last, sizeof last));
}

TEST_F(TestFrameTest, SendSetupFrameWritesTheStationIntoTheTableAndRestoresTdes2) {
    start();
    // Cleared first, so that a match afterwards can only come from send_setup_frame itself.
    std::memset(filter_table, 0, 6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    EXPECT_EQ(0, std::memcmp(filter_table, adapter.station_address, 6));
    EXPECT_EQ(tx_desc[0]->des2, phys_addr(tx_buf[0]));
    EXPECT_EQ(tx_desc[0]->des1, SETUP_CONTROL_PERFECT);
}

TEST(FindMismatch, FirstDifferingByte) {
    uint8_t a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
    EXPECT_EQ(find_mismatch(a, b, 0), NO_MISMATCH);
    // The differing byte is at index 9, just outside a length of 9 and inside a length of 10.
    EXPECT_EQ(find_mismatch(a, b, 9), NO_MISMATCH);
    EXPECT_EQ(find_mismatch(a, b, 10), 9);
    b[0] = 0;
    EXPECT_EQ(find_mismatch(a, b, 10), 0);
}

TEST_F(TestFrameTest, ResponderOverALoopbackPlugIsTheCardItself) {
    start("loopback");
    // The machine's time stands still but for one millisecond after each poll, which
    // the poll itself runs: each probe is back before the program looks, however busy
    // the processor.
    pc->use_manual_clock();
    // A probe sent before the plug's link has settled is lost, as on a real card; the
    // set-up's own delays normally outlast the settling time.
    for (int ms = 0; ms < 100 && link_code(csr_read(CSR20)) == 0; ++ms) pc->advance_clock(1000000);
    ASSERT_NE(link_code(csr_read(CSR20)), 0u) << "the plug's link came up";
    sim::SimPc* machine = pc.get();
    recorder->after_access = [this, machine](const Access& a) {
        if (a.kind == 'W' && a.port == io_base + 8 * CSR1) machine->advance_clock(1000000);
    };
    uint8_t peer[6] = {};
    EXPECT_EQ(find_responder(peer, 20), 9);
    // Unhooked before the checks, so that later port writes no longer move the clock.
    recorder->after_access = nullptr;
    EXPECT_EQ(0, std::memcmp(peer, adapter.station_address, 6));
    EXPECT_EQ(0, std::memcmp(filter_table + 6, "\xFF\xFF\xFF\xFF\xFF\xFF", 6));
    EXPECT_EQ(tx_desc[0]->des1, 0xE3000080u);
    EXPECT_EQ(screen_text(24, 75, 3), "000") << "the first probe came back";
}

TEST_F(TestFrameTest, NobodyAnswersWithTheCableUnplugged) {
    start("none");
    uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    // The limit is inclusive, and without an answer the caller's peer buffer keeps its first byte.
    EXPECT_EQ(find_responder(peer, 4), 0);
    EXPECT_EQ(screen_text(24, 75, 3), "004");  // probes 000 to 004
    EXPECT_EQ(peer[0], 1);
}

TEST_F(TestFrameTest, ReleasingReceiveDescriptors) {
    start();
    rx_desc[2]->des0 = 0x05EA0300;
    release_rx_desc(2);
    // Releasing one descriptor sets bit 31 and keeps the rest, here 0x05EA0300.
    EXPECT_EQ(rx_desc[2]->des0, 0x85EA0300u);
    for (auto* d : rx_desc) d->des0 = 0x45EA0312;
    release_all_rx();
    // Releasing them all also clears bits 30 to 16, so 0x45EA0312 becomes 0x80000312.
    for (auto* d : rx_desc) EXPECT_EQ(d->des0, 0x80000312u);
}
