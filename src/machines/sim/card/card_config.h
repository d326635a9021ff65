// What a simulated card is made of, as plain values: its place on the bus and its
// identity, its serial EEPROM chip, what its socket holds and what the far end offers,
// and the faults it has from the start. The simulated PC reads them from a machine file
// (machines/sim/machine_file.h) or is given them as they stand; the card takes them and
// knows nothing of any file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "machines/sim/card/faults.h"

#ifndef MAKER_VENDOR_ID
#error "MAKER_VENDOR_ID comes from the build: link the zntest_maker_vendor target"
#endif

namespace sim {

// A typical serial EEPROM's write cycle; data sheets allow the slowest up to 10 ms.
constexpr uint64_t TYPICAL_EEPROM_WRITE_NS = 4'000'000;

// What is plugged into the card's socket. none: nothing (unplugged); loopback_plug:
// what leaves comes back; udp: a cable to another station; idle: a cable to a network
// where nobody answers (the link comes up, frames go nowhere).
enum class CableKind { none, loopback_plug, udp, idle };

// Each kind's name as the machine file and the control command give it: "none",
// "loopback", "udp", "idle".
std::string_view cable_kind_name(CableKind kind);
// The kind of a name; false (and `out` unchanged) for a name no kind has.
bool parse_cable_kind(std::string_view name, CableKind& out);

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

// "auto", "100fd", "100hd", "10fd", "10hd"; false (and `out` unchanged) for any other.
bool parse_offer(std::string_view name, LinkOffer& out);
std::string offer_name(const LinkOffer& offer);
std::string mode_name(const LinkMode& mode);

struct CardConfig {
    int bus = 0;
    int device = 3;
    int function = 0;
    uint16_t vendor = MAKER_VENDOR_ID;
    uint16_t device_id = 0x5402;
    uint8_t revision = 0x31;
    uint32_t class_code = 0x020000;
    uint8_t irq = 11;
    CableKind cable = CableKind::loopback_plug;
    std::string udp_local;           // a udp cable's own end, "a.b.c.d:port"
    std::string udp_remote;          // its far end "a.b.c.d:port", or a multicast group
    std::string capture_path;        // pcap file of every frame sent and received
    LinkOffer partner;               // what the far end offers (auto-negotiation)
    std::optional<std::array<uint8_t, 6>> station;  // network ID written into the EEPROM
    std::string eeprom_path;         // file that keeps the EEPROM contents across runs
    int eeprom_words = 0;            // the chip fitted: 64 or 128 words; 0: as the card's identity has it
    uint64_t eeprom_write_ns = TYPICAL_EEPROM_WRITE_NS;  // the chip's write cycle
    FaultSet faults;                 // faults switched on from the start (see faults.h)
    // Where the values were given, for the messages that blame them: the card's table,
    // a udp cable's ends and the capture (0 when not from a file).
    int line = 0;
    int local_line = 0, remote_line = 0;
    int capture_line = 0;
};

}  // namespace sim
