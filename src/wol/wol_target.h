// The target side's state machine, one step function a state.
#pragma once

#include <cstdint>

#include "wol/wol_frames.h"

enum class TargetState : int {
    send_pkt1 = 0,   // PKT1 to everyone
    wait_ack1 = 1,   // the sender's ACK1, else PKT1 again
    test_pmcsr = 2,  // transmitter and receiver off in each low power state
    build_pkt2 = 3,  // PKT2 with the Magic ID or the pattern, not sent yet
    send_pkt2 = 4,
    wait_ack2 = 5,   // at most ACK_WAIT_MS
    test_wake = 6,   // a wake event in each low power state, each reported
    shut_down = 7,   // until Esc
};

constexpr uint32_t ACK1_ATTEMPTS = 1500;
constexpr uint32_t ACK_WAIT_MS = 400;

struct TargetRun {
    int mode = 0;
    const WakeupConfig* cfg = nullptr;
    TargetState state = TargetState::send_pkt1;
    bool exit = false;
    uint32_t attempts = 0;  // passes of state 1
    uint32_t pkt2_sent_at = 0;
    int16_t failure_row = -1;  // where the run showed what made it stop
    bool reported = false;     // the record is written (the result was known before the end)
};

// Start-up: the window, initialization, the wake-up filter in mode 1, store and
// forward into CSR6; the run in state 0. False when the run cannot go on (shown).
bool target_start(TargetRun& run, int mode, const WakeupConfig* cfg);
void target_send_pkt1(TargetRun& run);
void target_wait_ack1(TargetRun& run);
void target_test_pmcsr(TargetRun& run);
void target_build_pkt2(TargetRun& run);
void target_send_pkt2(TargetRun& run);
void target_wait_ack2(TargetRun& run);
void target_test_wake(TargetRun& run);
void target_shut_down(TargetRun& run);
// The step of the run's current state.
void target_step(TargetRun& run);
// One pass: Esc sets exit, and the step still runs.
void target_pass(TargetRun& run);
