// The card's serial EEPROM, bit by bit through CSR9.
#pragma once

#include <cstdint>

extern uint8_t eeprom_image[256];
extern uint16_t eeprom_size;
extern uint16_t eeprom_addr_bits;

constexpr uint32_t SROM_IDLE = 0x4800;
constexpr uint32_t SROM_CS = 0x01;
constexpr uint32_t SROM_SK = 0x02;
constexpr uint32_t SROM_DI = 0x04;
constexpr uint32_t SROM_DO = 0x08;
constexpr uint32_t WRITE_POLL_LIMIT = 10000;
// The slowest chip's write cycle (10 ms) with margin: the ready poll gives up only once
// both this time and WRITE_POLL_LIMIT reads have passed.
constexpr uint64_t WRITE_CYCLE_BOUND_NS = 25'000'000;
constexpr int NETID_OFFSET_BYTE = 0x70;       // a maker's card: the offset of its network ID
constexpr int OTHER_MAKER_ID_BYTE = 0x14;     // any other card: its station address, bytes 14h-19h
constexpr int MEDIA_HINT_BYTE = 0x72;  // nonzero: the card reaches the wire through its MII port

// The address width the chip itself answers with, 6 or 8; 0 when it gives no answer.
int eeprom_probe_address_bits();
void eeprom_select_size();
void eeprom_read_all();
// 0 when the chip showed ready, 1 when the write cycle did not end within the poll's bounds.
int eeprom_write_word(uint16_t address, uint16_t value);
// Sets every bit of one word (FFFFh), between write enable and disable, for a chip whose
// WRITE cannot set bits by itself; 0 or 1 as eeprom_write_word.
int eeprom_erase_word(uint16_t address);
uint16_t eeprom_checksum(uint16_t n);
// The number of checksum words whose write did not complete.
int eeprom_write_checksums();
// How many words eeprom_write_checksums writes on this card (1, or 2 on a 256-byte
// 532-class EEPROM).
int eeprom_checksum_words();
void eeprom_send_bit(int b);
void eeprom_write_enable();
void eeprom_write_disable();
