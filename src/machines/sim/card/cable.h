// What is plugged into the card's socket, and what the far end offers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machines/sim/card/card_config.h"
#include "machines/sim/card/udp_wire.h"

namespace sim {

// The mode two ends settle on, or none. Two negotiating ends take the best mode,
// 100 Mb/s full duplex; a negotiating end follows a fixed one (parallel detection);
// two fixed ends link when their speeds agree, each in its own duplex, and this card
// reports its own.
std::optional<LinkMode> negotiate(const LinkOffer& ours, const LinkOffer& theirs);

class Cable {
public:
    using Kind = CableKind;

    // A udp cable joins `local` to `remote` (see UdpWire::open) once connect() is called;
    // ends that check_udp_endpoints() refuses leave it unplugged.
    Cable(CableKind kind, const LinkOffer& partner, const std::string& local = "", const std::string& remote = "");

    Kind kind() const { return kind_; }
    bool plugged() const { return kind_ != Kind::none; }
    const LinkOffer& partner() const { return partner_; }

    // Where frames from the far end go; set before connect().
    void set_receiver(UdpWire::Receiver receiver) { receiver_ = std::move(receiver); }
    // Opens a udp cable's sockets; on failure the cable is unplugged and the reason
    // returned (empty when all is well), with `local_end` telling whether the local end
    // (rather than the far end or group) would not do.
    std::string connect(bool* local_end = nullptr);
    // A frame onto a udp cable, without its check sequence; other cables ignore it.
    void send(const uint8_t* frame, std::size_t length) {
        if (wire_) wire_->send(frame, length);
    }
    // Frames already waiting on a udp cable, given to the receiver now.
    void poll() {
        if (wire_) wire_->poll();
    }
    bool pollable() const { return wire_ != nullptr; }

    // A control command: {"cable", "none"|"loopback"|"idle"}, {"cable", "udp", LOCAL, REMOTE}
    // or {"partner", mode}. Sets `changed` when the link has to be found again;
    // returns "ok ..." or "error: ...".
    std::string command(const std::vector<std::string>& words, bool& changed);
    std::string describe() const;
    // What a udp cable kept from the card, " dropped N refused N" (see UdpWire); ""
    // for other cables.
    std::string wire_counts() const;

private:
    Kind kind_ = Kind::none;
    LinkOffer partner_;
    UdpEndpoint local_, remote_;
    UdpWire::Receiver receiver_;
    std::unique_ptr<UdpWire> wire_;
};

// Checks the two addresses of a udp cable: LOCAL "a.b.c.d:port" (the port may be left
// out when REMOTE is a multicast group) and REMOTE "a.b.c.d:port", not the same as LOCAL.
// The machine file and the control command both check with it. Returns the reason when
// they will not do, else "".
std::string check_udp_endpoints(const std::string& local, const std::string& remote, UdpEndpoint* l = nullptr,
                                UdpEndpoint* r = nullptr);

}  // namespace sim
