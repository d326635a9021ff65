// Descriptor handling: frames spread over descriptors both ways, chained and ring
// lists, ownership hand-offs, buffers unavailable, padding and the check sequence.
#include "sim_card_bench.h"

using namespace simcard;

// The multi-frame test's layout: three frames over six transmit descriptors.
TEST(SimCardDescriptors, FramesSpanningTransmitDescriptors) {
    CardBench b;
    b.bring_up();
    b.csr(6, b.csr(6) | 0x002004C8);
    b.arm_test_frames(6);
    const uint32_t control[6] = {0xA1000221, 0x81000100, 0xC1000220, 0xE1000502, 0xA1000323, 0xC1000100};
    for (int i = 0; i < 6; ++i) {
        b.tx[i]->des1 = control[i];
        for (int k = 0; k < 1600; ++k) b.txbuf[i][k] = static_cast<uint8_t>(i << 5 | k % 31);
    }
    b.csr(1, 0xFF);
    b.run_ms(10);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.tx[i]->des0 & OWN, 0u) << "transmit descriptor " << i;
    const uint32_t lengths[3] = {0x0545, 0x0506, 0x0427};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.rx[i]->des0 >> 16, lengths[i]) << "receive descriptor " << i;
        EXPECT_EQ(b.rx[i]->des0 & 0x8000, 0u);
        EXPECT_EQ(b.rx[i]->des0 & 0x1000, 0x1000u) << "looped back internally";
    }
    EXPECT_EQ(b.rx[3]->des0, OWN);
    // The first frame's bytes in order: 545 from buffer 0, then 256 and 544 more.
    std::vector<uint8_t> got = b.received(0);
    ASSERT_EQ(got.size(), 1349u);
    EXPECT_EQ(0, std::memcmp(got.data(), b.txbuf[0], 545));
    EXPECT_EQ(0, std::memcmp(got.data() + 545, b.txbuf[1], 256));
    EXPECT_EQ(0, std::memcmp(got.data() + 801, b.txbuf[2], 544));
    // Status only in the last descriptor of a frame.
    EXPECT_EQ(b.tx[0]->des0, 0u);
    EXPECT_EQ(b.tx[2]->des0, 0u);
}

TEST(SimCardDescriptors, AFrameSpreadOverReceiveDescriptors) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    for (int i = 0; i < RING; ++i) b.rx[i]->des1 = 0x01000000 | 512;
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 1514);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0, 0x0200u) << "first descriptor, no length";
    EXPECT_EQ(b.rx[1]->des0, 0u) << "a middle one";
    EXPECT_EQ(b.rx[2]->des0, 1518u << 16 | 0x1100) << "last: length, loopback type";
    EXPECT_EQ(b.rx[3]->des0, OWN);
    EXPECT_EQ(0, std::memcmp(b.rxbuf[0], frame.data(), 512));
    EXPECT_EQ(0, std::memcmp(b.rxbuf[1], frame.data() + 512, 512));
    EXPECT_EQ(0, std::memcmp(b.rxbuf[2], frame.data() + 1024, 490));
}

// Ring lists: two buffers a descriptor, descriptors CSR0's skip length apart, the end
// of ring back to the list base.
TEST(SimCardDescriptors, RingListsWithTwoBuffersAndSkipLength) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    constexpr uint32_t STRIDE = 16 + 4 * 2;
    auto* block = static_cast<uint8_t*>(b.pc.dma_alloc(4 * STRIDE + 4 * 400));
    auto desc = [&](int i) { return reinterpret_cast<Desc*>(block + i * STRIDE); };
    uint8_t* bufs = block + 4 * STRIDE;
    for (int i = 0; i < 2; ++i) {  // receive ring: 2 descriptors of 100 + 100 bytes
        desc(i)->des0 = OWN;
        desc(i)->des1 = 100u << 11 | 100u | (i == 1 ? 0x02000000u : 0u);
        desc(i)->des2 = b.phys(bufs + i * 200);
        desc(i)->des3 = b.phys(bufs + i * 200 + 100);
    }
    b.csr(6, b.csr(6) & ~2u);
    b.csr(0, BUS_MODE | 2u << 2);
    b.csr(3, b.phys(desc(0)));
    b.csr(6, b.csr(6) | 2u);
    // A 300-byte frame from two buffers of one transmit descriptor.
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 300);
    std::memcpy(b.txbuf[1], frame.data(), 120);
    std::memcpy(b.txbuf[2], frame.data() + 120, 180);
    Desc* t = desc(2);
    t->des1 = 0xE2000000u | 180u << 11 | 120u;  // first, last, end of ring, not chained
    t->des2 = b.phys(b.txbuf[1]);
    t->des3 = b.phys(b.txbuf[2]);
    t->des0 = OWN;
    b.csr(6, b.csr(6) & ~0x2000u);
    b.csr(4, b.phys(t));
    b.csr(6, b.csr(6) | 0x2000u);
    b.run_ms(1);
    EXPECT_EQ(t->des0, 0u);
    // 304 bytes: 200 in the first receive descriptor, 104 in the second.
    EXPECT_EQ(desc(0)->des0, 0x0200u);
    EXPECT_EQ(desc(1)->des0, 304u << 16 | 0x1100);
    EXPECT_EQ(0, std::memcmp(bufs, frame.data(), 300));
    // The ring closes: the next frame goes to the first descriptor again once handed back.
    desc(0)->des0 = desc(1)->des0 = OWN;
    t->des0 = OWN;
    b.csr(1, 1);
    b.run_ms(1);
    EXPECT_EQ(desc(0)->des0, 0x0200u);
    b.pc.dma_free(block);
}

TEST(SimCardDescriptors, TransmitSuspendsOnAHostDescriptorUntilPolled) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.csr(5, 0xFFFFFFFF);
    b.csr(1, 0xFF);  // nothing handed over
    EXPECT_EQ(b.csr(5) & 0x00700004, 0x00600004u) << "buffer unavailable, suspended";
    b.csr(5, 0xFFFFFFFF);
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 100);
    std::memcpy(b.txbuf[0], frame.data(), frame.size());
    b.tx[0]->des1 = TX_TEST_CONTROL | 100;
    b.tx[0]->des0 = OWN;
    b.run_ms(5);
    EXPECT_EQ(b.tx[0]->des0 & OWN, OWN) << "no poll demand, no automatic poll: stays";
    b.csr(1, 0xFF);
    b.run_ms(1);
    EXPECT_EQ(b.tx[0]->des0, 0u);
    EXPECT_EQ(b.rx[0]->des0 >> 16, 104u);
}

TEST(SimCardDescriptors, AutomaticPollSendsWithoutADemand) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x4C8);  // promiscuous: the test frames' address is no station's
    b.csr(0, b.csr(0) | 0x00020000);
    b.arm_test_frames(6);
    b.run_ms(10);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.tx[i]->des0 & OWN, 0u) << i;
    EXPECT_EQ(b.rx[5]->des0 >> 16, 1029u);
}

// A card without automatic polling keeps the frames until a poll demand.
TEST(SimCardDescriptors, WithoutAutomaticPollOnlyADemandSends) {
    sim::CardConfig card;
    card.faults = {sim::Fault::auto_poll_missing};
    CardBench b(card);
    b.bring_up(OP_MODE_TESTS | 0x4C8);
    b.csr(0, b.csr(0) | 0x00020000);
    b.arm_test_frames(6);
    b.run_ms(10);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.tx[i]->des0 & OWN, OWN) << i;
    b.csr(1, 1);
    b.run_ms(10);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.tx[i]->des0 & OWN, 0u) << i;
}

TEST(SimCardDescriptors, ReceiveBufferUnavailableCountsMissedFramesAndTakesBackReleased) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    for (int i = 1; i < RING; ++i) b.rx[i]->des0 = 0;  // only descriptor 0 is the controller's
    b.csr(5, 0xFFFFFFFF);
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 100);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0 >> 16, 104u);
    uint32_t status = b.csr(5);
    EXPECT_EQ(status & 0x80, 0x80u) << "receive buffer unavailable";
    EXPECT_EQ((status >> 17) & 7, 4u) << "receive suspended";
    for (int n = 0; n < 2; ++n) {
        b.send(frame);
        b.run_ms(1);
    }
    EXPECT_EQ(b.csr(8), 2u) << "two frames missed";
    EXPECT_EQ(b.csr(8), 0u) << "reading cleared the counter";
    b.rx[1]->des0 = OWN;  // handed back, no receive poll demand
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(b.rx[1]->des0 >> 16, 104u);
}

TEST(SimCardDescriptors, ShortFramesArePaddedUnlessTheDescriptorSaysNot) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400 | 0x8);  // pass bad frames, so a runt shows
    std::vector<uint8_t> frame = test_frame(b.station, b.station, 20);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(b.rx[0]->des0 >> 16, 64u);
    for (int i = 20; i < 60; ++i) EXPECT_EQ(b.rxbuf[0][i], 0) << i;
    b.tx[0]->des1 = TX_TEST_CONTROL | 0x00800000 | 20;  // no padding
    b.tx[0]->des0 = OWN;
    b.csr(1, 1);
    b.run_ms(1);
    EXPECT_EQ(b.rx[1]->des0 >> 16, 24u);
    EXPECT_EQ(b.rx[1]->des0 & 0x8800, 0x8800u) << "runt, error summary";
}

// Without the appended check sequence the frame's last four bytes are its check
// sequence; a wrong one arrives as a CRC error (with pass bad frames) or not at all.
TEST(SimCardDescriptors, FramesCarryingTheirOwnCheckSequence) {
    struct Case {
        const char* name;
        bool correct_fcs;
        uint32_t pass_bad;
        bool arrives;
        uint32_t errors;
    } cases[] = {
        {"correct", true, 0, true, 0},
        {"wrong, passed", false, 0x8, true, 0x8002},
        {"wrong, dropped", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b;
        b.bring_up(OP_MODE_TESTS | 0x400 | c.pass_bad);
        std::vector<uint8_t> frame = test_frame(b.station, b.station, 100);
        uint32_t fcs = reference_fcs(frame.data(), frame.size()) ^ (c.correct_fcs ? 0 : 1);
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
        std::memcpy(b.txbuf[0], frame.data(), frame.size());
        b.tx[0]->des1 = TX_TEST_CONTROL | 0x04000000 | 104;
        b.tx[0]->des0 = OWN;
        b.csr(1, 1);
        b.run_ms(1);
        if (!c.arrives) {
            EXPECT_EQ(b.rx[0]->des0, OWN);
            continue;
        }
        EXPECT_EQ(b.rx[0]->des0 >> 16, 104u);
        EXPECT_EQ(b.rx[0]->des0 & 0x8002, c.errors);
        EXPECT_EQ(b.received(0), frame);
    }
}

// A bus-master access that nothing answers halts both processes with a fatal bus
// error until the next software reset.
TEST(SimCardDescriptors, ADescriptorOutsideMemoryIsAFatalBusError) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.csr(6, b.csr(6) & ~0x2000u);
    b.csr(4, 0xFFFFFF00);
    b.csr(5, 0xFFFFFFFF);
    b.csr(6, b.csr(6) | 0x2000u);
    uint32_t status = b.csr(5);
    EXPECT_EQ(status & 0x2000, 0x2000u);
    EXPECT_EQ((status >> 23) & 7, 1u) << "master abort";
    EXPECT_EQ((status >> 17) & 0x3F, 0u) << "both processes stopped";
    b.csr(0, 1);
    EXPECT_EQ(b.csr(5) | DONT_CARE, 0xFC005410u);
}

// The register test of CSR0: frames handed over, the transmit start bit toggled off
// and on, and the automatic poll sends them all without a demand.
TEST(SimCardDescriptors, StartBitToggledWhileFramesGoOut) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x4C8);
    b.arm_test_frames(6);
    b.csr(6, b.csr(6) | 0x00200000);
    b.csr(0, b.csr(0) | 0x00020000);
    b.run_us(250);  // the first automatic poll: frame 0 is on the wire
    EXPECT_EQ((b.csr(5) >> 20) & 7, 2u);
    for (int i = 0; i < 2; ++i) b.csr(6, b.csr(6) ^ 0x2000);
    for (int i = 0; i < 6; ++i) {
        b.run_ms(100);
        EXPECT_EQ(b.tx[i]->des0 & OWN, 0u) << i;
    }
}

// Stopping the transmitter lets the frame on the wire finish; the rest wait for the
// next start, which goes on where it stopped.
TEST(SimCardDescriptors, StopFinishesTheFrameOnTheWire) {
    CardBench b;
    b.bring_up(OP_MODE_TESTS | 0x4C8);
    b.arm_test_frames(3);
    b.csr(5, 0xFFFFFFFF);
    b.csr(1, 1);
    b.csr(6, b.csr(6) & ~0x2000u);
    EXPECT_EQ(b.csr(5) & 2, 0u) << "not stopped while the frame is out";
    b.run_ms(1);
    EXPECT_EQ(b.tx[0]->des0 & OWN, 0u);
    EXPECT_EQ(b.tx[1]->des0 & OWN, OWN);
    uint32_t status = b.csr(5);
    EXPECT_EQ(status & 2, 2u) << "transmit process stopped";
    EXPECT_EQ((status >> 20) & 7, 0u);
    b.csr(6, b.csr(6) | 0x2000);
    b.run_ms(1);
    EXPECT_EQ(b.tx[1]->des0 & OWN, 0u);
    EXPECT_EQ(b.tx[2]->des0 & OWN, 0u);
    EXPECT_EQ(b.rx[2]->des0 >> 16, 1029u);
}

// The burst length test: a one-descriptor receive ring, reused for every frame under
// each burst setting; each frame's length plus four is found there.
TEST(SimCardDescriptors, OneDescriptorReceiveRingReusedFrameAfterFrame) {
    CardBench b;
    b.bring_up();
    b.csr(6, b.csr(6) & ~2u);
    b.rx[0]->des1 = 0x02000640;
    b.csr(6, b.csr(6) | 0x002004C8 | 2u);
    for (int burst = 0; burst < 6; ++burst) {
        b.csr(0, (1u << (burst + 8)) | 0x4000);
        for (uint32_t length = 100; length <= 820; length += 80) {
            b.rx[0]->des0 = (b.rx[0]->des0 & 0xFFFF) | 0x80000000;
            b.send(test_frame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, b.station, length), 0xFFFF);
            b.run_ms(10);
            EXPECT_EQ((b.rx[0]->des0 >> 16) - length, 4u) << "burst " << burst << " length " << length;
            EXPECT_EQ(b.rx[0]->des0 & 0x8000, 0u);
        }
    }
    EXPECT_EQ(b.rx[1]->des0, OWN) << "never left the first descriptor";
}
