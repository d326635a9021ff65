// The ping-pong master and the two loopback runs.
#pragma once

#include <cstdint>

constexpr uint32_t ECHO_TIMEOUT_MS = 400;
constexpr uint16_t RESPONDER_ATTEMPTS = 300;
constexpr uint16_t RATE_REFRESH_TICKS = 18;
constexpr uint16_t MAX_FRAME_LEN = 1514;

void run_echo_test(uint32_t mode);
void send_peer_burst(const uint8_t* peer);
void show_run_title(uint32_t mode, bool draw_title);

// ---- The run's steps ----------------------------------------------------------------
// Stopped until Space finds a responder, then running one frame a pass; Space pauses
// inside the key step, Esc ends the run from either state.
enum class EchoState { stopped, running, ended };

struct EchoRun {
    uint32_t mode = 0;
    EchoState state = EchoState::stopped;
    uint16_t pkt_len = 60;
    bool auto_len = true;
    bool random_len = false;
    uint8_t peer[6] = {};
    uint32_t tx_bytes = 0, rx_bytes = 0;  // since the last throughput display
    uint32_t non_echo_count = 0, compare_errors = 0, tx_timeouts = 0, discarded_frames = 0;
    // For the record: when the run began, how it stands when Esc ends it ("esc", "no
    // responder", "time-out"), the last throughput figures shown (-1: none).
    uint32_t started = 0;
    const char* how = "esc";
    int tx_kbps = -1, rx_kbps = -1;
};

// Start-up: initialization, the window, the mode bits into CSR6.
void echo_run_start(EchoRun& run, uint32_t mode);
// A key is waiting: CSR7 cleared, the key read and acted on.
void echo_run_key(EchoRun& run);
// Space while stopped: the search, and on success the burst that starts the run.
void echo_run_search(EchoRun& run);
// Running: one frame out, its echo matched, compared and counted.
void echo_run_round(EchoRun& run);
// Esc: the record and the closing animation.
void echo_run_end(EchoRun& run);
