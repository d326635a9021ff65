// The contents of a card's serial EEPROM: the maker's default layout, and the file
// that keeps them across runs in the image-file text form (hexadecimal bytes, 16 to
// a line).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Byte offsets of the maker's layout.
constexpr std::size_t EE_SUBSYSTEM_VENDOR = 0x00;
constexpr std::size_t EE_SUBSYSTEM_DEVICE = 0x02;
constexpr std::size_t EE_NETWORK_ID = 0x14;      // also where other vendors' cards keep it
constexpr std::size_t EE_MAGIC_ID_LOW = 0x1A;    // Magic ID bytes 0..3
constexpr std::size_t EE_MAGIC_ID_HIGH = 0x3A;   // Magic ID bytes 4..5
constexpr std::size_t EE_NETID_OFFSET = 0x70;    // holds the offset of the network ID
constexpr std::size_t EE_MII_MEDIA = 0x72;       // non-zero: the MII port
constexpr std::size_t EE_FIRST_CHECKSUM = 126;   // word 63: over bytes 0..125
constexpr std::size_t EE_SECOND_CHECKSUM = 254;  // word 127 of a 256-byte EEPROM: over bytes 0..253

// The low half of the Ethernet CRC-32 of the first `n` bytes.
uint16_t eeprom_checksum(const std::vector<uint8_t>& image, std::size_t n);

// Default contents of a `bytes`-long EEPROM (128 or 256): identity, the network ID and
// the Magic ID equal to it, twisted-pair media, valid checksums.
std::vector<uint8_t> default_eeprom_image(std::size_t bytes, uint16_t vendor, uint16_t device,
                                          const std::array<uint8_t, 6>& network_id);

// The text form: a line break, then 16 entries "xx " a line, CR LF line breaks.
std::string format_eeprom_text(const std::vector<uint8_t>& image);
// Reads exactly `bytes` hexadecimal byte values separated by white space: a file of
// fewer or more (another chip's image) is refused. On failure returns false and says why.
bool parse_eeprom_text(const std::string& text, std::size_t bytes, std::vector<uint8_t>& image,
                       std::string& problem);

// The text form of a 256-byte EEPROM is under 1 KiB; white space beyond it is allowed
// within this bound.
constexpr std::size_t MAX_EEPROM_FILE_BYTES = 64 * 1024;

// `unusable`: the file exists but is no image of this EEPROM (not a regular file,
// unreadable, too large, too few or too many values, a value that is not a hexadecimal
// byte); `problem` says why.
enum class EepromFileState { loaded, missing, unusable };
EepromFileState load_eeprom_file(const std::string& path, std::size_t bytes, std::vector<uint8_t>& image,
                                 std::string& problem);
// Replaces the file as a whole and durably (see fileio::replace_file) through a
// temporary NAME.zntest-PID.tmp; a symbolic link's target is replaced (created when
// the link leads to no file) and keeps its mode.
bool save_eeprom_file(const std::string& path, const std::vector<uint8_t>& image, std::string& problem);

}  // namespace sim
