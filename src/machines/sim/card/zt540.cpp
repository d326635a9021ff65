#include "machines/sim/card/zt540.h"

namespace sim {

Zt540::Zt540(const CardConfig& config, SimBus& sim_bus, uint16_t io_base, uint32_t mem_base)
    : config_(config), bus_(sim_bus), header_(config, io_base, mem_base) {}

bool Zt540::decodes_io(uint16_t port, uint16_t& offset) {
    if (!header_.io_enabled()) return false;
    uint16_t base = header_.io_base();
    if (port < base || port >= base + 0x100) return false;
    offset = static_cast<uint16_t>(port - base);
    return true;
}

uint32_t Zt540::io_read(uint16_t offset, int width) {
    (void)width;
    if (offset & 7) return 0xFFFFFFFFu;
    return csr_[offset / 8];
}

void Zt540::io_write(uint16_t offset, uint32_t value, int width) {
    (void)width;
    if (offset & 7) return;
    csr_[offset / 8] = value;
}

}  // namespace sim
