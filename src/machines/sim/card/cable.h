// What is plugged into the card's socket, and what the far end offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct LinkMode {
    int mbps = 0;  // 10 or 100
    bool full_duplex = false;
    bool operator==(const LinkMode&) const = default;
};

// What one end of a link offers: auto-negotiation of every mode, or one fixed mode.
struct LinkOffer {
    bool negotiates = true;
    LinkMode fixed;
    bool operator==(const LinkOffer&) const = default;
};

// The mode two ends settle on, or none. Two negotiating ends take the best mode,
// 100 Mb/s full duplex; a negotiating end follows a fixed one (parallel detection);
// two fixed ends link when their speeds agree, each in its own duplex, and this card
// reports its own.
std::optional<LinkMode> negotiate(const LinkOffer& ours, const LinkOffer& theirs);

// "auto", "100fd", "100hd", "10fd", "10hd".
bool parse_offer(const std::string& name, LinkOffer& out);
std::string offer_name(const LinkOffer& offer);
std::string mode_name(const LinkMode& mode);

class Cable {
public:
    enum class Kind { none, loopback_plug };

    Cable(const std::string& kind, const std::string& partner);

    Kind kind() const { return kind_; }
    bool plugged() const { return kind_ != Kind::none; }
    const LinkOffer& partner() const { return partner_; }

    // A control command: {"cable", "none"|"loopback"} or {"partner", mode}. Sets
    // `changed` when the link has to be found again; returns "ok ..." or "error: ...".
    std::string command(const std::vector<std::string>& words, bool& changed);
    std::string describe() const;

private:
    Kind kind_ = Kind::none;
    LinkOffer partner_;
};

}  // namespace sim
