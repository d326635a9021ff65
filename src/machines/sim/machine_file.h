// The description of a simulated PC: its BIOS bytes and its PCI cards, from a TOML
// machine file or built in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifndef MAKER_VENDOR_ID
#error "MAKER_VENDOR_ID comes from the build: link the zntest_maker_vendor target"
#endif

namespace sim {

// A typical serial EEPROM's write cycle; data sheets allow the slowest up to 10 ms.
constexpr uint64_t TYPICAL_EEPROM_WRITE_NS = 4'000'000;

struct CardConfig {
    int bus = 0;
    int device = 3;
    int function = 0;
    uint16_t vendor = MAKER_VENDOR_ID;
    uint16_t device_id = 0x5402;
    uint8_t revision = 0x31;
    uint32_t class_code = 0x020000;
    uint8_t irq = 11;
    std::string cable = "loopback";  // "none" (unplugged), "loopback" (a loopback plug) or "udp"
    std::string udp_local;           // a udp cable's own end, "a.b.c.d:port"
    std::string udp_remote;          // its far end "a.b.c.d:port", or a multicast group
    std::string capture_path;        // pcap file of every frame sent and received
    std::string partner = "auto";    // what the far end offers: auto, 100fd, 100hd, 10fd, 10hd
    std::optional<std::array<uint8_t, 6>> station;  // network ID written into the EEPROM
    std::string eeprom_path;         // file that keeps the EEPROM contents across runs
    int eeprom_words = 0;            // the chip fitted: 64 or 128 words; 0: as the card's identity has it
    uint64_t eeprom_write_ns = TYPICAL_EEPROM_WRITE_NS;  // the chip's write cycle
    std::vector<std::string> faults; // faults switched on from the start (see card/faults.h)
    int line = 0;                    // where the card's table starts in the file
    int local_line = 0, remote_line = 0;  // where a udp cable's ends are given
    int capture_line = 0;                 // where the capture is given
};

struct MachineConfig {
    std::string source = "built-in machine";
    uint8_t video_mode = 3;
    uint8_t model_byte = 0xFC;
    // The virtual clock skips the time the program only waits (see scheduler.h).
    bool virtual_clock = false;
    std::vector<CardConfig> cards;
};

MachineConfig builtin_machine();
// Reads a machine file; on failure returns false with one line naming the file, the
// line and the key in error.
bool load_machine_file(const std::string& path, MachineConfig& out, std::string& error);
// The one line of such a failure: "zntest: machine file PATH:LINE: KEY: WHAT", without
// ":LINE" for line 0 and "KEY: " for an empty key.
std::string machine_file_error(const std::string& path, int line, const std::string& key, const std::string& what);
bool parse_station(const std::string& text, std::array<uint8_t, 6>& out);

}  // namespace sim
