// The serial EEPROM behind CSR9, clocked bit by bit as the program clocks it, and the
// file that keeps its contents across runs.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "machines/machine.h"
#include "machines/sim/card/eeprom_file.h"
#include "sim_card_bench.h"
#include "temp_dir.h"

using namespace simcard;

namespace {

// The program's CSR9 sequences.
class SromPort {
public:
    // The port keeps only a reference to the bench, so the bench must outlive it. The address
    // width follows the fitted chip, while is_532 affects nothing but the length of the enable and
    // disable commands.
    SromPort(CardBench& b, int address_bits, bool is_532) : b_(b), bits_(address_bits), is_532_(is_532) {}

    // Clocks out a whole READ and gathers the answer high bit first. It deselects the chip before
    // and after, so a command left half done by earlier code cannot run into this one.
    uint16_t read(int address) {
        idle();
        // One zero ahead of the start bit, then the start bit 1 and the opcode 10 for READ.
        for (int v : {0, 1, 1, 0}) bit(v);
        address_bits(address);
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            b_.csr(9, 0x4803);
            // Data-out is sampled while the clock is high. The first bit to arrive, k = 0, lands
            // in bit 15 and the last in bit 0.
            if (b_.csr(9) & 8) v |= static_cast<uint16_t>(1u << (15 - k));
            b_.csr(9, 0x4801);
        }
        idle();
        return v;
    }
    // Turns words into the byte image, low byte first, so word n fills bytes 2n and 2n + 1. The
    // checks on byte offsets and on the file's text rest on this order.
    std::vector<uint8_t> read_all(int words) {
        std::vector<uint8_t> image;
        for (int a = 0; a < words; ++a) {
            uint16_t w = read(a);
            image.push_back(static_cast<uint8_t>(w & 0xFF));
            image.push_back(static_cast<uint8_t>(w >> 8));
        }
        return image;
    }
    // A WRITE up to the deselect that starts its cycle, then selected again: data-out
    // shows busy or ready.
    void start_write(int address, uint16_t value) {
        // Unlike write(), this returns with the chip still selected and the cycle running, so the
        // caller can watch data-out and must deselect it afterwards.
        idle();
        for (int v : {0, 1, 0, 1}) bit(v);
        address_bits(address);
        for (int k = 15; k >= 0; --k) bit((value >> k) & 1);
        idle();
        b_.csr(9, 0x4801);
    }
    // Enable and disable share the opcode 00 and are told apart by the two highest address bits:
    // 11 enables writes, 00 disables them.
    void enable() { special({1, 1}); }
    void disable() { special({0, 0}); }
    // Returns the reads of CSR9 it took to see the ready bit, one every POLL_US of the
    // bus's time (POLL_READS means never: a second has passed).
    static constexpr int POLL_US = 10;
    static constexpr int POLL_READS = 100000;
    // A refused write starts no cycle, so the first read already shows ready and the result is 1.
    // A larger result means the chip was seen busy. Bus time moves on between polls through
    // run_us, without which the cycle would not end.
    int write(int address, uint16_t value) {
        idle();
        for (int v : {0, 1, 0, 1}) bit(v);
        address_bits(address);
        for (int k = 15; k >= 0; --k) bit((value >> k) & 1);
        // The deselect after the sixteenth data bit starts the write cycle. Selecting the chip
        // again then puts its busy or ready state on data-out.
        idle();
        b_.csr(9, 0x4801);
        int reads = 0;
        while (reads < POLL_READS) {
            ++reads;
            if (b_.csr(9) & 8) break;
            b_.run_us(POLL_US);
        }
        idle();
        return reads;
    }
    // Enable, write, disable, as the program writes a word.
    int write_word(int address, uint16_t value) {
        // Each word gets its own enable and disable, so the chip is left with writes disabled
        // whatever its state was before.
        enable();
        int reads = write(address, value);
        disable();
        return reads;
    }

private:
    void idle() { b_.csr(9, 0x4800); }
    // One clock pulse: bit 0 of CSR9 selects the chip, bit 1 is the clock and bit 2 the data to
    // the chip. The data is put out while the clock is low and held through both edges, so the
    // chip finds it steady at the rising edge.
    void bit(int v) {
        uint32_t d = v ? 4u : 0u;
        b_.csr(9, 0x4801 | d);
        b_.csr(9, 0x4803 | d);
        b_.csr(9, 0x4801 | d);
    }
    // The highest bit goes first. Address bits above the width are dropped, so an address must be
    // below the chip's word count to reach the word that was meant.
    void address_bits(int address) {
        for (int k = bits_ - 1; k >= 0; --k) bit((address >> k) & 1);
    }
    // Sends the start bit, opcode 00, the two deciding bits and zeros as filler. A 532-class card
    // is sent at least 8 address bits even with a 64-word chip: max(6, 8) - 2 = 6 zeros after the
    // two deciding bits. The chip must therefore accept two clocks more than its width. Other
    // cards get the chip's own width, 6 or 8.
    void special(std::initializer_list<int> high) {
        idle();
        bit(0);
        bit(1);
        bit(0);
        bit(0);
        for (int v : high) bit(v);
        for (int k = 0; k < std::max(bits_, is_532_ ? 8 : 6) - 2; ++k) bit(0);
        idle();
    }

    CardBench& b_;
    int bits_;
    bool is_532_;
};

// One card and chip combination to test. The 128-word chips take 8 address bits, one more than 128
// words need, so address_bits cannot be worked out from words alone.
struct Geometry {
    const char* name;
    sim::CardConfig card;
    int words;
    int address_bits;
    bool is_532;
};

// Takes the card by value, so the configuration passed in keeps its own chip size.
sim::CardConfig fitted_with(sim::CardConfig card, int chip_words) {
    card.eeprom_words = chip_words;
    return card;
}

// The first six rows leave the chip size to the card's default. The last three fit the other size,
// so that command length and chip width are tested apart from each other: a 532-class card with 64
// words, and a maker's card with 128.
const Geometry GEOMETRIES[] = {
    {"maker, revision 31h", card_with(0x31), 64, 6, false},
    {"maker, revision 05h", card_with(0x05), 64, 6, false},
    {"532 class, revision 21h", card_with(0x21, 0x0532), 128, 8, true},
    {"532 class, revision 31h", card_with(0x31, 0x0532), 64, 6, true},
    {"532 class of another vendor", card_with(0x10, 0x0532, 0x10C9), 128, 8, true},
    {"compatible card 1011h:0019h", card_with(0x11, 0x0019, 0x1011), 128, 8, true},
    {"532 class, revision 21h, 64-word chip", fitted_with(card_with(0x21, 0x0532), 64), 64, 6, true},
    {"compatible card, 64-word chip", fitted_with(card_with(0x11, 0x0019, 0x1011), 64), 64, 6, true},
    {"maker, revision 31h, 128-word chip", fitted_with(card_with(0x31), 128), 128, 8, false},
};

// The checksum word is the low 16 bits of the frame check sequence over the first n bytes. With n
// = 126 it covers bytes 0 to 125 and is stored right behind them.
uint16_t crc_low_half(const std::vector<uint8_t>& image, std::size_t n) {
    return static_cast<uint16_t>(reference_fcs(image.data(), n) & 0xFFFF);
}

// Reads a word low byte first; the byte after the given offset must be inside the image too.
uint16_t word_at(const std::vector<uint8_t>& image, std::size_t byte) {
    return static_cast<uint16_t>(image[byte] | image[byte + 1] << 8);
}

}  // namespace

TEST(SimCardEeprom, DefaultContentsInTheMakersLayoutForEachGeneration) {
    for (const Geometry& g : GEOMETRIES) {
        SCOPED_TRACE(g.name);
        CardBench b(g.card);
        SromPort port(b, g.address_bits, g.is_532);
        std::vector<uint8_t> image = port.read_all(g.words);
        // Byte 70h holds an offset into the image, not the ID itself, so the address is found by
        // following it.
        const uint8_t* id = &image[image[0x70]];
        EXPECT_EQ(0, std::memcmp(id, b.station.data(), 6)) << "network ID where byte 70h points";
        EXPECT_EQ(0, std::memcmp(&image[0x14], b.station.data(), 6)) << "and where other vendors keep it";
        // The first four bytes of the ID are repeated at 1Ah and its last two at 3Ah, so a change
        // of address has to reach these places as well.
        EXPECT_EQ(0, std::memcmp(&image[0x1A], id, 4)) << "Magic ID";
        EXPECT_EQ(0, std::memcmp(&image[0x3A], id + 4, 2));
        EXPECT_EQ(image[0x72], 0) << "twisted pair, not MII";
        EXPECT_EQ(word_at(image, 126), crc_low_half(image, 126));
        // The larger chip has a second checksum at its end. It covers bytes 0 to 253, the first
        // checksum included, so the first must be settled before the second is computed.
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
    // The checksum must be computed after the configured address has been put in, or it would not
    // match.
    EXPECT_EQ(word_at(image, 126), crc_low_half(image, 126));
}

TEST(SimCardEeprom, WritesNeedEnablingAndTakeAWriteCycle) {
    for (const Geometry& g : GEOMETRIES) {
        SCOPED_TRACE(g.name);
        CardBench b(g.card);
        SromPort port(b, g.address_bits, g.is_532);
        // The tests below write the last word but one, since the last word holds a checksum: with
        // 64 words that is word 62, bytes 124 and 125, just before the checksum at 126.
        int last = g.words - 1;
        uint16_t before = port.read(last - 1);

        EXPECT_EQ(port.write(last - 1, 0x1234), 1) << "refused at once: writes start disabled";
        EXPECT_EQ(port.read(last - 1), before);

        port.enable();
        int reads = port.write(last - 1, 0x1234);
        EXPECT_GT(reads, 1) << "busy first";
        EXPECT_LT(reads, SromPort::POLL_READS) << "ready in the end";
        EXPECT_EQ(port.read(last - 1), 0x1234);
        // Enabling lasts beyond a single write: no second enable() comes before this one, and it
        // still goes through a busy phase.
        EXPECT_GT(port.write(last - 1, 0x4321), 1) << "still enabled";
        port.disable();
        EXPECT_EQ(port.write(last - 1, 0xBEEF), 1);
        EXPECT_EQ(port.read(last - 1), 0x4321);
    }
}

// On a READ the data-out line stays high while the address comes in and falls to the
// dummy zero right after its last bit, so the chip's width can be counted; the data
// follows.
TEST(SimCardEeprom, DataOutFallsToTheDummyZeroAfterTheLastAddressBit) {
    for (const Geometry& g : GEOMETRIES) {
        SCOPED_TRACE(g.name);
        CardBench b(g.card);
        uint16_t word0 = SromPort(b, g.address_bits, g.is_532).read(0);
        // The clock pulse is repeated here because read() gives no chance to look at data-out
        // between address bits.
        auto clock = [&b](int v) {
            uint32_t d = v ? 4u : 0u;
            b.csr(9, 0x4801 | d);
            b.csr(9, 0x4803 | d);
            b.csr(9, 0x4801 | d);
        };
        b.csr(9, 0x4800);
        for (int v : {0, 1, 1, 0}) clock(v);
        EXPECT_TRUE(b.csr(9) & 8) << "high after the opcode";
        for (int n = 1; n <= g.address_bits; ++n) {
            clock(0);
            // With 6 address bits the line is high after bits 1 to 5 and low after bit 6. A chip
            // that dropped it earlier or later would be counted at the wrong width.
            EXPECT_EQ((b.csr(9) & 8) != 0, n < g.address_bits) << "after address bit " << n;
        }
        // The data is taken from the same selection, with no deselect since the opcode, to show
        // that looking at data-out between clocks does not disturb the READ. All address bits were
        // 0, so the result must be word 0.
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            b.csr(9, 0x4803);
            if (b.csr(9) & 8) v |= static_cast<uint16_t>(1u << (15 - k));
            b.csr(9, 0x4801);
        }
        b.csr(9, 0x4800);
        EXPECT_EQ(v, word0);
    }
}

// A write cycle lasts its time on the bus's clock and nothing else: polling however
// often does not end it sooner. The default is a typical chip's; a machine file may fit
// one as slow as data sheets allow, or slower.
TEST(SimCardEeprom, AWriteCycleLastsItsTimeHoweverOftenItIsPolled) {
    for (uint64_t cycle_ns : {sim::TYPICAL_EEPROM_WRITE_NS, uint64_t{10'000'000}, uint64_t{40'000'000}}) {
        SCOPED_TRACE(testing::Message() << cycle_ns << " ns");
        sim::CardConfig card;
        // The typical time is left unset in the configuration, so the first round tests the
        // default itself.
        if (cycle_ns != sim::TYPICAL_EEPROM_WRITE_NS) card.eeprom_write_ns = cycle_ns;
        CardBench b(card);
        SromPort port(b, 6, false);
        port.enable();
        port.start_write(7, 0x5AA5);
        int busy_reads = 0;
        // No run_us happens inside this loop, so the bus's clock stands still and all 100000 reads
        // must find the chip busy.
        for (int i = 0; i < 100000; ++i) busy_reads += (b.csr(9) & 8) == 0;
        EXPECT_EQ(busy_reads, 100000) << "no read ends the cycle";
        // For 10,000,000 ns this runs 9,999 microseconds and the next step adds the last one,
        // which pins the end of the cycle to the microsecond.
        b.run_us(cycle_ns / 1000 - 1);
        EXPECT_EQ(b.csr(9) & 8, 0u) << "a microsecond before its end";
        b.run_us(1);
        EXPECT_EQ(b.csr(9) & 8, 8u) << "ready at its end";
        b.csr(9, 0x4800);
        port.disable();
        EXPECT_EQ(port.read(7), 0x5AA5);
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
    // Writes are enabled first, so that the word can only stay unchanged because the command was
    // incomplete, not because writes were refused.
    port.enable();
    b.csr(9, 0x4800);
    for (int v : {0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1}) {  // WRITE to word 9, 7 data bits
        b.csr(9, 0x4801 | (v ? 4 : 0));
        b.csr(9, 0x4803 | (v ? 4 : 0));
    }
    // This deselect comes before all 16 data bits are in, so it must not start a cycle. The read
    // that follows also shows that the chip takes a new command at once.
    b.csr(9, 0x4800);
    EXPECT_EQ(port.read(9), before);
}

TEST(SimCardEeprom, ContentsKeptAcrossRunsInTheirFile) {
    TempDir dir("sim-card-eeprom");
    sim::CardConfig card;
    card.eeprom_path = dir.file("card.pkt");
    {
        CardBench b(card);
        // Building the card only reads the file or falls back to defaults; nothing is put on disk
        // until a word is written.
        EXPECT_FALSE(std::filesystem::exists(card.eeprom_path)) << "created on the first write only";
        SromPort(b, 6, false).write_word(5, 0xA55A);
        ASSERT_TRUE(std::filesystem::exists(card.eeprom_path));
    }
    std::string text = read_file(card.eeprom_path);
    EXPECT_EQ(text.substr(0, 2), "\r\n") << "an empty first line";
    // Each entry is two digits and a space, so 16 entries make 48 characters. With the leading
    // break and 7 breaks between lines the size is 2 + 384 + 14 = 400.
    EXPECT_EQ(text.size(), 2 + 8 * 48 + 7 * 2u) << "8 lines of 16 entries, no break after the last";
    // Word 5 starts at byte 10, and 10 entries of 3 characters give offset 30 after the leading
    // line break.
    EXPECT_EQ(text.substr(2 + 30, 6), "5a a5 ") << "word 5, low byte first";
    EXPECT_FALSE(std::filesystem::exists(card.eeprom_path + ".tmp")) << "no temporary left";
    for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
        EXPECT_EQ(e.path().filename(), "card.pkt");

    // The first bench is gone by now, so the value can only come from the file.
    CardBench again(card);
    EXPECT_EQ(SromPort(again, 6, false).read(5), 0xA55A);
}

// Messages the machine hands to the hosted layer, collected while a test runs.
class MessageLog {
public:
    MessageLog() {
        // The sink holds a pointer to this object, so the log must stay where it was built. Build
        // it before the bench to catch messages from the card's start.
        set_machine_message_sink([this](const std::string& m) { lines.push_back(m); });
    }
    // This clears the sink rather than restoring an earlier one, so two logs must not overlap: the
    // end of either would silence the other.
    ~MessageLog() { set_machine_message_sink(nullptr); }
    std::vector<std::string> lines;
};

// Upper-case digits and entries spread unevenly over lines read as the image, on either
// chip; a file of another chip's size is refused with its reason, neither cut nor padded.
TEST(SimCardEeprom, AFileIsReadAsTheImageFormatAllows) {
    // A null problem marks a file that must be accepted without any message.
    struct Case { int chip_words, values; const char* problem; };
    const Case cases[] = {
        {64, 128, nullptr},
        {128, 256, nullptr},
        {64, 256, "holds 256 byte values, the card's 64-word EEPROM holds 128"},
        {64, 129, "holds 129 byte values, the card's 64-word EEPROM holds 128"},
        {128, 128, "holds 128 byte values, 256 are needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.values << " values for " << c.chip_words << " words");
        TempDir dir("sim-card-eeprom");
        sim::CardConfig card;
        card.eeprom_words = c.chip_words;
        card.eeprom_path = dir.file("c46.pkt");
        std::string text = "\n";
        for (int i = 0; i < c.values; ++i) {
            char entry[8];
            // The break after every entry whose index is a multiple of 7 puts one entry on the
            // first line and seven on the later ones. As 37 is odd, i * 37 gives no byte twice
            // within 256 entries, so a shifted or skipped value would show.
            std::snprintf(entry, sizeof entry, i % 7 == 0 ? "%02X\n" : "%02X  ", (i * 37) & 0xFF);
            text += entry;
        }
        std::ofstream(card.eeprom_path, std::ios::binary) << text;
        MessageLog log;
        CardBench b(card);
        SromPort port(b, c.chip_words == 64 ? 6 : 8, false);
        std::vector<uint8_t> image = port.read_all(c.chip_words);
        if (c.problem == nullptr) {
            EXPECT_TRUE(log.lines.empty());
            for (int i = 0; i < c.chip_words * 2; ++i) EXPECT_EQ(image[i], (i * 37) & 0xFF) << i;
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "zntest: card 00:03.0: eeprom file " + card.eeprom_path + ": " + c.problem +
                                    "; the card starts from its default contents and leaves the file as it is");
        EXPECT_EQ(0, std::memcmp(&image[image[0x70]], b.station.data(), 6)) << "the default contents";
        // The write is there to tempt the card into replacing the refused file.
        port.write_word(1, 0x1234);
        EXPECT_EQ(read_file(card.eeprom_path), text) << "the file stays the user's";
    }
}


// A file that cannot serve as the contents: the card starts from its defaults, says
// so, and never replaces the file, however often the program writes the EEPROM.
TEST(SimCardEeprom, AnUnusableFileIsLeftAsItWas) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: a directory stands at the path
        const char* problem;
    };
    // Values are numbered from 1 in the messages: "100" is the second entry and is reported as
    // value 2. Three cases have no text here because the loop prepares their path by name.
    const Case cases[] = {
        {"one bad byte", nullptr, "value 70 (\"z7\") is not a hexadecimal byte"},
        {"too few values", "00 11 22", "holds 3 byte values, 128 are needed"},
        {"a third digit", "00 100 22", "value 2 (\"100\") is not a hexadecimal byte"},
        {"raw bytes in a value", "00 1\x1b[2J 22", "value 2 (\"1\\x1B[2J\") is not a hexadecimal byte"},
        {"a directory", nullptr, "is a directory, not a file"},
        {"a FIFO", nullptr, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sim-card-eeprom");
        sim::CardConfig card;
        card.eeprom_path = dir.file("c46.pkt");
        std::string before;
        if (std::string(c.name) == "one bad byte") {
            // A real image, every byte but one good.
            std::vector<uint8_t> image(128);
            for (int i = 0; i < 128; ++i) image[i] = static_cast<uint8_t>(i * 7);
            before = sim::format_eeprom_text(image);
            // A line takes 16 * 3 + 2 = 50 characters, so four whole lines and five entries lead
            // to index 4 * 16 + 5 = 69, which is value 70 counted from 1.
            before.replace(2 + 4 * 50 + 5 * 3, 2, "z7");  // value 70: line 5, entry 6
        } else if (c.text != nullptr) {
            before = c.text;
        }
        if (std::string(c.name) == "a directory") {
            std::filesystem::create_directory(card.eeprom_path);
        } else if (std::string(c.name) == "a FIFO") {
            // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so
            // the card must recognise it without such an open or the test would hang.
            ASSERT_EQ(mkfifo(card.eeprom_path.c_str(), 0644), 0);
        } else {
            std::ofstream(card.eeprom_path, std::ios::binary) << before;
        }
        MessageLog log;
        CardBench b(card);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "zntest: card 00:03.0: eeprom file " + card.eeprom_path + ": " + c.problem +
                                    "; the card starts from its default contents and leaves the file as it is");
        SromPort port(b, 6, false);
        std::vector<uint8_t> image = port.read_all(64);
        EXPECT_EQ(0, std::memcmp(&image[image[0x70]], b.station.data(), 6)) << "the default contents";

        // Each word gets its own address in both bytes, for example 0909h for word 9. All 64
        // writes together may add only one message.
        for (int a = 0; a < 64; ++a) port.write_word(a, static_cast<uint16_t>(0x0101 * a));
        EXPECT_EQ(port.read(9), 0x0909) << "the writes are kept in memory";
        ASSERT_EQ(log.lines.size(), 2u) << "told once, at the first write";
        EXPECT_EQ(log.lines[1], "zntest: card 00:03.0: eeprom file " + card.eeprom_path +
                                    " is left as it was; the EEPROM's new contents are kept in memory only");
        // Only a regular file can be compared by content; for the other two it is the kind of
        // entry at the path that must be unchanged.
        if (std::filesystem::is_regular_file(card.eeprom_path)) {
            EXPECT_EQ(read_file(card.eeprom_path), before) << "byte for byte";
        } else {
            EXPECT_EQ(std::filesystem::is_directory(card.eeprom_path), std::string(c.name) == "a directory");
            EXPECT_EQ(std::filesystem::is_fifo(card.eeprom_path), std::string(c.name) == "a FIFO");
        }
        std::size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(dir.file("")); it != std::filesystem::directory_iterator();
             ++it)
            ++entries;
        // The single entry is the path itself, so no temporary file was left next to it.
        EXPECT_EQ(entries, 1u) << "nothing beside it";
    }
}

// The next run starts from the file as it was, not from the writes of the last one.
TEST(SimCardEeprom, AFileMadeGoodAgainIsUsedByTheNextRun) {
    TempDir dir("sim-card-eeprom");
    sim::CardConfig card;
    card.eeprom_path = dir.file("c46.pkt");
    std::ofstream(card.eeprom_path, std::ios::binary) << "00 11 22";
    {
        // The block ends the first run and its log before the file is rewritten, so the second log
        // is the only one when the next card starts.
        MessageLog log;
        CardBench b(card);
        SromPort(b, 6, false).write_word(5, 0xA55A);
    }
    std::vector<uint8_t> image(128, 0x33);
    std::ofstream(card.eeprom_path, std::ios::binary | std::ios::trunc) << sim::format_eeprom_text(image);
    MessageLog log;
    CardBench b(card);
    EXPECT_TRUE(log.lines.empty());
    SromPort port(b, 6, false);
    // Every byte of the new file is 33h, so a word left over from the first run's memory would
    // stand out.
    EXPECT_EQ(port.read(5), 0x3333);
    port.write_word(5, 0xA55A);
    EXPECT_EQ(read_file(card.eeprom_path).substr(2 + 30, 6), "5a a5 ") << "a usable file is kept up to date";
}

TEST(SimCardEeprom, AFileTooLargeIsNotRead) {
    TempDir dir("sim-card-eeprom");
    sim::CardConfig card;
    card.eeprom_path = dir.file("c46.pkt");
    std::string big = sim::format_eeprom_text(std::vector<uint8_t>(128, 0x44));
    // The text holds all 128 values and is padded with blanks to one byte over the bound, so its
    // size is the only reason to refuse it.
    big.resize(sim::MAX_EEPROM_FILE_BYTES + 1, ' ');
    std::ofstream(card.eeprom_path, std::ios::binary) << big;
    MessageLog log;
    CardBench b(card);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(": is larger than 65536 bytes;"), std::string::npos) << log.lines[0];
    EXPECT_NE(SromPort(b, 6, false).read(0), 0x4444);
    // At the bound the values are read and the rest is ignored.
    big.resize(sim::MAX_EEPROM_FILE_BYTES);
    std::ofstream(card.eeprom_path, std::ios::binary | std::ios::trunc) << big;
    CardBench within(card);
    // At exactly the bound the file is accepted, and the message count stays at the one from the
    // first card.
    EXPECT_EQ(SromPort(within, 6, false).read(0), 0x4444);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(SimCardEeprom, ReplacingTheFileKeepsItsModeAndItsLink) {
    TempDir dir("sim-card-eeprom");
    std::filesystem::create_directory(dir.file("images"));
    std::string target = dir.file("images/c46.pkt");
    std::string text = sim::format_eeprom_text(std::vector<uint8_t>(128, 0x55));
    std::ofstream(target, std::ios::binary) << text;
    // The mode is set explicitly because the one given at creation depends on the umask.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("images/c46.pkt", dir.file("card.pkt").c_str()), 0);  // relative to the link
    sim::CardConfig card;
    card.eeprom_path = dir.file("card.pkt");
    MessageLog log;
    {
        CardBench b(card);
        SromPort port(b, 6, false);
        EXPECT_EQ(port.read(3), 0x5555);
        port.write_word(3, 0x1234);
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(std::filesystem::is_symlink(card.eeprom_path)) << "the link stays a link";
    EXPECT_EQ(std::filesystem::read_symlink(card.eeprom_path), "images/c46.pkt");
    // Word 3 starts at byte 6, so its entries begin 6 * 3 = 18 characters after the leading break.
    EXPECT_EQ(read_file(target).substr(2 + 18, 6), "34 12 ") << "its target holds the write";
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask strips the file type and keeps the permission, set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Both the link's directory and the target's are searched, since a temporary file could have
    // been left in either.
    for (const char* d : {"", "images"}) {
        for (const auto& e : std::filesystem::directory_iterator(dir.file(d)))
            EXPECT_TRUE(e.path().filename() == "card.pkt" || e.path().filename() == "c46.pkt" ||
                        e.path().filename() == "images")
                << e.path();
    }
}

// A dangling link names the file to create.
TEST(SimCardEeprom, ADanglingLinkGetsItsTargetCreated) {
    TempDir dir("sim-card-eeprom");
    ASSERT_EQ(symlink(dir.file("made.pkt").c_str(), dir.file("card.pkt").c_str()), 0);
    sim::CardConfig card;
    card.eeprom_path = dir.file("card.pkt");
    MessageLog log;
    CardBench b(card);
    EXPECT_TRUE(log.lines.empty());
    SromPort(b, 6, false).write_word(0, 0x0102);
    // The write must go through the link: putting the new file in the link's own place would leave
    // made.pkt uncreated.
    EXPECT_TRUE(std::filesystem::is_symlink(card.eeprom_path));
    EXPECT_EQ(read_file(dir.file("made.pkt")).substr(0, 8), "\r\n02 01 ");
}

// A run killed between writing its temporary file and renaming it leaves the file
// behind; the next run removes it, but not one that a running process may be writing.
TEST(SimCardEeprom, TemporariesOfKilledRunsAreRemoved) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test program.
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its process ID now belongs to no process
    TempDir dir("sim-card-eeprom");
    sim::CardConfig card;
    card.eeprom_path = dir.file("c46.pkt");
    std::string dead = card.eeprom_path + ".zntest-" + std::to_string(child) + ".tmp";
    // The parent of the test program is a process that is still running, so a temporary carrying
    // its ID must be kept.
    std::string live = card.eeprom_path + ".zntest-" + std::to_string(getppid()) + ".tmp";
    // This one carries the ended process's ID but belongs to another EEPROM file, so the ID alone
    // must not be enough to remove it.
    std::string other = dir.file("other.pkt.zntest-") + std::to_string(child) + ".tmp";
    for (const std::string& f : {dead, live, other}) std::ofstream(f) << "\r\n00 ";
    // Starting the card does the removal; no write to the EEPROM is needed.
    CardBench b(card);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other)) << "another file's";
}

// When the file cannot be replaced, the card says so once, not for every word.
TEST(SimCardEeprom, AFileThatCannotBeReplacedIsReportedOnce) {
    TempDir dir("sim-card-eeprom");
    sim::CardConfig card;
    // The directory is missing, so the temporary file, which is created beside its target, fails
    // to open. Its name carries the process ID of the running test.
    card.eeprom_path = dir.file("no-such-directory/c46.pkt");
    MessageLog log;
    CardBench b(card);
    EXPECT_TRUE(log.lines.empty()) << "a missing file starts from the defaults without a word";
    SromPort port(b, 6, false);
    for (int a = 0; a < 8; ++a) port.write_word(a, 0x1111);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "zntest: card 00:03.0: eeprom file " + card.eeprom_path + ": cannot create " +
                                card.eeprom_path + ".zntest-" + std::to_string(getpid()) +
                                ".tmp: No such file or directory");
    // The last of the eight words reads back, so a failure to save does not undo the write or stop
    // later ones.
    EXPECT_EQ(port.read(7), 0x1111);
}
