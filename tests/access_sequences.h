// The access sequences of the PCI header read and the serial EEPROM protocol, access
// by access, for walking a recorded trace.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "program_fixture.h"

// The 20 configuration registers 00h..4Ch of function 0, each an address write to
// 0CF8h and a data read from 0CFCh; returns the values read.
std::array<uint32_t, 20> expect_pci_read_all(TraceWalker& t, int bus, int device);

// One bit into the EEPROM: clock low with the data set up, clock high, clock low.
void expect_srom_bit(TraceWalker& t, int b);
void expect_srom_bits(TraceWalker& t, uint32_t value, int count);

// The width probe: a READ whose address bits (zeros) go in one at a time, data-out read
// after each, until the line reads low or 8 bits are in; then chip select low. Returns
// the number of bits after which it read low (0: it never did).
int expect_eeprom_probe(TraceWalker& t);

// The whole EEPROM read: the width probe, then word by word; returns the words as the
// data-out line showed them at each rising clock edge, and the probe's count.
std::vector<uint16_t> expect_eeprom_read_all(TraceWalker& t, int words, int address_bits, int* probe_bits = nullptr);

// Write enable, the write of one word, the wait for the ready bit, write disable.
// EWEN and EWDS carry 8 address bits on a 532-class controller, 6 otherwise, and never
// fewer than the chip's. Returns the reads of the wait; a wait that never saw the ready
// bit must have read at least 10,000 times.
int expect_eeprom_write_word(TraceWalker& t, int address, uint16_t value, int address_bits, bool class_532);

// Write enable, the erase of one word (opcode 11, the address, no data), the wait for
// the ready bit, write disable; EWEN and EWDS as for a write. Returns the reads of the wait.
int expect_eeprom_erase_word(TraceWalker& t, int address, int address_bits, bool class_532);
