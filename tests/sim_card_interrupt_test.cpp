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

// The timer counts in 2048 cycles of the transmit clock of the port in use: 204.8 us
// at 10 Mb/s, 81.92 us at 100 Mb/s (AutoSense without a link starts at 100 Mb/s).
struct TimerSpeed {
    const char* name;
    uint32_t csr14;    // transceiver mode
    uint32_t op_mode;  // CSR6 at bring-up
    int expiries_in_1s;          // of 308 counts in continuous mode
    uint32_t one_shot_left_20ms;  // of 564 counts after 20 ms
    int one_shot_ms;              // 564 counts
};
const TimerSpeed TIMER_SPEEDS[] = {
    {"twisted pair fixed at 10 Mb/s", 0xFFFCFFFF, OP_MODE_TESTS, 15, 0x1D3, 116},  // 63.1 ms, 115.5 ms
    {"AutoSense, no link yet", 0xFFFFFFFF, OP_MODE_TESTS, 39, 0x140, 47},           // 25.2 ms, 46.2 ms
    {"the 100 Mb/s port", 0xFFFFFFFF, OP_MODE_TESTS | 0x00040000, 39, 0x140, 47},
};

void bring_up_at(CardBench& b, const TimerSpeed& speed) {
    b.csr(14, speed.csr14);
    b.bring_up(speed.op_mode);
}

TEST(SimCardTimer, ContinuousModeExpiresEvery308CountsOfThePortsUnit) {
    for (const TimerSpeed& speed : TIMER_SPEEDS) {
        SCOPED_TRACE(speed.name);
        CardBench b;
        bring_up_at(b, speed);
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
        EXPECT_EQ(expiries, speed.expiries_in_1s);
    }
}

TEST(SimCardTimer, OneShotRunsDownToZero) {
    for (const TimerSpeed& speed : TIMER_SPEEDS) {
        SCOPED_TRACE(speed.name);
        CardBench b;
        bring_up_at(b, speed);
        b.csr(5, 0xFFFFFFFF);
        b.csr(11, 0xFFFE0234);
        b.run_ms(20);
        EXPECT_EQ(b.csr(11), 0xFFFE0000u | speed.one_shot_left_20ms) << "564 counts less 20 ms";
        b.run_ms(speed.one_shot_ms - 20 - 2);
        EXPECT_EQ(b.csr(5) & 0x800, 0u) << "not yet";
        EXPECT_NE(b.csr(11) & 0xFFFF, 0u);
        b.run_ms(2);
        EXPECT_EQ(b.csr(11), 0xFFFE0000u);
        EXPECT_EQ(b.csr(5) & 0x8800, 0x8800u) << "expired, abnormal summary";
        b.csr(5, 0xFFFFFFFF);
        b.run_ms(300);
        EXPECT_EQ(b.csr(5) & 0x800, 0u) << "once only";
    }
}

// Each period runs at the speed in use when it starts: a change of speed leaves the
// period running alone and sets the length of the next.
TEST(SimCardTimer, ContinuousPeriodFollowsASpeedChangeFromTheNextPeriodOn) {
    CardBench b;
    b.bring_up();  // AutoSense, no link: 100 Mb/s
    b.csr(7, 0x8800);
    b.csr(5, 0xFFFFFFFF);
    b.csr(11, 0xFFFF0134);
    b.run_ms(26);
    EXPECT_TRUE(b.irq_asserted()) << "25.2 ms";
    b.csr(5, 0xFFFFFFFF);
    b.csr(14, 0xFFFCFFFF);  // the twisted pair fixed at 10 Mb/s
    b.run_ms(24);
    EXPECT_FALSE(b.irq_asserted());
    b.run_ms(1);
    EXPECT_TRUE(b.irq_asserted()) << "the second period at 100 Mb/s ends at 50.5 ms";
    b.csr(5, 0xFFFFFFFF);
    b.run_ms(62);
    EXPECT_FALSE(b.irq_asserted());
    b.run_ms(2);
    EXPECT_TRUE(b.irq_asserted()) << "the third at 10 Mb/s: 63.1 ms more";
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
