// The simulated PCI cards.
#pragma once

#include <memory>

#include "machines/sim/card/card_config.h"
#include "machines/sim/card/sim_bus.h"

namespace sim {

// A card as its configuration describes it: a network controller of the family for
// class 02h, otherwise a function with only a configuration header.
std::unique_ptr<PciFunction> make_card(const CardConfig& config, SimBus& bus, uint16_t io_base,
                                       uint32_t mem_base);

}  // namespace sim
