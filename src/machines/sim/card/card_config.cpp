/*
 * Translates cable kinds and link offers to their words and back, through constant tables matched
 * exactly, case included.
 */
#include "machines/sim/card/card_config.h"

#include <cstddef>
#include <iterator>

namespace sim {

namespace {

// The one table of the cable kinds' names, in the enum's order.
constexpr struct {
    CableKind kind;
    std::string_view name;
} CABLE_KINDS[] = {
    {CableKind::none, "none"},
    {CableKind::loopback_plug, "loopback"},
    {CableKind::udp, "udp"},
    {CableKind::idle, "idle"},
};

// cable_kind_name() indexes the table by the enum's value, so row i must hold kind i: udp has
// value 2 and sits in the third row. Swapped rows stop the build instead of giving wrong names.
constexpr bool cable_kinds_in_order() {
    for (std::size_t i = 0; i < std::size(CABLE_KINDS); ++i)
        if (CABLE_KINDS[i].kind != static_cast<CableKind>(i)) return false;
    return true;
}
static_assert(cable_kinds_in_order(), "every cable kind has its name, in the enum's order");

}  // namespace

std::string_view cable_kind_name(CableKind kind) { return CABLE_KINDS[static_cast<std::size_t>(kind)].name; }

bool parse_cable_kind(std::string_view name, CableKind& out) {
    for (const auto& k : CABLE_KINDS) {
        if (name == k.name) {
            out = k.kind;
            return true;
        }
    }
    return false;
}

bool parse_offer(std::string_view name, LinkOffer& out) {
    if (name == "auto") {
        // The fixed mode goes back to its default too, so two "auto" offers compare equal and
        // Cable::command() sees no change between them.
        out = LinkOffer{};
        return true;
    }
    static constexpr struct {
        std::string_view name;
        LinkMode mode;
    } fixed[] = {{"100fd", {100, true}}, {"100hd", {100, false}}, {"10fd", {10, true}}, {"10hd", {10, false}}};
    for (const auto& f : fixed) {
        if (name == f.name) {
            out = LinkOffer{false, f.mode};
            return true;
        }
    }
    return false;
}

// {10, false} gives "10hd", a word parse_offer() reads back to the same mode.
std::string mode_name(const LinkMode& mode) {
    return std::to_string(mode.mbps) + (mode.full_duplex ? "fd" : "hd");
}

std::string offer_name(const LinkOffer& offer) { return offer.negotiates ? "auto" : mode_name(offer.fixed); }

}  // namespace sim
