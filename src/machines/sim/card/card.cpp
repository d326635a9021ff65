/*
 * Chooses the kind of PCI function a card's configuration calls for. Network controllers become a
 * Zt540 that is given the bus; anything else becomes a PlainFunction, which passes configuration
 * accesses to its header and has no use for the bus.
 */
#include "machines/sim/card/card.h"

#include "machines/sim/card/pci_header.h"
#include "machines/sim/card/zt540.h"

namespace sim {

namespace {

// A PCI function that is not a network controller: only its header answers.
class PlainFunction : public PciFunction {
public:
    PlainFunction(const CardConfig& c, uint16_t io, uint32_t mem) : header_(c, io, mem) {}
    uint32_t config_read(uint8_t offset) override { return header_.read(offset); }
    void config_write(uint8_t offset, uint32_t value, uint32_t mask) override {
        header_.write(offset, value, mask);
    }

private:
    PciHeader header_;
};

}  // namespace

std::unique_ptr<PciFunction> make_card(const CardConfig& config, SimBus& bus, uint16_t io_base,
                                       uint32_t mem_base) {
    // Only the base class, the top byte of the 24-bit code, counts: 020000h and 028000h both shift
    // down to 02h.
    if ((config.class_code >> 16) == 0x02) return std::make_unique<Zt540>(config, bus, io_base, mem_base);
    return std::make_unique<PlainFunction>(config, io_base, mem_base);
}

}  // namespace sim
