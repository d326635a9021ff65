// The card's interrupt hook, the handler, and interrupt delivery on the program's
// thread: vectors and masks written and put back in order, the AT wiring of line 2,
// lines that may not be hooked, requests held while interrupts are disabled.
#include <gtest/gtest.h>

#include <atomic>

#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "platform/platform.h"
#include "program_fixture.h"

namespace {

std::atomic<int> g_probe_calls{0};
void probe_handler() { g_probe_calls.fetch_add(1); }

struct PicAccess {
    char kind;
    uint16_t port;
    uint8_t value;  // for writes
};

}  // namespace

class AdapterIrqTest : public ProgramTest {
protected:
    void boot_line(uint8_t line, uint8_t model) {
        sim::MachineConfig m;
        m.model_byte = model;
        sim::CardConfig c = maker_card(0x31);
        c.irq = line;
        m.cards.push_back(c);
        boot(m);
    }
    std::vector<PicAccess> pic_trace() {
        std::vector<PicAccess> out;
        for (const Access& a : recorder->trace())
            if (a.kind != 'C' && (a.port == 0x21 || a.port == 0xA1))
                out.push_back({a.kind, a.port, static_cast<uint8_t>(a.value)});
        return out;
    }
};

TEST_F(AdapterIrqTest, HookAndUnhookByLine) {
    struct Case {
        uint8_t line;
        uint8_t model;
        uint8_t vector;
        bool slave;
        int bit;  // cleared in the slave mask for slave lines, in the master mask otherwise
    } cases[] = {
        {5, 0xFC, 0x0D, false, 5}, {9, 0xFC, 0x71, true, 1},  {11, 0xFC, 0x73, true, 3},
        {2, 0xFC, 0x71, true, 1},  {2, 0xFE, 0x0A, false, 2}, {15, 0xFE, 0x77, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << int(c.line) << " model " << std::hex << int(c.model));
        boot_line(c.line, c.model);
        outp(0x21, 0x9A);
        outp(0xA1, 0xEE);
        InterruptHandler before = get_vector(c.vector);
        recorder->clear_trace();

        hook_adapter_irq(c.line, probe_handler);
        EXPECT_TRUE(adapter_irq_hook.hooked);
        EXPECT_EQ(adapter_irq_hook.vector, c.vector);
        EXPECT_EQ(get_vector(c.vector), &probe_handler);
        std::vector<PicAccess> t = pic_trace();
        if (c.slave) {
            ASSERT_EQ(t.size(), 4u);
            EXPECT_EQ(t[0].kind, 'R'); EXPECT_EQ(t[0].port, 0x21);
            EXPECT_EQ(t[1].kind, 'W'); EXPECT_EQ(t[1].port, 0x21); EXPECT_EQ(t[1].value, 0x9A & ~0x04);
            EXPECT_EQ(t[2].kind, 'R'); EXPECT_EQ(t[2].port, 0xA1);
            EXPECT_EQ(t[3].kind, 'W'); EXPECT_EQ(t[3].port, 0xA1);
            EXPECT_EQ(t[3].value, 0xEE & ~(1 << c.bit));
        } else {
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[0].kind, 'R'); EXPECT_EQ(t[0].port, 0x21);
            EXPECT_EQ(t[1].kind, 'W'); EXPECT_EQ(t[1].value, 0x9A & ~(1 << c.bit));
        }

        recorder->clear_trace();
        unhook_adapter_irq();
        EXPECT_EQ(get_vector(c.vector), before);
        t = pic_trace();
        if (c.slave) {
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[0].kind, 'W'); EXPECT_EQ(t[0].port, 0xA1); EXPECT_EQ(t[0].value, 0xEE);
            EXPECT_EQ(t[1].kind, 'W'); EXPECT_EQ(t[1].port, 0x21); EXPECT_EQ(t[1].value, 0x9A);
        } else {
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(t[0].kind, 'W'); EXPECT_EQ(t[0].port, 0x21); EXPECT_EQ(t[0].value, 0x9A);
        }
        EXPECT_EQ(inp(0x21), 0x9A);
        EXPECT_EQ(inp(0xA1), 0xEE);
        outp(0x21, 0xB8);
        outp(0xA1, 0xFF);
    }
}

TEST_F(AdapterIrqTest, LinesOutsideTwoToFifteenAreNeverHooked) {
    for (uint8_t line : {0, 1, 16, 0x80, 0xFF}) {
        SCOPED_TRACE(int(line));
        boot_line(11, 0xFC);
        InterruptHandler timer = get_vector(8), keyboard = get_vector(9);
        recorder->clear_trace();
        hook_adapter_irq(line, probe_handler);
        EXPECT_FALSE(adapter_irq_hook.hooked);
        unhook_adapter_irq();
        EXPECT_TRUE(pic_trace().empty());
        EXPECT_EQ(get_vector(8), timer);
        EXPECT_EQ(get_vector(9), keyboard);
        for (int v = 0; v < 256; ++v) EXPECT_NE(get_vector(static_cast<uint8_t>(v)), &probe_handler) << v;
    }
}

// The card raises its interrupt on line 2: on an AT board the handler on vector 71h
// takes it, on another board the one on vector 0Ah; both end it at both controllers.
TEST_F(AdapterIrqTest, TheHandlerCapturesAcknowledgesAndEndsTheInterrupt) {
    for (uint8_t model : {0xFC, 0xFE}) {
        SCOPED_TRACE(int(model));
        sim::MachineConfig m;
        m.model_byte = model;
        sim::CardConfig c = maker_card(0x31);
        c.irq = 2;
        m.cards.push_back(c);
        boot(m);
        ASSERT_NO_FATAL_FAILURE(start_program(c));
        (void)m;
        hook_adapter_irq(irq_line(), adapter_isr);
        interrupt_count.store(0);
        isr_mark.store(0);
        csr_write(CSR7, 0xFFFFFFFF);  // the setup frame's status is still pending
        EXPECT_EQ(interrupt_count.load(), 1u) << "taken as the write returns";
        EXPECT_EQ(isr_mark.load(), ISR_MARK_HIT);
        EXPECT_EQ(csr_shadow[CSR5].value & 0x1FFFF, 0x10005u) << "the status before the acknowledgement";
        EXPECT_EQ(csr_read(CSR5) & 0x1FFFF, 0u) << "acknowledged";
        EXPECT_EQ(pc->pic().in_service(0), 0);
        EXPECT_EQ(pc->pic().in_service(1), 0);
        csr_write(CSR7, 0);
        unhook_adapter_irq();
    }
}

TEST_F(AdapterIrqTest, ARequestWhileInterruptsAreDisabledIsTakenWhenTheyAreEnabled) {
    sim::CardConfig c = maker_card(0x31);
    ASSERT_NO_FATAL_FAILURE(start_program(c));
    hook_adapter_irq(irq_line(), adapter_isr);
    interrupt_count.store(0);
    disable_interrupts();
    csr_write(CSR7, 0xFFFFFFFF);
    delay_ms(5);
    EXPECT_EQ(interrupt_count.load(), 0u);
    enable_interrupts();
    EXPECT_EQ(interrupt_count.load(), 1u);

    // Masked at the controller: held until the line is unmasked.
    csr_write(CSR7, 0);
    csr_write(CSR5, 0xFFFFFFFF);
    uint8_t mask = inp(0xA1);
    outp(0xA1, static_cast<uint8_t>(mask | 0x08));
    interrupt_count.store(0);
    csr_write(CSR1, 0xFF);  // transmit buffer unavailable
    csr_write(CSR7, 0xFFFFFFFF);
    delay_ms(5);
    EXPECT_EQ(interrupt_count.load(), 0u);
    outp(0xA1, mask);
    EXPECT_EQ(interrupt_count.load(), 1u);
    csr_write(CSR7, 0);
    unhook_adapter_irq();
}

// A handler preempts a delay and a key wait, as a hardware interrupt would.
TEST_F(AdapterIrqTest, HandlersPreemptDelaysAndKeyWaits) {
    sim::CardConfig c = maker_card(0x31);
    ASSERT_NO_FATAL_FAILURE(start_program(c));
    hook_adapter_irq(irq_line(), adapter_isr);
    csr_write(CSR7, 0x800);
    csr_write(CSR5, 0xFFFFFFFF);
    interrupt_count.store(0);
    csr_write(CSR11, 0xFFFE0010);  // one shot, 16 counts
    for (int i = 0; i < 200 && interrupt_count.load() == 0; ++i) delay_ms(1);
    EXPECT_EQ(interrupt_count.load(), 1u);

    // The tick keeps the clock going while the program waits for a key (a loop that
    // looks at the clock between its key checks, so they do not sleep: bounded by time).
    uint32_t t0 = elapsed_ms();
    uint64_t started = monotonic_ns();
    while (elapsed_ms() - t0 < 200 && monotonic_ns() - started < 10'000'000'000ull) dos_input_status();
    EXPECT_GE(elapsed_ms() - t0, 200u);
    csr_write(CSR7, 0);
    unhook_adapter_irq();
}

TEST_F(AdapterIrqTest, DelaysNeverEndBeforeTheirTime) {
    boot_card(maker_card(0x31));
    uint32_t saved = loops_per_ms.load();
    loops_per_ms.store(saved / 5);  // as if calibrated while the processor was busy elsewhere
    for (uint32_t n : {1u, 2u, 10u, 20u}) {
        uint64_t t0 = monotonic_ns();
        delay_ms(n);
        EXPECT_GE(monotonic_ns() - t0, n * 1000000ull) << n;
    }
    loops_per_ms.store(saved);
    uint64_t t0 = monotonic_ns();
    delay_ms(0);
    EXPECT_LT(monotonic_ns() - t0, 1000000ull);
}
