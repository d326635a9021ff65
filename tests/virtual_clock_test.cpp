// The simulated PC's virtual clock: it runs ahead while the program only waits, and
// keeps the host's pace while the program waits for a person; the card's events fall
// at their own time on it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/adapter/adapter_discovery.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "base/ui/keyboard.h"
#include "platform/hosted/hosted.h"
#include "program_fixture.h"

namespace {

using HostClock = std::chrono::steady_clock;

uint64_t host_ms_since(HostClock::time_point t0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(HostClock::now() - t0).count());
}

class VirtualClockTest : public ProgramTest {
protected:
    void SetUp() override {
        sim::MachineConfig m;
        m.virtual_clock = true;
        m.cards.push_back(maker_card(0x31));
        boot(m);
    }
};

}  // namespace

// Each kind of wait against the time it moves the clock by, and the host time it takes.
// The waits the program makes alone skip ahead; a key wait with no key queued waits for
// the person at the host's pace, and its clock moves by just the time the key took.
TEST_F(VirtualClockTest, EachWaitMovesTheClockByItsTime) {
    struct Case {
        const char* wait;
        std::function<void()> run;
        uint64_t min_ms, max_ms;  // the clock's advance
        bool skips;               // far faster than its clock time on the host
    };
    const Case cases[] = {
        {"delay_ms (3000)", [] { delay_ms(3000); }, 3000, 3005, true},
        {"a wait for 60 ticks", [] {
             uint32_t t0 = elapsed_ms();
             while (elapsed_ms() - t0 < 60 * 54925u / 1000u) {
             }
         }, 3240, 3350, true},
        {"a key wait with a key queued", [] {
             hosted::key_push('a', 0x1E);
             wait_key();
         }, 0, 1, false},
    };
    for (const Case& c : cases) {
        auto h0 = HostClock::now();
        uint64_t t0 = monotonic_ns();
        c.run();
        uint64_t moved_ms = (monotonic_ns() - t0) / 1'000'000u;
        uint64_t host_ms = host_ms_since(h0);
        EXPECT_GE(moved_ms, c.min_ms) << c.wait;
        EXPECT_LE(moved_ms, c.max_ms) << c.wait;
        if (c.skips) {
            EXPECT_LT(host_ms, moved_ms / 3) << c.wait << ": " << host_ms << " ms on the host";
        }
    }

    // Nobody types for 300 ms of the host's time: the clock follows the host meanwhile.
    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hosted::key_push('b', 0x30);
    });
    auto h0 = HostClock::now();
    uint64_t t0 = monotonic_ns();
    int key = wait_key();
    uint64_t moved_ms = (monotonic_ns() - t0) / 1'000'000u;
    uint64_t host_ms = host_ms_since(h0);
    typist.join();
    EXPECT_EQ(key, 'b');
    EXPECT_GE(host_ms, 250u);
    EXPECT_LE(moved_ms, host_ms + 2) << "the clock ran ahead while a person was awaited";
    EXPECT_GE(moved_ms + 2, host_ms) << "the clock stood still while a person was awaited";
}

namespace {

std::vector<uint64_t> g_fired_ns;

void timer_isr() {
    g_fired_ns.push_back(monotonic_ns());
    csr_write(CSR5, csr_read(CSR5));
    outp(SLAVE_PIC_COMMAND, PIC_EOI);
    outp(MASTER_PIC_COMMAND, PIC_EOI);
}

}  // namespace

// The card's general-purpose timer in continuous mode, with its interrupt enabled, while
// the program sits in one long delay: every expiry interrupts at its own time on the
// clock, one period after the last, though the delay skips the time between them.
TEST_F(VirtualClockTest, TheCardsEventsFallAtTheirTimeInsideASkippedDelay) {
    constexpr uint32_t TIMER_EXPIRED = 1u << 11;
    constexpr uint32_t GPT_CONTINUOUS = 1u << 16;
    constexpr uint32_t COUNT = 100;
    find_adapter_for_test();
    csr_write(CSR5, 0xFFFFFFFFu);
    g_fired_ns.clear();
    g_fired_ns.reserve(64);
    hook_adapter_irq(static_cast<uint8_t>(pci_shadow[PCI_INTERRUPT].value & 0xFF), timer_isr);
    csr_write(CSR7, TIMER_EXPIRED);
    csr_write(CSR11, GPT_CONTINUOUS | COUNT);
    uint64_t started = monotonic_ns();
    auto h0 = HostClock::now();
    delay_ms(200);
    uint64_t host_ms = host_ms_since(h0);
    csr_write(CSR11, 0);
    csr_write(CSR7, 0);
    unhook_adapter_irq();

    // 100 units of 81.92 us (100 Mb/s) or 204.8 us (10 Mb/s) a period.
    ASSERT_GE(g_fired_ns.size(), 9u);
    constexpr uint64_t SLACK_NS = 20'000;  // the bus accesses of the handler and its dispatch
    auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < SLACK_NS; };
    uint64_t first = g_fired_ns[0] - started;
    uint64_t period = near(first, COUNT * 81'920u) ? COUNT * 81'920u : COUNT * 204'800u;
    EXPECT_TRUE(near(first, period)) << "the first expiry came " << first << " ns after the start";
    for (std::size_t i = 1; i < g_fired_ns.size(); ++i) {
        uint64_t at = g_fired_ns[i] - started;
        EXPECT_TRUE(near(at, (i + 1) * period)) << "expiry " << i << " at " << at << " ns";
    }
    EXPECT_LT(host_ms, 100u) << "the delay did not skip ahead";
}

// A handler's own delay, inside the delay it interrupts, makes that one last longer by
// as much, on the virtual clock as on the host's.
TEST_F(VirtualClockTest, AHandlersDelayLengthensTheDelayItInterrupts) {
    uint64_t took = 0;
    int ticks = 0;
    {
        DelayingTickHandler handler(3);
        uint64_t t0 = monotonic_ns();
        delay_ms(500);
        took = monotonic_ns() - t0;
        ticks = handler.ticks();
    }
    // 500 ms hold 9 or 10 ticks, each adding its 3 ms.
    EXPECT_GE(ticks, 9);
    EXPECT_LE(ticks, 10);
    EXPECT_GE(took, (500u + 3u * static_cast<uint64_t>(ticks)) * 1'000'000u);
    EXPECT_LT(took, (500u + 3u * static_cast<uint64_t>(ticks) + 2u) * 1'000'000u);
}

// A key check sleeps a little when the loop around it does nothing else (an idle menu),
// but not in a loop that delays or waits on the clock between its key checks: that one
// keeps its own pace. On the virtual clock a sleep shows as host time the clock follows.
TEST_F(VirtualClockTest, KeyChecksSleepOnlyInLoopsThatDoNothingElse) {
    struct Case {
        const char* loop;
        std::function<void()> pass;
        int passes;
        uint64_t min_ms, max_ms;
    };
    const Case cases[] = {
        {"delay_ms (1), then a key check", [] { delay_ms(1); key_waiting(); }, 1000, 1000, 1100},
        {"key checks alone", [] { key_waiting(); }, 40, 150, 100000},
    };
    for (const Case& c : cases) {
        key_waiting();  // the pass before counts from here
        uint64_t t0 = monotonic_ns();
        for (int i = 0; i < c.passes; ++i) c.pass();
        uint64_t moved_ms = (monotonic_ns() - t0) / 1'000'000u;
        EXPECT_GE(moved_ms, c.min_ms) << c.loop;
        EXPECT_LE(moved_ms, c.max_ms) << c.loop;
    }
}
