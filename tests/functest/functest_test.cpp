// The function test's routines on simulated cards of every generation: a healthy card
// passes each of them, and each fault of the card makes exactly its own test fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/adapter_irq.h"
#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "access_sequences.h"
#include "base/netdiag/frames.h"
#include "functest/runner.h"
#include "card_names.h"
#include "program_fixture.h"

namespace {

struct Generation {
    const char* name;
    uint16_t vendor, device;
    uint8_t revision;
    int chip_words = 0;  // the serial EEPROM fitted; 0: the one the identity suggests
};
const Generation GENERATIONS[] = {
    {"rev05", MAKER_VENDOR_ID, 0x5402, 0x05}, {"rev15", MAKER_VENDOR_ID, 0x5402, 0x15},
    {"rev21", MAKER_VENDOR_ID, 0x5402, 0x21}, {"rev25", MAKER_VENDOR_ID, 0x5402, 0x25},
    {"rev31", MAKER_VENDOR_ID, 0x5402, 0x31}, {"c532", 0x10C9, 0x0532, 0x21},
    {"compatible", 0x1011, 0x0019, 0x11},     {"vendor1113", 0x1113, 0x1216, 0x10},
    {"c532_64_word_chip", 0x10C9, 0x0532, 0x21, 64}, {"compatible_64_word_chip", 0x1011, 0x0019, 0x11, 64},
};

struct Routine {
    const char* name;
    TestResult (*run)();
};
TestResult loopback() { return test_internal_loopback(0x400); }
const Routine ROUTINES[] = {
    {"loopback", loopback},          {"isr", test_isr},
    {"csr0", test_csr0},             {"csr3_csr4", test_csr3_csr4},
    {"csr5", test_csr5},             {"csr6", test_csr6},
    {"csr7", test_csr7},             {"csr11", test_csr11},
    {"eeprom", test_eeprom},         {"perfect", test_perfect_filter},
    {"inverse", test_inverse_filter}, {"hash", test_hash_filter},
    {"multi_packet", test_multi_packet}, {"burst_length", test_burst_length},
};

sim::CardConfig card_of(const Generation& g) {
    sim::CardConfig c;
    c.vendor = g.vendor;
    c.device_id = g.device;
    c.revision = g.revision;
    c.eeprom_words = g.chip_words;
    return c;
}

}  // namespace

class FunctionTestRoutines : public ProgramTest {
protected:
    // What the routines find does not depend on the time they wait: the virtual clock.
    FunctionTestRoutines() { on_virtual_clock = true; }
    // Sets up the program as the runner leaves it before its first step.
    void prepare(const sim::CardConfig& card) {
        ASSERT_NO_FATAL_FAILURE(start_program(card));
        if (adapter.is_532_class) {
            adapter.csr14_value = 0xFFFFFF7F;
            csr_write(CSR14, 0xFFFFFF7F);
        }
        adapter.op_mode &= ~0x00200000u;
        adapter_init();
        build_test_hash_table();
        hook_adapter_irq(irq_line(), adapter_isr);
    }
    void finish() {
        csr_write(CSR7, 0);
        csr_write(CSR5, 0xFFFFFFFF);
        unhook_adapter_irq();
    }
    // The names of the routines that failed.
    std::string failures() {
        std::string out;
        for (const Routine& r : ROUTINES)
            if (r.run() != TEST_PASS) out += std::string(out.empty() ? "" : " ") + r.name;
        return out;
    }
};

class HealthyCard : public FunctionTestRoutines, public testing::WithParamInterface<Generation> {};

TEST_P(HealthyCard, PassesEveryTest) {
    ASSERT_NO_FATAL_FAILURE(prepare(card_of(GetParam())));
    uint8_t before[256];
    std::memcpy(before, eeprom_image, sizeof before);
    uint16_t size = eeprom_size;
    EXPECT_EQ(failures(), "");
    finish();
    eeprom_read_all();
    EXPECT_EQ(eeprom_size, size);
    EXPECT_EQ(0, std::memcmp(before, eeprom_image, size)) << "the EEPROM as it was";
}

INSTANTIATE_TEST_SUITE_P(EveryGeneration, HealthyCard, testing::ValuesIn(GENERATIONS),
                         [](const testing::TestParamInfo<Generation>& i) { return std::string(i.param.name); });

namespace {

struct FaultCase {
    const char* fault;
    const char* fails;  // the one routine that must fail
};
const FaultCase FAULT_CASES[] = {
    {"normal-interrupt-needs-summary", "loopback"},
    {"poll-no-unavailable", "isr"},
    {"perfect-filter-short-compare", "csr0"},
    {"list-base-low-bits-lost", "csr3_csr4"},
    {"reset-keeps-status", "csr5"},
    {"bad-frames-bit-reads-zero", "csr6"},
    {"interrupt-mask-ignored", "csr7"},
    {"timer-continuous-ignored", "csr11"},
    {"perfect-filter-passes-multicast", "perfect"},
    {"inverse-filter-passes-listed", "inverse"},
    {"hash-filter-passes-multicast", "hash"},
    {"tx-middle-segment-skipped", "multi_packet"},
    {"dma-short-burst-error", "burst_length"},
    {"eeprom-write-protect", "eeprom"},
    {"eeprom-worn-out", "eeprom"},  // the pattern takes, the words written back do not
    {"eeprom-write-only-clears", "eeprom"},  // the patterns come back ANDed with what was there
};

// Functions a compatible controller may lack, found on one: on every generation.
const FaultCase MISSING_FUNCTION_CASES[] = {
    {"auto-poll-missing", "csr0"},
    {"stopped-never-reported", "csr5"},
    {"short-frames-dropped", "csr6"},
    {"filter-type-ignored", "inverse hash"},
    {"loopback-unmarked", "multi_packet"},
};

std::string fault_test_name(const char* fault) {
    std::string n = fault;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

}  // namespace

class FaultyCard : public FunctionTestRoutines, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyCard, FailsOnlyTheTestOfItsFunction) {
    sim::CardConfig card = card_of(GENERATIONS[4]);
    card.faults.set(simcard::fault_named(GetParam().fault));
    ASSERT_NO_FATAL_FAILURE(prepare(card));
    EXPECT_EQ(failures(), GetParam().fails);
    finish();
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultyCard, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& i) { return fault_test_name(i.param.fault); });

class CardLackingAFunction : public FunctionTestRoutines,
                             public testing::WithParamInterface<std::tuple<FaultCase, Generation>> {};

TEST_P(CardLackingAFunction, FailsOnlyTheTestsOfThatFunction) {
    const auto& [fault, generation] = GetParam();
    sim::CardConfig card = card_of(generation);
    card.faults.set(simcard::fault_named(fault.fault));
    ASSERT_NO_FATAL_FAILURE(prepare(card));
    EXPECT_EQ(failures(), fault.fails);
    finish();
}

INSTANTIATE_TEST_SUITE_P(EveryGeneration, CardLackingAFunction,
                         testing::Combine(testing::ValuesIn(MISSING_FUNCTION_CASES), testing::ValuesIn(GENERATIONS)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, Generation>>& i) {
                             return fault_test_name(std::get<0>(i.param).fault) + "_" + std::get<1>(i.param).name;
                         });

// A filter test judges each frame by the capture of that frame's own interrupts: a
// transmitter that hangs from one entry on must fail the test, also where every entry
// after it expects what the frame before it got, so that a stale capture would pass.
TEST_F(FunctionTestRoutines, AFilterTestPassesOnlyOnTheCaptureOfEachFrame) {
    struct Case {
        const char* name;
        TestResult (*run)();
        int hang_at;  // the entry (1-based) whose frame never goes out
    };
    const Case cases[] = {
        {"perfect", test_perfect_filter, 21},  // 20..22 not received
        {"inverse", test_inverse_filter, 21},  // 20..22 received
        {"hash", test_hash_filter, 19},        // 18..22 not received
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(prepare(card_of(GENERATIONS[4])));
        const uint8_t* hang_address = test_address_table[c.hang_at - 1].address;
        bool hung = false;
        recorder->before_write = [&](const Access& a) {
            if (hung || a.kind != 'W' || a.port != io_base + 8 * CSR1) return;
            if (std::memcmp(tx_buf[0], hang_address, 6) != 0) return;
            hung = true;
            pc->control("fault tx-stalls on");
        };
        EXPECT_EQ(c.run(), TEST_FAIL);
        recorder->before_write = nullptr;
        EXPECT_TRUE(hung) << "the entry's frame was polled";
        finish();
    }
}

// The EEPROM test's command sequence, access by access: read, the four patterns, read,
// the four words written back, read. A word that did not come back is erased and written
// once more, and everything read again; the row fails on every chip it had to do that on,
// and the test tells whether the words are back.
TEST_F(FunctionTestRoutines, TheEepromTestErasesAndWritesAgainAWordThatDidNotComeBack) {
    static const uint16_t PATTERN[4] = {0xF637, 0x8765, 0x1234, 0x55AA};
    enum class Again { none, not_back };  // the words written once more: none, or each not read back
    struct Case {
        const char* name;
        Generation card;
        const char* fault;
        bool blank_first;  // words 0..3 erased to FFFFh before the test
        TestResult result;
        bool restored;
        Again again;
    };
    const Case cases[] = {
        {"healthy", GENERATIONS[4], nullptr, false, TEST_PASS, true, Again::none},
        {"healthy, blank words", GENERATIONS[4], nullptr, true, TEST_PASS, true, Again::none},
        {"write-protected", GENERATIONS[4], "eeprom-write-protect", false, TEST_FAIL, true, Again::none},
        {"data-out high", GENERATIONS[4], "eeprom-data-out-high", false, TEST_FAIL, true, Again::none},
        {"write only clears", GENERATIONS[4], "eeprom-write-only-clears", false, TEST_FAIL, true, Again::not_back},
        {"write only clears, 532", GENERATIONS[5], "eeprom-write-only-clears", false, TEST_FAIL, true, Again::not_back},
        // The patterns read back right (FFFFh AND a pattern is the pattern): the failure
        // shows only in the write-back.
        {"write only clears, blank words", GENERATIONS[4], "eeprom-write-only-clears", true, TEST_FAIL, true,
         Again::not_back},
        {"worn out", GENERATIONS[4], "eeprom-worn-out", false, TEST_FAIL, false, Again::not_back},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CardConfig card = card_of(c.card);
        if (c.fault != nullptr) card.faults.set(simcard::fault_named(c.fault));
        ASSERT_NO_FATAL_FAILURE(prepare(card));
        if (c.blank_first) {
            for (uint16_t w = 0; w < 4; ++w) ASSERT_EQ(eeprom_erase_word(w), 0);
        }
        int words = eeprom_size / 2, bits = eeprom_addr_bits;
        bool class_532 = adapter.is_532_class != 0;
        eeprom_test_restored = !c.restored;
        clear_trace();
        EXPECT_EQ(test_eeprom(), c.result);
        EXPECT_EQ(eeprom_test_restored, c.restored);

        TraceWalker t(csr_trace(), io_base);
        std::vector<uint16_t> before = expect_eeprom_read_all(t, words, bits);
        ASSERT_EQ(before.size(), static_cast<std::size_t>(words));
        if (c.blank_first && c.fault == nullptr) {
            EXPECT_EQ(before[0] & before[1] & before[2] & before[3], 0xFFFF);
        }
        for (int w = 0; w < 4; ++w) expect_eeprom_write_word(t, w, PATTERN[w], bits, class_532);
        std::vector<uint16_t> patterns = expect_eeprom_read_all(t, words, bits);
        for (int w = 0; w < 4; ++w) expect_eeprom_write_word(t, w, before[static_cast<std::size_t>(w)], bits, class_532);
        std::vector<uint16_t> back = expect_eeprom_read_all(t, words, bits);
        ASSERT_EQ(back.size(), static_cast<std::size_t>(words));
        int again = 0;
        for (int w = 0; w < 4; ++w) {
            auto k = static_cast<std::size_t>(w);
            if (c.fault != nullptr && std::string(c.fault) == "eeprom-write-only-clears") {
                EXPECT_EQ(patterns[k], PATTERN[w] & before[k]) << "word " << w;
            }
            if (back[k] == before[k]) continue;
            ++again;
            expect_eeprom_erase_word(t, w, bits, class_532);
            expect_eeprom_write_word(t, w, before[k], bits, class_532);
        }
        if (c.again == Again::none) {
            EXPECT_EQ(again, 0);
        } else {
            EXPECT_GT(again, 0);
        }
        std::vector<uint16_t> last = again > 0 ? expect_eeprom_read_all(t, words, bits) : back;
        t.done();
        EXPECT_TRUE(t.ok());
        ASSERT_EQ(last.size(), static_cast<std::size_t>(words));
        for (int w = 0; w < 4; ++w) {
            auto k = static_cast<std::size_t>(w);
            EXPECT_EQ(last[k] == before[k], c.restored) << "word " << w;
            EXPECT_EQ(eeprom_image[2 * w] | eeprom_image[2 * w + 1] << 8, last[k]) << "the image freshly read";
        }
        finish();
    }
}

// The burst length test's own register sequence, after its adapter_init: reception
// stopped, the loopback mode with store and forward, then for each of the six burst
// lengths the bus mode and ten poll demands.
TEST_F(FunctionTestRoutines, TheBurstLengthTestWritesItsSequence) {
    ASSERT_NO_FATAL_FAILURE(prepare(card_of(GENERATIONS[4])));
    clear_trace();
    adapter_init();
    std::size_t init_accesses = csr_trace().size();
    clear_trace();
    ASSERT_EQ(test_burst_length(), TEST_PASS);
    std::vector<Access> trace = csr_trace();
    ASSERT_GT(trace.size(), init_accesses);
    trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(init_accesses));
    TraceWalker w(trace, io_base);
    uint32_t v = w.read(CSR6);
    w.write(CSR6, v & ~2u);
    w.write(CSR6, v | 0x002004C8);
    for (int b = 0; b <= 5; ++b) {
        w.write(CSR0, (1u << (b + 8)) | 0x4000);
        for (int i = 0; i < 10; ++i) w.write(CSR1, 0x0000FFFF);
    }
    w.done();
    EXPECT_TRUE(w.ok());
    finish();
}

// A thousand runs on healthy cards of every generation, one after the other on each,
// with no spurious FAIL (on the virtual clock; the benchmark runs them on the real one
// with every core busy). ZNTEST_FUNCTEST_SOAK_RUNS sets another number of runs (the
// test command's sanitizer builds run a tenth), dealt evenly to the generations.
class FunctionTestSoak : public FunctionTestRoutines, public testing::WithParamInterface<Generation> {};

constexpr std::size_t SOAK_RUNS = 1000;
static_assert(SOAK_RUNS % std::size(GENERATIONS) == 0);

static std::size_t soak_runs_per_generation() {
    const char* v = std::getenv("ZNTEST_FUNCTEST_SOAK_RUNS");
    const std::size_t runs = v != nullptr && *v != 0 ? std::strtoul(v, nullptr, 10) : SOAK_RUNS;
    return std::max<std::size_t>(1, runs / std::size(GENERATIONS));
}

TEST_P(FunctionTestSoak, RunsOnAHealthyCardPassEveryTest) {
    const std::size_t runs = soak_runs_per_generation();
    std::printf("function test soak: %zu runs on %s\n", runs, GetParam().name);
    for (std::size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(prepare(card_of(GetParam())));
        ASSERT_EQ(failures(), "");
        finish();
    }
}

INSTANTIATE_TEST_SUITE_P(AThousandRuns, FunctionTestSoak, testing::ValuesIn(GENERATIONS),
                         [](const testing::TestParamInfo<Generation>& i) { return std::string(i.param.name); });
