// The sending side's state machine, one step function a state.
#pragma once

#include <cstdint>

#include "wol/wol_frames.h"

enum class SenderState : int {
    wait_pkt1 = 0,    // the target's PKT1, at most PKT1_PASSES passes
    send_ack1 = 1,    // five ACK1s
    send_normal = 2,  // ordinary frames until PKT2 comes
    send_burst = 3,   // nine ordinary frames, then the wake frame
    wait_report = 4,  // PKT2 (one power state woke) or PKT3 (the last one did)
    wake_target = 5,  // on a key, the last wake frame
};

constexpr uint32_t PKT1_PASSES = 15000;

struct SenderRun {
    int mode = 0;
    const WakeupConfig* cfg = nullptr;
    SenderState state = SenderState::wait_pkt1;
    bool exit = false;
    uint32_t waited = 0;       // passes of state 0
    uint32_t magic_count = 0;  // magic packets sent
    int d = 0;                 // the report rows' offset, one more per PKT2 in state 4
    int16_t failure_row = -1;  // where the run showed what made it stop
    bool reported = false;     // the record is written (the result was known before the end)
    uint8_t target_magic_id[6] = {};  // the target's Magic ID; this station's own stays
    uint8_t pattern_shown[6] = {};
};

// Start-up: the window, initialization, store and forward into CSR6; the run in state 0.
void sender_start(SenderRun& run, int mode, const WakeupConfig* cfg);
void sender_wait_pkt1(SenderRun& run);
void sender_send_ack1(SenderRun& run);
void sender_send_normal(SenderRun& run);
void sender_send_burst(SenderRun& run);
void sender_wait_report(SenderRun& run);
void sender_wake_target(SenderRun& run);
// The step of the run's current state.
void sender_step(SenderRun& run);
// One pass: Esc sets exit, and the step still runs.
void sender_pass(SenderRun& run);
