#include "machines/sim/card/serial_eeprom.h"

namespace sim {

namespace {
constexpr int OPCODE_BITS = 2;
constexpr int DATA_BITS = 16;
}  // namespace

SerialEeprom::SerialEeprom(int words, int address_bits, uint64_t write_cycle_ns, const Faults& faults)
    : faults_(faults),
      memory_(static_cast<std::size_t>(words), 0xFFFF),
      address_bits_(address_bits),
      write_cycle_ns_(write_cycle_ns),
      worn_writes_(static_cast<std::size_t>(words), 0) {}

bool SerialEeprom::busy(uint64_t now_ns) {
    if (stuck_cycle_) return true;
    if (!busy_) return false;
    if (fault(Fault::eeprom_never_ready)) return true;  // the cycle never ends
    if (now_ns - busy_since_ns_ >= write_cycle_ns_) busy_ = false;
    return busy_;
}

bool SerialEeprom::drive(bool cs, bool sk, bool di, uint64_t now_ns) {
    bool committed = false;
    if (cs_ && !cs) {
        stuck_cycle_ = false;
        // Deselecting after a complete WRITE or ERASE starts the write cycle.
        bool erase = phase_ == Phase::erase_ready;
        if ((phase_ == Phase::write_ready || erase) && write_enabled_ && !busy(now_ns))
            committed = start_cycle(erase, now_ns);
        phase_ = Phase::standby;
    } else if (!cs_ && cs) {
        phase_ = Phase::wait_start;  // data-out shows ready or busy until a start bit
    } else if (cs && !sk_ && sk) {
        clock_in(di, now_ns);
    }
    cs_ = cs;
    sk_ = sk;
    return committed;
}

// A WRITE erases the word and then programs it, in one cycle; an ERASE sets every bit.
// True when the cycle ran (the contents may have changed).
bool SerialEeprom::start_cycle(bool erase, uint64_t now_ns) {
    // The protect pin holds: no cycle starts, the chip answers ready at once.
    if (fault(Fault::eeprom_write_protect)) return false;
    if (fault(Fault::eeprom_bad_word) && address_ == BAD_WORD) {
        stuck_cycle_ = true;  // the worn cells never take the word
        return false;
    }
    bool no_erase = !erase && fault(Fault::eeprom_write_only_clears);
    // Worn cells run the cycle and answer ready, but keep what they held.
    if (!fault(Fault::eeprom_never_ready) && !worn_cells_refuse(address_)) {
        uint16_t& cell = memory_[static_cast<std::size_t>(address_)];
        if (erase) cell = ERASED_WORD;
        else if (no_erase) cell = static_cast<uint16_t>(cell & shift_);  // programming only clears bits
        else cell = static_cast<uint16_t>(shift_);
    }
    // Without its erase phase a WRITE is over before the first poll (unless the cycle
    // never ends at all).
    if (!no_erase || fault(Fault::eeprom_never_ready)) {
        busy_ = true;
        busy_since_ns_ = now_ns;
    }
    return true;
}

void SerialEeprom::clock_in(bool di, uint64_t now_ns) {
    switch (phase_) {
    case Phase::wait_start:
        if (di && !busy(now_ns)) {  // leading zeros are ignored; so is everything while busy
            phase_ = Phase::opcode;
            bits_left_ = OPCODE_BITS;
            shift_ = 0;
        }
        break;
    case Phase::opcode:
    case Phase::address:
    case Phase::write_data:
        shift_ = shift_ << 1 | (di ? 1u : 0u);
        if (--bits_left_ == 0) command_complete();
        break;
    case Phase::read_data:
        if (out_bit_ == 0) {  // on past the last bit: the next word follows
            address_ = (address_ + 1) % words();
            out_word_ = word_out(address_);
            out_bit_ = DATA_BITS;
        }
        --out_bit_;
        out_ = (out_word_ >> out_bit_) & 1;
        break;
    case Phase::standby:
    case Phase::write_ready:
    case Phase::erase_ready:
    case Phase::ignore:
        break;
    }
}

void SerialEeprom::command_complete() {
    if (phase_ == Phase::opcode) {
        opcode_ = static_cast<int>(shift_);
        phase_ = Phase::address;
        bits_left_ = address_bits_;
        shift_ = 0;
        return;
    }
    if (phase_ == Phase::write_data) {
        phase_ = Phase::write_ready;
        return;
    }
    address_ = static_cast<int>(shift_) % words();
    switch (opcode_) {
    case OP_READ:
        out_word_ = word_out(address_);
        out_bit_ = DATA_BITS;
        out_ = false;  // the dummy zero before the data
        phase_ = Phase::read_data;
        break;
    case OP_WRITE:
        phase_ = Phase::write_data;
        bits_left_ = DATA_BITS;
        shift_ = 0;
        break;
    case OP_SPECIAL: {
        // The two high address bits tell the special commands apart; a longer address
        // field than the chip's is clocked into nothing.
        uint32_t kind = (shift_ >> (address_bits_ - 2)) & 3;
        if (kind == 3) write_enabled_ = true;        // EWEN
        else if (kind == 0) write_enabled_ = false;  // EWDS
        phase_ = Phase::ignore;  // erase all and write all: never sent by the program, ignored
        break;
    }
    case OP_ERASE:
        phase_ = Phase::erase_ready;  // deselecting starts the cycle
        break;
    }
}

bool SerialEeprom::worn_cells_refuse(int address) {
    if (!fault(Fault::eeprom_worn_out)) return false;
    uint8_t& taken = worn_writes_[static_cast<std::size_t>(address)];
    if (taken > 0) return true;
    taken = 1;
    return false;
}

uint16_t SerialEeprom::word_out(int address) const {
    uint16_t w = memory_[static_cast<std::size_t>(address)];
    if (fault(Fault::eeprom_data_bit_stuck)) w |= STUCK_DATA_BIT;
    return w;
}

bool SerialEeprom::data_out(uint64_t now_ns) {
    // A missing or dead chip leaves the line where its pull resistor holds it.
    if (fault(Fault::eeprom_data_out_low)) return false;
    if (fault(Fault::eeprom_data_out_high)) return true;
    if (!cs_) return false;
    switch (phase_) {
    case Phase::read_data:
        return out_;  // the dummy zero right after the last address bit, then the data
    case Phase::wait_start:
        if (stuck_cycle_) return false;
        return !busy(now_ns);
    default:
        // While a command is clocked in the chip's output is off and the line's pull-up
        // holds it high: the fall to the dummy zero shows where the address ends.
        return true;
    }
}

std::vector<uint8_t> SerialEeprom::image() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(memory_.size() * 2);
    for (uint16_t w : memory_) {
        bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

void SerialEeprom::load_image(const std::vector<uint8_t>& bytes) {
    for (std::size_t w = 0; w < memory_.size() && 2 * w + 1 < bytes.size(); ++w)
        memory_[w] = static_cast<uint16_t>(bytes[2 * w] | bytes[2 * w + 1] << 8);
}

}  // namespace sim
