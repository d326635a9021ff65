// The address filter tests (perfect, inverse, hash), the frame spread over several
// descriptors and the DMA burst lengths, all in internal loopback.
#include <cstring>

#include "base/adapter/controller_init.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "functest/runner.h"
#include "platform/platform.h"

namespace {

// Everything in, in internal loopback, each frame whole before it goes out.
constexpr uint32_t LOOPBACK_ALL = CSR6_STORE_AND_FORWARD | LOOPBACK_INTERNAL | CSR6_ACCEPT_ALL;
// The multi-descriptor frame's segments.
constexpr uint32_t TDES1_FIRST = TDES1_INTERRUPT_ON_COMPLETION | TDES1_FIRST_SEGMENT | TDES1_CHAINED;
constexpr uint32_t TDES1_MIDDLE = TDES1_INTERRUPT_ON_COMPLETION | TDES1_CHAINED;
constexpr uint32_t TDES1_LAST = TDES1_INTERRUPT_ON_COMPLETION | TDES1_LAST_SEGMENT | TDES1_CHAINED;

// While the controller still owns the descriptor, OWN sits in this half as well and makes the
// value far larger than a frame length, so comparing it with an exact length also proves that the
// frame has arrived.
uint16_t rdes0_upper(int i) { return static_cast<uint16_t>(rx_desc[i]->des0 >> 16); }

// One frame to entry e (1-based) and the check of the status its interrupts left.
bool send_to_entry(int e, uint32_t poll, bool must_receive) {
    // Arming fills the whole buffer with the pattern and ends the ring at descriptor 0, so each
    // entry reuses that descriptor. The destination can only be copied in afterwards, and must be
    // there before the poll.
    arm_test_frames(1);
    std::memcpy(tx_buf[0], test_address_table[e - 1].address, 6);
    isr_mark.store(0);
    csr_write(CSR1, poll);
    delay_ms(5);
    // The frame must go out and interrupt in either case. Only the expected status differs, so a
    // frame that wrongly comes in fails just as one that is wrongly kept out.
    bool ok = isr_mark.load() == ISR_MARK_HIT && status_matches(must_receive ? STATUS_FRAME_LOOPED : STATUS_FRAME_SENT);
    release_all_rx();
    return ok;
}

// The hash setup frame carries the table alone: the station address that a perfect
// setup frame puts over its first six bytes would set hash bits of its own.
void send_hash_setup_frame(const uint8_t* table) {
    auto* frame = static_cast<uint8_t*>(dma_alloc(SETUP_FRAME_SIZE));
    // Nothing is sent then, so CSR6 lacks the hash filtering bit that test_hash_filter checks for,
    // and that test fails.
    if (frame == nullptr) return;
    std::memset(frame, 0, SETUP_FRAME_SIZE);
    build_setup_frame(table, frame);
    tx_desc[0]->des2 = phys_addr(frame);
    tx_desc[0]->des1 = SETUP_CONTROL_HASH;
    give_to_controller(tx_desc[0]);
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    // Refreshes the shadow of CSR6, on which test_hash_filter builds its next write.
    csr_read(CSR6);
    delay_ms(20);
    // arm_test_frames rewrites des1 and the buffer but not des2, so the descriptor must point at
    // its own buffer again before the setup frame is freed.
    tx_desc[0]->des2 = phys_addr(tx_buf[0]);
    dma_free(frame);
}

}  // namespace

TestResult test_perfect_filter() {
    adapter_init();
    uint32_t v = csr_read(CSR6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL);
    delay_ms(1);
    // The exact difference is checked, not just the loopback bits: any other bit that changed
    // since v was read fails the test too.
    if (csr_read(CSR6) - v != LOOPBACK_INTERNAL) return TEST_FAIL;
    // Entry 7 is of type 'p' and must come back in; entry 1, an 'h', must only go out.
    for (int e = 1; e <= TEST_ADDRESS_COUNT; ++e)
        if (!send_to_entry(e, POLL_VALUE_ALL_ONES, test_address_table[e - 1].type == 'p')) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_inverse_filter() {
    adapter_init();
    uint32_t v = csr_read(CSR6);
    send_setup_frame(SETUP_CONTROL_INVERSE, filter_table);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    csr_write(CSR6, adapter.op_mode | CSR6_ACCEPT_ALL);
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL);
    delay_ms(1);
    // The inverse bit is expected from the setup frame. The difference fits only if op_mode with
    // CSR6_ACCEPT_ALL equals what adapter_init left in CSR6.
    if (csr_read(CSR6) - v != (LOOPBACK_INTERNAL | CSR6_INVERSE_FILTERING)) return TEST_FAIL;
    // The expectation of the perfect test turned round, from entry 2 on: entry 2, an 'o', must
    // come in, and entry 7, a 'p', must not.
    for (int e = 2; e <= TEST_ADDRESS_COUNT; ++e)
        if (!send_to_entry(e, POLL_VALUE_ALL_ONES, test_address_table[e - 1].type != 'p')) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_hash_filter() {
    adapter_init();
    uint32_t v = csr_shadow[CSR6].value;
    // The table must already hold the bits of the 'h' addresses; run_function_tests has
    // build_test_hash_table set them before the first step.
    send_hash_setup_frame(hash_filter_table);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL);
    delay_ms(1);
    if (csr_read(CSR6) - v != (LOOPBACK_INTERNAL | CSR6_HASH_FILTERING)) return TEST_FAIL;
    for (int e = 1; e <= TEST_ADDRESS_COUNT; ++e)
        if (!send_to_entry(e, POLL_VALUE_ONE, test_address_table[e - 1].type == 'h')) return TEST_FAIL;
    return TEST_PASS;
}

// Six transmit descriptors carry three frames, which must fill receive descriptors 0 to 2. With
// four bytes of check sequence each, the lengths expected are 1349, 1286 and 1063.
TestResult test_multi_packet() {
    // Three frames of 545 + 256 + 544, 1282 and 803 + 256 bytes.
    static const uint32_t CONTROL[RING_SIZE] = {TDES1_FIRST | 545,
                                                TDES1_MIDDLE | 256,
                                                TDES1_LAST | 544,
                                                TDES1_ONE_DESCRIPTOR_FRAME | 1282,
                                                TDES1_FIRST | 803,
                                                TDES1_LAST | 256};
    adapter_init();
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_ALL);
    arm_test_frames(6);
    // Replaces the one-descriptor controls that arm_test_frames set, before the poll sends the
    // controller to the list.
    for (int i = 0; i < RING_SIZE; ++i) tx_desc[i]->des1 = CONTROL[i];
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(10);
    for (int i = 0; i < RING_SIZE; ++i)
        if (tx_desc[i]->des0 & OWN) return TEST_FAIL;
    // Each frame with its check sequence, OWN clear.
    if (rdes0_upper(0) != 1345 + 4 || rdes0_upper(1) != 1282 + 4 || rdes0_upper(2) != 1059 + 4) return TEST_FAIL;
    for (int i = 0; i < 3; ++i) {
        if (rx_desc[i]->des0 & RDES0_ERROR_SUMMARY) return TEST_FAIL;
        if (!(rx_desc[i]->des0 & RDES0_INTERNAL_LOOPBACK)) return TEST_FAIL;
    }
    return TEST_PASS;
}

TestResult test_burst_length() {
    static const uint16_t LENGTHS[10] = {100, 180, 260, 340, 420, 500, 580, 660, 740, 820};
    adapter_init();
    csr_read(CSR6);
    // Reception is stopped while its first descriptor is turned into a ring of one.
    csr_write(CSR6, csr_shadow[CSR6].value & ~CSR6_RX_START);
    rx_desc[0]->des1 = RDES1_END_OF_RING | BUF_SIZE;  // every frame into the first descriptor
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_ALL);
    build_test_frame(768, FILL_COUNTING);
    // Bursts of 1, 2, 4, 8, 16 and 32, each with all ten frame lengths.
    for (int b = 0; b <= 5; ++b) {
        csr_write(CSR0, csr0_burst_length(1u << b) | CSR0_CACHE_ALIGNMENT_01);
        for (uint16_t len : LENGTHS) {
            // Hands the descriptor back and wipes the length of the frame before, keeping only the
            // low half.
            rx_desc[0]->des0 = (rx_desc[0]->des0 & DES_LOW_HALF) | OWN;
            build_test_frame(len, FILL_COUNTING);
            csr_write(CSR1, POLL_VALUE_LOW_HALF);
            delay_ms(10);
            // A frame of 100 bytes must be reported as 104.
            if (rdes0_upper(0) - len != 4) return TEST_FAIL;
            if (rx_desc[0]->des0 & RDES0_ERROR_SUMMARY) return TEST_FAIL;
        }
    }
    return TEST_PASS;
}
