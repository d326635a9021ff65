// The calibrated millisecond delay and the timer-tick counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// The calibration count's cap, well above what any current processor reaches in
// one tick, so that delays keep their nominal length.
constexpr uint32_t LOOPS_PER_MS_CAP = 4000000000u;
constexpr uint8_t TIMER_TICK_VECTOR = 8;

extern std::atomic<uint32_t> loops_per_ms;
extern std::atomic<int16_t> calibration_ticks;
extern std::atomic<uint16_t> rate_ticks;
extern InterruptHandler saved_tick_handler;
// Milliseconds of delay run so far, one per pass of delay_ms: the program's own
// measure of its pauses, whatever the processor's speed or load.
extern std::atomic<uint64_t> delayed_ms;

void calibrate_delay();
uint32_t spin_one_ms();
void delay_ms(uint32_t n);
// Clock time this thread has spent in delay_ms, outermost calls only (nanoseconds).
uint64_t delay_clock_ns();
void hook_rate_ticks();
void unhook_rate_ticks();
// The calibration's arithmetic: loop passes in one tick -> passes per millisecond.
uint32_t loops_per_ms_from_count(uint32_t passes_per_tick);
