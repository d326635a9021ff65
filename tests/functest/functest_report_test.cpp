// The function test's record from the real binary: its rows and the failure text
// match what the screen showed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "machine_text.h"
#include "report_records.h"
#include "scripted_program.h"
#include "temp_dir.h"

namespace {

constexpr int RUN_MS = 120000;
constexpr int FIRST_ROW = 11, LABEL_COL = 21, RESULT_COL = 50, MESSAGE_ROW = 24;

// Cells as text, blanks at both ends cut and runs of blanks made one.
std::string words(const std::string& cells) {
    std::string out;
    for (char c : cells)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

TEST(FunctionTestReport, OneFaultGivesOneFailingRowWhoseNameAndMessageMatchTheScreen) {
    TempDir dir("zntest-f2report");
    ASSERT_TRUE(dir.made());
    const std::string d = dir.path();
    // List base registers that drop their low bits: the register row fails.
    dir.write("card.toml", MachineText{.cards = {CardText{.faults = {"list-base-low-bits-lost"}}}}.text());
    {
        ScriptedProgram p(d, {"/v"}, {{"ZNTEST_MACHINE", d + "/card.toml"}, {"ZNTEST_REPORT", d + "/report.jsonl"}});
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.wait_for_text("Function Select", RUN_MS)) << p.err();
        ASSERT_EQ(p.keys("{F2}").status, 0);
        // The run waits at its failure with the message showing.
        ASSERT_TRUE(p.wait_for_text("Press to Continue", RUN_MS)) << p.screen_text();
        std::vector<std::string> at_failure = p.screen_codes();
        ASSERT_FALSE(at_failure.empty());
        ASSERT_EQ(p.keys("x").status, 0);
        ASSERT_TRUE(p.wait_for_text("Press and key to Exit", RUN_MS)) << p.screen_text();
        std::vector<std::string> at_end = p.screen_codes();
        ASSERT_FALSE(at_end.empty());
        ASSERT_EQ(p.keys("xx").status, 0);
        ASSERT_TRUE(p.wait_for_text("Function Select", RUN_MS)) << p.screen_text();
        ASSERT_EQ(p.keys("{Esc}").status, 0);
        EXPECT_EQ(p.wait_exit(RUN_MS), 0);

        EXPECT_EQ(schema_problems(d + "/report.jsonl"), "");
        std::vector<nlohmann::json> records = report_records(d + "/report.jsonl");
        ASSERT_EQ(records.size(), 1u);
        const nlohmann::json& r = records[0];
        EXPECT_EQ(r["function"], "function_test");
        EXPECT_EQ(r["outcome"], "fail");
        EXPECT_EQ(r["details"]["stopped"], false);
        const nlohmann::json& rows = r["details"]["rows"];
        ASSERT_EQ(rows.size(), 9u);
        // Every row as the window shows it at the end: its label and PASS or FAIL.
        int failing = -1;
        for (int i = 0; i < 9; ++i) {
            const std::string& screen_row = at_end[FIRST_ROW + i];
            SCOPED_TRACE(screen_row);
            EXPECT_EQ(rows[i]["name"], words(screen_row.substr(LABEL_COL, RESULT_COL - LABEL_COL)));
            EXPECT_EQ(rows[i]["result"], screen_row.substr(RESULT_COL, 4));
            if (rows[i]["result"] == "FAIL") {
                EXPECT_EQ(failing, -1) << "a second failing row";
                failing = i;
            } else {
                EXPECT_EQ(rows[i]["message"], "");
            }
        }
        ASSERT_GE(failing, 0);
        // The failing row and its message, as they stood while the run waited there.
        EXPECT_EQ(at_failure[FIRST_ROW + failing].substr(RESULT_COL, 4), "FAIL");
        std::string message = words(at_failure[MESSAGE_ROW]);
        ASSERT_NE(message.find(" Press to Continue"), std::string::npos) << message;
        EXPECT_EQ(rows[failing]["message"], message.substr(0, message.find(" Press to Continue")));
        EXPECT_EQ(rows[failing]["message"], "CSR3 and CSR4 test fail.");
    }
}

// The EEPROM row says whether the card got its own words back: on a chip whose WRITE
// only clears bits they are back once erased and written again, on worn-out cells not.
// The row fails either way.
TEST(FunctionTestReport, TheEepromRowSaysWhetherTheWordsAreBack) {
    struct Case { const char* fault; bool restored; };
    const Case cases[] = {{"eeprom-write-only-clears", true}, {"eeprom-worn-out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir("zntest-f2eeprom");
        ASSERT_TRUE(dir.made());
        const std::string d = dir.path();
        dir.write("card.toml", MachineText{.clock = "virtual", .cards = {CardText{.faults = {c.fault}}}}.text());
        ScriptedProgram p(d, {"/v"}, {{"ZNTEST_MACHINE", d + "/card.toml"}, {"ZNTEST_REPORT", d + "/report.jsonl"}});
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.wait_for_text("Function Select", RUN_MS)) << p.err();
        ASSERT_EQ(p.keys("{F2}").status, 0);
        ASSERT_TRUE(p.wait_for_text("Press to Continue", RUN_MS)) << p.screen_text();
        ASSERT_EQ(p.keys("x").status, 0);
        ASSERT_TRUE(p.wait_for_text("Press and key to Exit", RUN_MS)) << p.screen_text();
        ASSERT_EQ(p.keys("xx").status, 0);
        ASSERT_TRUE(p.wait_for_text("Function Select", RUN_MS)) << p.screen_text();
        ASSERT_EQ(p.keys("{Esc}").status, 0);
        EXPECT_EQ(p.wait_exit(RUN_MS), 0);

        EXPECT_EQ(schema_problems(d + "/report.jsonl"), "");
        std::vector<nlohmann::json> records = report_records(d + "/report.jsonl");
        ASSERT_EQ(records.size(), 1u);
        const nlohmann::json& rows = records[0]["details"]["rows"];
        ASSERT_EQ(rows.size(), 9u);
        for (int i = 0; i < 9; ++i) {
            SCOPED_TRACE(rows[i].dump());
            if (rows[i]["name"] != "EEPROM Test") {
                EXPECT_FALSE(rows[i].contains("words_restored"));
                EXPECT_EQ(rows[i]["result"], "PASS");
                continue;
            }
            EXPECT_EQ(rows[i]["result"], "FAIL");
            EXPECT_EQ(rows[i]["words_restored"], c.restored);
        }
    }
}

// The record is written when the result is known, not when the screen is left: a run
// that ends at "Press and key to Exit" keeps it. A run cut short at a failure's key
// wait gets one saying how it ended, with the rows it had.
TEST(FunctionTestReport, EveryEndOfTheRunLeavesItsRecord) {
    struct Case {
        const char* what;
        bool failing_card;
        const char* wait_for;  // where the run is ended
        int sig;               // 0: by the keys' {until}, which does not see its text
        int status;
        const char* outcome;
        std::size_t rows;      // rows with a result
    } cases[] = {
        {"signal at the closing key", false, "Press and key to Exit", SIGTERM, 128 + SIGTERM, "pass", 9},
        {"keys ended at the closing key", false, "Press and key to Exit", 0, 11, "pass", 9},
        {"signal at a failure", true, "Press to Continue", SIGTERM, 128 + SIGTERM, "interrupted", 0},
        {"keys ended at a failure", true, "Press to Continue", 0, 11, "keys ended", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("zntest-f2ends");
        ASSERT_TRUE(dir.made());
        const std::string d = dir.path();
        CardText card;
        if (c.failing_card) card.faults = {"list-base-low-bits-lost"};
        dir.write("card.toml", MachineText{.cards = {card}}.text());
        {
            ScriptedProgram p(d, {"/v"}, {{"ZNTEST_MACHINE", d + "/card.toml"}, {"ZNTEST_REPORT", d + "/report.jsonl"}});
            ASSERT_TRUE(p.started());
            if (c.sig != 0) {
                ASSERT_TRUE(p.wait_for_text("Function Select", RUN_MS)) << p.err();
                ASSERT_EQ(p.keys("{F2}").status, 0);
                ASSERT_TRUE(p.wait_for_text(c.wait_for, RUN_MS)) << p.screen_text();
                ASSERT_TRUE(p.signal(c.sig));
            } else {
                p.type(std::string("{F2}{until \"") + c.wait_for + "\" 120}{until \"not on the screen\" 1}");
            }
            EXPECT_EQ(p.wait_exit(RUN_MS), c.status) << p.err();
        }
        EXPECT_EQ(schema_problems(d + "/report.jsonl"), "");
        std::vector<nlohmann::json> records = report_records(d + "/report.jsonl");
        ASSERT_EQ(records.size(), 1u);
        const nlohmann::json& r = records[0];
        EXPECT_EQ(r["function"], "function_test");
        EXPECT_EQ(r["outcome"], c.outcome);
        const nlohmann::json& rows = r["details"]["rows"];
        if (c.failing_card) {
            // Cut short at its failure: the rows up to the failing one, that one FAIL.
            ASSERT_GE(rows.size(), 1u) << r;
            EXPECT_LT(rows.size(), 9u) << r;
            EXPECT_EQ(rows.back()["result"], "FAIL") << r;
        } else {
            EXPECT_EQ(rows.size(), c.rows) << r;
        }
    }
}
