// The serial EEPROM protocol through CSR9: chip select, clock and data lines driven
// one register write at a time, the data-out line read back from the same register.
#include "base/eeprom/serial_eeprom.h"

#include <algorithm>

#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

uint8_t eeprom_image[256];
uint16_t eeprom_size = 128;
uint16_t eeprom_addr_bits = 6;

namespace {

void srom(uint32_t value) { csr_write(CSR9, value); }

void send_bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) eeprom_send_bit((value >> i) & 1);
}

// The widths a chip can answer with, and the longest address the probe clocks in.
constexpr int SMALL_CHIP_ADDRESS_BITS = 6;
constexpr int LARGE_CHIP_ADDRESS_BITS = 8;

// EWEN and EWDS take their address width from the controller class, and never fewer
// bits than the chip's: a chip counts the bits of a command before it acts on it.
int command_address_bits() {
    return std::max<int>(adapter.is_532_class ? LARGE_CHIP_ADDRESS_BITS : SMALL_CHIP_ADDRESS_BITS, eeprom_addr_bits);
}

// Data-out shows 0 while the write cycle runs and 1 once it has ended. The poll ends at
// the ready bit, or once it has read WRITE_POLL_LIMIT times and the slowest chip's
// cycle has passed too: on a fast bus the reads alone end before a real chip can. The
// clock is looked at from the last counted read on, and the read that ends the poll
// comes after the look, so a pause of this thread cannot fail a chip that is done.
bool write_cycle_ended(uint64_t started_ns) {
    for (uint32_t reads = 1;; reads = reads < WRITE_POLL_LIMIT ? reads + 1 : reads) {
        bool last = reads >= WRITE_POLL_LIMIT && monotonic_ns() - started_ns >= WRITE_CYCLE_BOUND_NS;
        if (csr_read(CSR9) & SROM_DO) return true;
        if (last) return false;
    }
}

}  // namespace

// A READ tells the chip's width: the chip leaves data-out high while the address comes
// in and drives it low (the dummy zero) right after the last address bit. Chip select
// goes low before any data is clocked out, so nothing is read and nothing written.
int eeprom_probe_address_bits() {
    srom(SROM_IDLE);
    send_bits(0b0110, 4);  // leading 0, start bit, READ
    int bits = 0;
    for (int n = 1; n <= LARGE_CHIP_ADDRESS_BITS; ++n) {
        eeprom_send_bit(0);
        if (!(csr_read(CSR9) & SROM_DO)) {
            bits = n;
            break;
        }
    }
    srom(SROM_IDLE);
    return bits == SMALL_CHIP_ADDRESS_BITS || bits == LARGE_CHIP_ADDRESS_BITS ? bits : 0;
}

void eeprom_select_size() {
    // The chip's own answer holds; a chip that gives none (missing, dead, stuck line)
    // is sized by the controller's identity.
    int chip_bits = eeprom_probe_address_bits();
    if (chip_bits != 0) {
        eeprom_addr_bits = static_cast<uint16_t>(chip_bits);
        eeprom_size = chip_bits == LARGE_CHIP_ADDRESS_BITS ? 256 : 128;
        return;
    }
    if (adapter.is_532_class && !has_small_eeprom_532(revision_id())) {
        eeprom_size = 256;
        eeprom_addr_bits = 8;
    } else {
        eeprom_size = 128;
        eeprom_addr_bits = 6;
    }
}

void eeprom_send_bit(int b) {
    uint32_t data = b ? SROM_DI : 0;
    srom(SROM_IDLE | SROM_CS | data);
    srom(SROM_IDLE | SROM_CS | SROM_SK | data);
    srom(SROM_IDLE | SROM_CS | data);
}

void eeprom_read_all() {
    eeprom_select_size();
    for (uint16_t a = 0; a < eeprom_size / 2; ++a) {
        srom(SROM_IDLE);
        send_bits(0b0110, 4);  // leading 0, start bit, READ
        send_bits(a, eeprom_addr_bits);
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            srom(SROM_IDLE | SROM_CS | SROM_SK);
            if (csr_read(CSR9) & SROM_DO) v |= static_cast<uint16_t>(1u << (15 - k));
            srom(SROM_IDLE | SROM_CS);
        }
        srom(SROM_IDLE);
        eeprom_image[2 * a] = static_cast<uint8_t>(v);
        eeprom_image[2 * a + 1] = static_cast<uint8_t>(v >> 8);
    }
}

void eeprom_write_enable() {
    srom(SROM_IDLE);
    send_bits(0b0100, 4);  // leading 0, start bit, opcode 00
    send_bits(0b110000, 6);
    send_bits(0, command_address_bits() - 6);
    srom(SROM_IDLE);
}

void eeprom_write_disable() {
    srom(SROM_IDLE);
    send_bits(0b01, 2);
    send_bits(0, 8);
    send_bits(0, command_address_bits() - 6);
    srom(SROM_IDLE);
}

namespace {

// Deselecting the chip after a WRITE or ERASE starts its cycle; selected again, it shows
// busy or ready on data-out. 1 when the cycle did not end within the poll's bounds.
int finish_cycle() {
    srom(SROM_IDLE);
    uint64_t cycle_started = monotonic_ns();
    srom(SROM_IDLE | SROM_CS);
    bool timed_out = !write_cycle_ended(cycle_started);
    srom(SROM_IDLE);
    if (timed_out) put_string(" Writing EEPROM error !!", 24, 10, 0x14);
    return timed_out ? 1 : 0;
}

}  // namespace

int eeprom_write_word(uint16_t address, uint16_t value) {
    eeprom_write_enable();
    srom(SROM_IDLE);
    send_bits(0b0101, 4);  // leading 0, start bit, WRITE
    send_bits(address, eeprom_addr_bits);
    send_bits(value, 16);
    int failed = finish_cycle();
    eeprom_write_disable();
    return failed;
}

int eeprom_erase_word(uint16_t address) {
    eeprom_write_enable();
    srom(SROM_IDLE);
    send_bits(0b0111, 4);  // leading 0, start bit, ERASE
    send_bits(address, eeprom_addr_bits);
    int failed = finish_cycle();
    eeprom_write_disable();
    return failed;
}

uint16_t eeprom_checksum(uint16_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < n - 2; ++i) {
        uint8_t byte = eeprom_image[i];
        for (int bit = 0; bit < 8; ++bit) {
            uint32_t out = crc >> 31;
            crc <<= 1;
            if (out != ((byte >> bit) & 1u)) crc ^= 0x04C11DB7u;
        }
    }
    crc = ~crc;
    uint16_t result = 0;
    for (int k = 0; k < 16; ++k)
        if (crc & (1u << (31 - k))) result |= static_cast<uint16_t>(1u << k);
    return result;
}

int eeprom_checksum_words() { return adapter.is_532_class && eeprom_size == 256 ? 2 : 1; }

int eeprom_write_checksums() {
    uint16_t c1 = eeprom_checksum(128);
    int failed = eeprom_write_word(63, c1);
    if (adapter.is_532_class) {
        eeprom_image[126] = static_cast<uint8_t>(c1);
        eeprom_image[127] = static_cast<uint8_t>(c1 >> 8);
        // A 128-byte EEPROM has no second checksum: its last word is word 63 itself, and a
        // sum over bytes the part does not have would overwrite the first one.
        if (eeprom_size == 256) {
            uint16_t c2 = eeprom_checksum(256);
            failed += eeprom_write_word(static_cast<uint16_t>(eeprom_size / 2 - 1), c2);
        }
    }
    return failed;
}
