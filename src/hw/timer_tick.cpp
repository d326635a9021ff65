#include "hw/timer_tick.h"

std::atomic<uint32_t> loops_per_ms{LOOPS_PER_MS_CAP};
std::atomic<int16_t> calibration_ticks{3};
std::atomic<uint16_t> rate_ticks{0};
InterruptHandler saved_tick_handler = nullptr;
std::atomic<uint64_t> delayed_ms{0};

namespace {

void calibration_tick_handler() {
    disable_interrupts();
    calibration_ticks.fetch_add(1);
    enable_interrupts();
    chain_interrupt(saved_tick_handler);
}

void rate_tick_handler() {
    disable_interrupts();
    rate_ticks.fetch_add(1);
    enable_interrupts();
    chain_interrupt(saved_tick_handler);
}

}  // namespace

__attribute__((noinline)) uint32_t spin_one_ms() {
    uint32_t i = 0;
    if (loops_per_ms.load(std::memory_order_relaxed) == 0) return 0;
    for (;;) {
        interrupt_point();  // the tick (and any other handler) preempts the loop here
        // At least, not just equal: a starved thread may take two ticks back to back,
        // and a loop that missed the third one would run on to the cap.
        if (calibration_ticks.load(std::memory_order_relaxed) >= 3) break;
        ++i;
        if (i >= loops_per_ms.load(std::memory_order_relaxed)) break;
    }
    return i;
}

uint32_t loops_per_ms_from_count(uint32_t passes_per_tick) { return passes_per_tick / 55; }

void calibrate_delay() {
    disable_interrupts();
    saved_tick_handler = get_vector(TIMER_TICK_VECTOR);
    set_vector(TIMER_TICK_VECTOR, calibration_tick_handler);
    enable_interrupts();

    calibration_ticks.store(0);
    while (calibration_ticks.load() < 2) {
        console_putc(' ');
        console_putc('\b');
    }
    uint32_t count = spin_one_ms();
    loops_per_ms.store(loops_per_ms_from_count(count));

    disable_interrupts();
    set_vector(TIMER_TICK_VECTOR, saved_tick_handler);
    calibration_ticks.store(0);
    enable_interrupts();
}

// The calibrated passes, and never less than n ms on the clock: a calibration taken
// while the processor was busy elsewhere would otherwise cut every delay short.
void delay_ms(uint32_t n) {
    if (n == 0) return;
    uint64_t start = monotonic_ns();
    for (uint32_t left = n; left != 0; --left) {
        spin_one_ms();
        delayed_ms.fetch_add(1, std::memory_order_relaxed);
        hardware_catch_up();
    }
    uint64_t wanted = static_cast<uint64_t>(n) * 1000000u;
    while (monotonic_ns() - start < wanted) {
        hardware_catch_up();
        interrupt_point();
    }
}

void hook_rate_ticks() {
    disable_interrupts();
    saved_tick_handler = get_vector(TIMER_TICK_VECTOR);
    set_vector(TIMER_TICK_VECTOR, rate_tick_handler);
    enable_interrupts();
}

void unhook_rate_ticks() {
    disable_interrupts();
    set_vector(TIMER_TICK_VECTOR, saved_tick_handler);
    rate_ticks.store(0);
    enable_interrupts();
}
