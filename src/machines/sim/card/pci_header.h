// A type 0 PCI configuration header as the family's cards present it.
#pragma once

#include <array>
#include <cstdint>

#include "machines/pci_config.h"
#include "machines/sim/card/card_config.h"

namespace sim {

class PciHeader {
public:
    // The power management capability, the only entry of the capability list.
    static constexpr uint8_t PM_CAPABILITY = 0x44;  // ID 01h, next 0, PMC
    static constexpr uint8_t PM_REGISTER = 0x48;    // PMCSR in the low half
    // PMC: version 2, D1 and D2 supported, PME from D0, D1, D2 and D3hot.
    static constexpr uint16_t PMC = 0x7E02;
    // PMCSR bits.
    static constexpr uint32_t PM_NO_SOFT_RESET = 1u << 3;  // back in D0 nothing is reset
    static constexpr uint32_t PM_PME_ENABLE = 1u << 8;
    PciHeader(const CardConfig& config, uint16_t io_base, uint32_t mem_base);

    uint32_t read(uint8_t offset) const;
    void write(uint8_t offset, uint32_t value, uint32_t byte_mask);

    uint16_t io_base() const { return static_cast<uint16_t>(bar0_ & 0xFFFC); }
    bool io_enabled() const { return command_ & 1; }
    bool bus_master() const { return command_ & 4; }
    uint8_t irq_line() const { return irq_line_; }
    uint32_t pm_register() const { return pm_; }
    int power_state() const { return static_cast<int>(pm_ & pci::PM_STATE_MASK); }  // 0 = D0 .. 3 = D3
    bool pme_enabled() const { return pm_ & PM_PME_ENABLE; }
    bool pme_status() const { return pm_ & pci::PM_PME_STATUS; }
    // A wake event: sets PME status while PME is enabled; true when it did.
    bool signal_pme();
    bool mem_enabled() const { return command_ & 2; }
    uint32_t mem_base() const { return bar1_ & ~0xFu; }

private:
    uint32_t id_;        // 00h: device ID << 16 | vendor ID
    uint16_t command_;   // 04h low half
    uint16_t status_;    // 04h high half
    uint32_t class_rev_; // 08h
    uint32_t bar0_;      // 10h: I/O base, bit 0 set
    uint32_t bar1_;      // 14h: memory base
    uint8_t irq_line_;   // 3Ch
    uint32_t pm_;        // 48h: PMCSR
    std::array<uint32_t, 64> other_{};  // everything else reads as stored (mostly zero)
};

}  // namespace sim
