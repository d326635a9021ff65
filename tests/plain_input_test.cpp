// The real binary with keys on standard input and its output in files (neither is a
// terminal): what a production script or a pipe sees.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ui/keyboard.h"
#include "platform/hosted/hosted.h"
#include "machine_text.h"
#include "process_run.h"
#include "program_fixture.h"
#include "temp_dir.h"

namespace {

// The folder of the machine files; it goes when the test program ends.
std::string temp_path(const std::string& name) {
    static const TempDir dir("zntest-plain");
    return dir.file(name);
}

// `timeout` ends a run that hangs, with a status no case expects.
RunResult run_zntest(const std::string& args, const std::string& machine_file, const std::string& input) {
    return run_plain(
        PlainRun{.args = args, .env = {{"ZNTEST_MACHINE", machine_file}}, .unset = {"ZNTEST_CONTROL"}, .input = input});
}

std::string machine_file(const std::string& name, const std::string& text) {
    std::string path = temp_path(name + ".toml");
    write_file(path, text);
    return path;
}

std::string maker_cards(int count) {
    MachineText m;
    for (int i = 0; i < count; ++i) m.cards.push_back(CardText{.device = 3 + i});
    return m.text();
}

// A vendor that is none of the accepted identities.
const std::string FOREIGN_CARD = CardText{.vendor = 0x1B2C, .device_id = 0x0533}.text();
const char* QUESTION = "Countinue to run this program?(Y/N)";

}  // namespace

TEST(PlainInput, EndOfInputAtTheForeignCardQuestionEndsTheRunUnanswered) {
    std::string foreign = machine_file("foreign", FOREIGN_CARD);
    // No input at all, Esc (which this question ignores), keys that answer nothing.
    for (const char* input : {"", "\x1b", "\x1bxq\r"}) {
        SCOPED_TRACE(testing::Message() << "input of " << std::string(input).size() << " keys");
        RunResult r = run_zntest("/v", foreign, input);
        EXPECT_EQ(r.status, hosted::END_OF_INPUT_STATUS);
        EXPECT_NE(r.out.find(QUESTION), std::string::npos) << r.out;
        EXPECT_EQ(r.err, std::string("zntest: end of input at the question \"") + QUESTION +
                             "\": the run ends unanswered\n");
    }
    // An answer still goes on with the card; the input's end then leaves the menu as Esc.
    RunResult yes = run_zntest("/v", foreign, "y");
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.err, "");
}

TEST(PlainInput, AHundredPipedKeysAllArrive) {
    // Two cards: the selection prompt echoes every key, and ignores all but a card
    // number. 99 keys it ignores, then the second card: only with all 100 seen does
    // the run go on to the menu (and end there with the input, status 0).
    std::string two = machine_file("two", maker_cards(2));
    std::string keys = std::string(99, 'x') + "2";
    RunResult r = run_zntest("", two, keys);
    EXPECT_EQ(r.status, 0) << r.err;
    // The echo row lies below the prompt: its keys start a line of their own.
    EXPECT_NE(r.out.find("('Q' or ESC for quit)\n" + keys), std::string::npos) << r.out;
}

TEST(PlainInput, UsageNeedsNoMachine) {
    const char* usage =
        "  Usage:  zntest [options]\n\n  u            Execute program without initialize"
        "\n  eep          Auto Programing Eeprom\n  /v           Expert mode\n";
    std::string syntax = machine_file("syntax", "[[card]]\nbus = = 0\n");
    std::string unknown = machine_file("unknown", maker_cards(1) + "speed = 10\n");
    for (const std::string& path : {syntax, unknown, temp_path("no-such-file.toml")}) {
        RunResult r = run_zntest("/h", path, "");
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.out, usage) << path;
        EXPECT_EQ(r.err, "") << path;
    }
}

TEST(PlainInput, MoreThanEightCardsAreCountedAndTheFirstEightListed) {
    std::string ten = machine_file("ten", maker_cards(10));
    // '9' is no card of the list; '8' is the last one listed.
    RunResult r = run_zntest("", ten, "98");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("There are 10 PCI network cards on the system, the first 8 are listed.\n\n"),
              std::string::npos)
        << r.out;
    std::string vendor = maker_vendor_digits();
    for (int i = 1; i <= 8; ++i)
        EXPECT_NE(r.out.find("      " + std::to_string(i) + "          " + vendor + "   ----   5402\n"),
                  std::string::npos)
            << i;
    EXPECT_EQ(r.out.find("      9          "), std::string::npos);
    // Status 0: '8' chose a card (the input's end at the list would quit, status 1).
    EXPECT_NE(r.out.find("('Q' or ESC for quit)\n98"), std::string::npos);
}

// A key wait that Esc does not answer, and that does not say so: once the input has
// ended the run is ended as well, rather than answering Esc forever.
class EndOfInputDeathTest : public ProgramTest {};

TEST_F(EndOfInputDeathTest, AKeyWaitThatIgnoresEscEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boot_card(maker_card(0x31));
    EXPECT_EXIT(
        {
            hosted::keys_end_of_input();
            for (;;)
                if (wait_key() == 'y') break;
            std::exit(0);
        },
        testing::ExitedWithCode(hosted::END_OF_INPUT_STATUS), "end of input at a key wait that Esc does not answer");
}

// Until then each read answers Esc as the keyboard gives it, character and scan code: a
// loop that looks at either leaves.
TEST_F(EndOfInputDeathTest, EachReadAnswersEscWithItsScanCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boot_card(maker_card(0x31));
    EXPECT_EXIT(
        {
            hosted::keys_end_of_input();
            bool waiting = key_waiting() != 0;
            read_key();
            std::fprintf(stderr, "waiting %d, character %02X scan %02X, then %02X\n", waiting, key_ascii, key_scan,
                         wait_key());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "waiting 1, character 1B scan 01, then 1B\n");
}
