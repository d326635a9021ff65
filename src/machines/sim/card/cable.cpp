/*
 * Works out the link mode of two ends and manages what is plugged in. A udp cable's ends are
 * checked and stored at construction, but its sockets open in connect(), which needs the receiver
 * to be set by then. After that, command() can swap the cable or the partner's offer, and tells
 * through changed whether the link must be found again.
 */
#include "machines/sim/card/cable.h"

namespace sim {

namespace {
constexpr LinkMode BEST_MODE{100, true};
}  // namespace

std::optional<LinkMode> negotiate(const LinkOffer& ours, const LinkOffer& theirs) {
    if (ours.negotiates && theirs.negotiates) return BEST_MODE;
    if (ours.negotiates) return theirs.fixed;
    if (theirs.negotiates) return ours.fixed;
    // Duplex is not compared: ours 100hd against theirs 100fd links, and this end reports 100hd,
    // while 100fd against 10fd gives no link.
    if (ours.fixed.mbps == theirs.fixed.mbps) return ours.fixed;
    return std::nullopt;
}

std::string check_udp_endpoints(const std::string& local, const std::string& remote, UdpEndpoint* l,
                                UdpEndpoint* r) {
    UdpEndpoint re, le;
    // REMOTE is parsed first because it decides whether LOCAL must carry a port.
    if (!parse_endpoint(remote, true, re)) return "the far end must be an address and port like 127.0.0.1:5556, not \"" + remote + "\"";
    if (!parse_endpoint(local, !re.multicast(), le))
        return "the local end must be an address and port like 127.0.0.1:5555, not \"" + local + "\"";
    if (le.multicast()) return "the local end must be the address of this machine, not a group";
    // Frames sent to itself would come back as from the far end: a loopback plug in disguise.
    if (!re.multicast() && le == re) return "the far end is the local end " + endpoint_name(le) + ": a cable has two ends";
    // The results are written only once every check has passed, so a refusal leaves the caller's
    // endpoints as they were.
    if (l) *l = le;
    if (r) *r = re;
    return "";
}

Cable::Cable(CableKind kind, const LinkOffer& partner, const std::string& local, const std::string& remote)
    : kind_(kind), partner_(partner) {
    // Ends that will not do leave the cable unplugged (the machine file refuses them).
    if (kind_ == Kind::udp && !check_udp_endpoints(local, remote, &local_, &remote_).empty()) kind_ = Kind::none;
}

std::string Cable::connect(bool* local_end) {
    wire_.reset();
    if (kind_ != Kind::udp) return "";
    std::string error;
    wire_ = UdpWire::open(local_, remote_, receiver_, error, local_end);
    // From here the kind is none, so another connect() returns an empty string without trying the
    // sockets again.
    if (!wire_) kind_ = Kind::none;
    return error;
}

std::string Cable::describe() const {
    std::string s = "cable " + std::string(cable_kind_name(kind_));
    // An open wire gives its own source address; local_ holds only what was configured, perhaps
    // without a port.
    if (kind_ == Kind::udp) s += " " + endpoint_name(wire_ ? wire_->source() : local_) + " " + endpoint_name(remote_);
    return s + " partner " + offer_name(partner_);
}

std::string Cable::wire_counts() const {
    if (!wire_) return "";
    return " dropped " + std::to_string(wire_->dropped()) + " refused " + std::to_string(wire_->refused());
}

std::string Cable::command(const std::vector<std::string>& words, bool& changed) {
    changed = false;
    static const char* usage =
        "error: usage: cable none|loopback|idle, cable udp LOCAL REMOTE, or partner auto|100fd|100hd|10fd|10hd";
    Kind named = Kind::none;
    if (words.size() == 4 && words[0] == "cable" && parse_cable_kind(words[1], named) && named == Kind::udp) {
        UdpEndpoint l, r;
        std::string why = check_udp_endpoints(words[2], words[3], &l, &r);
        // Unusable addresses are refused before the old wire is touched, so the present cable
        // keeps working.
        if (!why.empty()) return "error: " + why;
        std::string error;
        wire_.reset();  // the old sockets go first, so the same address can be taken again
        auto wire = UdpWire::open(l, r, receiver_, error);
        // Set before the outcome is looked at: the old wire is already gone, so even a failed open
        // changes the link.
        changed = true;
        if (!wire) {
            kind_ = Kind::none;
            return "error: " + error + " (the cable is unplugged)";
        }
        wire_ = std::move(wire);
        kind_ = Kind::udp;
        local_ = l;
        remote_ = r;
        return "ok cable udp " + endpoint_name(wire_->source()) + " " + endpoint_name(r);
    }
    if (words.size() != 2) return usage;
    if (words[0] == "cable") {
        Kind k;
        // A udp cable needs its two ends (above).
        if (!parse_cable_kind(words[1], k) || k == Kind::udp)
            return "error: cable must be none, loopback, idle or udp LOCAL REMOTE, not " + words[1];
        // Compared before kind_ is overwritten; asking for idle on an idle cable reports no
        // change.
        changed = k != kind_;
        kind_ = k;
        // send(), poll() and pollable() look at wire_, not kind_, so the wire must go along with
        // the udp kind.
        wire_.reset();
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
