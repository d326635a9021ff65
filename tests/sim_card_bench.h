// A simulated PC with one card, driven the way the program drives it: 32-bit CSR
// accesses at io_base + 8n, descriptor rings and buffers in DMA memory. The clock is
// manual: time moves only through run_us / run_ms, and every event runs at its due
// time on the way.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machines/sim/sim_pc.h"

namespace simcard {

struct Desc {
    uint32_t des0, des1, des2, des3;
};

constexpr int RING = 6;
constexpr uint32_t BUF = 1600;
constexpr uint32_t OWN = 0x80000000u;
// The values the program writes.
constexpr uint32_t BUS_MODE = 0x0000A000;
constexpr uint32_t OP_MODE_TESTS = 0x0188E202;  // AutoSense, store and forward cleared
constexpr uint32_t SETUP_PERFECT = 0x8B0000C0;
constexpr uint32_t SETUP_INVERSE = 0x9B0000C0;
constexpr uint32_t SETUP_HASH = 0x8B4000C0;
constexpr uint32_t TX_TEST_CONTROL = 0xE3000000;
constexpr uint32_t DONT_CARE = 0xFC005410;

using Address = std::array<uint8_t, 6>;

class CardBench {
public:
    // manual_clock false: host time, and the machine thread runs the card's events.
    explicit CardBench(const sim::CardConfig& card = sim::CardConfig{}, bool manual_clock = true);
    ~CardBench();

    uint32_t csr(int n) { return pc.port_read(static_cast<uint16_t>(io + 8 * n), 4); }
    void csr(int n, uint32_t v) { pc.port_write(static_cast<uint16_t>(io + 8 * n), v, 4); }
    void run_us(uint64_t us);
    void run_ms(uint64_t ms) { run_us(ms * 1000); }
    uint32_t phys(const void* p) { return pc.phys_addr(p); }
    uint32_t config(uint8_t offset);

    // Rings as the program lays them out: six chained descriptors each way.
    void reset_rings();
    // Stop, software reset, list bases, start with op_mode, clear the status, and a
    // perfect-filter setup frame of the station, broadcast and the filler addresses.
    void bring_up(uint32_t op_mode = OP_MODE_TESTS);
    // A setup frame from a 96-byte table, through transmit descriptor 0, and 40 ms.
    void send_setup(uint32_t control, const uint8_t* table);
    // The frame in transmit buffer 0 with the test control word, handed over and polled.
    void send(const std::vector<uint8_t>& frame, uint32_t poll = 0xFF);
    // n frames of 1025 bytes (5Ah, 0Fh, ...) in descriptors 0..n-1, handed over, no poll.
    void arm_test_frames(int n);
    // The frame in receive buffer i, its length from RDES0 (with the check sequence).
    std::vector<uint8_t> received(int i) const;
    // The card's interrupt request as the interrupt controllers see it on its line.
    bool irq_asserted() const;
    // What the program's interrupt handler reads: the first interrupt within max_ms,
    // then its 2 ms pause, then CSR5, which it acknowledges. 0 when none came.
    uint32_t capture_at_interrupt(int max_ms = 20);

    sim::SimPc pc;
    uint16_t io = 0;
    // The network ID the card's default EEPROM holds at bus 0, device 3.
    Address station{0x00, 0x54, 0x5A, 0x00, 0x00, 0x18};
    Desc* tx[RING]{};
    Desc* rx[RING]{};
    uint8_t* txbuf[RING]{};
    uint8_t* rxbuf[RING]{};
    uint8_t* setup_buf = nullptr;

private:
    sim::CardConfig card_;
    bool manual_clock_;
    void* desc_block_ = nullptr;
    void* buf_block_ = nullptr;
};

sim::MachineConfig one_card(const sim::CardConfig& card);
sim::CardConfig card_with(uint8_t revision, uint16_t device_id = 0x5402, uint16_t vendor = MAKER_VENDOR_ID);
// The perfect-filter table the program starts from, with `station` as entry 0.
std::array<uint8_t, 96> filter_table(const Address& station);
// A frame of `length` bytes to `destination`, from `source`, with the counting pattern.
std::vector<uint8_t> test_frame(const Address& destination, const Address& source, std::size_t length);
// The Ethernet check sequence, bit by bit as the standard defines it.
uint32_t reference_fcs(const uint8_t* data, std::size_t n);

}  // namespace simcard
