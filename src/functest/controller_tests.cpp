// The loopback, interrupt, register and EEPROM tests: fixed register sequences whose
// results are compared with the exact values a healthy controller gives.
#include <cstring>

#include "core/controller_init.h"
#include "core/descriptor_rings.h"
#include "core/register_model.h"
#include "eeprom/serial_eeprom.h"
#include "functest/function_test.h"
#include "hw/adapter_irq.h"
#include "hw/port_access.h"
#include "hw/timer_tick.h"
#include "netdiag/test_frame.h"

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr uint32_t RX_ERROR_SUMMARY = 1u << 15;
constexpr uint32_t TDES0_JABBER_BITS = 0xB002;

bool owned(const Descriptor* d) { return (d->des0 & OWN) != 0; }
void set_own(Descriptor* d) { d->des0 = (d->des0 & 0x00FFFFFFu) | OWN; }
void clear_own(Descriptor* d) { d->des0 = d->des0 & 0x00FFFFFFu; }

// Presets the mark, so that only an interrupt after the provoking write counts.
void clear_mark(uint16_t value = 0) { isr_mark.store(value); }
bool marked() { return isr_mark.load() == ISR_MARK_HIT; }

}  // namespace

TestResult test_internal_loopback(uint32_t mode) {
    adapter_init();
    csr_write(CSR5, ALL_ONES);
    csr_write(CSR6, (mode | adapter.op_mode) | 0xC8);
    csr_write(CSR7, 0xFFFEFFFF);
    delay_ms(20);
    build_test_frame(256, FILL_COUNTING);
    clear_mark();
    csr_write(CSR1, 0xFF);
    delay_ms(20);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(0xFC675455)) return TEST_FAIL;
    if (owned(tx_desc[0])) return TEST_FAIL;
    if (rx_desc[0]->des0 & RX_ERROR_SUMMARY) return TEST_FAIL;
    if (owned(rx_desc[0])) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_isr() {
    adapter_init();
    csr_write(CSR7, ALL_ONES);
    interrupt_count.store(0);
    csr_write(CSR1, 0xFF);
    delay_ms(20);
    return interrupt_count.load() >= 1 ? TEST_PASS : TEST_FAIL;
}

TestResult test_csr0() {
    adapter_init();
    arm_test_frames(6);
    csr_read(CSR6);
    csr_write(CSR6, csr_shadow[CSR6].value | 0x00200000);
    csr_read(CSR0);
    csr_write(CSR0, csr_shadow[CSR0].value | 0x00020000);
    for (int i = 0; i < 2; ++i) {
        csr_read(CSR6);
        csr_write(CSR6, csr_shadow[CSR6].value ^ 0x2000);
    }
    for (int i = 0; i < RING_SIZE; ++i) {
        delay_ms(100);
        if (owned(tx_desc[i])) return TEST_FAIL;
    }
    // Starting transmission looks at the list by itself, so the six frames prove no
    // automatic poll: one handed over while the process is suspended must go too.
    set_own(tx_desc[0]);
    delay_ms(100);
    if (owned(tx_desc[0])) return TEST_FAIL;
    adapter_init();
    build_test_frame(96, FILL_COUNTING);
    for (int i = 0; i < 4; ++i) {
        tx_buf[0][i] = static_cast<uint8_t>(i);
        rx_buf[0][i] = 0;
    }
    csr_write(CSR0, csr_shadow[CSR0].value & ~0x80u);
    csr_write(CSR6, csr_shadow[CSR6].value | 0x400);
    csr_write(CSR1, 0x0000FFFF);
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
    csr_write(CSR0, 1);
    delay_ms(100);
    csr_read(CSR5);
    if (!status_matches(0xFC005410)) return TEST_FAIL;

    // Idle in internal loopback.
    adapter_init();
    csr_write(CSR6, csr_shadow[CSR6].value | 0x4C8);
    delay_ms(10);
    csr_write(CSR5, ALL_ONES);
    csr_read(CSR5);
    if (!status_matches(0xFC665410)) return TEST_FAIL;

    // A frame out and back in.
    csr_write(CSR7, ALL_ONES);
    arm_test_frames(1);
    clear_mark();
    csr_write(CSR1, 0x0000FFFF);
    delay_ms(20);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(0xFC675455)) return TEST_FAIL;
    csr_write(CSR5, ALL_ONES);

    // Both processes stopped.
    adapter_init();
    csr_write(CSR7, ALL_ONES);
    clear_mark();
    csr_read(CSR6);
    csr_write(CSR6, csr_shadow[CSR6].value & 0xFFFFDFFD);
    csr_write(CSR1, 1);
    delay_ms(10);
    if (isr_mark.load() == 0) return TEST_FAIL;
    if (!status_matches(0xFC00D512)) return TEST_FAIL;
    if (adapter.is_532_class) return TEST_PASS;

    // A frame of 2561 bytes cut off by the jabber timer.
    csr_write(CSR5, ALL_ONES);
    adapter_init();
    arm_test_frames(2);
    csr_write(CSR6, csr_shadow[CSR6].value | 0x200);
    csr_read(CSR6);
    tx_desc[0]->des1 = 0xA1000501;
    tx_desc[1]->des1 = 0xC1000500;
    clear_own(tx_desc[1]);
    csr_write(CSR1, 0xFF);
    delay_ms(20);
    set_own(tx_desc[1]);
    clear_mark();
    csr_write(CSR15, 4);
    csr_write(CSR5, ALL_ONES);
    csr_write(CSR7, ALL_ONES);
    csr_write(CSR1, 1);
    delay_ms(40);
    if (!marked()) return TEST_FAIL;
    if (!status_matches(0xFC07D41F)) return TEST_FAIL;
    if (owned(tx_desc[0]) || owned(tx_desc[1])) return TEST_FAIL;
    if ((tx_desc[1]->des0 & TDES0_JABBER_BITS) != TDES0_JABBER_BITS) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr6() {
    adapter_init();
    uint32_t v = csr_read(CSR6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);
    csr_write(CSR7, ALL_ONES);

    // Bad frames passed: a frame to a station outside the filter goes out, not in.
    csr_write(CSR6, v | 0x408);
    delay_ms(1);
    if (csr_read(CSR6) - v != 0x408) return TEST_FAIL;
    arm_test_frames(1);
    tx_desc[0]->des1 = tx_desc[0]->des1 - 0x3FB;
    clear_mark();
    csr_write(CSR1, 0xFF);
    delay_ms(20);
    if (!marked() || !status_matches(0xFC675415)) return TEST_FAIL;
    csr_write(CSR5, ALL_ONES);

    // Promiscuous: now it comes in.
    csr_write(CSR6, v | 0x440);
    delay_ms(1);
    if (csr_read(CSR6) - v != 0x440) return TEST_FAIL;
    arm_test_frames(1);
    tx_desc[0]->des1 = tx_desc[0]->des1 - 0x3FB;
    clear_mark();
    csr_write(CSR1, 1);
    delay_ms(20);
    if (!marked() || !status_matches(0xFC675455)) return TEST_FAIL;

    // Both, with a multicast frame first.
    csr_write(CSR6, v | 0x448);
    delay_ms(1);
    if (csr_read(CSR6) - v != 0x448) return TEST_FAIL;
    arm_test_frames(2);
    tx_desc[0]->des1 = tx_desc[0]->des1 - 0x3FB;
    tx_desc[1]->des1 = tx_desc[1]->des1 - 0x3FB;
    tx_buf[0][0] = 0xFF;
    clear_mark();
    csr_write(CSR1, 1);
    delay_ms(20);
    if (!marked() || !status_matches(0xFC675455)) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr7() {
    // Frames out and in with the interrupt mask left clear by the reset.
    adapter_init();
    csr_write(CSR6, csr_shadow[CSR6].value | 0x4C8);
    delay_ms(10);
    csr_write(CSR5, ALL_ONES);
    arm_test_frames(6);
    clear_mark(0x1234);
    csr_write(CSR1, 0x0000FFFF);
    delay_ms(20);
    if (isr_mark.load() != 0x1234) return TEST_FAIL;

    // Both processes stopped.
    adapter_init();
    clear_mark(0x1234);
    csr_write(CSR6, csr_shadow[CSR6].value - 0x2002);
    delay_ms(5);
    if (isr_mark.load() != 0x1234) return TEST_FAIL;

    // One frame of two descriptors, the second handed over late.
    adapter_init();
    arm_test_frames(2);
    tx_desc[0]->des1 = 0xA1000560;
    tx_desc[1]->des1 = 0xC1000560;
    clear_own(tx_desc[1]);
    csr_write(CSR1, ALL_ONES);
    delay_ms(20);
    set_own(tx_desc[1]);
    csr_write(CSR5, ALL_ONES);
    clear_mark(0x1234);
    csr_write(CSR1, ALL_ONES);
    delay_ms(20);
    if (isr_mark.load() != 0x1234) return TEST_FAIL;
    return TEST_PASS;
}

TestResult test_csr11() {
    if (adapter.is_532_class) return TEST_PASS;
    adapter_init();
    csr_write(CSR7, 0x00008800);
    csr_write(CSR5, ALL_ONES);
    interrupt_count.store(0);
    csr_write(CSR11, 0xFFFF0134);
    bool enough = false;
    for (int round = 0; round < 201; ++round) {
        if (interrupt_count.load() > 10) {
            enough = true;
            break;
        }
        delay_ms(10);
    }
    if (!enough) return TEST_FAIL;
    if (!status_matches(0xFC66DC10)) return TEST_FAIL;

    // The continuous timer is stopped and its last expiry acknowledged first, so that
    // only the one-shot can set the mark.
    csr_write(CSR11, 0);
    csr_write(CSR5, ALL_ONES);
    clear_mark();
    csr_write(CSR11, 0xFFFE0234);
    int rounds = 0;
    while (!marked()) {
        if (rounds == 20) return TEST_FAIL;
        delay_ms(15);
        ++rounds;
    }
    if (csr_read(CSR11) != 0xFFFE0000) return TEST_FAIL;
    return TEST_PASS;
}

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
    for (uint16_t w = 0; w < 4; ++w)
        eeprom_write_word(w, static_cast<uint16_t>(kept[2 * w] + 256 * kept[2 * w + 1]));
    eeprom_read_all();
    // The card must also keep its own words again.
    bool restored = std::memcmp(eeprom_image, kept, sizeof kept) == 0;
    return matched && restored ? TEST_PASS : TEST_FAIL;
}
