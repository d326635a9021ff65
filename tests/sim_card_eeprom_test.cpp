// The serial EEPROM behind CSR9, clocked bit by bit as the program clocks it, and the
// file that keeps its contents across runs.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_card_bench.h"

using namespace simcard;

namespace {

// The program's CSR9 sequences.
class SromPort {
public:
    SromPort(CardBench& b, int address_bits, bool is_532) : b_(b), bits_(address_bits), is_532_(is_532) {}

    uint16_t read(int address) {
        idle();
        for (int v : {0, 1, 1, 0}) bit(v);
        address_bits(address);
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            b_.csr(9, 0x4803);
            if (b_.csr(9) & 8) v |= static_cast<uint16_t>(1u << (15 - k));
            b_.csr(9, 0x4801);
        }
        idle();
        return v;
    }
    std::vector<uint8_t> read_all(int words) {
        std::vector<uint8_t> image;
        for (int a = 0; a < words; ++a) {
            uint16_t w = read(a);
            image.push_back(static_cast<uint8_t>(w & 0xFF));
            image.push_back(static_cast<uint8_t>(w >> 8));
        }
        return image;
    }
    void enable() { special({1, 1}); }
    void disable() { special({0, 0}); }
    // Returns the reads of CSR9 it took to see the ready bit (10,000 means never).
    int write(int address, uint16_t value) {
        idle();
        for (int v : {0, 1, 0, 1}) bit(v);
        address_bits(address);
        for (int k = 15; k >= 0; --k) bit((value >> k) & 1);
        idle();
        b_.csr(9, 0x4801);
        int reads = 0;
        while (reads < 10000) {
            ++reads;
            if (b_.csr(9) & 8) break;
        }
        idle();
        return reads;
    }
    // Enable, write, disable, as the program writes a word.
    int write_word(int address, uint16_t value) {
        enable();
        int reads = write(address, value);
        disable();
        return reads;
    }

private:
    void idle() { b_.csr(9, 0x4800); }
    void bit(int v) {
        uint32_t d = v ? 4u : 0u;
        b_.csr(9, 0x4801 | d);
        b_.csr(9, 0x4803 | d);
        b_.csr(9, 0x4801 | d);
    }
    void address_bits(int address) {
        for (int k = bits_ - 1; k >= 0; --k) bit((address >> k) & 1);
    }
    void special(std::initializer_list<int> high) {
        idle();
        bit(0);
        bit(1);
        bit(0);
        bit(0);
        for (int v : high) bit(v);
        for (int k = 0; k < 4 + (is_532_ ? 2 : 0); ++k) bit(0);
        idle();
    }

    CardBench& b_;
    int bits_;
    bool is_532_;
};

struct Geometry {
    const char* name;
    sim::CardConfig card;
    int words;
    int address_bits;
    bool is_532;
};

const Geometry GEOMETRIES[] = {
    {"maker, revision 31h", card_with(0x31), 64, 6, false},
    {"maker, revision 05h", card_with(0x05), 64, 6, false},
    {"532 class, revision 21h", card_with(0x21, 0x0532), 128, 8, true},
    {"532 class, revision 31h", card_with(0x31, 0x0532), 64, 6, true},
    {"532 class of another vendor", card_with(0x10, 0x0532, 0x10C9), 128, 8, true},
    {"compatible card 1011h:0019h", card_with(0x11, 0x0019, 0x1011), 128, 8, true},
};

uint16_t crc_low_half(const std::vector<uint8_t>& image, std::size_t n) {
    return static_cast<uint16_t>(reference_fcs(image.data(), n) & 0xFFFF);
}

uint16_t word_at(const std::vector<uint8_t>& image, std::size_t byte) {
    return static_cast<uint16_t>(image[byte] | image[byte + 1] << 8);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sim-card-eeprom-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SimCardEeprom, DefaultContentsInTheMakersLayoutForEachGeneration) {
    for (const Geometry& g : GEOMETRIES) {
        SCOPED_TRACE(g.name);
        CardBench b(g.card);
        SromPort port(b, g.address_bits, g.is_532);
        std::vector<uint8_t> image = port.read_all(g.words);
        const uint8_t* id = &image[image[0x70]];
        EXPECT_EQ(0, std::memcmp(id, b.station.data(), 6)) << "network ID where byte 70h points";
        EXPECT_EQ(0, std::memcmp(&image[0x14], b.station.data(), 6)) << "and where other vendors keep it";
        EXPECT_EQ(0, std::memcmp(&image[0x1A], id, 4)) << "Magic ID";
        EXPECT_EQ(0, std::memcmp(&image[0x3A], id + 4, 2));
        EXPECT_EQ(image[0x72], 0) << "twisted pair, not MII";
        EXPECT_EQ(word_at(image, 126), crc_low_half(image, 126));
        if (g.words == 128) {
            EXPECT_EQ(word_at(image, 254), crc_low_half(image, 254));
        }
    }
}

TEST(SimCardEeprom, StationKeySetsTheNetworkId) {
    sim::CardConfig card;
    card.station = Address{0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
    CardBench b(card);
    std::vector<uint8_t> image = SromPort(b, 6, false).read_all(64);
    EXPECT_EQ(0, std::memcmp(&image[image[0x70]], card.station->data(), 6));
    EXPECT_EQ(word_at(image, 126), crc_low_half(image, 126));
}

TEST(SimCardEeprom, WritesNeedEnablingAndTakeAWriteCycle) {
    for (const Geometry& g : GEOMETRIES) {
        SCOPED_TRACE(g.name);
        CardBench b(g.card);
        SromPort port(b, g.address_bits, g.is_532);
        int last = g.words - 1;
        uint16_t before = port.read(last - 1);

        EXPECT_EQ(port.write(last - 1, 0x1234), 1) << "refused at once: writes start disabled";
        EXPECT_EQ(port.read(last - 1), before);

        port.enable();
        int reads = port.write(last - 1, 0x1234);
        EXPECT_GT(reads, 1) << "busy first";
        EXPECT_LT(reads, 10000) << "ready within the program's poll limit";
        EXPECT_EQ(port.read(last - 1), 0x1234);
        EXPECT_GT(port.write(last - 1, 0x4321), 1) << "still enabled";
        port.disable();
        EXPECT_EQ(port.write(last - 1, 0xBEEF), 1);
        EXPECT_EQ(port.read(last - 1), 0x4321);
    }
}

// The EEPROM test's words, read back low byte first.
TEST(SimCardEeprom, TheEepromTestsWordsReadBack) {
    CardBench b;
    SromPort port(b, 6, false);
    const uint16_t words[4] = {0xF637, 0x8765, 0x1234, 0x55AA};
    for (int a = 0; a < 4; ++a) port.write_word(a, words[a]);
    std::vector<uint8_t> image = port.read_all(64);
    const uint8_t expected[8] = {0x37, 0xF6, 0x65, 0x87, 0x34, 0x12, 0xAA, 0x55};
    EXPECT_EQ(0, std::memcmp(image.data(), expected, 8));
}

// A busy chip ignores a command; a deselect without a complete write starts none.
TEST(SimCardEeprom, IncompleteWriteChangesNothing) {
    CardBench b;
    SromPort port(b, 6, false);
    uint16_t before = port.read(9);
    port.enable();
    b.csr(9, 0x4800);
    for (int v : {0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1}) {  // WRITE to word 9, 7 data bits
        b.csr(9, 0x4801 | (v ? 4 : 0));
        b.csr(9, 0x4803 | (v ? 4 : 0));
    }
    b.csr(9, 0x4800);
    EXPECT_EQ(port.read(9), before);
}

TEST(SimCardEeprom, ContentsKeptAcrossRunsInTheirFile) {
    TempDir dir;
    sim::CardConfig card;
    card.eeprom_path = dir.file("card.pkt");
    {
        CardBench b(card);
        EXPECT_FALSE(std::filesystem::exists(card.eeprom_path)) << "created on the first write only";
        SromPort(b, 6, false).write_word(5, 0xA55A);
        ASSERT_TRUE(std::filesystem::exists(card.eeprom_path));
    }
    std::string text = slurp(card.eeprom_path);
    EXPECT_EQ(text.substr(0, 2), "\r\n") << "an empty first line";
    EXPECT_EQ(text.size(), 2 + 8 * 48 + 7 * 2u) << "8 lines of 16 entries, no break after the last";
    EXPECT_EQ(text.substr(2 + 30, 6), "5a a5 ") << "word 5, low byte first";
    EXPECT_FALSE(std::filesystem::exists(card.eeprom_path + ".tmp")) << "no temporary left";
    for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
        EXPECT_EQ(e.path().filename(), "card.pkt");

    CardBench again(card);
    EXPECT_EQ(SromPort(again, 6, false).read(5), 0xA55A);
}

TEST(SimCardEeprom, AFileIsReadAsTheImageFormatAllows) {
    TempDir dir;
    sim::CardConfig card;
    card.eeprom_path = dir.file("c46.pkt");
    // Upper-case digits, entries spread unevenly over lines, 256 values for a 128-byte
    // EEPROM: the first 128 count.
    std::string text = "\n";
    for (int i = 0; i < 256; ++i) {
        char entry[8];
        std::snprintf(entry, sizeof entry, i % 7 == 0 ? "%02X\n" : "%02X  ", (i * 37) & 0xFF);
        text += entry;
    }
    std::ofstream(card.eeprom_path, std::ios::binary) << text;
    CardBench b(card);
    std::vector<uint8_t> image = SromPort(b, 6, false).read_all(64);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(image[i], (i * 37) & 0xFF) << i;
}

// A file that cannot serve as the contents: the card starts from its defaults and
// leaves the file alone until the program writes the EEPROM.
TEST(SimCardEeprom, AnUnusableFileKeepsDefaultsUntilTheFirstWrite) {
    const char* texts[] = {"00 11 zz 33", "00 11 22", "00 100 22"};
    for (const char* bad : texts) {
        SCOPED_TRACE(bad);
        TempDir dir;
        sim::CardConfig card;
        card.eeprom_path = dir.file("c46.pkt");
        std::ofstream(card.eeprom_path, std::ios::binary) << bad;
        CardBench b(card);
        SromPort port(b, 6, false);
        std::vector<uint8_t> image = port.read_all(64);
        EXPECT_EQ(0, std::memcmp(&image[image[0x70]], b.station.data(), 6));
        EXPECT_EQ(slurp(card.eeprom_path), bad);
        port.write_word(0, 0x0102);
        std::string now = slurp(card.eeprom_path);
        EXPECT_EQ(now.substr(0, 8), "\r\n02 01 ");
        EXPECT_EQ(now.size(), 2 + 8 * 48 + 7 * 2u);
    }
}
