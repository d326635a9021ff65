// The card's interrupt line and the general-purpose timer.
#include "sim_card_bench.h"

using namespace simcard;

// After bring-up the setup frame has left "transmit interrupt" and "transmit buffer
// unavailable" pending; stopping both processes adds the two "stopped" bits.
TEST(SimCardInterrupt, TheLineFollowsTheEnabledStatusBits) {
    struct Case {
        const char* name;
        uint32_t csr7;
        bool stop_processes;
        bool asserted;
    } cases[] = {
        {"nothing enabled", 0, true, false},
        {"transmit interrupt enabled", 0x00000001, false, true},
        {"normal summary enabled", 0x00010000, false, true},
        {"abnormal summary enabled, only normal bits set", 0x00008000, false, false},
        {"timer enabled, no timer", 0x00000800, true, false},
        {"abnormal summary enabled, processes stopped", 0x00008000, true, true},
        {"transmit stopped enabled", 0x00000002, true, true},
        {"receive interrupt enabled, nothing received", 0x00000040, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b;
        b.bring_up();
        if (c.stop_processes) b.csr(6, b.csr(6) & ~0x2002u);
        EXPECT_FALSE(b.irq_asserted()) << "the mask is clear after a reset";
        b.csr(7, c.csr7);
        EXPECT_EQ(b.irq_asserted(), c.asserted);
        b.csr(5, 0xFFFFFFFF);
        EXPECT_FALSE(b.irq_asserted()) << "acknowledged";
        EXPECT_EQ(b.csr(7), c.csr7) << "the mask reads back";
    }
}

TEST(SimCardInterrupt, RaisedOnTheCardsOwnLineAndDroppedByAReset) {
    for (uint8_t irq : {5, 11, 15}) {
        SCOPED_TRACE(int(irq));
        sim::CardConfig card;
        card.irq = irq;
        CardBench b(card);
        b.bring_up();
        b.csr(7, 0xFFFFFFFF);
        EXPECT_TRUE(b.irq_asserted());
        b.csr(0, 1);
        EXPECT_FALSE(b.irq_asserted());
    }
}

TEST(SimCardTimer, ContinuousModeExpiresEvery308Counts) {
    CardBench b;
    b.bring_up();
    b.csr(7, 0x8800);
    b.csr(5, 0xFFFFFFFF);
    b.csr(11, 0xFFFF0134);
    int expiries = 0;
    for (int ms = 0; ms < 1000; ++ms) {
        b.run_ms(1);
        if (b.irq_asserted()) {
            ++expiries;
            b.csr(5, 0xFFFFFFFF);
        }
    }
    EXPECT_EQ(expiries, 15) << "308 counts of 204.8 us: 63.1 ms";
}

TEST(SimCardTimer, OneShotRunsDownToZero) {
    CardBench b;
    b.bring_up();
    b.csr(5, 0xFFFFFFFF);
    b.csr(11, 0xFFFE0234);
    b.run_ms(50);
    EXPECT_EQ(b.csr(11), 0xFFFE0140u) << "564 counts less 50 ms";
    EXPECT_EQ(b.csr(5) & 0x800, 0u);
    b.run_ms(70);
    EXPECT_EQ(b.csr(11), 0xFFFE0000u);
    EXPECT_EQ(b.csr(5) & 0x8800, 0x8800u) << "expired, abnormal summary";
    b.csr(5, 0xFFFFFFFF);
    b.run_ms(200);
    EXPECT_EQ(b.csr(5) & 0x800, 0u) << "once only";
}

TEST(SimCardTimer, WritingZeroOrAResetStopsIt) {
    for (uint32_t stop : {0u, 1u}) {  // CSR11 = 0, or CSR0 = 1
        CardBench b;
        b.bring_up();
        b.csr(11, 0xFFFF0010);
        if (stop == 0) b.csr(11, 0);
        else b.csr(0, 1);
        b.csr(5, 0xFFFFFFFF);
        b.run_ms(100);
        EXPECT_EQ(b.csr(5) & 0x800, 0u);
        EXPECT_EQ(b.csr(11) & 0xFFFF, 0u);
    }
}
