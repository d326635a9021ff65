// The description of a simulated PC: its BIOS bytes and its PCI cards, from a TOML
// machine file or built in. Each card's part is read once into its plain configuration
// (card/card_config.h), the only thing of the file a card is given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "machines/sim/card/card_config.h"

namespace sim {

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
