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
