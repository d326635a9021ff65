/*
 * Walks a recorded trace through the expected PCI configuration reads and the bit-by-bit serial
 * EEPROM traffic on CSR9. The walker is the only shared state: each call takes up where the
 * previous one left off, so calls must follow the order of the recorded accesses. EEPROM commands
 * are built from single clocked bits and framed by IDLE writes that drop chip select. Word writes
 * and erases are bracketed by an enable and a disable command, with a wait for the chip in
 * between.
 */
#include "access_sequences.h"

#include <algorithm>

#include "base/model/register_model.h"

namespace {

constexpr uint16_t CONFIG_ADDRESS = 0x0CF8;
constexpr uint16_t CONFIG_DATA = 0x0CFC;
constexpr uint32_t IDLE = 0x4800;     // both select bits, chip deselected
constexpr uint32_t SELECTED = 0x4801;
constexpr uint32_t CLOCK_HIGH = 0x4803;
constexpr uint32_t DATA_OUT = 0x08;
constexpr int READY_POLL_LIMIT = 10000;

}  // namespace

std::array<uint32_t, 20> expect_pci_read_all(TraceWalker& t, int bus, int device) {
    std::array<uint32_t, 20> values{};
    for (int k = 0; k < 20; ++k) {
        // Bit 31 enables the configuration cycle; the function bits stay 0. Bus 0, device 11, k =
        // 2 gives 0x80005808.
        t.write_port(CONFIG_ADDRESS, 0x80000000u | static_cast<uint32_t>(bus) << 16 |
                                         static_cast<uint32_t>(device) << 11 | static_cast<uint32_t>(4 * k));
        values[static_cast<std::size_t>(k)] = t.read_port(CONFIG_DATA);
    }
    return values;
}

void expect_srom_bit(TraceWalker& t, int b) {
    uint32_t data = b ? 0x04 : 0;
    t.write(CSR9, SELECTED | data);
    t.write(CSR9, CLOCK_HIGH | data);
    t.write(CSR9, SELECTED | data);
}

void expect_srom_bits(TraceWalker& t, uint32_t value, int count) {
    // Most significant bit first: 0b0110 with count 4 sends 0, 1, 1, 0.
    for (int i = count - 1; i >= 0; --i) expect_srom_bit(t, (value >> i) & 1);
}

int expect_eeprom_probe(TraceWalker& t) {
    t.write(CSR9, IDLE);
    expect_srom_bits(t, 0b0110, 4);  // leading 0, start bit, READ
    int low_after = 0;
    // Data-out is sampled after each zero bit, so a line first low after the sixth gives 6.
    for (int n = 1; n <= 8 && t.ok(); ++n) {
        expect_srom_bit(t, 0);
        if (!(t.read(CSR9) & DATA_OUT)) {
            low_after = n;
            break;
        }
    }
    t.write(CSR9, IDLE);  // no data clock: the READ ends unread
    return low_after;
}

std::vector<uint16_t> expect_eeprom_read_all(TraceWalker& t, int words, int address_bits, int* probe_bits) {
    int probe = expect_eeprom_probe(t);
    if (probe_bits != nullptr) *probe_bits = probe;
    std::vector<uint16_t> out;
    // A walk that is no longer ok ends the loop early, so the result can hold fewer than `words`
    // entries.
    for (int a = 0; a < words && t.ok(); ++a) {
        t.write(CSR9, IDLE);
        expect_srom_bits(t, 0b0110, 4);  // leading 0, start bit, READ
        expect_srom_bits(t, static_cast<uint32_t>(a), address_bits);
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            t.write(CSR9, CLOCK_HIGH);
            // Sampled while the clock is high; the first bit read lands in bit 15.
            if (t.read(CSR9) & DATA_OUT) v |= static_cast<uint16_t>(1u << (15 - k));
            t.write(CSR9, SELECTED);
        }
        t.write(CSR9, IDLE);
        out.push_back(v);
    }
    return out;
}

namespace {

void expect_write_enable(TraceWalker& t, int command_bits) {
    t.write(CSR9, IDLE);  // EWEN
    expect_srom_bits(t, 0b0100, 4);
    // The two top address bits mark EWEN: 6 bits send 110000, 8 send 11000000.
    expect_srom_bits(t, 0b11u << (command_bits - 2), command_bits);
    t.write(CSR9, IDLE);
}

void expect_write_disable(TraceWalker& t, int command_bits) {
    t.write(CSR9, IDLE);  // EWDS
    expect_srom_bits(t, 0b01, 2);
    // The zeros cover the two opcode bits and the address, so the length matches EWEN's: 2 + 8 = 4
    // + 6.
    expect_srom_bits(t, 0, command_bits + 2);
    t.write(CSR9, IDLE);
}

// The cycle a deselect starts, and the wait for its ready bit; returns the reads.
int expect_write_cycle(TraceWalker& t) {
    t.write(CSR9, IDLE);      // the write cycle starts
    t.write(CSR9, SELECTED);  // data-out shows busy, then ready
    int polls = 0;
    bool ready = false;
    // The trace decides how many polls there are: the loop ends at the first ready read or at an
    // access that is not a CSR9 read.
    while (!ready && t.next_is('R', CSR9)) {
        ready = (t.read(CSR9) & DATA_OUT) != 0;
        ++polls;
    }
    if (!ready) {
        EXPECT_GE(polls, READY_POLL_LIMIT) << "the wait gave up before its read bound";
    }
    t.write(CSR9, IDLE);
    return polls;
}

}  // namespace

int expect_eeprom_write_word(TraceWalker& t, int address, uint16_t value, int address_bits, bool class_532) {
    // This width serves only the enable and disable; the word's own address goes out in
    // address_bits.
    int command_bits = std::max(class_532 ? 8 : 6, address_bits);
    expect_write_enable(t, command_bits);
    t.write(CSR9, IDLE);  // WRITE
    expect_srom_bits(t, 0b0101, 4);
    expect_srom_bits(t, static_cast<uint32_t>(address), address_bits);
    expect_srom_bits(t, value, 16);
    int polls = expect_write_cycle(t);
    expect_write_disable(t, command_bits);
    return polls;
}

int expect_eeprom_erase_word(TraceWalker& t, int address, int address_bits, bool class_532) {
    int command_bits = std::max(class_532 ? 8 : 6, address_bits);
    expect_write_enable(t, command_bits);
    t.write(CSR9, IDLE);  // ERASE
    expect_srom_bits(t, 0b0111, 4);
    expect_srom_bits(t, static_cast<uint32_t>(address), address_bits);
    int polls = expect_write_cycle(t);
    expect_write_disable(t, command_bits);
    return polls;
}
