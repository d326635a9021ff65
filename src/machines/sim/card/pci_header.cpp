#include "machines/sim/card/pci_header.h"

namespace sim {

namespace {
constexpr uint32_t IO_BAR_SIZE = 0x100;    // 32 registers, 8 bytes apart
constexpr uint32_t MEM_BAR_SIZE = 0x1000;
constexpr uint8_t INTERRUPT_PIN_A = 1;
}  // namespace

PciHeader::PciHeader(const CardConfig& c, uint16_t io_base, uint32_t mem_base)
    : id_(static_cast<uint32_t>(c.device_id) << 16 | c.vendor),
      command_(0x0007),  // the BIOS enabled I/O, memory and bus mastering
      // medium DEVSEL timing, fast back-to-back capable, a capability list
      status_(0x0280 | pci::STATUS_CAPABILITIES),
      class_rev_(c.class_code << 8 | c.revision),
      bar0_(static_cast<uint32_t>(io_base) | 1u),
      bar1_(mem_base),
      irq_line_(c.irq),
      pm_(PM_NO_SOFT_RESET) {}

uint32_t PciHeader::read(uint8_t offset) const {
    switch (offset & 0xFC) {
    case 0x00: return id_;
    case 0x04: return static_cast<uint32_t>(status_) << 16 | command_;
    case 0x08: return class_rev_;
    case 0x0C: return 0x00004000;  // latency timer 40h, header type 0
    case 0x10: return bar0_;
    case 0x14: return bar1_;
    case 0x2C: return id_;          // subsystem IDs as the card's own
    case pci::CAPABILITY_POINTER: return PM_CAPABILITY;
    case PM_CAPABILITY: return static_cast<uint32_t>(PMC) << 16 | pci::PM_CAPABILITY_ID;
    case 0x3C: return 0x28140000u | static_cast<uint32_t>(INTERRUPT_PIN_A) << 8 | irq_line_;
    case PM_REGISTER: return pm_;
    default: return other_[(offset & 0xFC) / 4];
    }
}

void PciHeader::write(uint8_t offset, uint32_t value, uint32_t mask) {
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    switch (offset & 0xFC) {
    case 0x04: {
        uint32_t v = merge(read(0x04));
        command_ = static_cast<uint16_t>(v & 0x0157);
        status_ = static_cast<uint16_t>(status_ & ~((v >> 16) & 0xF900));  // error bits clear by 1
        break;
    }
    case 0x10: bar0_ = (merge(bar0_) & ~(IO_BAR_SIZE - 1)) | 1u; break;
    case 0x14: bar1_ = merge(bar1_) & ~(MEM_BAR_SIZE - 1); break;
    case 0x3C: irq_line_ = static_cast<uint8_t>(merge(read(0x3C)) & 0xFF); break;
    case PM_REGISTER: {
        // Power state and PME enable are written; PME status clears by writing 1; the
        // rest of the register reads as the card sets it.
        uint32_t v = merge(pm_);
        uint32_t status = (pm_ & pci::PM_PME_STATUS) & ~(mask & value & pci::PM_PME_STATUS);
        pm_ = (v & (pci::PM_STATE_MASK | PM_PME_ENABLE)) | PM_NO_SOFT_RESET | status;
        break;
    }
    case 0x00: case 0x08: case 0x0C: case 0x2C: case pci::CAPABILITY_POINTER: case PM_CAPABILITY: break;  // read-only
    default: other_[(offset & 0xFC) / 4] = merge(other_[(offset & 0xFC) / 4]); break;
    }
}

bool PciHeader::signal_pme() {
    if (!(pm_ & PM_PME_ENABLE)) return false;
    pm_ |= pci::PM_PME_STATUS;
    return true;
}

}  // namespace sim
