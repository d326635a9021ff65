// The loopback, interrupt, register and EEPROM tests: fixed register sequences whose
// results are compared with the exact values a healthy controller gives.
#include <cstring>

#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "functest/runner.h"

namespace {

// Frames of one descriptor pair: the first segment, then the last.
constexpr uint32_t TDES1_FIRST_OF_TWO = TDES1_INTERRUPT_ON_COMPLETION | TDES1_FIRST_SEGMENT | TDES1_CHAINED;
constexpr uint32_t TDES1_LAST_OF_TWO = TDES1_INTERRUPT_ON_COMPLETION | TDES1_LAST_SEGMENT | TDES1_CHAINED;
// arm_test_frames' frame cut down to its 6-byte destination.
constexpr uint32_t TO_SIX_BYTES = ARMED_FRAME_BYTES - 6;
// The timer test's counts, continuous and one-shot.
constexpr uint32_t CONTINUOUS_COUNT = 0x0134;
constexpr uint32_t ONE_SHOT_COUNT = 0x0234;
constexpr uint16_t MARK_PRESET = 0x1234;  // a mark no interrupt leaves

bool owned(const Descriptor* d) { return (d->des0 & OWN) != 0; }
void clear_own(Descriptor* d) { d->des0 = d->des0 & DES0_BELOW_TOP_BYTE; }

// Presets the mark, so that only an interrupt after the provoking write counts.
void clear_mark(uint16_t value = 0) { isr_mark.store(value); }
bool marked() { return isr_mark.load() == ISR_MARK_HIT; }

}  // namespace

TestResult test_internal_loopback(uint32_t mode) {
    adapter_init();
    csr_write(CSR5, CSR5_CLEAR_ALL);
    csr_write(CSR6, (mode | adapter.op_mode) | CSR6_ACCEPT_ALL);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS & ~CSR5_NORMAL_SUMMARY);
    delay_ms(20);
    build_test_frame(256, FILL_COUNTING);
    clear_mark();
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(STATUS_FRAME_LOOPED)) return TEST_FAIL;
    if (owned(tx_desc[0])) return TEST_FAIL;
    if (rx_desc[0]->des0 & RDES0_ERROR_SUMMARY) return TEST_FAIL;
    if (owned(rx_desc[0])) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_isr() {
    adapter_init();
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    interrupt_count.store(0);
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    return interrupt_count.load() >= 1 ? TEST_PASS : TEST_FAIL;
}

TestResult test_csr0() {
    adapter_init();
    arm_test_frames(6);
    csr_read(CSR6);
    csr_write(CSR6, csr_shadow[CSR6].value | CSR6_STORE_AND_FORWARD);
    csr_read(CSR0);
    csr_write(CSR0, csr_shadow[CSR0].value | CSR0_AUTO_POLL);
    for (int i = 0; i < 2; ++i) {
        csr_read(CSR6);
        csr_write(CSR6, csr_shadow[CSR6].value ^ CSR6_TX_START);
    }
    for (int i = 0; i < RING_SIZE; ++i) {
        delay_ms(100);
        if (owned(tx_desc[i])) return TEST_FAIL;
    }
    // Starting transmission looks at the list by itself, so the six frames prove no
    // automatic poll: one handed over while the process is suspended must go too.
    give_to_controller(tx_desc[0]);
    delay_ms(100);
    if (owned(tx_desc[0])) return TEST_FAIL;
    adapter_init();
    build_test_frame(96, FILL_COUNTING);
    for (int i = 0; i < 4; ++i) {
        tx_buf[0][i] = static_cast<uint8_t>(i);
        rx_buf[0][i] = 0;
    }
    csr_write(CSR0, csr_shadow[CSR0].value & ~CSR0_BIT7);
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL);
    csr_write(CSR1, POLL_VALUE_LOW_HALF);
    delay_ms(20);
    return std::memcmp(rx_buf[0], tx_buf[0], 4) == 0 ? TEST_FAIL : TEST_PASS;
}

TestResult test_csr3_csr4() {
    adapter_init();
    csr_write(CSR6, 0);
    for (int reg : {CSR3, CSR4}) {
        for (uint32_t pattern : {0x55AA55AAu, 0xAA55AA55u}) {
            csr_write(reg, pattern);
            csr_read(reg);
            if (csr_shadow[reg].value != pattern) return TEST_FAIL;
        }
    }
    return TEST_PASS;
}

TestResult test_csr5() {
    // The state right after a software reset.
    adapter_init();
    csr_write(CSR0, CSR0_SOFTWARE_RESET);
    delay_ms(100);
    csr_read(CSR5);
    if (!status_matches(STATUS_AFTER_RESET)) return TEST_FAIL;

    // Idle in internal loopback.
    adapter_init();
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL | CSR6_ACCEPT_ALL);
    delay_ms(10);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    csr_read(CSR5);
    if (!status_matches(STATUS_LOOPBACK_IDLE)) return TEST_FAIL;

    // A frame out and back in.
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    arm_test_frames(1);
    clear_mark();
    csr_write(CSR1, POLL_VALUE_LOW_HALF);
    delay_ms(20);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(STATUS_FRAME_LOOPED)) return TEST_FAIL;
    csr_write(CSR5, CSR5_CLEAR_ALL);

    // Both processes stopped.
    adapter_init();
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    clear_mark();
    csr_read(CSR6);
    csr_write(CSR6, csr_shadow[CSR6].value & CSR6_STOP_MASK);
    csr_write(CSR1, POLL_VALUE_ONE);
    delay_ms(10);
    if (isr_mark.load() == 0) return TEST_FAIL;
    if (!status_matches(STATUS_PROCESSES_STOPPED)) return TEST_FAIL;
    if (adapter.is_532_class) return TEST_PASS;

    // A frame of 2561 bytes cut off by the jabber timer.
    csr_write(CSR5, CSR5_CLEAR_ALL);
    adapter_init();
    arm_test_frames(2);
    csr_write(CSR6, csr_shadow[CSR6].value | CSR6_FULL_DUPLEX);
    csr_read(CSR6);
    tx_desc[0]->des1 = TDES1_FIRST_OF_TWO | 1281;
    tx_desc[1]->des1 = TDES1_LAST_OF_TWO | 1280;
    clear_own(tx_desc[1]);
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    give_to_controller(tx_desc[1]);
    clear_mark();
    csr_write(CSR15, CSR15_JABBER_TEST);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);
    csr_write(CSR1, POLL_VALUE_ONE);
    delay_ms(40);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(STATUS_JABBER)) return TEST_FAIL;
    if (owned(tx_desc[0]) || owned(tx_desc[1])) return TEST_FAIL;
    if ((tx_desc[1]->des0 & TDES0_JABBER_CUT_OFF) != TDES0_JABBER_CUT_OFF) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr6() {
    adapter_init();
    uint32_t v = csr_read(CSR6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    csr_write(CSR7, CSR7_ALL_INTERRUPTS);

    // Bad frames passed: a frame to a station outside the filter goes out, not in.
    constexpr uint32_t BAD_FRAMES = LOOPBACK_INTERNAL | CSR6_PASS_BAD_FRAMES;
    csr_write(CSR6, v | BAD_FRAMES);
    delay_ms(1);
    if (csr_read(CSR6) - v != BAD_FRAMES) return TEST_FAIL;
    arm_test_frames(1);
    tx_desc[0]->des1 = tx_desc[0]->des1 - TO_SIX_BYTES;
    clear_mark();
    csr_write(CSR1, TX_POLL_VALUE);
    delay_ms(20);
    if (!marked() || !status_matches(STATUS_FRAME_SENT)) return TEST_FAIL;
    csr_write(CSR5, CSR5_CLEAR_ALL);

    // Promiscuous: now it comes in.
    constexpr uint32_t PROMISCUOUS = LOOPBACK_INTERNAL | CSR6_PROMISCUOUS;
    csr_write(CSR6, v | PROMISCUOUS);
    delay_ms(1);
    if (csr_read(CSR6) - v != PROMISCUOUS) return TEST_FAIL;
    arm_test_frames(1);
    tx_desc[0]->des1 = tx_desc[0]->des1 - TO_SIX_BYTES;
    clear_mark();
    csr_write(CSR1, POLL_VALUE_ONE);
    delay_ms(20);
    if (!marked() || !status_matches(STATUS_FRAME_LOOPED)) return TEST_FAIL;

    // Both, with a multicast frame first.
    constexpr uint32_t BOTH = LOOPBACK_INTERNAL | CSR6_PROMISCUOUS | CSR6_PASS_BAD_FRAMES;
    csr_write(CSR6, v | BOTH);
    delay_ms(1);
    if (csr_read(CSR6) - v != BOTH) return TEST_FAIL;
    arm_test_frames(2);
    tx_desc[0]->des1 = tx_desc[0]->des1 - TO_SIX_BYTES;
    tx_desc[1]->des1 = tx_desc[1]->des1 - TO_SIX_BYTES;
    tx_buf[0][0] = 0xFF;  // a group address
    clear_mark();
    csr_write(CSR1, POLL_VALUE_ONE);
    delay_ms(20);
    if (!marked() || !status_matches(STATUS_FRAME_LOOPED)) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr7() {
    // Frames out and in with the interrupt mask left clear by the reset.
    adapter_init();
    csr_write(CSR6, csr_shadow[CSR6].value | LOOPBACK_INTERNAL | CSR6_ACCEPT_ALL);
    delay_ms(10);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    arm_test_frames(6);
    clear_mark(MARK_PRESET);
    csr_write(CSR1, POLL_VALUE_LOW_HALF);
    delay_ms(20);
    if (isr_mark.load() != MARK_PRESET) return TEST_FAIL;

    // Both processes stopped.
    adapter_init();
    clear_mark(MARK_PRESET);
    csr_write(CSR6, csr_shadow[CSR6].value - (CSR6_TX_START | CSR6_RX_START));
    delay_ms(5);
    if (isr_mark.load() != MARK_PRESET) return TEST_FAIL;

    // One frame of two descriptors, the second handed over late.
    adapter_init();
    arm_test_frames(2);
    tx_desc[0]->des1 = TDES1_FIRST_OF_TWO | 1376;
    tx_desc[1]->des1 = TDES1_LAST_OF_TWO | 1376;
    clear_own(tx_desc[1]);
    csr_write(CSR1, POLL_VALUE_ALL_ONES);
    delay_ms(20);
    give_to_controller(tx_desc[1]);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    clear_mark(MARK_PRESET);
    csr_write(CSR1, POLL_VALUE_ALL_ONES);
    delay_ms(20);
    if (isr_mark.load() != MARK_PRESET) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr11() {
    if (adapter.is_532_class) return TEST_PASS;
    adapter_init();
    csr_write(CSR7, CSR5_TIMER_EXPIRED | CSR5_ABNORMAL_SUMMARY);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    interrupt_count.store(0);
    csr_write(CSR11, CSR11_HIGH_BITS | CSR11_CONTINUOUS | CONTINUOUS_COUNT);
    bool enough = false;
    for (int round = 0; round < 201; ++round) {
        if (interrupt_count.load() > 10) {
            enough = true;
            break;
        }
        delay_ms(10);
    }
    if (!enough) return TEST_FAIL;
    if (!status_matches(STATUS_TIMER_EXPIRED)) return TEST_FAIL;

    // The continuous timer is stopped and its last expiry acknowledged first, so that
    // only the one-shot can set the mark.
    csr_write(CSR11, 0);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    clear_mark();
    csr_write(CSR11, CSR11_HIGH_BITS | ONE_SHOT_COUNT);
    int rounds = 0;
    while (!marked()) {
        if (rounds == 20) return TEST_FAIL;
        delay_ms(15);
        ++rounds;
    }
    if (csr_read(CSR11) != CSR11_HIGH_BITS) return TEST_FAIL;  // the one-shot count ran down
    return TEST_PASS;
}

bool eeprom_test_restored = false;

TestResult test_eeprom() {
    static const uint16_t PATTERN[4] = {0xF637, 0x8765, 0x1234, 0x55AA};
    eeprom_read_all();
    uint8_t kept[8];
    std::memcpy(kept, eeprom_image, sizeof kept);
    for (uint16_t w = 0; w < 4; ++w) eeprom_write_word(w, PATTERN[w]);
    eeprom_read_all();
    bool matched = true;
    for (int w = 0; w < 4; ++w)
        if (eeprom_image[2 * w] != (PATTERN[w] & 0xFF) || eeprom_image[2 * w + 1] != (PATTERN[w] >> 8))
            matched = false;
    auto kept_word = [&](int w) { return static_cast<uint16_t>(kept[2 * w] + 256 * kept[2 * w + 1]); };
    auto word_kept = [&](int w) { return std::memcmp(&eeprom_image[2 * w], &kept[2 * w], 2) == 0; };
    for (uint16_t w = 0; w < 4; ++w) eeprom_write_word(w, kept_word(w));
    eeprom_read_all();
    // The card must also keep its own words again.
    bool restored = std::memcmp(eeprom_image, kept, sizeof kept) == 0;
    if (!restored) {
        // A chip that does not erase on WRITE can only clear bits: a word that did not
        // come back is erased and written once more. The chip has failed either way.
        for (uint16_t w = 0; w < 4; ++w) {
            if (word_kept(w)) continue;
            eeprom_erase_word(w);
            eeprom_write_word(w, kept_word(w));
        }
        eeprom_read_all();
    }
    eeprom_test_restored = std::memcmp(eeprom_image, kept, sizeof kept) == 0;
    return matched && restored ? TEST_PASS : TEST_FAIL;
}
