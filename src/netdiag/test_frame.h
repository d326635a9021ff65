// Test frames, setup frames and the transmit and receive conventions.
#pragma once

#include <cstdint>

constexpr uint8_t FILL_COUNTING = 0x63;
constexpr uint16_t PROBE_SIZE = 128;
constexpr uint16_t NO_MISMATCH = 2000;
constexpr uint32_t TX_TEST_CONTROL = 0xE3000000u;
constexpr uint32_t TX_POLL_VALUE = 0x000000FFu;
constexpr uint32_t SETUP_CONTROL_PERFECT = 0x8B0000C0u;
constexpr uint32_t SETUP_CONTROL_INVERSE = 0x9B0000C0u;
constexpr uint32_t SETUP_CONTROL_HASH = 0x8B4000C0u;
constexpr int SETUP_FRAME_SIZE = 192;

extern uint8_t filter_table[96];
extern uint8_t hash_filter_table[96];
extern const uint8_t responder_filter_address[6];

constexpr uint32_t LOOPBACK_NONE = 0;
constexpr uint32_t LOOPBACK_INTERNAL = 0x400;
constexpr uint32_t LOOPBACK_EXTERNAL = 0x800;

// RDES0: length field (bits 29..16, with the check sequence) and the bits that say a
// descriptor holds a whole frame.
constexpr uint32_t RDES0_LENGTH_MASK = 0x3FFF;
constexpr uint32_t RDES0_ERROR_SUMMARY = 0x8000;
constexpr uint32_t RDES0_FIRST_SEGMENT = 0x0200;
constexpr uint32_t RDES0_LAST_SEGMENT = 0x0100;
constexpr uint16_t FCS_LENGTH = 4;
// The shortest length field a frame may have to be compared or echoed: the 12 address
// bytes, the length field and the check sequence.
constexpr uint16_t MIN_WHOLE_LENGTH = 16;

// The 8-bit sequence number of the master runs' frames; it keeps counting across runs.
extern uint8_t frame_sequence;

inline uint16_t rx_length_field(uint32_t des0) { return static_cast<uint16_t>((des0 >> 16) & RDES0_LENGTH_MASK); }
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
