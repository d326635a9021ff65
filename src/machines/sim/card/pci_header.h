// A type 0 PCI configuration header as the family's cards present it.
#pragma once

#include <array>
#include <cstdint>

#include "machines/sim/machine_file.h"

namespace sim {

class PciHeader {
public:
    static constexpr uint8_t PM_REGISTER = 0x48;  // power management control/status
    PciHeader(const CardConfig& config, uint16_t io_base, uint32_t mem_base);

    uint32_t read(uint8_t offset) const;
    void write(uint8_t offset, uint32_t value, uint32_t byte_mask);

    uint16_t io_base() const { return static_cast<uint16_t>(bar0_ & 0xFFFC); }
    bool io_enabled() const { return command_ & 1; }
    bool bus_master() const { return command_ & 4; }
    uint8_t irq_line() const { return irq_line_; }
    uint32_t pm_register() const { return pm_; }

private:
    uint32_t id_;        // 00h: device ID << 16 | vendor ID
    uint16_t command_;   // 04h low half
    uint16_t status_;    // 04h high half
    uint32_t class_rev_; // 08h
    uint32_t bar0_;      // 10h: I/O base, bit 0 set
    uint32_t bar1_;      // 14h: memory base
    uint8_t irq_line_;   // 3Ch
    uint32_t pm_;        // 48h
    std::array<uint32_t, 64> other_{};  // everything else reads as stored (mostly zero)
};

}  // namespace sim
