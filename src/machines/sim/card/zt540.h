// The family's network controller: configuration header, CSR0..CSR31 at the I/O base,
// 8 bytes apart.
#pragma once

#include <array>
#include <cstdint>

#include "machines/sim/card/pci_header.h"
#include "machines/sim/machine_file.h"
#include "machines/sim/sim_bus.h"

namespace sim {

class Zt540 : public PciFunction {
public:
    Zt540(const CardConfig& config, SimBus& bus, uint16_t io_base, uint32_t mem_base);

    uint32_t config_read(uint8_t offset) override { return header_.read(offset); }
    void config_write(uint8_t offset, uint32_t value, uint32_t byte_mask) override {
        header_.write(offset, value, byte_mask);
    }
    bool decodes_io(uint16_t port, uint16_t& offset) override;
    uint32_t io_read(uint16_t offset, int width) override;
    void io_write(uint16_t offset, uint32_t value, int width) override;

    uint32_t csr(int n) const { return csr_[n]; }

private:
    CardConfig config_;
    SimBus& bus_;
    PciHeader header_;
    std::array<uint32_t, 32> csr_{};
};

}  // namespace sim
