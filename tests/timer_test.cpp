#include <gtest/gtest.h>

#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "program_fixture.h"

TEST(Timer, CalibrationArithmetic) {
    struct Case { uint32_t passes, per_ms; };
    const Case cases[] = {{54, 0}, {55, 1}, {3000000, 54545}, {4000000000u, 72727272}};
    for (const Case& c : cases) EXPECT_EQ(loops_per_ms_from_count(c.passes), c.per_ms) << c.passes;
}

class TimerTest : public ProgramTest {
protected:
    void SetUp() override { boot_card(maker_card(0x31)); }
};

TEST_F(TimerTest, CalibrationLeavesTheStopCounterAtZeroAndTheDefaultHandler) {
    EXPECT_EQ(calibration_ticks.load(), 0);
    // How many passes fit a millisecond follows the load of the machine at the
    // calibration (a busy two-processor machine has given 600); delays end on the
    // clock whatever it is, so only a count at all and one far from the cap are asked.
    EXPECT_GT(loops_per_ms.load(), 0u);
    EXPECT_LT(loops_per_ms.load(), LOOPS_PER_MS_CAP / 55);  // the cap is far from reached
    // One pass of the calibrated loop is never cut short outside the calibration.
    EXPECT_EQ(spin_one_ms(), loops_per_ms.load());
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(0);
    EXPECT_EQ(spin_one_ms(), 0u);
    loops_per_ms.store(saved);
}

// The calibration's third tick ends the pass even when two ticks came together and
// the count went past 3.
TEST_F(TimerTest, TheCalibrationPassEndsOnceThreeTicksHaveCome) {
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(LOOPS_PER_MS_CAP);
    for (int16_t ticks : {3, 4, 7}) {
        calibration_ticks.store(ticks);
        EXPECT_EQ(spin_one_ms(), 0u) << ticks << " ticks";
    }
    calibration_ticks.store(0);
    loops_per_ms.store(saved);
}

// The card keeps its time while the loop spins, without the machine's own thread: the
// general-purpose timer (one unit, at most 204.8 us) has expired once short passes
// have spun for a millisecond on the clock. Nothing else lets the card catch up here.
TEST_F(TimerTest, TheCardKeepsTimeWhileAPassSpins) {
    constexpr uint32_t ST_TIMER_EXPIRED = 1u << 11;
    find_adapter_for_test();
    pc->stop();
    csr_write(CSR5, ST_TIMER_EXPIRED);
    ASSERT_EQ(csr_read(CSR5) & ST_TIMER_EXPIRED, 0u);
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(64);
    csr_write(CSR11, 1);
    uint64_t t0 = monotonic_ns();
    while (monotonic_ns() - t0 < 1'000'000u) spin_one_ms();
    spin_one_ms();
    uint32_t status = csr_read(CSR5);
    loops_per_ms.store(saved);
    EXPECT_NE(status & ST_TIMER_EXPIRED, 0u) << "the timer expired during the passes";
}

TEST_F(TimerTest, RateTicksCountWhileHookedAndRestartFromZero) {
    hook_rate_ticks();
    uint32_t t0 = elapsed_ms();
    while (rate_ticks.load() < 3 && elapsed_ms() - t0 < 2000) delay_ms(5);
    EXPECT_GE(rate_ticks.load(), 3);
    unhook_rate_ticks();
    EXPECT_EQ(rate_ticks.load(), 0);
    delay_ms(120);
    EXPECT_EQ(rate_ticks.load(), 0);  // nothing counts while unhooked
    // The clock kept running through the chained default handler.
    EXPECT_GE(elapsed_ms() - t0, 100u);
}

// A pass that runs longer than at the calibration (the thread lost the processor, or
// the processor is slower) does not stretch the delay: it ends at its time on the
// clock, with its passes still counted as the program's delay.
TEST_F(TimerTest, SlowPassesEndAtTheDelaysTime) {
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(LOOPS_PER_MS_CAP);  // a whole pass would take seconds
    uint64_t counted = delayed_ms.load();
    uint64_t t0 = monotonic_ns();
    delay_ms(20);
    uint64_t took = monotonic_ns() - t0;
    loops_per_ms.store(saved);
    EXPECT_GE(took, 20'000'000u);
    EXPECT_LT(took, 2'000'000'000u);
    EXPECT_EQ(delayed_ms.load() - counted, 20u);
    // Outside a delay a pass is whole.
    EXPECT_EQ(spin_one_ms(), loops_per_ms.load());
}

// The handler's time is taken from the delay it interrupts, which lasts that much
// longer, even when the calibrated passes are short and the clock ends the delay.
TEST_F(TimerTest, AHandlersDelayLengthensTheDelayItInterrupts) {
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(saved / 5);  // as if calibrated while the processor was busy elsewhere
    uint64_t took = 0;
    int ticks = 0;
    {
        DelayingTickHandler handler(3);
        uint64_t t0 = monotonic_ns();
        delay_ms(120);  // at least two ticks come
        took = monotonic_ns() - t0;
        ticks = handler.ticks();
    }
    loops_per_ms.store(saved);
    ASSERT_GE(ticks, 1);
    EXPECT_GE(took, (120u + 3u * static_cast<uint64_t>(ticks)) * 1'000'000u) << ticks << " ticks";
}
