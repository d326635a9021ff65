#include <gtest/gtest.h>

#include <array>
#include <random>
#include <tuple>

#include "access_sequences.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "card_names.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"

namespace {

// The Ethernet CRC-32 in its usual reflected, table-driven form, for comparison.
uint32_t reference_crc32(const uint8_t* data, std::size_t n) {
    static std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The command bits a CSR9 write sequence clocks into the EEPROM: the data-in line
// at every rising clock edge while the chip is selected.
std::vector<int> clocked_bits(const std::vector<Access>& trace, uint16_t io_base) {
    std::vector<int> bits;
    for (const Access& a : trace)
        if (a.kind == 'W' && a.port == io_base + 0x48 && (a.value & 0xFFF3) == 0x4803) bits.push_back((a.value >> 2) & 1);
    return bits;
}

// A machine whose EEPROM never reports the end of a write cycle, on a bus as fast as
// this one or on one where every read of CSR9 takes at least `read_ns`.
// It lives only for one test step: the simulated PC's interrupt requests stay with
// the fixture's recorder, which outlives it.
class StuckBusy : public RecordingMachine {
public:
    explicit StuckBusy(Machine& inner) : RecordingMachine(inner, false) {}
    uint16_t csr9_port = 0;
    uint64_t read_ns = 0;
    uint32_t port_read(uint16_t port, int width) override {
        uint32_t v = RecordingMachine::port_read(port, width);
        if (port != csr9_port) return v;
        for (uint64_t t0 = monotonic_ns(); monotonic_ns() - t0 < read_ns;) {
        }
        return v & ~8u;
    }
};

}  // namespace

class SerialEepromTest : public ProgramTest {};

TEST_F(SerialEepromTest, ReadOfWordFiveSendsItsCommandBits) {
    start_program(maker_card(0x31));
    clear_trace();
    eeprom_read_all();
    std::vector<int> bits = clocked_bits(csr_trace(), io_base);
    // The width probe's READ with its six address bits, then 64 words, each 3 + 1
    // command bits (the leading 0 is clocked too), 6 address bits and 16 data clocks.
    ASSERT_EQ(bits.size(), (4 + 6) + 64u * (4 + 6 + 16));
    EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + 10), (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<int> word5(bits.begin() + 10 + 5 * 26, bits.begin() + 10 + 5 * 26 + 10);
    EXPECT_EQ(word5, (std::vector<int>{0, 1, 1, 0, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(csr_trace().front(), (Access{'W', 4, static_cast<uint16_t>(io_base + 0x48), 0x4800}));
}

namespace {

// A card and the serial EEPROM fitted to it. `chip_words` 0: the chip its identity
// suggests; faults on the chip's lines.
struct FittedCard {
    const char* name;
    uint16_t vendor, device;
    uint8_t revision;
    int chip_words;
    const char* fault;
};

sim::CardConfig fitted(const FittedCard& f) {
    sim::CardConfig c = maker_card(f.revision, f.device);
    c.vendor = f.vendor;
    c.eeprom_words = f.chip_words;
    if (f.fault != nullptr) c.faults.set(simcard::fault_named(f.fault));
    return c;
}

constexpr uint16_t COMPATIBLE_VENDOR = 0x1011;
constexpr uint16_t COMPATIBLE_DEVICE = 0x0019;

// The cases of a card table each in a fresh fixture, the test named after the card.
template <class Case>
std::string by_card(const testing::TestParamInfo<Case>& info) {
    return case_name(info.param.card.name);
}

}  // namespace

namespace {

struct ReadAllCase { FittedCard card; int probe_low_after, words, address_bits; uint16_t stuck_word; };
void PrintTo(const ReadAllCase& c, std::ostream* os) { *os << c.card.name; }
const ReadAllCase READ_ALL_CASES[] = {
    {{"maker, revision 31h", MAKER_VENDOR_ID, 0x5402, 0x31, 0, nullptr}, 6, 64, 6, 0},
    {{"532 class, revision 21h", MAKER_VENDOR_ID, 0x0532, 0x21, 0, nullptr}, 8, 128, 8, 0},
    {{"532 class, revision 31h", MAKER_VENDOR_ID, 0x0532, 0x31, 0, nullptr}, 6, 64, 6, 0},
    {{"532 class, revision 21h, 64-word chip", MAKER_VENDOR_ID, 0x0532, 0x21, 64, nullptr}, 6, 64, 6, 0},
    {{"1011h:0019h, 64-word chip", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 64, nullptr}, 6, 64, 6, 0},
    {{"maker, 128-word chip", MAKER_VENDOR_ID, 0x5402, 0x31, 128, nullptr}, 8, 128, 8, 0},
    {{"64-word chip, data-out low", MAKER_VENDOR_ID, 0x0532, 0x21, 64, "eeprom-data-out-low"}, 1, 128, 8, 0x0000},
    {{"64-word chip, data-out high", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 64, "eeprom-data-out-high"}, 0, 128, 8,
     0xFFFF},
    {{"128-word chip, data-out high", MAKER_VENDOR_ID, 0x5402, 0x31, 128, "eeprom-data-out-high"}, 0, 64, 6, 0xFFFF},
};
class ReadAllAccessByAccess : public SerialEepromTest, public testing::WithParamInterface<ReadAllCase> {};

}  // namespace

// Every access of the read: the width probe, the framing writes around each word, each
// command and address bit as clock low, high, low with the data set up, each data bit
// read between its rising and its falling clock edge. The probe's answer sets the width;
// a chip that gives none is read as the controller's identity has it.
TEST_P(ReadAllAccessByAccess, On) {
    const ReadAllCase& c = GetParam();
    start_program(fitted(c.card));
    clear_trace();
    std::memset(eeprom_image, 0, sizeof eeprom_image);
    eeprom_read_all();
    EXPECT_EQ(eeprom_size, c.words * 2);
    EXPECT_EQ(eeprom_addr_bits, c.address_bits);
    TraceWalker t(csr_trace(), io_base);
    int probe = -1;
    std::vector<uint16_t> words = expect_eeprom_read_all(t, c.words, c.address_bits, &probe);
    t.done();
    EXPECT_EQ(probe, c.probe_low_after);
    ASSERT_EQ(words.size(), static_cast<std::size_t>(c.words));
    for (int w = 0; w < c.words; ++w) {
        ASSERT_EQ(eeprom_image[2 * w] | eeprom_image[2 * w + 1] << 8, words[static_cast<std::size_t>(w)]) << "word " << w;
        if (c.card.fault != nullptr) {
            ASSERT_EQ(words[static_cast<std::size_t>(w)], c.stuck_word) << "word " << w;
        }
    }
    if (c.card.fault == nullptr) {
        // Every address reached its own word: the network ID where byte 70h points.
        EXPECT_EQ(0, std::memcmp(&eeprom_image[eeprom_image[0x70]], adapter.station_address, 6));
        EXPECT_NE(adapter.station_address[0] | adapter.station_address[1] | adapter.station_address[2], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, ReadAllAccessByAccess, testing::ValuesIn(READ_ALL_CASES),
                         by_card<ReadAllCase>);

namespace {

struct WriteWordCase { FittedCard card; uint16_t address, value; int address_bits; bool class_532; };
void PrintTo(const WriteWordCase& c, std::ostream* os) { *os << c.card.name; }
const WriteWordCase WRITE_WORD_CASES[] = {
    {{"maker, revision 31h", MAKER_VENDOR_ID, 0x5402, 0x31, 0, nullptr}, 0x21, 0xBEEF, 6, false},
    {{"532 class, revision 21h", MAKER_VENDOR_ID, 0x0532, 0x21, 0, nullptr}, 0x7E, 0x0102, 8, true},
    // EWEN and EWDS by class, WRITE by the chip's width.
    {{"532 class, revision 31h", MAKER_VENDOR_ID, 0x0532, 0x31, 0, nullptr}, 0x05, 0x8001, 6, true},
    {{"1011h:0019h, 64-word chip", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 64, nullptr}, 0x3E, 0x4321, 6, true},
    // A chip of 8 address bits takes EWEN and EWDS only with all eight.
    {{"maker, 128-word chip", MAKER_VENDOR_ID, 0x5402, 0x31, 128, nullptr}, 0x7D, 0x1357, 8, false},
};
class WriteWordAccessByAccess : public SerialEepromTest, public testing::WithParamInterface<WriteWordCase> {};

}  // namespace

TEST_P(WriteWordAccessByAccess, On) {
    const WriteWordCase& c = GetParam();
    start_program(fitted(c.card));
    clear_trace();
    EXPECT_EQ(eeprom_write_word(c.address, c.value), 0);
    TraceWalker t(csr_trace(), io_base);
    expect_eeprom_write_word(t, c.address, c.value, c.address_bits, c.class_532);
    t.done();
    eeprom_read_all();
    EXPECT_EQ(eeprom_image[2 * c.address] | eeprom_image[2 * c.address + 1] << 8, c.value);
    EXPECT_EQ(screen_text(24, 10, 24), std::string(24, ' '));
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, WriteWordAccessByAccess, testing::ValuesIn(WRITE_WORD_CASES),
                         by_card<WriteWordCase>);

namespace {

struct EraseCase { FittedCard card; uint16_t address; int address_bits; bool class_532; };
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.card.name; }
const EraseCase ERASE_CASES[] = {
    {{"maker, revision 31h", MAKER_VENDOR_ID, 0x5402, 0x31, 0, nullptr}, 0x21, 6, false},
    {{"532 class, revision 21h", MAKER_VENDOR_ID, 0x0532, 0x21, 0, nullptr}, 0x7E, 8, true},
    {{"532 class, revision 31h", MAKER_VENDOR_ID, 0x0532, 0x31, 0, nullptr}, 0x05, 6, true},
    {{"maker, 128-word chip", MAKER_VENDOR_ID, 0x5402, 0x31, 128, nullptr}, 0x7D, 8, false},
};
class EraseWordAccessByAccess : public SerialEepromTest, public testing::WithParamInterface<EraseCase> {};

}  // namespace

// ERASE between EWEN and EWDS: opcode 11 and the address, no data; the word reads FFFFh
// after it and its neighbours are as they were.
TEST_P(EraseWordAccessByAccess, On) {
    const EraseCase& c = GetParam();
    start_program(fitted(c.card));
    ASSERT_EQ(eeprom_write_word(c.address, 0x1234), 0);
    eeprom_read_all();
    uint8_t before[256];
    std::memcpy(before, eeprom_image, sizeof before);
    clear_trace();
    EXPECT_EQ(eeprom_erase_word(c.address), 0);
    TraceWalker t(csr_trace(), io_base);
    EXPECT_GT(expect_eeprom_erase_word(t, c.address, c.address_bits, c.class_532), 1) << "the erase takes a cycle";
    t.done();
    eeprom_read_all();
    before[2 * c.address] = before[2 * c.address + 1] = 0xFF;
    EXPECT_EQ(0, std::memcmp(before, eeprom_image, eeprom_size));
    EXPECT_EQ(screen_text(24, 10, 24), std::string(24, ' '));
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, EraseWordAccessByAccess, testing::ValuesIn(ERASE_CASES),
                         by_card<EraseCase>);

namespace {

struct SizeCase { FittedCard card; uint16_t size, bits; };
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.card.name; }
const SizeCase SIZE_CASES[] = {
    {{"maker, revision 31h", MAKER_VENDOR_ID, 0x5402, 0x31, 0, nullptr}, 128, 6},
    {{"532 class, revision 21h", MAKER_VENDOR_ID, 0x0532, 0x21, 0, nullptr}, 256, 8},
    {{"532 class, revision 31h", MAKER_VENDOR_ID, 0x0532, 0x31, 0, nullptr}, 128, 6},
    {{"532 class, revision 3Fh", MAKER_VENDOR_ID, 0x0532, 0x3F, 0, nullptr}, 128, 6},
    {{"532 class, revision 21h, 64-word chip", MAKER_VENDOR_ID, 0x0532, 0x21, 64, nullptr}, 128, 6},
    {{"1011h:0019h", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 0, nullptr}, 256, 8},
    {{"1011h:0019h, 64-word chip", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 64, nullptr}, 128, 6},
    {{"maker, 128-word chip", MAKER_VENDOR_ID, 0x5402, 0x31, 128, nullptr}, 256, 8},
    {{"532 class, revision 31h, 128-word chip", MAKER_VENDOR_ID, 0x0532, 0x31, 128, nullptr}, 256, 8},
    {{"532 class, 64-word chip, data-out low", MAKER_VENDOR_ID, 0x0532, 0x21, 64, "eeprom-data-out-low"}, 256, 8},
    {{"1011h:0019h, 64-word chip, data-out high", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 64,
      "eeprom-data-out-high"}, 256, 8},
    {{"maker, 128-word chip, data-out low", MAKER_VENDOR_ID, 0x5402, 0x31, 128, "eeprom-data-out-low"}, 128, 6},
    {{"532 class, 64-word chip, dead card", MAKER_VENDOR_ID, 0x0532, 0x21, 64, "dead-card"}, 256, 8},
};
class SizeByTheChipsAnswerOrTheControllerClass : public SerialEepromTest,
                                                 public testing::WithParamInterface<SizeCase> {};

}  // namespace

// The chip's answer decides the size; where it gives none, the controller's identity.
TEST_P(SizeByTheChipsAnswerOrTheControllerClass, On) {
    const SizeCase& c = GetParam();
    start_program(fitted(c.card));
    EXPECT_EQ(eeprom_size, c.size);
    EXPECT_EQ(eeprom_addr_bits, c.bits);
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, SizeByTheChipsAnswerOrTheControllerClass, testing::ValuesIn(SIZE_CASES),
                         by_card<SizeCase>);

namespace {

struct Identity { const char* name; uint16_t vendor, device; uint8_t revision; uint16_t size; };
const Identity IDENTITIES[] = {
    {"maker, revision 31h", MAKER_VENDOR_ID, 0x5402, 0x31, 128},
    {"maker, revision 21h", MAKER_VENDOR_ID, 0x5402, 0x21, 128},
    {"532 class, revision 21h", MAKER_VENDOR_ID, 0x0532, 0x21, 256},
    {"532 class, revision 2Fh", MAKER_VENDOR_ID, 0x0532, 0x2F, 256},
    {"532 class, revision 30h", MAKER_VENDOR_ID, 0x0532, 0x30, 128},
    {"532 class, revision 31h", MAKER_VENDOR_ID, 0x0532, 0x31, 128},
    {"532 class, revision 3Fh", MAKER_VENDOR_ID, 0x0532, 0x3F, 128},
    {"532 class, revision 40h", MAKER_VENDOR_ID, 0x0532, 0x40, 256},
    {"1011h:0019h, revision 11h", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x11, 256},
    {"1011h:0019h, revision 31h", COMPATIBLE_VENDOR, COMPATIBLE_DEVICE, 0x31, 128},
};
void PrintTo(const Identity& id, std::ostream* os) { *os << id.name; }
using Unanswered = std::tuple<Identity, const char*, int>;  // identity, fault, chip words
class WithoutTheChipsAnswerTheIdentityAlone : public SerialEepromTest,
                                              public testing::WithParamInterface<Unanswered> {};

}  // namespace

// A chip that gives no width answer (its data-out line stuck low or high, or a card that
// answers nothing) is sized by the controller's identity alone, whichever chip is fitted:
// 256 bytes on a 532-class controller, except revision 3xh, 128 on every other.
TEST_P(WithoutTheChipsAnswerTheIdentityAlone, Of) {
    const auto& [id, fault, chip_words] = GetParam();
    on_virtual_clock = true;  // sixty start-ups: their waits are not the subject
    start_program(fitted({id.name, id.vendor, id.device, id.revision, chip_words, fault}));
    eeprom_select_size();
    EXPECT_EQ(eeprom_size, id.size);
    EXPECT_EQ(eeprom_addr_bits, id.size == 256 ? 8 : 6);
}

INSTANTIATE_TEST_SUITE_P(
    SerialEepromTest, WithoutTheChipsAnswerTheIdentityAlone,
    testing::Combine(testing::ValuesIn(IDENTITIES),
                     testing::Values("eeprom-data-out-low", "eeprom-data-out-high", "dead-card"),
                     testing::Values(64, 128)),
    [](const testing::TestParamInfo<Unanswered>& row) {
        return case_name(std::string(std::get<0>(row.param).name) + ", " + std::to_string(std::get<2>(row.param)) +
                         "-word chip, " + std::get<1>(row.param));
    });

namespace {

class TheWidthProbeOnlyReads : public SerialEepromTest, public testing::WithParamInterface<int> {};

}  // namespace

// The probe is a READ cut short: it leaves every word as it was, writes nothing, and
// drives nothing onto CSR9 but the idle value and the three output lines.
TEST_P(TheWidthProbeOnlyReads, On) {
    const int chip_words = GetParam();
    sim::CardConfig card = maker_card(0x21, 0x0532);
    card.eeprom_words = chip_words;
    start_program(card);
    uint8_t before[256];
    std::memcpy(before, eeprom_image, sizeof before);
    clear_trace();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(eeprom_probe_address_bits(), chip_words == 64 ? 6 : 8);
    std::vector<Access> trace = csr_trace();
    ASSERT_FALSE(trace.empty());
    for (const Access& a : trace) {
        ASSERT_EQ(a.port, io_base + 0x48) << "CSR9 alone";
        if (a.kind == 'W') {
            ASSERT_EQ(a.value & ~0x7u, 0x4800u) << std::hex << a.value;
        }
    }
    EXPECT_EQ(trace.back(), (Access{'W', 4, static_cast<uint16_t>(io_base + 0x48), 0x4800})) << "chip select low";
    std::vector<int> bits = clocked_bits(trace, io_base);
    EXPECT_EQ(bits.size(), 3u * (4 + (chip_words == 64 ? 6 : 8))) << "no data clocked out";
    eeprom_read_all();
    EXPECT_EQ(0, std::memcmp(before, eeprom_image, eeprom_size));
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, TheWidthProbeOnlyReads, testing::Values(64, 128),
                         [](const testing::TestParamInfo<int>& row) {
                             return std::to_string(row.param) + "_word_chip";
                         });

TEST_F(SerialEepromTest, WordsAreStoredLowByteFirstAndSurviveARead) {
    start_program(maker_card(0x31));
    const uint16_t words[4] = {0xF637, 0x8765, 0x1234, 0x55AA};
    for (uint16_t a = 0; a < 4; ++a) eeprom_write_word(a, words[a]);
    std::memset(eeprom_image, 0, sizeof eeprom_image);
    eeprom_read_all();
    const uint8_t expected[8] = {0x37, 0xF6, 0x65, 0x87, 0x34, 0x12, 0xAA, 0x55};
    EXPECT_EQ(0, std::memcmp(eeprom_image, expected, 8));
}

TEST_F(SerialEepromTest, WriteSequenceEnablesWritesAndDisables) {
    start_program(maker_card(0x31));
    clear_trace();
    eeprom_write_word(0x21, 0xBEEF);
    std::vector<int> bits = clocked_bits(csr_trace(), io_base);
    std::vector<int> expected = {0, 1, 0, 0, 1, 1, 0, 0, 0, 0,  // EWEN
                                 0, 1, 0, 1, 1, 0, 0, 0, 0, 1};  // WRITE to 21h
    for (int k = 15; k >= 0; --k) expected.push_back((0xBEEF >> k) & 1);
    for (int b : {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);  // EWDS
    EXPECT_EQ(bits, expected);
    EXPECT_EQ(screen_text(24, 10, 24), std::string(24, ' '));
}

TEST_F(SerialEepromTest, Class532CommandsCarryTwoMoreAddressBits) {
    start_program(maker_card(0x21, 0x0532));
    clear_trace();
    eeprom_write_word(0x7E, 0x0102);
    std::vector<int> bits = clocked_bits(csr_trace(), io_base);
    ASSERT_EQ(bits.size(), 12u + (4 + 8 + 16) + 12u);
    EXPECT_EQ(std::vector<int>(bits.begin() + 12, bits.begin() + 24),
              (std::vector<int>{0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0}));
}

namespace {

struct BusCase { const char* bus; uint64_t read_ns; bool reads_decide; };
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.bus; }
const BusCase BUS_CASES[] = {{"this machine's bus", 0, false}, {"a bus of 5 us a read", 5000, true}};
class AWriteThatNeverEndsIsReportedAfterTheReadsAndTheTime : public SerialEepromTest,
                                                             public testing::WithParamInterface<BusCase> {};

}  // namespace

// The wait gives up only once it has read 10,000 times and the slowest chip's cycle
// has passed too, whichever comes last: on a fast bus the time holds it, on a slow one
// the reads.
TEST_P(AWriteThatNeverEndsIsReportedAfterTheReadsAndTheTime, On) {
    const BusCase& c = GetParam();
    start_program(maker_card(0x31));
    StuckBusy stuck(*pc);
    stuck.csr9_port = static_cast<uint16_t>(io_base + 0x48);
    stuck.read_ns = c.read_ns;
    set_current_machine(&stuck);
    uint64_t t0 = monotonic_ns();
    int failed = eeprom_write_word(3, 0x1111);
    uint64_t took = monotonic_ns() - t0;
    set_current_machine(recorder.get());
    EXPECT_EQ(failed, 1);
    int reads = 0;
    for (const Access& a : stuck.trace()) reads += a.kind == 'R' && a.port == stuck.csr9_port;
    EXPECT_GE(reads, 10000);
    EXPECT_GE(took, WRITE_CYCLE_BOUND_NS);
    // 10,000 reads of 5 us outlast the time bound: the wait ends at the last of them.
    if (c.reads_decide) {
        EXPECT_EQ(reads, 10000);
    }
    EXPECT_LT(took, 20 * WRITE_CYCLE_BOUND_NS + 10000 * c.read_ns * 20) << "the wait ends";
    EXPECT_EQ(screen_text(24, 10, 24), " Writing EEPROM error !!");
    EXPECT_EQ(screen_attr(24, 10), 0x14);
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, AWriteThatNeverEndsIsReportedAfterTheReadsAndTheTime,
                         testing::ValuesIn(BUS_CASES),
                         [](const testing::TestParamInfo<BusCase>& row) { return case_name(row.param.bus); });

namespace {

class SlowChipsWriteWithoutAnError : public SerialEepromTest, public testing::WithParamInterface<uint64_t> {};

}  // namespace

// Chips from a typical one to the slowest a data sheet allows (10 ms a write cycle) and
// beyond: each word written shows ready and reads back, however fast the bus.
TEST_P(SlowChipsWriteWithoutAnError, With) {
    const uint64_t cycle_ms = GetParam();
    sim::CardConfig card = maker_card(0x31);
    card.eeprom_write_ns = cycle_ms * 1'000'000;
    start_program(card);
    const uint16_t words[4] = {0x0F1E, 0x2D3C, 0x4B5A, 0x6978};
    uint64_t t0 = monotonic_ns();
    for (uint16_t a = 0; a < 4; ++a) EXPECT_EQ(eeprom_write_word(static_cast<uint16_t>(a + 8), words[a]), 0) << a;
    uint64_t took = monotonic_ns() - t0;
    EXPECT_EQ(screen_text(24, 10, 24), std::string(24, ' '));
    EXPECT_GE(took, 4 * card.eeprom_write_ns) << "each word waited for its cycle";
    eeprom_read_all();
    for (int a = 0; a < 4; ++a) EXPECT_EQ(eeprom_image[2 * (a + 8)] | eeprom_image[2 * (a + 8) + 1] << 8, words[a]);
}

INSTANTIATE_TEST_SUITE_P(SerialEepromTest, SlowChipsWriteWithoutAnError, testing::Values<uint64_t>(4, 10, 20),
                         [](const testing::TestParamInfo<uint64_t>& row) {
                             return std::to_string(row.param) + "_ms_write_cycle";
                         });

TEST_F(SerialEepromTest, ChecksumIsTheLowHalfOfTheEthernetCrc) {
    start_program(maker_card(0x31));
    // The card's default contents carry a valid checksum in word 63.
    EXPECT_EQ(eeprom_checksum(128), eeprom_image[126] | eeprom_image[127] << 8);
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        for (auto& b : eeprom_image) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(eeprom_checksum(128), reference_crc32(eeprom_image, 126) & 0xFFFF);
        EXPECT_EQ(eeprom_checksum(256), reference_crc32(eeprom_image, 254) & 0xFFFF);
        uint16_t before = eeprom_checksum(128);
        eeprom_image[126] ^= 0xFF;
        eeprom_image[127] ^= 0x55;
        EXPECT_EQ(eeprom_checksum(128), before);
    }
}

// 256 bytes: word 63, then word 127 over the image with the new word 63.
TEST_F(SerialEepromTest, ChecksumWordsOf256Bytes) {
    start_program(maker_card(0x21, 0x0532));
    eeprom_image[5] ^= 0x5A;
    eeprom_write_word(2, static_cast<uint16_t>(eeprom_image[4] | eeprom_image[5] << 8));
    eeprom_write_checksums();
    eeprom_read_all();
    EXPECT_EQ(eeprom_image[126] | eeprom_image[127] << 8, reference_crc32(eeprom_image, 126) & 0xFFFF);
    EXPECT_EQ(eeprom_image[254] | eeprom_image[255] << 8, reference_crc32(eeprom_image, 254) & 0xFFFF);
}

// 128 bytes on a 532-class card: only word 63, which keeps the first checksum.
TEST_F(SerialEepromTest, ChecksumWordOf128BytesOnA532ClassCard) {
    start_program(maker_card(0x31, 0x0532));
    eeprom_image[9] ^= 0x11;
    eeprom_write_word(4, static_cast<uint16_t>(eeprom_image[8] | eeprom_image[9] << 8));
    clear_trace();
    eeprom_write_checksums();
    std::vector<int> bits = clocked_bits(csr_trace(), io_base);
    EXPECT_EQ(bits.size(), 12u + (4 + 6 + 16) + 12u);  // one word written
    eeprom_read_all();
    EXPECT_EQ(eeprom_image[126] | eeprom_image[127] << 8, reference_crc32(eeprom_image, 126) & 0xFFFF);
}
