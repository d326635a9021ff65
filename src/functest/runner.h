// The function test: the runner, its screen, and what the fourteen controller tests
// share (the status check, the arming of test frames, the multicast hash index and
// the table of test addresses).
#pragma once

#include <cstdint>

#include "base/model/register_bits.h"

enum TestResult : int { TEST_FAIL = 0, TEST_PASS = 1 };
enum class Answer { go_on, stop };

// The frame arm_test_frames puts into each buffer: 1025 bytes of 5Ah and 0Fh.
constexpr uint16_t ARMED_FRAME_BYTES = 1025;

struct TestAddress {
    char type;  // 'p' in the perfect list, 'h' hashed, 'm' other multicast, 'o' other
    uint8_t address[6];
};
constexpr int TEST_ADDRESS_COUNT = 22;
extern const TestAddress test_address_table[TEST_ADDRESS_COUNT];

void run_function_tests();
Answer show_test_result(TestResult result, int16_t row, int16_t col, int kind);
bool status_matches(uint32_t expected);
void arm_test_frames(uint8_t n);
uint16_t multicast_hash_index(const uint8_t* address);
// Sets the bits of the 'h' entries in hash_filter_table.
void build_test_hash_table();

// Loopback, interrupt, register and EEPROM tests.
TestResult test_internal_loopback(uint32_t mode);
TestResult test_isr();
TestResult test_csr0();
TestResult test_csr3_csr4();
TestResult test_csr5();
TestResult test_csr6();
TestResult test_csr7();
TestResult test_csr11();
TestResult test_eeprom();
// Whether the last test_eeprom left the words it wrote over as it found them.
extern bool eeprom_test_restored;

// Address filter, multi-frame and burst-length tests.
TestResult test_perfect_filter();
TestResult test_inverse_filter();
TestResult test_hash_filter();
TestResult test_multi_packet();
TestResult test_burst_length();
