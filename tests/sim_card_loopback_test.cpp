// Frames looped back inside the controller and through the cable's loopback plug:
// where they arrive, with which receive and transmit status, after how long.
#include <algorithm>
#include <chrono>

#include "card_names.h"
#include "sim_card_bench.h"

using namespace simcard;

namespace {

struct Path {
    const char* name;
    uint32_t mode;  // CSR6 bits 11..10 (and full duplex for the external loopback)
    const char* cable;
    bool arrives;
    uint32_t data_type;  // RDES0 bits 13..12
    uint32_t tdes0;      // transmit status
};

}  // namespace

TEST(SimCardLoopback, WhereAFrameComesBackAndItsStatusWords) {
    const Path paths[] = {
        {"internal loopback, unplugged", 0x400, "none", true, 1, 0},
        {"internal loopback, loopback plug", 0x400, "loopback", true, 1, 0},
        {"external loopback, loopback plug", 0xA00, "loopback", true, 2, 0},
        {"normal mode, loopback plug", 0, "loopback", true, 0, 0},
        {"external loopback, unplugged", 0xA00, "none", false, 0, 0x8400},  // error summary, no carrier
        {"normal mode, unplugged", 0, "none", false, 0, 0x8400},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        sim::CardConfig card;
        card.cable = simcard::cable_named(p.cable);
        CardBench b(card);
        b.bring_up(OP_MODE_TESTS | p.mode);
        std::vector<uint8_t> frame = test_frame(b.station, b.station, 256);
        b.send(frame);
        b.run_ms(1);
        EXPECT_EQ(b.tx[0]->des0, p.tdes0);
        if (!p.arrives) {
            EXPECT_EQ(b.rx[0]->des0, OWN);
            continue;
        }
        uint32_t rdes0 = b.rx[0]->des0;
        EXPECT_EQ(rdes0 >> 16, 256u + 4) << "length with the check sequence, OWN clear";
        EXPECT_EQ((rdes0 >> 12) & 3, p.data_type);
        EXPECT_EQ(rdes0 & 0x8000, 0u) << "error summary";
        EXPECT_EQ(rdes0 & 0x0300, 0x0300u) << "first and last descriptor";
        uint32_t fcs = reference_fcs(frame.data(), frame.size());
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
        EXPECT_EQ(b.received(0), frame);
        EXPECT_EQ(b.rx[1]->des0, OWN) << "one frame, one descriptor";
    }
}

TEST(SimCardLoopback, ABroadcastIsFlaggedMulticast) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.send(test_frame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, b.station, 128));
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0 & 0x0400, 0x0400u);
    b.send(test_frame(b.station, b.station, 128));
    b.run_ms(1);
    EXPECT_EQ(b.rx[1]->des0 & 0x0400, 0u);
}

// A frame stays with the controller for its time on the wire: preamble, frame, check
// sequence and the gap, at the link's speed.
TEST(SimCardLoopback, AFrameTakesItsWireTimeAtTheLinkSpeed) {
    struct Case {
        const char* name;
        uint32_t csr14;
        uint64_t wire_ns;
    } cases[] = {
        {"100 Mb/s", 0xFFFFFFFF, (8 + 1518 + 12) * 8 * 10},
        {"10 Mb/s", 0xFFFCFFFF, (8 + 1518 + 12) * 8 * 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b;
        b.csr(14, c.csr14);
        b.run_ms(50);  // the link settles at the new speed
        b.bring_up(OP_MODE_TESTS);
        b.send(test_frame(b.station, b.station, 1514));
        b.pc.advance_clock(c.wire_ns * 9 / 10);
        EXPECT_EQ(b.tx[0]->des0 & OWN, OWN) << "still on the wire";
        EXPECT_EQ(b.rx[0]->des0, OWN);
        b.pc.advance_clock(c.wire_ns * 2 / 10);
        EXPECT_EQ(b.tx[0]->des0 & OWN, 0u);
        EXPECT_EQ(b.rx[0]->des0 >> 16, 1518u);
    }
}

// The status register shows the transmit process on the wire (state 2) and the
// receive process waiting (3) meanwhile, suspended (6) once the frame is out.
TEST(SimCardLoopback, ProcessStatesWhileAFrameIsOut) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.csr(5, 0xFFFFFFFF);
    b.send(test_frame(b.station, b.station, 1514));
    EXPECT_EQ((b.csr(5) >> 17) & 0x3F, 2u << 3 | 3u);
    b.run_ms(1);
    EXPECT_EQ((b.csr(5) >> 17) & 0x3F, 6u << 3 | 3u);
}

// On the machine thread with host time, as the program meets the card.
TEST(SimCardLoopback, FramesCompleteOnTheMachineThread) {
    CardBench b(sim::CardConfig{}, false);
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.csr(5, 0xFFFFFFFF);
    for (int n = 0; n < 3; ++n) {
        b.send(test_frame(b.station, b.station, 600 + n));
        // Bounded by host time, generously: a loaded machine may keep the card's thread
        // waiting for a long while.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((b.rx[n]->des0 & OWN) && std::chrono::steady_clock::now() < give_up) b.run_ms(1);
        EXPECT_EQ(b.rx[n]->des0 >> 16, 604u + n);
    }
    EXPECT_EQ(b.csr(5) | DONT_CARE, 0xFC675455u);
}

// Functions a compatible controller may lack: a receiver that drops frames shorter than
// their 14-byte header (in internal loopback it meets them before the padding; off the
// wire they come padded), and a receive status without the loopback type.
TEST(SimCardLoopback, ShortFramesAndTheLoopbackTypeOnCardsLackingThem) {
    struct Case {
        const char* name;
        const char* fault;  // nullptr: a healthy card
        uint32_t mode;
        std::size_t bytes;  // handed over, before any padding
        bool arrives;
        uint32_t data_type;
    } cases[] = {
        {"healthy, internal, 6 bytes padded", nullptr, 0x400, 6, true, 1},
        {"internal, 6 bytes", "short-frames-dropped", 0x400, 6, false, 0},
        {"internal, 13 bytes", "short-frames-dropped", 0x400, 13, false, 0},
        {"internal, 14 bytes", "short-frames-dropped", 0x400, 14, true, 1},
        {"external, 6 bytes padded on the wire", "short-frames-dropped", 0xA00, 6, true, 2},
        {"healthy, internal, type", nullptr, 0x400, 256, true, 1},
        {"internal, type", "loopback-unmarked", 0x400, 256, true, 0},
        {"external, type", "loopback-unmarked", 0xA00, 256, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CardConfig card;
        card.cable = sim::CableKind::loopback_plug;
        if (c.fault != nullptr) card.faults = {simcard::fault_named(c.fault)};
        CardBench b(card);
        b.bring_up(OP_MODE_TESTS | c.mode | 0x40);  // promiscuous: only the length decides
        std::vector<uint8_t> frame(c.bytes);
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i < 6 ? b.station[i] : static_cast<uint8_t>(i);
        b.send(frame);
        b.run_ms(1);
        EXPECT_EQ(b.tx[0]->des0 & OWN, 0u) << "sent";
        if (!c.arrives) {
            EXPECT_EQ(b.rx[0]->des0, OWN);
            continue;
        }
        uint32_t rdes0 = b.rx[0]->des0;
        EXPECT_EQ(rdes0 >> 16, std::max<std::size_t>(c.bytes, 60) + 4);
        EXPECT_EQ((rdes0 >> 12) & 3, c.data_type);
        EXPECT_EQ(rdes0 & 0x8000, 0u) << "error summary";
    }
}

// A receive FIFO that spoils the last byte on its way to memory: the status says the
// frame is good, the buffer holds it with that byte changed.
TEST(SimCardLoopback, ATailSpoiledOnTheWayToMemoryKeepsAGoodStatus) {
    sim::CardConfig card;
    card.faults = {sim::Fault::rx_tail_spoiled};
    CardBench b(card);
    b.bring_up(OP_MODE_TESTS | 0x400);
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 256);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0 >> 16, 256u + 4);
    EXPECT_EQ(b.rx[0]->des0 & 0x8000, 0u) << "error summary";
    std::vector<uint8_t> got = b.received(0);
    ASSERT_EQ(got.size(), 260u);
    frame[255] ^= 0x01;
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
}

// A transmit FIFO that spoils a byte before the check sequence is made: wherever the
// frame comes back, its last four bytes are the check sequence of the bytes as they
// arrived, and the receiver, which checks every frame as a real one does, finds it good.
// Had the byte been spoiled after the check sequence was made, the receiver would count
// a CRC error (pass bad frames is on, so such a frame would still be seen).
TEST(SimCardLoopback, ADataSpoilingTransmitFaultSendsTheSpoiledBytesWithTheirCheckSequence) {
    const Path paths[] = {
        {"internal loopback, unplugged", 0x400, "none", true, 1, 0},
        {"internal loopback, loopback plug", 0x400, "loopback", true, 1, 0},
        {"external loopback, loopback plug", 0xA00, "loopback", true, 2, 0},
        {"normal mode, loopback plug", 0, "loopback", true, 0, 0},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        sim::CardConfig card;
        card.cable = simcard::cable_named(p.cable);
        card.faults = {sim::Fault::tx_corrupts_data};
        CardBench b(card);
        b.bring_up(OP_MODE_TESTS | p.mode | 0x08);  // pass bad frames
        std::vector<uint8_t> frame = test_frame(b.station, b.station, 256);
        b.send(frame);
        b.run_ms(1);
        EXPECT_EQ(b.tx[0]->des0, p.tdes0);
        uint32_t rdes0 = b.rx[0]->des0;
        ASSERT_EQ(rdes0 >> 16, 256u + 4) << "length with the check sequence, OWN clear";
        EXPECT_EQ((rdes0 >> 12) & 3, p.data_type);
        std::vector<uint8_t> got = b.received(0);
        ASSERT_EQ(got.size(), 260u);
        int spoiled = 0;
        for (std::size_t i = 0; i < frame.size(); ++i) spoiled += got[i] != frame[i];
        EXPECT_EQ(spoiled, 1) << "one byte spoiled inside the card";
        uint32_t fcs = reference_fcs(got.data(), 256);
        std::vector<uint8_t> check(got.begin() + 256, got.end());
        EXPECT_EQ(check, (std::vector<uint8_t>{static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8),
                                               static_cast<uint8_t>(fcs >> 16), static_cast<uint8_t>(fcs >> 24)}))
            << "the check sequence of the spoiled bytes";
        EXPECT_EQ(rdes0 & 0x0002, 0u) << "CRC error";
        EXPECT_EQ(rdes0 & 0x8000, 0u) << "error summary";
    }
}
