// The responder: every frame that arrives goes back to its sender, from the receive
// buffer it landed in.
#pragma once

#include <cstdint>

constexpr uint32_t ECHO_WAIT_POLLS = 50000;

void run_responder();
// The responder's echo of the frame in receive buffer i back to its sender. Returns
// false when the frame must not be echoed (too short, broken, from a group address
// or from this station).
bool echo_allowed(int i);
void arm_echo(int i, bool show_requester);

// ---- The loop's steps ---------------------------------------------------------------
// The expert responder counts in the statistics window, the basic one in the transfer
// box; both run until Esc.
struct ResponderRun {
    bool basic = false;
    bool running = true;
    uint32_t echo_timeouts = 0;
    uint32_t started = 0;
};

// The frame in receive descriptor i: counted unless it is broadcast, echoed when it
// may be, handed back.
void responder_take(ResponderRun& run, int i);
// The echo armed in transmit descriptor 0: up to ECHO_WAIT_POLLS passes of a
// millisecond for it to leave; Esc seen meanwhile ends the wait and the run. True when
// it left.
bool responder_await_sent(ResponderRun& run);
// One pass: the frame at rx_index if one is there, on to the next descriptor, a key.
void responder_pass(ResponderRun& run);
