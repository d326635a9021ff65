// CSR9 as the serial ROM interface, and the EEPROM contents: the maker's default
// layout (with the machine's station address as network ID when it gives one), or the
// card's file when the machine names one and it can be read. The file is replaced
// whenever the program writes a word.
//
// A file that exists but cannot be used (not a regular file, unreadable, too few or too
// many values for the chip, a value that is not a hexadecimal byte) is reported when the
// machine is built; the card then starts from its default contents, and that file is
// never replaced by this run: every byte of it stays the user's. The EEPROM's writes
// live in memory only.
#include <cstdio>

#include "machines/machine.h"
#include "machines/sim/card/eeprom_file.h"
#include "machines/sim/card/zt540.h"
#include "fileio/read_file.h"
#include "fileio/replace_file.h"

namespace sim {

using namespace zt;

namespace {
// 00-54-5A, then the card's place on the bus: each card of a machine differs.
constexpr uint8_t DEFAULT_ID_PREFIX[3] = {0x00, 0x54, 0x5A};
}  // namespace

void Zt540::srom_write(uint32_t value) {
    bool selected = value & SROM_SELECT;
    bool cs = selected && (value & SROM_CS);
    bool sk = selected && (value & SROM_SK);
    bool di = selected && (value & SROM_DI);
    if (eeprom_.drive(cs, sk, di, bus_.now_ns())) srom_save();
}

uint32_t Zt540::srom_read() {
    uint32_t v = s_.csr[CSR9] & ~SROM_DO;
    if ((v & SROM_SELECT) && eeprom_.data_out(bus_.now_ns())) v |= SROM_DO;
    return v;
}

void Zt540::srom_load() {
    std::array<uint8_t, 6> id{DEFAULT_ID_PREFIX[0], DEFAULT_ID_PREFIX[1], DEFAULT_ID_PREFIX[2],
                              static_cast<uint8_t>(config_.bus), 0,
                              static_cast<uint8_t>(config_.device << 3 | config_.function)};
    if (config_.station) id = *config_.station;
    std::size_t bytes = static_cast<std::size_t>(eeprom_.words()) * 2;
    std::vector<uint8_t> image = default_eeprom_image(bytes, config_.vendor, config_.device_id, id);
    if (!config_.eeprom_path.empty()) {
        fileio::remove_stale_temporaries(config_.eeprom_path);
        std::vector<uint8_t> from_file;
        std::string problem;
        switch (load_eeprom_file(config_.eeprom_path, bytes, from_file, problem)) {
        case EepromFileState::loaded: image = std::move(from_file); break;
        case EepromFileState::missing: break;
        case EepromFileState::unusable:
            eeprom_file_held_ = true;
            machine_message(card_name() + ": eeprom file " + fileio::printable(config_.eeprom_path) + ": " + problem +
                            "; the card starts from its default contents and leaves the file as it is");
            break;
        }
    }
    eeprom_.load_image(image);
}

std::string Zt540::card_name() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "zntest: card %02X:%02X.%d", config_.bus, config_.device, config_.function);
    return buf;
}

void Zt540::srom_save() {
    if (config_.eeprom_path.empty()) return;
    if (eeprom_file_held_) {
        if (!eeprom_held_told_) {  // once, at the first word written
            eeprom_held_told_ = true;
            machine_message(card_name() + ": eeprom file " + fileio::printable(config_.eeprom_path) +
                            " is left as it was; the EEPROM's new contents are kept in memory only");
        }
        return;
    }
    std::string problem;
    if (save_eeprom_file(config_.eeprom_path, eeprom_.image(), problem)) {
        eeprom_save_failed_ = false;
    } else if (!eeprom_save_failed_) {  // once, not for every word of an upload
        eeprom_save_failed_ = true;
        machine_message(card_name() + ": eeprom file " + fileio::printable(config_.eeprom_path) + ": " + problem);
    }
}

}  // namespace sim
