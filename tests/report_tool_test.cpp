// zntest-report, the real binary: the verdicts it gives records of an older kind (no
// verdict of their own) by the program's rules, its statuses, and the inputs it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_run.h"
#include "report_records.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// A record as zntest 2.11 wrote it before records had a verdict.
std::string old_record(const std::string& function, const std::string& outcome, const json& details, int device = 3) {
    // The record carries no "verdict" key, so the tool has to work one out from function, outcome
    // and details. Bus 0, device 3 and function 0 come back in the summary as 00:03.0; a test that
    // needs to tell two cards apart passes another device.
    json r = {{"time", "2027-01-04T03:00:00.000Z"},
              {"version", "2.11"},
              {"machine", "simulated"},
              {"card", {{"bus", 0}, {"device", device}, {"function", 0}, {"vendor_id", "5A54"}, {"device_id", "5402"},
                        {"revision", "31"}, {"network_id", "00-5A-54-00-00-2A"}, {"io_base", "0000E800"},
                        {"interrupt_line", 11}}},
              {"function", function},
              {"outcome", outcome},
              {"details", details}};
    // dump() without an indent keeps the record on one line, and the newline completes it. Records
    // can therefore be joined with + into one input, and a test can cut that last character off to
    // get a torn record.
    return r.dump() + "\n";
}

// The production run's details (the F3 screen's have no exit status).
json eeprom(const char* verify, int words_failed = 0, int words_written = 65, const char* problem = nullptr,
            bool menu = false) {
    // A null verify or problem becomes a JSON null, not a string built from a null pointer. The
    // keys are present in either case, so a record differs from another in values only.
    return {{"old_id", "00-5A-54-00-00-2A"}, {"new_id", "00-5A-54-00-00-2B"}, {"next_id", "00-5A-54-00-00-2C"},
            {"words_written", words_written},  {"words_failed", words_failed},  {"verify", verify ? json(verify) : json()},
            {"exit_status", menu ? json() : json(0)}, {"problem", problem ? json(problem) : json()}};
}

// The counters go in just as the caller gives them, so a case may list only those it is about.
// Nothing ties them to sent and received: a record with 0 frames either way can still hold a
// transmit_packet of 20.
json network(const char* side, unsigned sent, unsigned received, json counters) {
    // The std::string makes this a comparison of text; two const char* would be compared by
    // address.
    return {{"mode", std::string(side) == "master" ? "ping-pong master" : "ping-pong responder"},
            {"side", side},
            {"run_time_ms", 5000},
            {"frames_sent", sent},
            {"frames_received", received},
            {"counters", counters},
            {"tx_kbps", nullptr},
            {"rx_kbps", nullptr}};
}

// State and failure are set independently. With a failure its text stands in both final_row and
// failure; without one final_row is "End Initialize", which is where a run left early is reported
// to have stopped.
json wake_up(const char* side, int state, const char* failure) {
    return {{"side", side},   {"test", "magic packet"}, {"state", state}, {"rows", json::array({"End Initialize"})},
            {"final_row", failure ? failure : "End Initialize"}, {"failure", failure ? json(failure) : json()}};
}

// A null message makes a PASS row with an empty message, any other text a FAIL row. The record's
// outcome is not derived from the rows, so the caller has to give one that fits.
json rows(std::vector<std::pair<const char*, const char*>> results, bool stopped = false) {
    // An explicit array, because a default json is null: with no results, "rows" must still be
    // written as [].
    json out = json::array();
    for (auto [name, message] : results)
        out.push_back({{"name", name}, {"result", message ? "FAIL" : "PASS"}, {"message", message ? message : ""}});
    return {{"rows", out}, {"stopped", stopped}};
}

// googletest builds a new fixture for each test, so files written by one test are not seen by
// another. Within a test the directory is shared by all runs of the tool.
class ReportTool : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a directory to work in.
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    // The args go to the shell unquoted so that one string can hold a command and several file
    // names. A name with a space or a shell character would have to be quoted by the caller.
    RunResult tool(const std::string& args, const std::string& input = "") {
        // Written on every run, even with no input, because the shell cannot redirect from a file
        // that does not exist.
        dir_.write("stdin", input);
        // The redirections follow the cd, so stdin, out and err are names inside the temporary
        // directory, the same files that dir_.file() gives. Running there also keeps file names in
        // the tool's messages bare, as in "in.jsonl:2:".
        return run_shell("cd " + shell_quote(dir_.path()) + " && " + shell_quote(ZNTEST_REPORT_TOOL) + " " + args +
                             " <stdin >out 2>err",
                         dir_.file("out"), dir_.file("err"));
    }
    TempDir dir_{"zntest-report-tool"};
};

}  // namespace

// Each function's rules, on records without a verdict of their own: the summary's
// verdict and the tool's status for that one record.
TEST_F(ReportTool, RecordsWithoutAVerdictAreJudgedByTheProgramsRules) {
    // Deferred, collision_count and dribbling_bit are above zero on purpose: a run with them still
    // passes. With these counters a failing network case can only fail by its frame counts or its
    // outcome.
    const json clean = {{"transmit_packet", 20}, {"deferred", 3}, {"collision_count", 2}, {"dribbling_bit", 1},
                        {"packet_received", 20}, {"crc_error", 0},  {"echo_time_out", 0}};
    // Several cases come in pairs that differ in how far the run got. Interrupted with 0 words
    // written is "not run", with 12 written it is a failure; a function test cut short is "not
    // run" with no row and a failure after one. Keep both halves when changing a rule.
    struct Case {
        const char* what;
        std::string record;
        std::string verdict;  // the summary line's end
    } cases[] = {
        {"F2 all rows passed", old_record("function_test", "pass", rows({{"CSR Test", nullptr}, {"ISR Test", nullptr}})),
         "pass"},
        {"F2 a failing row", old_record("function_test", "fail", rows({{"CSR Test", "CSR3 and CSR4 test fail."}}, true)),
         "fail: CSR Test: CSR3 and CSR4 test fail."},
        {"F2 refused", old_record("function_test", "refused", rows({})), "fail: refused: the card was not initialized"},
        {"F2 cut short before a row", old_record("function_test", "keys ended", rows({})), "not run"},
        {"F2 cut short after a row", old_record("function_test", "interrupted", rows({{"Internal Loopback", nullptr}})),
         "fail: interrupted after 1 rows"},
        {"master, every frame echoed, no error", old_record("network_run", "esc", network("master", 20, 20, clean)),
         "pass"},
        {"master, a frame not echoed", old_record("network_run", "esc", network("master", 20, 19, clean)),
         "fail: 20 frames sent, 19 received"},
        {"responder, a CRC error", old_record("network_run", "esc",
                                              network("responder", 5, 5, {{"crc_error", 2}, {"rx_error_summary", 2}})),
         "fail: crc_error 2, rx_error_summary 2"},
        {"master, echo time-outs", old_record("network_run", "esc", network("master", 5, 5, {{"transmit_packet", 5}, {"echo_time_out", 1}})),
         "fail: echo_time_out 1"},
        {"no responder", old_record("network_run", "no responder", network("master", 3, 0, clean)),
         "fail: no responder"},
        {"no frame either way", old_record("network_run", "esc", network("responder", 0, 0, clean)), "not run"},
        {"target woken in each state", old_record("wake_up_test", "pass", wake_up("target", 7, nullptr)), "pass"},
        {"target failed", old_record("wake_up_test", "fail", wake_up("target", 6, "Magic packet function error")),
         "fail: Magic packet function error"},
        {"target left before the sender answered", old_record("wake_up_test", "esc", wake_up("target", 0, nullptr)),
         "not run"},
        {"sender left before the last report", old_record("wake_up_test", "esc", wake_up("sender", 4, nullptr)),
         "fail: esc at End Initialize"},
        {"sender's every report came", old_record("wake_up_test", "pass", wake_up("sender", 5, nullptr)), "pass"},
        {"programmed and verified", old_record("production_run", "programmed", eeprom("ok")), "pass"},
        {"programmed, a write that did not end", old_record("production_run", "programmed", eeprom("ok", 1)),
         "fail: 1 writes did not end"},
        {"verify failed", old_record("production_run", "verify failed",
                                     eeprom("mismatch at byte 14h: wrote 2B, read 2A")),
         "fail: verify failed: mismatch at byte 14h: wrote 2B, read 2A"},
        {"the template run", old_record("production_run", "template written", eeprom(nullptr, 0, 0)), "not run"},
        {"interrupted before a word", old_record("production_run", "interrupted", eeprom(nullptr, 0, 0)), "not run"},
        {"interrupted while writing", old_record("production_run", "interrupted", eeprom(nullptr, 0, 12)),
         "fail: interrupted"},
        {"c46.pkt unusable", old_record("production_run", "file unusable", eeprom(nullptr, 0, 0, "c46.pkt: too short")),
         "fail: file unusable: c46.pkt: too short"},
        {"upload declined", old_record("eeprom_upload", "declined", eeprom(nullptr, 0, 0, nullptr, true)), "not run"},
        {"upload verified", old_record("eeprom_upload", "programmed", eeprom("ok", 0, 65, nullptr, true)), "pass"},
        {"download not saved", old_record("eeprom_download", "not saved", eeprom(nullptr, 0, 0, "disk full", true)),
         "fail: not saved: disk full"},
        {"port chosen", old_record("port_selection", "chosen", {{"choice", "AutoSense"}, {"link", "100 Full"}}),
         "pass"},
        {"port selection left", old_record("port_selection", "esc", {{"choice", nullptr}, {"link", "none"}}),
         "not run"},
    };
    // Records of the first kind stay valid against the schema of today.
    std::string all;
    for (const Case& c : cases) all += c.record;
    dir_.write("old.jsonl", all);
    // Checked first, since a verdict on a record that the schema refuses would prove little. It is
    // not fatal, so the verdicts are still compared.
    EXPECT_EQ(schema_problems(dir_.file("old.jsonl")), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One run for each record, so that the exit status belongs to that record alone.
        RunResult r = tool("summary -", c.record);
        std::vector<std::string> lines = lines_of(r.out);
        // Fatal because lines[0] is read below; it ends the whole test, not just this case. The
        // second line is counted but its text is not compared.
        ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
        const std::string function = json::parse(c.record)["function"];
        EXPECT_EQ(lines[0], "00:03.0 5A54:5402  " + function + "  " + c.verdict);
        // rfind with position 0 is a prefix test. "fail: interrupted" expects status 1, while
        // "pass" and "not run" both expect 0.
        EXPECT_EQ(r.status, c.verdict.rfind("fail", 0) == 0 ? 1 : 0) << r.err;
        // A failed card is a result, not an error of the tool, so nothing goes to standard error.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ReportTool, OneFailingRecordAmongPassingOnesFailsEveryFormat) {
    const std::string good = old_record("port_selection", "chosen", {{"choice", "AutoSense"}, {"link", "100 Full"}});
    // Device 4 sets this card apart from the passing one, as 00:04.0 against 00:03.0 in the TAP
    // lines.
    const std::string bad = old_record("function_test", "fail", rows({{"CSR Test", "CSR3 and CSR4 test fail."}}), 4);
    dir_.write("good.jsonl", good + good);
    dir_.write("bad.jsonl", good + bad);
    for (const char* format : {"summary", "junit", "tap"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(tool(std::string(format) + " good.jsonl").status, 0);
        EXPECT_EQ(tool(std::string(format) + " good.jsonl bad.jsonl").status, 1);
        // The failing record comes first here and last in the run above, so a status taken from
        // only the last input would be caught.
        EXPECT_EQ(tool(std::string(format) + " - good.jsonl", bad).status, 1);
    }
    RunResult tap = tool("tap bad.jsonl");
    // The plan 1..2 counts records, not files. The failing row's name stands on the "not ok" line,
    // its message and the record's outcome in the indented block below.
    EXPECT_EQ(tap.out, "TAP version 13\n1..2\n"
                       "ok 1 - card 00:03.0 5A54:5402 (bad.jsonl): port_selection\n"
                       "not ok 2 - card 00:04.0 5A54:5402 (bad.jsonl): function_test: CSR Test\n"
                       "  ---\n  message: \"CSR3 and CSR4 test fail.\"\n  outcome: \"fail\"\n  ...\n");
    // Nothing read is nothing passed.
    RunResult none = tool("summary -", "");
    // Status 1, as for a failed record; status 2 is kept for input that cannot be read or is no
    // valid record.
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "zntest-report: no records\n");
}

TEST_F(ReportTool, AnInputThatCannotBeReadOrALineThatIsNoRecordEndsWithStatus2AndNamesIt) {
    const std::string good = old_record("port_selection", "chosen", {{"choice", "AutoSense"}, {"link", "100 Full"}});
    // Each broken record is a valid one with a single change, so the message can only be about
    // that change.
    json no_function = json::parse(good);
    no_function.erase("function");
    json unknown = json::parse(good);
    unknown["function"] = "coffee";
    json no_card = json::parse(good);
    no_card["card"] = nullptr;
    json bad_row = json::parse(old_record("function_test", "pass", rows({{"CSR Test", nullptr}})));
    bad_row["details"]["rows"][0]["result"] = "OK";
    json bad_verdict = json::parse(good);
    bad_verdict["verdict"] = "maybe";
    json bad_count = json::parse(old_record("network_run", "esc", network("master", 1, 1, {{"crc_error", -1}})));
    // Opening a FIFO to read blocks until a writer comes, and none does here. The tool has to
    // refuse it by its file type, or this test would hang.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir_.file("folder").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string content;  // the second line of in.jsonl ("" for a file named in args)
        std::string args;
        std::string err;
    } cases[] = {
        {"not JSON", "{\"time\":", "in.jsonl", "zntest-report: in.jsonl:2: not a valid record: not JSON\n"},
        {"an empty line", "", "in.jsonl", "zntest-report: in.jsonl:2: not a valid record: not JSON\n"},
        {"not an object", "[1,2]", "in.jsonl", "zntest-report: in.jsonl:2: not a valid record: not a JSON object\n"},
        {"no function", no_function.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: the record has no \"function\"\n"},
        {"a function of no one's", unknown.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: function \"coffee\" is none of zntest's\n"},
        {"no card outside a production run", no_card.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: card is not an object\n"},
        {"a row neither PASS nor FAIL", bad_row.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: a row's result is neither PASS nor FAIL\n"},
        {"a verdict of no one's", bad_verdict.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: verdict \"maybe\" is none of pass, fail, not run\n"},
        {"a negative counter", bad_count.dump(), "in.jsonl",
         "zntest-report: in.jsonl:2: not a valid record: details.counters.crc_error is out of range\n"},
        {"standard input", "[]", "-",
         "zntest-report: standard input:2: not a valid record: not a JSON object\n"},
        {"a missing file", "", "missing.jsonl", "zntest-report: missing.jsonl: cannot be read: No such file or directory\n"},
        {"a FIFO", "", "fifo", "zntest-report: fifo: is not a regular file\n"},
        {"a folder", "", "folder", "zntest-report: folder: is a directory, not a file\n"},
        {"an unknown command", "", "count in.jsonl", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = good + c.content + "\n";
        dir_.write("in.jsonl", input);
        // A good file beside the bad one: its records are not written either.
        dir_.write("in-good.jsonl", good);
        // The unknown command must be the first argument; after "summary" the word would be taken
        // for a file name.
        const bool command = c.args.rfind("count", 0) == 0;
        RunResult r = command ? tool(c.args) : tool("summary " + c.args + " in-good.jsonl", input);
        EXPECT_EQ(r.status, 2) << r.out;
        // The valid first line is not reported either, so the tool must check all its input before
        // it writes anything.
        EXPECT_EQ(r.out, "");
        // An empty err marks the usage case, where only the start of the usage text is looked for.
        if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
        else EXPECT_NE(r.err.find("usage: zntest-report"), std::string::npos) << r.err;
    }
    // A last line without its end: a record cut short.
    dir_.write("torn.jsonl", good + good.substr(0, good.size() - 1));
    // Only the final newline is missing and the JSON itself is whole, so the refusal rests on the
    // line's end alone.
    RunResult torn = tool("junit torn.jsonl");
    EXPECT_EQ(torn.status, 2);
    EXPECT_EQ(torn.err, "zntest-report: torn.jsonl:2: not a valid record: the line does not end: a record cut short\n");
    EXPECT_EQ(torn.out, "");
}
