#include "machines/sim/card/cable.h"

namespace sim {

namespace {
constexpr LinkMode BEST_MODE{100, true};
}  // namespace

std::optional<LinkMode> negotiate(const LinkOffer& ours, const LinkOffer& theirs) {
    if (ours.negotiates && theirs.negotiates) return BEST_MODE;
    if (ours.negotiates) return theirs.fixed;
    if (theirs.negotiates) return ours.fixed;
    if (ours.fixed.mbps == theirs.fixed.mbps) return ours.fixed;
    return std::nullopt;
}

bool parse_offer(const std::string& name, LinkOffer& out) {
    if (name == "auto") {
        out = LinkOffer{};
        return true;
    }
    static const struct {
        const char* name;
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

std::string mode_name(const LinkMode& mode) {
    return std::to_string(mode.mbps) + (mode.full_duplex ? "fd" : "hd");
}

std::string offer_name(const LinkOffer& offer) { return offer.negotiates ? "auto" : mode_name(offer.fixed); }

Cable::Cable(const std::string& kind, const std::string& partner) {
    kind_ = kind == "loopback" ? Kind::loopback_plug : Kind::none;
    if (!parse_offer(partner, partner_)) partner_ = LinkOffer{};
}

std::string Cable::describe() const {
    return std::string("cable ") + (plugged() ? "loopback" : "none") + " partner " + offer_name(partner_);
}

std::string Cable::command(const std::vector<std::string>& words, bool& changed) {
    changed = false;
    if (words.size() != 2) return "error: usage: cable none|loopback, or partner auto|100fd|100hd|10fd|10hd";
    if (words[0] == "cable") {
        Kind k;
        if (words[1] == "none") k = Kind::none;
        else if (words[1] == "loopback") k = Kind::loopback_plug;
        else return "error: cable must be none or loopback, not " + words[1];
        changed = k != kind_;
        kind_ = k;
        return "ok cable " + words[1];
    }
    if (words[0] == "partner") {
        LinkOffer o;
        if (!parse_offer(words[1], o)) return "error: partner must be auto, 100fd, 100hd, 10fd or 10hd, not " + words[1];
        changed = !(o == partner_);
        partner_ = o;
        return "ok partner " + words[1];
    }
    return "error: unknown command " + words[0];
}

}  // namespace sim
