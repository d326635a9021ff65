/*
 * Builds an EEPROM image as a vector of bytes and carries it to and from a text file of
 * hexadecimal values. Saving formats the image and replaces the file; loading reads the file up to
 * a size limit and parses it. The parser accepts any white space between values, so it reads back
 * what the formatter writes, whatever the line layout.
 */
#include "machines/sim/card/eeprom_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "machines/sim/card/ethernet_crc.h"
#include "fileio/read_file.h"
#include "fileio/replace_file.h"

namespace sim {

namespace {

constexpr int BYTES_PER_LINE = 16;
constexpr const char* LINE_BREAK = "\r\n";

// Low byte first: 1234h is stored as 34h, 12h. The image must reach at least to at + 1.
void put_word(std::vector<uint8_t>& image, std::size_t at, uint16_t w) {
    image[at] = static_cast<uint8_t>(w & 0xFF);
    image[at + 1] = static_cast<uint8_t>(w >> 8);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Keeps the low 16 bits of the Ethernet check sequence over the first n bytes. The callers here
// store the result at offset n, so the checksum does not cover itself.
uint16_t eeprom_checksum(const std::vector<uint8_t>& image, std::size_t n) {
    return static_cast<uint16_t>(ethernet_fcs(image.data(), n) & 0xFFFF);
}

std::vector<uint8_t> default_eeprom_image(std::size_t bytes, uint16_t vendor, uint16_t device,
                                          const std::array<uint8_t, 6>& network_id) {
    // The size must take in the fields up to the first checksum word, which are written without a
    // bounds check; only the second checksum is conditional.
    std::vector<uint8_t> image(bytes, 0);
    put_word(image, EE_SUBSYSTEM_VENDOR, vendor);
    put_word(image, EE_SUBSYSTEM_DEVICE, device);
    for (std::size_t i = 0; i < 6; ++i) image[EE_NETWORK_ID + i] = network_id[i];
    // The network address again, split in two: 00 11 22 33 44 55 puts 00 11 22 33 in the low field
    // and 44 55 in the high one.
    for (std::size_t i = 0; i < 4; ++i) image[EE_MAGIC_ID_LOW + i] = network_id[i];
    for (std::size_t i = 0; i < 2; ++i) image[EE_MAGIC_ID_HIGH + i] = network_id[4 + i];
    image[EE_NETID_OFFSET] = static_cast<uint8_t>(EE_NETWORK_ID);
    image[EE_MII_MEDIA] = 0;
    // Comes after the fields are filled in; changing a byte below this offset later would leave
    // the checksum stale.
    put_word(image, EE_FIRST_CHECKSUM, eeprom_checksum(image, EE_FIRST_CHECKSUM));
    if (bytes > EE_SECOND_CHECKSUM)
        put_word(image, EE_SECOND_CHECKSUM, eeprom_checksum(image, EE_SECOND_CHECKSUM));
    return image;
}

std::string format_eeprom_text(const std::vector<uint8_t>& image) {
    std::string text;
    char entry[4];
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The break comes before each group of 16, so the text opens with one and does not end
        // with one.
        if (i % BYTES_PER_LINE == 0) text += LINE_BREAK;
        // Two digits, a space and the terminating null fill the four bytes of entry exactly.
        std::snprintf(entry, sizeof entry, "%02x ", image[i]);
        text += entry;
    }
    return text;
}

bool parse_eeprom_text(const std::string& text, std::size_t bytes, std::vector<uint8_t>& image,
                       std::string& problem) {
    std::vector<uint8_t> values;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // White space is skipped before this test, so trailing blanks add no value. An empty text
        // leaves the list empty and is judged by the count below.
        if (i == text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        unsigned v = 0;
        bool ok = true;
        for (std::size_t k = start; k < i && ok; ++k) {
            int d = hex_digit(text[k]);
            // v is tested before the shift: "012" passes, as v is still 1 when the 2 arrives,
            // while "123" fails at the 3, with v already 12h.
            ok = d >= 0 && v <= 0xF;  // leading zeros are fine, a third digit is not
            v = v << 4 | static_cast<unsigned>(d);
        }
        if (!ok) {
            problem = "value " + std::to_string(values.size() + 1) + " (\"" +
                      fileio::printable(text.substr(start, std::min<std::size_t>(i - start, 16))) +
                      "\") is not a hexadecimal byte";
            return false;
        }
        values.push_back(static_cast<uint8_t>(v));
    }
    if (values.size() < bytes) {
        problem = "holds " + std::to_string(values.size()) + " byte values, " + std::to_string(bytes) + " are needed";
        return false;
    }
    if (values.size() > bytes) {
        // The image of another chip: cutting it would lose the user's bytes unseen.
        problem = "holds " + std::to_string(values.size()) + " byte values, the card's " +
                  std::to_string(bytes / 2) + "-word EEPROM holds " + std::to_string(bytes);
        return false;
    }
    // The caller's image is replaced only here, after every value and the count have passed; on
    // failure it keeps what it held.
    image = std::move(values);
    return true;
}

EepromFileState load_eeprom_file(const std::string& path, std::size_t bytes, std::vector<uint8_t>& image,
                                 std::string& problem) {
    std::string text;
    switch (fileio::read_regular_file(path, MAX_EEPROM_FILE_BYTES, text, problem)) {
    // Kept apart from unusable, so that a caller can tell an absent file from one that is there
    // but cannot be read or parsed.
    case fileio::ReadResult::missing: return EepromFileState::missing;
    case fileio::ReadResult::failed: return EepromFileState::unusable;
    case fileio::ReadResult::ok: break;
    }
    return parse_eeprom_text(text, bytes, image, problem) ? EepromFileState::loaded : EepromFileState::unusable;
}

bool save_eeprom_file(const std::string& path, const std::vector<uint8_t>& image, std::string& problem) {
    // No lock guards the file: each process writes a temporary of its own, and a link
    // to nothing names the file to create (the machine file's author chose the path).
    return fileio::replace_file(path, format_eeprom_text(image), {fileio::process_temp_suffix(), true}, problem);
}

}  // namespace sim
