// The card's serial EEPROM, bit by bit as its four lines see it: chip select, clock,
// data in and data out. 64 words with 6 address bits or 128 words with 8.
#pragma once

#include <cstdint>
#include <vector>

#include "machines/sim/card/faults.h"

namespace sim {

class SerialEeprom {
public:
    // The word whose cells are worn out under the "eeprom-bad-word" fault: bytes 14h-15h,
    // the start of the network ID in the maker's layout.
    static constexpr int BAD_WORD = 10;
    // The data line stuck under the "eeprom-data-bit-stuck" fault: bit 0 of every word
    // reads as 1.
    static constexpr uint16_t STUCK_DATA_BIT = 0x0001;
    // What an ERASE leaves in a word: every bit set.
    static constexpr uint16_t ERASED_WORD = 0xFFFF;

    // `faults` is the card's own set; the chip asks it on every access. A write cycle
    // lasts `write_cycle_ns` of the bus's time, however often data-out is read meanwhile.
    SerialEeprom(int words, int address_bits, uint64_t write_cycle_ns, const Faults& faults);

    // The lines as the controller drives them; true when this edge committed a word
    // (the contents changed and should be kept).
    bool drive(bool cs, bool sk, bool di, uint64_t now_ns);
    // The data-out line as a read samples it now.
    bool data_out(uint64_t now_ns);

    int words() const { return static_cast<int>(memory_.size()); }
    int address_bits() const { return address_bits_; }
    bool write_enabled() const { return write_enabled_; }
    // Contents as bytes, each word low byte first.
    std::vector<uint8_t> image() const;
    void load_image(const std::vector<uint8_t>& bytes);

private:
    enum class Phase { standby, wait_start, opcode, address, read_data, write_data, write_ready, erase_ready, ignore };
    enum Opcode { OP_SPECIAL = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3 };

    void clock_in(bool di, uint64_t now_ns);
    void command_complete();
    bool busy(uint64_t now_ns);
    bool start_cycle(bool erase, uint64_t now_ns);
    bool fault(Fault f) const { return faults_.on(f); }
    uint16_t word_out(int address) const;
    bool worn_cells_refuse(int address);

    const Faults& faults_;
    std::vector<uint16_t> memory_;
    int address_bits_;
    uint64_t write_cycle_ns_;
    // Writes each word has taken while "eeprom-worn-out" was on: the worn cells take one.
    std::vector<uint8_t> worn_writes_;
    bool cs_ = false;
    bool sk_ = false;
    Phase phase_ = Phase::standby;
    int bits_left_ = 0;
    uint32_t shift_ = 0;
    int opcode_ = 0;
    int address_ = 0;
    uint16_t out_word_ = 0;
    int out_bit_ = 0;
    bool out_ = false;
    bool write_enabled_ = false;  // EWEN / EWDS; off at power-on
    bool busy_ = false;
    uint64_t busy_since_ns_ = 0;
    bool stuck_cycle_ = false;  // a write to the bad word: busy until deselected
};

}  // namespace sim
