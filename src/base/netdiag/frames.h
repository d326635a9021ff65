// Test frames, setup frames and the transmit and receive conventions.
#pragma once

#include <cstdint>
#include <functional>

#include "base/model/register_bits.h"

constexpr uint8_t FILL_COUNTING = 0x63;
constexpr uint16_t PROBE_SIZE = 128;
constexpr uint16_t NO_MISMATCH = 2000;

extern uint8_t filter_table[96];
extern uint8_t hash_filter_table[96];
extern const uint8_t responder_filter_address[6];

constexpr uint16_t FCS_LENGTH = 4;
// The shortest length field a frame may have to be compared or echoed: the 12 address
// bytes, the length field and the check sequence.
constexpr uint16_t MIN_WHOLE_LENGTH = 16;

// The 8-bit sequence number of the master runs' frames; it keeps counting across runs.
extern uint8_t frame_sequence;
constexpr uint16_t SEQUENCE_OFFSET = 14;  // the byte of a run's frame that carries frame_sequence

// The length field of RDES0, with the check sequence.
inline uint16_t rx_length_field(uint32_t des0) {
    return static_cast<uint16_t>((des0 >> RDES0_LENGTH_SHIFT) & RDES0_LENGTH_MASK);
}
// The descriptor holds a whole frame without errors, short enough for its buffer:
// only such a frame is compared or echoed.
bool rx_frame_whole(uint32_t des0);
// The frame in receive buffer i starts there and is long enough to carry its
// addresses and sequence byte: such a frame can be looked at to match it.
bool rx_frame_readable(uint32_t des0);

void build_test_frame(uint16_t length, uint8_t fill);
void send_setup_frame(uint32_t control, uint8_t* table);
uint16_t find_mismatch(const uint8_t* a, const uint8_t* b, uint16_t n);
uint16_t find_responder(uint8_t* peer, uint16_t max_attempt);
void release_rx_desc(int index);
void release_all_rx();
// Lays out the 192-byte setup frame from a 96-byte address table.
void build_setup_frame(const uint8_t* table, uint8_t* frame);
// Puts filter_table and hash_filter_table back to their start values.
void test_frame_tables_reset();

// ---- The master runs' round: one frame out, its echo back ------------------------
// Rewrites length and sequence byte of the frame in transmit buffer 0 and sends it.
void send_sequenced_frame(uint16_t length);
// The received frame in receive buffer i is this run's echo of frame_sequence from peer,
// sent `sent` bytes long.
bool is_echo(int i, const uint8_t* peer, uint16_t sent);
// Bytes of `sent` the echo in receive buffer i must carry: the frame as sent, or the
// 60 bytes of a padded short frame. True when it came back unchanged.
bool echo_matches(int i, uint16_t sent);
// Hands back the descriptors the host holds from rx_index on, at most a ring's worth.
void release_received();

// The waits of one round, in milliseconds: a fixed pause after the poll, then the
// transmit wait and the echo wait, each bounded by elapsed_ms.
struct EchoWaits {
    uint32_t settle_ms;
    uint32_t tx_timeout_ms;
    uint32_t echo_timeout_ms;
};
// What a round tells its run on the way; either may be left empty.
struct EchoObserver {
    // The transmit wait is over: the frame left, or it had not after tx_timeout_ms.
    std::function<void(bool timed_out)> transmitted;
    // A received frame that is not the echo, just before it is handed back.
    std::function<void()> discarded;
};
struct EchoRound {
    bool tx_timed_out;
    bool echoed;  // the echo is in receive descriptor rx_index, still the host's
};
// Sends the frame in transmit buffer 0 as `length` bytes with the next sequence byte,
// waits for transmit descriptor 0, then walks the receive ring from rx_index for the
// echo from peer. Frames that are not the echo go back to the controller; after no
// echo the descriptors stay as they are.
EchoRound send_and_await_echo(uint16_t length, const uint8_t* peer, const EchoWaits& waits,
                              const EchoObserver& observer = {});
