// The ping-pong master and the two loopback runs, and the responder.
#pragma once

#include <cstdint>

constexpr uint32_t ECHO_TIMEOUT_MS = 400;
constexpr uint16_t RESPONDER_ATTEMPTS = 300;
constexpr uint16_t RATE_REFRESH_TICKS = 18;
constexpr uint16_t MAX_FRAME_LEN = 1514;
constexpr uint16_t SEQUENCE_OFFSET = 14;  // the byte of a run's frame that carries frame_sequence
constexpr uint32_t OM_FULL_DUPLEX = 0x00000200;
constexpr uint32_t OM_PASS_BAD_FRAMES = 0x00000008;
constexpr uint32_t OM_STORE_AND_FORWARD = 0x00200000;

void run_echo_test(uint32_t mode);
void send_peer_burst(const uint8_t* peer);
void show_run_title(uint32_t mode, int draw_title);
void run_responder();

// Shared with the basic-mode runs.
// Rewrites length and sequence byte of the frame in transmit buffer 0 and sends it.
void send_sequenced_frame(uint16_t length);
// Bytes of `sent` the echo in receive buffer i must carry: the frame as sent, or the
// 60 bytes of a padded short frame. True when it came back unchanged.
bool echo_matches(int i, uint16_t sent);
// The received frame in receive buffer i is this run's echo of frame_sequence from peer,
// sent `sent` bytes long.
bool is_echo(int i, const uint8_t* peer, uint16_t sent);
// The responder's echo of the frame in receive buffer i back to its sender. Returns
// false when the frame must not be echoed (too short, broken, from a group address
// or from this station).
bool echo_allowed(int i);
void arm_echo(int i, bool show_requester);
// Hands back the descriptors the host holds from rx_index on, at most a ring's worth.
void release_received();
