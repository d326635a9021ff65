// The serial EEPROM protocol through CSR9: chip select, clock and data lines driven
// one register write at a time, the data-out line read back from the same register.
#include "eeprom/serial_eeprom.h"

#include "core/register_model.h"
#include "hw/port_access.h"
#include "ui/screen.h"

uint8_t eeprom_image[256];
uint16_t eeprom_size = 128;
uint16_t eeprom_addr_bits = 6;

namespace {

void srom(uint32_t value) { csr_write(CSR9, value); }

void send_bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) eeprom_send_bit((value >> i) & 1);
}

// EWEN and EWDS take their address width from the controller class alone.
int command_address_bits() { return adapter.is_532_class ? 8 : 6; }

}  // namespace

void eeprom_select_size() {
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
    if (adapter.is_532_class) send_bits(0, command_address_bits() - 6);
    srom(SROM_IDLE);
}

void eeprom_write_disable() {
    srom(SROM_IDLE);
    send_bits(0b01, 2);
    send_bits(0, 8);
    if (adapter.is_532_class) send_bits(0, command_address_bits() - 6);
    srom(SROM_IDLE);
}

int eeprom_write_word(uint16_t address, uint16_t value) {
    eeprom_write_enable();
    srom(SROM_IDLE);
    send_bits(0b0101, 4);  // leading 0, start bit, WRITE
    send_bits(address, eeprom_addr_bits);
    send_bits(value, 16);
    srom(SROM_IDLE);            // deselecting starts the write cycle
    srom(SROM_IDLE | SROM_CS);  // selected again, data-out shows busy (0) or ready (1)
    uint32_t count = 0;
    do {
        ++count;
    } while (!(csr_read(CSR9) & SROM_DO) && count < WRITE_POLL_LIMIT);
    srom(SROM_IDLE);
    bool timed_out = count >= WRITE_POLL_LIMIT;
    if (timed_out) put_string(" Writing EEPROM error !!", 24, 10, 0x14);
    eeprom_write_disable();
    return timed_out ? 1 : 0;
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
