// The basic-mode network diagnostic: internal loopback, ping-pong master and
// responder, with two counters in the "Transfer Windows" box.
#pragma once

#include <cstdint>

constexpr uint16_t BASIC_RESPONDER_ATTEMPTS = 250;
constexpr uint32_t BASIC_ECHO_TIMEOUT_MS = 1000;
// The counters of the transfer box fill the box up to its right border.
constexpr int BASIC_COUNT_WIDTH = 8;

void run_basic_master(uint32_t mode);
void run_basic_responder();
void draw_transfer_window();

// ---- The master's steps ---------------------------------------------------------------
// searching -> (responder found) found -> sending -> (no echo) searching ...; Esc ends
// it from any state, between passes.
enum class BasicState { searching, found, sending, ended };

struct BasicRun {
    uint32_t mode = 0;
    BasicState state = BasicState::searching;
    uint8_t peer[6] = {};
    // For the record: when the run began and how it stands when Esc ends it ("esc", "no
    // responder", "time-out").
    uint32_t started = 0;
    const char* how = "esc";
};

// Start-up: initialization, the transfer box, the mode bits into CSR6, interrupts off.
void basic_master_start(BasicRun& run, uint32_t mode);
// A key is waiting: Esc ends the run, any other key holds it until one more key.
void basic_master_key(BasicRun& run);
void basic_master_search(BasicRun& run);
// The responder answered: counters back to 0, the frame built for it.
void basic_master_found(BasicRun& run);
// One frame out and its echo: counted, compared; no echo sends the run back searching.
void basic_master_send(BasicRun& run);
// One pass of the run: the key, then the step of each state the pass reaches.
void basic_master_pass(BasicRun& run);
