#include "base/hw/timer_tick.h"

#include <algorithm>

std::atomic<uint32_t> loops_per_ms{LOOPS_PER_MS_CAP};
std::atomic<int16_t> calibration_ticks{3};
std::atomic<uint16_t> rate_ticks{0};
InterruptHandler saved_tick_handler = nullptr;
std::atomic<uint64_t> delayed_ms{0};

namespace {

// Where the delay that runs on this thread ends on the clock (none outside a delay).
// Every CATCH_UP_TURNS passes the loop lets the machine's devices catch up, as a
// card's transfers go on while a real processor spins, and looks at the clock; in the
// calibration too, so that both do the same work per pass.
constexpr uint64_t NO_DEADLINE = NO_DEADLINE_NS;
constexpr uint32_t CATCH_UP_TURNS = 16;
thread_local uint64_t t_delay_deadline_ns = NO_DEADLINE;

// Delays nest when a handler that delays (the adapter's) runs inside one: on the PC
// its time is taken from the delay it interrupts, which therefore lasts that much
// longer. Each level keeps the clock time of the delays that ended one level deeper.
constexpr int DELAY_LEVELS = 4;
thread_local int t_delay_depth = 0;
thread_local uint64_t t_delay_ns_at[DELAY_LEVELS + 1] = {};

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
        bool deadline_gone = false;
        if (i % CATCH_UP_TURNS == 0) {
            // Inside a delay the pass only waits: a machine that skips idle time may move
            // its clock on (the calibration outside one counts passes on the clock as it is).
            if (t_delay_deadline_ns == NO_DEADLINE) hardware_catch_up();
            else idle_until(t_delay_deadline_ns);
            deadline_gone = monotonic_ns() >= t_delay_deadline_ns;
        }
        // At least, not just equal: a starved thread may take two ticks back to back,
        // and a loop that missed the third one would run on to the cap.
        if (calibration_ticks.load(std::memory_order_relaxed) >= 3) break;
        ++i;
        if (i >= loops_per_ms.load(std::memory_order_relaxed)) break;
        if (deadline_gone) break;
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

// n calibrated passes, and n ms on the clock beside the time of the handlers that ran
// inside: never less, since a calibration taken while the processor was busy elsewhere
// makes every pass short; and no more, since a pass that loses the processor to
// another program, or runs on a slower one than at the calibration, is long.
void delay_ms(uint32_t n) {
    if (n == 0) return;
    int level = std::min(t_delay_depth, DELAY_LEVELS - 1);
    ++t_delay_depth;
    uint64_t outer_deadline = t_delay_deadline_ns;
    uint64_t start = monotonic_ns();
    uint64_t inner_before = t_delay_ns_at[level + 1];
    uint64_t wanted = static_cast<uint64_t>(n) * 1000000u;
    auto deadline = [&] { return start + wanted + (t_delay_ns_at[level + 1] - inner_before); };
    for (uint32_t left = n; left != 0; --left) {
        t_delay_deadline_ns = deadline();  // a handler inside the last pass moved it
        spin_one_ms();
        delayed_ms.fetch_add(1, std::memory_order_relaxed);
        hardware_catch_up();
    }
    while (monotonic_ns() < deadline()) {
        idle_until(deadline());
        interrupt_point();
    }
    --t_delay_depth;
    uint64_t spent = monotonic_ns() - start;
    t_delay_ns_at[level] += spent;
    t_delay_deadline_ns = outer_deadline == NO_DEADLINE ? NO_DEADLINE : outer_deadline + spent;
}

uint64_t delay_clock_ns() { return t_delay_ns_at[0]; }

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
