// The function test as the technician runs it: the real program in a pseudo-terminal,
// F2 in the expert menu, the window and its PASS / FAIL column read back through the
// control socket, on cards of every generation and with each fault of the card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <pcap/pcap.h>

#include "machine_kind.h"
#include "machines/sim/card/eeprom_file.h"
#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

constexpr int START_MS = 20000;
const std::array<uint8_t, 6> STATION{0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
constexpr int RUN_MS = 90000;  // a whole run on a loaded machine, with room to spare
constexpr int STEP_MS = 10000;
const int RESULT_ROWS[9] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
const char* const LABELS[9] = {"Internal   Loopback", "ISR        Test", "CSR        Test",
                               "EEPROM     Test",     "Perfect    Test", "Inverse    Test",
                               "Hash       Test",     "Multi_PKT  Test", "Burst_Len  Test"};

struct Case {
    std::string name;
    unsigned vendor, device_id, revision;
    const char* fault;                // nullptr: a healthy card
    std::array<int, 2> failing_rows;  // the rows that fail; 0: none
    int chip_words = 0;               // the serial EEPROM fitted; 0: the one the card's identity suggests
};

const Case CASES[] = {
    {"rev05", MAKER_VENDOR_ID, 0x5402, 0x05, nullptr, 0},
    {"rev15", MAKER_VENDOR_ID, 0x5402, 0x15, nullptr, 0},
    {"rev21", MAKER_VENDOR_ID, 0x5402, 0x21, nullptr, 0},
    {"rev25", MAKER_VENDOR_ID, 0x5402, 0x25, nullptr, 0},
    {"rev31", MAKER_VENDOR_ID, 0x5402, 0x31, nullptr, 0},
    {"c532", 0x10C9, 0x0532, 0x21, nullptr, 0},
    {"compatible", 0x1011, 0x0019, 0x11, nullptr, 0},
    {"normal_interrupt_needs_summary", MAKER_VENDOR_ID, 0x5402, 0x31, "normal-interrupt-needs-summary", 11},
    {"poll_no_unavailable", MAKER_VENDOR_ID, 0x5402, 0x31, "poll-no-unavailable", 12},
    {"perfect_filter_short_compare", MAKER_VENDOR_ID, 0x5402, 0x31, "perfect-filter-short-compare", 13},
    {"list_base_low_bits_lost", MAKER_VENDOR_ID, 0x5402, 0x31, "list-base-low-bits-lost", 13},
    {"reset_keeps_status", MAKER_VENDOR_ID, 0x5402, 0x31, "reset-keeps-status", 13},
    {"bad_frames_bit_reads_zero", MAKER_VENDOR_ID, 0x5402, 0x31, "bad-frames-bit-reads-zero", 13},
    {"interrupt_mask_ignored", MAKER_VENDOR_ID, 0x5402, 0x31, "interrupt-mask-ignored", 13},
    {"timer_continuous_ignored", MAKER_VENDOR_ID, 0x5402, 0x31, "timer-continuous-ignored", 13},
    {"perfect_filter_passes_multicast", MAKER_VENDOR_ID, 0x5402, 0x31, "perfect-filter-passes-multicast", 15},
    {"inverse_filter_passes_listed", MAKER_VENDOR_ID, 0x5402, 0x31, "inverse-filter-passes-listed", 16},
    {"hash_filter_passes_multicast", MAKER_VENDOR_ID, 0x5402, 0x31, "hash-filter-passes-multicast", 17},
    {"tx_middle_segment_skipped", MAKER_VENDOR_ID, 0x5402, 0x31, "tx-middle-segment-skipped", 18},
    {"dma_short_burst_error", MAKER_VENDOR_ID, 0x5402, 0x31, "dma-short-burst-error", 19},
    {"eeprom_write_protect", MAKER_VENDOR_ID, 0x5402, 0x31, "eeprom-write-protect", 14},
    // The pattern takes, the words written back do not: the row must not pass.
    {"eeprom_worn_out", MAKER_VENDOR_ID, 0x5402, 0x31, "eeprom-worn-out", 14},
    {"eeprom_worn_out_c532", 0x10C9, 0x0532, 0x21, "eeprom-worn-out", 14},
    // The patterns come back ANDed with the words before; those are erased and written
    // again, and the card ends with its own words.
    {"eeprom_write_only_clears", MAKER_VENDOR_ID, 0x5402, 0x31, "eeprom-write-only-clears", 14},
    {"eeprom_write_only_clears_c532", 0x10C9, 0x0532, 0x21, "eeprom-write-only-clears", 14},
    // Smaller chips than the identity suggests.
    {"c532_with_64_word_chip", 0x10C9, 0x0532, 0x21, nullptr, {0, 0}, 64},
    {"compatible_with_64_word_chip", 0x1011, 0x0019, 0x11, nullptr, {0, 0}, 64},
};

// What the card's EEPROM holds before the run: its default contents, in the text of its file.
std::string eeprom_text_of(const Case& c) {
    bool class_532 = c.device_id == 0x0532 || (c.vendor == 0x1011 && c.device_id == 0x0019);
    int words = c.chip_words != 0 ? c.chip_words : (class_532 && (c.revision & 0xF0) != 0x30 ? 128 : 64);
    std::vector<uint8_t> image = sim::default_eeprom_image(static_cast<std::size_t>(words) * 2,
                                                           static_cast<uint16_t>(c.vendor),
                                                           static_cast<uint16_t>(c.device_id), STATION);
    return sim::format_eeprom_text(image);
}

// Functions a compatible controller may lack: each fails exactly its own rows, on every
// generation on the simulated PC and once through the host machine.
struct Generation {
    const char* name;
    unsigned vendor, device_id, revision;
};
const Generation GENERATIONS[] = {
    {"rev05", MAKER_VENDOR_ID, 0x5402, 0x05}, {"rev15", MAKER_VENDOR_ID, 0x5402, 0x15},
    {"rev21", MAKER_VENDOR_ID, 0x5402, 0x21}, {"rev25", MAKER_VENDOR_ID, 0x5402, 0x25},
    {"rev31", MAKER_VENDOR_ID, 0x5402, 0x31}, {"c532", 0x10C9, 0x0532, 0x21},
    {"compatible", 0x1011, 0x0019, 0x11},
};
struct MissingFunction {
    const char* fault;
    std::array<int, 2> failing_rows;
};
const MissingFunction MISSING_FUNCTIONS[] = {
    {"auto-poll-missing", {13, 0}},      {"stopped-never-reported", {13, 0}},
    {"short-frames-dropped", {13, 0}},   {"filter-type-ignored", {16, 17}},
    {"loopback-unmarked", {18, 0}},
};

std::vector<Case> missing_function_cases(bool every_generation) {
    std::vector<Case> out;
    for (const MissingFunction& m : MISSING_FUNCTIONS) {
        for (const Generation& g : GENERATIONS) {
            if (!every_generation && std::string(g.name) != "rev31") continue;
            std::string name = std::string(m.fault) + "_" + g.name;
            for (char& c : name)
                if (c == '-') c = '_';
            out.push_back({name, g.vendor, g.device_id, g.revision, m.fault, m.failing_rows});
        }
    }
    return out;
}

bool row24_starts(const ScreenDump& d, const std::string& text) { return d.text(24, 0, static_cast<int>(text.size())) == text; }
bool at_exit_prompt(const ScreenDump& d) { return row24_starts(d, "Press and key to Exit ..."); }
bool at_failure(const ScreenDump& d) { return d.text(24, 0, 80).find("Press to Continue ... ") != std::string::npos; }
int rows_failed(const ScreenDump& d) {
    int n = 0;
    for (int row : RESULT_ROWS) n += d.text(row, 50, 4) == "FAIL" ? 1 : 0;
    return n;
}
bool menu_ready(const ScreenDump& d) { return d.attr[11][50] == 0x4B && d.text(10, 53, 17) == " Function Select "; }

}  // namespace

class FunctionTestRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
    }
    void TearDown() override { session_.reset(); }
    // The runs keep the virtual clock: on the simulated PC what F2 finds does not depend
    // on the time it waits, and the host machine keeps real time whatever the file says,
    // so its runs are those of the real clock. `card_keys` go into the card's table.
    void start(const Case& c, const std::string& args = "/v", const char* extra_fault = nullptr,
               const std::string& clock = "virtual", const std::string& card_keys = "") {
        write_file(eeprom_path(), eeprom_text_of(c));
        const char* fault = extra_fault != nullptr ? extra_fault : c.fault;
        CardText card{.vendor = c.vendor,
                      .device_id = c.device_id,
                      .revision = static_cast<int>(c.revision),
                      .irq = 11,
                      .station = "00-5A-54-12-34-56",
                      .cable = "loopback",
                      .eeprom = "card.eep",
                      .eeprom_words = c.chip_words,
                      .more = card_keys};
        if (fault != nullptr) card.faults = {fault};
        std::string path = temp_.write("machine.toml", MachineText{.clock = clock, .cards = {card}}.text());
        session_ = std::make_unique<TmuxSession>(args, machine_env(kind_, path));
        // What the program does is the subject, not the terminal: keys go straight in.
        session_->keys_through_control();
        ASSERT_TRUE(session_->started());
        ASSERT_TRUE(session_->wait_for_screen(menu_ready, START_MS, &dump_)) << dump_.shown(false);
    }
    // F2, answering each failure with Enter (or Escape), until the exit prompt.
    void run_to_exit_prompt(int* failures, const char* answer = "Enter") {
        *failures = 0;
        session_->send_keys("F2");
        for (;;) {
            ASSERT_TRUE(session_->wait_for_screen([](const ScreenDump& d) { return at_exit_prompt(d) || at_failure(d); },
                                                  RUN_MS, &dump_))
                << dump_.shown(false);
            if (at_exit_prompt(dump_)) return;
            ++*failures;
            ASSERT_LT(*failures, 20) << dump_.shown(false);
            // The key is taken when the message changes or another row fails (the next
            // failure, with the same message, may follow at once).
            std::string message = dump_.text(24, 0, 80);
            int failed_rows = rows_failed(dump_);
            session_->send_keys(answer);
            ASSERT_TRUE(session_->wait_for_screen(
                [&](const ScreenDump& d) { return d.text(24, 0, 80) != message || rows_failed(d) != failed_rows; },
                STEP_MS, &dump_))
                << dump_.shown(false);
        }
    }
    // Two keys leave the window; the menu is back with its highlight where it was.
    void leave() {
        session_->send_keys("Enter");
        ASSERT_TRUE(session_->wait_for_screen([](const ScreenDump& d) { return at_exit_prompt(d); }, 2000, &dump_));
        session_->send_keys("Enter");
        ASSERT_TRUE(session_->wait_for_screen(menu_ready, STEP_MS, &dump_)) << dump_.shown(false);
    }

    std::string eeprom_path() const { return dir_ + "/card.eep"; }

    TempDir temp_{"zntest-functest"};
    std::string dir_;
    MachineKind kind_ = MachineKind::sim;
    std::unique_ptr<TmuxSession> session_;
    ScreenDump dump_{};
};

class FunctionTestTable : public FunctionTestRun, public testing::WithParamInterface<std::tuple<Case, MachineKind>> {
protected:
    void SetUp() override {
        FunctionTestRun::SetUp();
        kind_ = std::get<1>(GetParam());
    }
};

TEST_P(FunctionTestTable, EveryRowPassesButTheOneOfTheFault) {
    const Case& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(start(c));
    int failures = 0;
    ASSERT_NO_FATAL_FAILURE(run_to_exit_prompt(&failures));
    int failing = 0;
    for (int row : RESULT_ROWS) {
        bool fail = std::find(c.failing_rows.begin(), c.failing_rows.end(), row) != c.failing_rows.end();
        failing += fail ? 1 : 0;
        EXPECT_EQ(dump_.text(row, 50, 4), fail ? "FAIL" : "PASS") << "row " << row << "\n" << dump_.shown(false);
        EXPECT_EQ(dump_.attr[row][50], fail ? 0x17 : 0x1E) << "row " << row;
    }
    EXPECT_EQ(failures, failing) << "one key wait for each failed test";
    ASSERT_NO_FATAL_FAILURE(leave());
    // The EEPROM test puts the card's own words back: byte for byte, unless the chip
    // cannot take them, which its row has said.
    bool worn = c.fault != nullptr && std::string(c.fault) == "eeprom-worn-out";
    if (worn) {
        EXPECT_NE(read_file(eeprom_path()), eeprom_text_of(c));
    } else {
        EXPECT_EQ(read_file(eeprom_path()), eeprom_text_of(c));
    }
}

std::string case_name(const testing::TestParamInfo<std::tuple<Case, MachineKind>>& i) {
    return std::get<0>(i.param).name + "_" + machine_kind_name(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(GenerationsAndFaults, FunctionTestTable,
                         testing::Combine(testing::ValuesIn(CASES), testing::Values(MachineKind::sim, MachineKind::host)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(MissingFunctions, FunctionTestTable,
                         testing::Combine(testing::ValuesIn(missing_function_cases(true)), testing::Values(MachineKind::sim)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(MissingFunctionsHost, FunctionTestTable,
                         testing::Combine(testing::ValuesIn(missing_function_cases(false)), testing::Values(MachineKind::host)),
                         case_name);

// The tests below on either machine.
class FunctionTestScreen : public FunctionTestRun, public testing::WithParamInterface<MachineKind> {
protected:
    void SetUp() override {
        FunctionTestRun::SetUp();
        kind_ = GetParam();
    }
};

// The window as it stands at a failure's key wait (the ISR test of a card whose poll
// demand reports nothing), then the marker moving on and the exit prompt.
TEST_P(FunctionTestScreen, TheWindowAsItIsDrawn) {
    // The real clock: the run is watched while it goes on, between its key waits.
    ASSERT_NO_FATAL_FAILURE(start(CASES[4], "/v", "poll-no-unavailable", "real"));
    session_->send_keys("F2");
    ASSERT_TRUE(session_->wait_for_screen(at_failure, RUN_MS, &dump_)) << dump_.shown(false);
    EXPECT_EQ(dump_.text(24, 0, 80), " Press to Continue ... " + std::string(57, ' '));
    for (int col = 0; col < 80; ++col) EXPECT_EQ(dump_.attr[24][col], 0x31) << col;
    EXPECT_EQ(dump_.text(8, 20, 36), "\xC9" + std::string(34, '\xCD') + "\xBB");
    EXPECT_EQ(dump_.text(9, 20, 36), "\xBA          Function Test           \xBA");
    EXPECT_EQ(dump_.text(10, 20, 36), "\xC7" + std::string(34, '\xC4') + "\xB6");
    EXPECT_EQ(dump_.text(20, 20, 36), "\xC8" + std::string(34, '\xCD') + "\xBC");
    for (int i = 0; i < 9; ++i) {
        std::string label = LABELS[i];
        label.resize(34, ' ');
        int row = 11 + i;
        // Columns 50..53 hold the result.
        EXPECT_EQ(dump_.text(row, 20, 30), "\xBA" + label.substr(0, 29)) << row;
        EXPECT_EQ(dump_.text(row, 54, 2), label.substr(33) + "\xBA") << row;
        for (int col = 21; col < 50; ++col) EXPECT_EQ(dump_.attr[row][col], 0x1B) << row << "," << col;
        EXPECT_EQ(dump_.attr[row][20], 0x1E);
        EXPECT_EQ(dump_.attr[row][55], 0x1E);
    }
    for (int row = 7; row <= 21; ++row) {
        EXPECT_EQ(dump_.attr[row][18], 0x20) << row;
        EXPECT_EQ(dump_.attr[row][19], 0x20) << row;
        EXPECT_EQ(dump_.attr[row][56], 0x20) << row;
        EXPECT_EQ(dump_.attr[row][57], 0x20) << row;
    }
    EXPECT_EQ(dump_.text(11, 50, 4), "PASS");
    EXPECT_EQ(dump_.attr[11][50], 0x1E);
    EXPECT_EQ(dump_.text(12, 50, 4), "FAIL");
    EXPECT_EQ(dump_.attr[12][50], 0x17);
    for (int row = 13; row <= 19; ++row) EXPECT_EQ(dump_.text(row, 50, 4), "    ") << row;

    // Going on: " Testing..." over the message, the marker on the CSR row.
    session_->send_keys("Enter");
    ASSERT_TRUE(session_->wait_for_screen([](const ScreenDump& d) { return d.text(13, 50, 4) == "TEST"; }, RUN_MS,
                                          &dump_))
        << dump_.shown(false);
    EXPECT_EQ(dump_.attr[13][50], 0x94);
    EXPECT_EQ(dump_.text(24, 0, 80), " Testing..." + std::string(69, ' '));

    ASSERT_TRUE(session_->wait_for_screen(at_exit_prompt, RUN_MS, &dump_)) << dump_.shown(false);
    for (int col = 0; col < 25; ++col) EXPECT_EQ(dump_.attr[24][col], 0x31);
    EXPECT_EQ(dump_.text(24, 25, 55), std::string(55, ' ')) << "the rest of \" Testing...\" stays";
    ASSERT_NO_FATAL_FAILURE(leave());
}

TEST_P(FunctionTestScreen, EscAtTheFirstFailureSkipsTheRestAndStillRestores) {
    ASSERT_NO_FATAL_FAILURE(start(CASES[4], "/v", "normal-interrupt-needs-summary"));
    int failures = 0;
    ASSERT_NO_FATAL_FAILURE(run_to_exit_prompt(&failures, "Escape"));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(dump_.text(11, 50, 4), "FAIL");
    for (int row = 12; row <= 19; ++row) EXPECT_EQ(dump_.text(row, 50, 4), "    ") << row;
    ASSERT_NO_FATAL_FAILURE(leave());
}

// A card that does not answer: every test fails, nothing hangs, Esc leaves, and the
// other screens come back too.
TEST_P(FunctionTestScreen, ADeadCardFailsEveryRowAndEveryScreenStillEnds) {
    ASSERT_NO_FATAL_FAILURE(start(CASES[4], "/v", "dead-card"));
    int failures = 0;
    ASSERT_NO_FATAL_FAILURE(run_to_exit_prompt(&failures));
    for (int row : RESULT_ROWS) EXPECT_EQ(dump_.text(row, 50, 4), "FAIL") << row << "\n" << dump_.shown(false);
    ASSERT_NO_FATAL_FAILURE(leave());
    ASSERT_NO_FATAL_FAILURE(run_to_exit_prompt(&failures, "Escape"));
    EXPECT_EQ(failures, 1);
    ASSERT_NO_FATAL_FAILURE(leave());
    session_->send_keys("F4");
    ASSERT_TRUE(session_->wait_for_screen([](const ScreenDump& d) { return d.text(11, 32, 12) == "PORT  SELECT"; },
                                          STEP_MS, &dump_));
    session_->send_keys("Escape");
    ASSERT_TRUE(session_->wait_for_screen(menu_ready, STEP_MS, &dump_)) << dump_.shown(false);
    session_->send_keys("Escape");
    int status = -1;
    EXPECT_TRUE(session_->wait_exit(STEP_MS, &status));
    EXPECT_EQ(status, 0);
}

TEST_P(FunctionTestScreen, WithoutInitializationNoTestRuns) {
    ASSERT_NO_FATAL_FAILURE(start(CASES[4], "u"));
    session_->send_keys("F2");
    ASSERT_TRUE(session_->wait_for_screen(
        [](const ScreenDump& d) { return row24_starts(d, " Function Test needs an initialized card."); }, STEP_MS,
        &dump_))
        << dump_.shown(false);
    EXPECT_EQ(dump_.text(9, 20, 36).find("Function Test"), std::string::npos) << "no window is drawn";
    session_->send_keys("Enter");
    ASSERT_TRUE(session_->wait_for_screen(menu_ready, STEP_MS, &dump_)) << dump_.shown(false);
}

INSTANTIATE_TEST_SUITE_P(Machines, FunctionTestScreen, ON_EVERY_MACHINE);

namespace {

std::vector<std::vector<uint8_t>> captured_frames(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) return out;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) out.emplace_back(data, data + h->caplen);
    pcap_close(p);
    return out;
}

}  // namespace

// The same run on the real clock and on the virtual one: the same screen at its end,
// failure and all, and the same frames, in the same order, in the capture.
TEST_F(FunctionTestRun, TheVirtualClockGivesTheSameScreensAndFramesAsTheRealOne) {
    struct Run {
        ScreenDump screen{};
        std::string failure;
        std::vector<std::vector<uint8_t>> frames;
    } runs[2];
    const char* clocks[2] = {"real", "virtual"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(clocks[i]);
        std::string capture = dir_ + "/" + clocks[i] + ".pcap";
        ASSERT_NO_FATAL_FAILURE(
            start(CASES[4], "/v", "hash-filter-passes-multicast", clocks[i], "capture = \"" + capture + "\"\n"));
        session_->send_keys("F2");
        ASSERT_TRUE(session_->wait_for_screen(at_failure, RUN_MS, &dump_)) << dump_.shown(false);
        runs[i].failure = dump_.shown(false);
        session_->send_keys("Enter");
        ASSERT_TRUE(session_->wait_for_screen(at_exit_prompt, RUN_MS, &dump_)) << dump_.shown(false);
        runs[i].screen = dump_;
        ASSERT_NO_FATAL_FAILURE(leave());
        session_.reset();
        runs[i].frames = captured_frames(capture);
    }
    EXPECT_EQ(runs[0].failure, runs[1].failure);
    for (int row = 0; row < 25; ++row) {
        EXPECT_EQ(runs[0].screen.text(row, 0, 80), runs[1].screen.text(row, 0, 80)) << "row " << row;
        for (int col = 0; col < 80; ++col)
            EXPECT_EQ(runs[0].screen.attr[row][col], runs[1].screen.attr[row][col]) << row << "," << col;
    }
    EXPECT_EQ(runs[0].screen.text(17, 50, 4), "FAIL");
    ASSERT_GT(runs[0].frames.size(), 100u);
    EXPECT_EQ(runs[0].frames.size(), runs[1].frames.size());
    EXPECT_TRUE(runs[0].frames == runs[1].frames) << "the frames differ";
}
