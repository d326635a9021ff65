// The station example of the README, as a station runs it and as the README writes it:
// F2 on each of three cards, the production run on the first, then zntest-report's
// verdicts and their status; the report's JUnit XML as a CI system reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "maker_vendor.h"
#include "process_run.h"
#include "report_records.h"
#include "temp_dir.h"
#include "udp_peer.h"

namespace {

struct Station {
    RunResult run;
    std::string report;  // the report file
};

// The example's machine file with this build's vendor ID, `faults` on its second card.
Station run_station(TempDir& dir, const std::string& faults, bool partner = false) {
    const std::string d = dir.path();
    std::string text = read_file(ZNTEST_SOURCE_DIR "/examples/three-cards.toml");
    std::string machine = std::regex_replace(text, std::regex("vendor = 0x5A54"), "vendor = " + maker_vendor_literal());
    if (!faults.empty())
        machine = std::regex_replace(machine, std::regex("station = \"00-5A-54-10-00-02\""),
                                     "station = \"00-5A-54-10-00-02\"\nfaults = [\"" + faults + "\"]");
    std::string env;
    if (partner) {
        // A second station whose card N shares a udp cable on 127.0.0.1 with card N here.
        std::string other = std::regex_replace(text, std::regex("vendor = 0x5A54"), "vendor = " + maker_vendor_literal());
        for (int n = 1; n <= 3; ++n) {
            const std::string here = std::to_string(free_udp_port()), there = std::to_string(free_udp_port());
            const std::string id = "00-5A-54-10-00-0" + std::to_string(n);
            machine = std::regex_replace(machine, std::regex("station = \"" + id + "\""),
                                         "station = \"" + id + "\"\ncable = \"udp\"\nlocal = \"127.0.0.1:" + here +
                                             "\"\nremote = \"127.0.0.1:" + there + "\"");
            other = std::regex_replace(other, std::regex("station = \"" + id + "\""),
                                       "station = \"00-5A-54-20-00-0" + std::to_string(n) +
                                           "\"\ncable = \"udp\"\nlocal = \"127.0.0.1:" + there +
                                           "\"\nremote = \"127.0.0.1:" + here + "\"");
        }
        dir.write("partner.toml", other);
        env = "ZNTEST_PARTNER=" + shell_quote(d + "/partner.toml") + " ";
    }
    dir.write("cards.toml", machine);
    // As the README shows it: from the source folder, the program and the script by
    // relative paths (the script changes to its work folder before it runs the program),
    // the report tool found beside the program.
    const std::string program = std::filesystem::relative(ZNTEST_BINARY, ZNTEST_SOURCE_DIR).string();
    EXPECT_NE(program.find('/'), std::string::npos) << program;
    EXPECT_EQ(std::filesystem::path(ZNTEST_REPORT_TOOL).parent_path(), std::filesystem::path(ZNTEST_BINARY).parent_path());
    Station s;
    s.run = run_shell("cd " + shell_quote(ZNTEST_SOURCE_DIR) +
                          " && timeout 900 env -u ZNTEST_CONTROL -u ZNTEST_REPORT -u ZNTEST_REPORT_TOOL ZNTEST_STATION=line-1 " + env + "ZNTEST=" +
                          shell_quote(program) + " examples/station.sh " + shell_quote(d + "/cards.toml") + " " +
                          shell_quote(d + "/work") + " >" + shell_quote(dir.file("out")) + " 2>" +
                          shell_quote(dir.file("err")),
                      dir.file("out"), dir.file("err"));
    s.report = d + "/work/report.jsonl";
    return s;
}

// The test cases of the report's JUnit XML that did not pass, as junitparser reads them.
std::string junit_cases(TempDir& dir, const std::string& report, int& status) {
    RunResult xml = run_shell(shell_quote(ZNTEST_REPORT_TOOL) + " junit " + shell_quote(report) + " >" +
                                  shell_quote(dir.file("junit.xml")) + " 2>" + shell_quote(dir.file("junit.err")),
                              dir.file("junit.xml"), dir.file("junit.err"));
    status = xml.status;
    EXPECT_EQ(xml.err, "");
    std::string out;
    int st = run_program({"/usr/bin/python3", ZNTEST_SOURCE_DIR "/tests/junit_cases.py", dir.file("junit.xml")}, {},
                         &out, 60000);
    EXPECT_EQ(exit_code(st), 0) << out;
    return out;
}

}  // namespace

TEST(ExampleStation, RunsF2OnEveryCardAndProgramsOneAndEndsWithTheVerdictsOfHealthyCards) {
    TempDir dir("zntest-station");
    ASSERT_TRUE(dir.made());
    Station s = run_station(dir, "");
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(s.run.err, "");
    const std::string v = maker_vendor_literal().substr(2);
    EXPECT_EQ(s.run.out, "line-1 00:03.0 " + v + ":5402  function_test  pass\n"
                         "line-1 00:03.0 " + v + ":5402  production_run  pass (1 pass, 1 not run)\n"
                         "line-1 00:04.0 " + v + ":5402  function_test  pass\n"
                         "line-1 00:05.0 " + v + ":5402  function_test  pass\n"
                         "4 passed, 0 failed, 0 not run\n");
    // The report behind the lines: three function tests, the template run and the programming.
    EXPECT_EQ(schema_problems(s.report), "");
    std::vector<std::string> functions;
    std::set<std::string> runs;
    for (const nlohmann::json& rec : report_records(s.report)) {
        functions.push_back(rec["function"]);
        EXPECT_EQ(rec.value("station", ""), "line-1");
        runs.insert(rec.value("run", ""));
    }
    // Five program runs, each its own.
    EXPECT_EQ(runs.size(), 5u);
    EXPECT_EQ(functions, (std::vector<std::string>{"function_test", "function_test", "function_test", "production_run",
                                                   "production_run"}));
    // As CI reads it: the template run is the one case that did not pass, and it did not run.
    int status = -1;
    std::string cases = junit_cases(dir, s.report, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::count(cases.begin(), cases.end(), '\n'), 1) << cases;
    EXPECT_NE(cases.find("| zntest.production_run | production_run | skipped | template written\n"), std::string::npos)
        << cases;
}

TEST(ExampleStation, AFaultyCardFailsTheStationWithExactlyItsFailingCasesInTheJUnitXml) {
    TempDir dir("zntest-station-fault");
    ASSERT_TRUE(dir.made());
    // List base registers that drop their low bits: the second card's register row fails.
    Station s = run_station(dir, "list-base-low-bits-lost");
    EXPECT_EQ(s.run.status, 1) << s.run.err;
    EXPECT_EQ(s.run.err, "");
    const std::string v = maker_vendor_literal().substr(2);
    EXPECT_EQ(s.run.out, "line-1 00:03.0 " + v + ":5402  function_test  pass\n"
                         "line-1 00:03.0 " + v + ":5402  production_run  pass (1 pass, 1 not run)\n"
                         "line-1 00:04.0 " + v + ":5402  function_test  fail: CSR Test: CSR3 and CSR4 test fail.\n"
                         "line-1 00:05.0 " + v + ":5402  function_test  pass\n"
                         "3 passed, 1 failed, 0 not run\n");
    int status = -1;
    std::string cases = junit_cases(dir, s.report, status);
    EXPECT_EQ(status, 1);
    std::vector<std::string> lines = lines_of(cases);
    ASSERT_EQ(lines.size(), 2u) << cases;
    // A suite for each program run and card, in the order of the runs: the faulty card's
    // F2 before the production runs.
    std::swap(lines[0], lines[1]);
    // The template run on the first card, and the one row of the faulty card with the
    // text its screen showed.
    EXPECT_NE(lines[0].find("card 00:03.0 " + v + ":5402"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("| zntest.production_run | production_run | skipped | template written"), std::string::npos);
    EXPECT_NE(lines[1].find("card 00:04.0 " + v + ":5402"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("| zntest.function_test | CSR Test | failure | CSR3 and CSR4 test fail."), std::string::npos)
        << lines[1];
}

// With a partner station (F1 and F5 on the real clock, so named as the other two-station
// runs the sanitizer run leaves out): every card's network run and wake-up test, and
// JUnit's failing cases exactly those of a faulty card ("card | class | name | failure").
void station_round(const std::string& faults, int want_status, const std::vector<std::string>& want_failing) {
    TempDir dir("zntest-station-round");
    ASSERT_TRUE(dir.made());
    Station s = run_station(dir, faults, true);
    EXPECT_EQ(s.run.status, want_status) << s.run.out << s.run.err;
    std::vector<std::string> functions;
    for (const nlohmann::json& rec : report_records(s.report)) functions.push_back(rec["function"]);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "network_run"), 3);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "wake_up_test"), 3);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "function_test"), 3);
    int status = -1;
    std::string cases = junit_cases(dir, s.report, status);
    EXPECT_EQ(status, want_status);
    std::vector<std::string> failing;
    for (const std::string& line : lines_of(cases)) {
        if (line.find("| failure |") == std::string::npos) continue;
        std::size_t card = line.find("card "), run = line.find(" run "), kind = line.find(" | failure |");
        ASSERT_NE(card, std::string::npos) << line;
        ASSERT_NE(run, std::string::npos) << line;
        std::size_t cls = line.find(" | ", run);
        failing.push_back(line.substr(card, run - card) + line.substr(cls, kind - cls) + " | failure");
    }
    EXPECT_EQ(failing, want_failing) << cases;
}

TEST(ExampleStationWolRun, WithAPartnerHealthyCardsRunF1AndF5AndTheRoundPasses) { station_round("", 0, {}); }

// A card whose transmitter flips a bit of every frame finds no responder and never gets
// the sender's ACK: those two cases alone fail.
TEST(ExampleStationWolRun, WithAPartnerOnlyTheFaultyCardsNetworkRunAndWakeUpTestFail) {
    const std::string card = "card 00:04.0 " + maker_vendor_literal().substr(2) + ":5402";
    station_round("tx-corrupts-data", 1,
                  {card + " | zntest.network_run | ping-pong master | failure",
                   card + " | zntest.wake_up_test | target magic packet | failure"});
}
