// A simulated card's cable kinds, partner offers and faults by the names a machine file
// gives them, for tests whose tables read like machine files. A name the card does not
// know ends the test with an exception: the table has a typo.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "machines/sim/card/card_config.h"
#include "machines/sim/card/faults.h"

namespace simcard {

inline sim::CableKind cable_named(std::string_view name) {
    sim::CableKind kind;
    if (!sim::parse_cable_kind(name, kind)) throw std::invalid_argument("no cable kind \"" + std::string(name) + "\"");
    return kind;
}

inline sim::LinkOffer offer_named(std::string_view name) {
    sim::LinkOffer offer;
    if (!sim::parse_offer(name, offer)) throw std::invalid_argument("no partner offer \"" + std::string(name) + "\"");
    return offer;
}

inline sim::Fault fault_named(std::string_view name) {
    const sim::FaultInfo* f = sim::find_fault(name);
    if (f == nullptr) throw std::invalid_argument("no fault \"" + std::string(name) + "\"");
    return f->fault;
}

}  // namespace simcard
