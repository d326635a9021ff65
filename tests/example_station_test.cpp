// The station example of the README, as a station runs it and as the README writes it:
// F2 on each of three cards, the production run on the first, one line per card from
// the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "maker_vendor.h"
#include "process_run.h"
#include "report_records.h"
#include "temp_dir.h"

TEST(ExampleStation, RunsF2OnEveryCardAndProgramsOneAndPrintsALinePerCard) {
    TempDir dir("zntest-station");
    ASSERT_TRUE(dir.made());
    const std::string d = dir.path();
    // The example's machine file with this build's vendor ID.
    std::string text = read_file(ZNTEST_SOURCE_DIR "/examples/three-cards.toml");
    std::string machine = std::regex_replace(text, std::regex("vendor = 0x5A54"), "vendor = " + maker_vendor_literal());
    dir.write("cards.toml", machine);
    // As the README shows it: from the source folder, the program and the script by
    // relative paths (the script changes to its work folder before it runs the program).
    const std::string program = std::filesystem::relative(ZNTEST_BINARY, ZNTEST_SOURCE_DIR).string();
    ASSERT_NE(program.find('/'), std::string::npos) << program;
    RunResult r = run_shell("cd " + shell_quote(ZNTEST_SOURCE_DIR) +
                                " && timeout 300 env -u ZNTEST_CONTROL -u ZNTEST_REPORT ZNTEST=" + shell_quote(program) +
                                " examples/station.sh " + shell_quote(d + "/cards.toml") + " " + shell_quote(d + "/work") +
                                " >" + shell_quote(dir.file("out")) + " 2>" + shell_quote(dir.file("err")),
                            dir.file("out"), dir.file("err"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string v = maker_vendor_literal().substr(2);
    EXPECT_EQ(r.out, "card 00:03.0 " + v + ":5402 rev 31  ID 00-5A-54-10-00-01  F2 pass  eep programmed (status 0) "
                     "00-5A-54-10-00-01, next 00-5A-54-10-00-02\n"
                     "card 00:04.0 " + v + ":5402 rev 21  ID 00-5A-54-10-00-02  F2 pass\n"
                     "card 00:05.0 " + v + ":5402 rev 31  ID 00-5A-54-10-00-03  F2 pass\n");
    // The report behind the lines: three function tests, the template run and the programming.
    EXPECT_EQ(schema_problems(d + "/work/report.jsonl"), "");
    std::vector<std::string> functions;
    for (const nlohmann::json& rec : report_records(d + "/work/report.jsonl")) functions.push_back(rec["function"]);
    EXPECT_EQ(functions, (std::vector<std::string>{"function_test", "function_test", "function_test", "production_run",
                                                   "production_run"}));
}
