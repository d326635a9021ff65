// scripts/eep-soak as a user runs it, in a copy of the tree whose build steps do nothing
// and whose build/zntest_tests is this test binary or one that runs no test: it runs the
// soak's shards, and a soak that ran nothing fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_run.h"
#include "temp_dir.h"

namespace {

// A build/zntest_tests that runs no test and says all is well.
constexpr const char* RUNS_NOTHING = "#!/bin/sh\necho '[==========] 0 tests from 0 test suites ran.'\nexit 0\n";
constexpr const char* DOES_NOTHING = "#!/bin/sh\nexit 0\n";

struct Case {
    const char* name;
    std::string args;
    bool real_tests;  // build/zntest_tests is this binary; else RUNS_NOTHING
    int status;
    std::vector<std::string> out, err;  // parts of each
};

const Case CASES[] = {
    // Four shards, two runs each.
    {"runs_every_shard", "8 5", true, 0, {"[  PASSED  ] 4 tests.", "eep-soak: 4 soak shards ran, 8 runs"}, {}},
    // Fewer runs than shards: the shards without one are skipped, the others count.
    {"fewer_runs_than_shards", "2", true, 0, {"eep-soak: 2 soak shards ran, 2 runs"}, {}},
    {"a_binary_without_the_soak", "8", false, 1, {}, {"eep-soak: no soak test ran"}},
    {"no_runs", "0", true, 2, {}, {"eep-soak: RUNS is a number of runs from 1, not \"0\""}},
    {"runs_not_a_number", "many", true, 2, {}, {"eep-soak: RUNS is a number of runs from 1, not \"many\""}},
    {"seed_not_a_number", "8 x", true, 2, {}, {"eep-soak: SEED is a number, not \"x\""}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string self_path() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void write_program(const std::string& path, const std::string& text) {
    write_file(path, text);
    chmod(path.c_str(), 0755);
}

class EepSoakScript : public testing::TestWithParam<Case> {};

TEST_P(EepSoakScript, RunsTheShardsAndFailsWhenNothingRan) {
    const Case& c = GetParam();
    TempDir tree("zntest-soak-script");
    ASSERT_TRUE(tree.made());
    const std::string t = tree.path();
    std::filesystem::create_directories(t + "/scripts");
    std::filesystem::create_directories(t + "/build");
    std::filesystem::create_directories(t + "/bin");
    std::filesystem::copy_file(ZNTEST_SOURCE_DIR "/scripts/eep-soak", t + "/scripts/eep-soak");
    chmod((t + "/scripts/eep-soak").c_str(), 0755);
    write_program(t + "/scripts/install-deps", DOES_NOTHING);
    write_program(t + "/bin/cmake", DOES_NOTHING);
    if (c.real_tests) {
        const std::string self = self_path();
        ASSERT_FALSE(self.empty());
        std::filesystem::create_symlink(self, t + "/build/zntest_tests");
    } else {
        write_program(t + "/build/zntest_tests", RUNS_NOTHING);
    }
    // Started from elsewhere, as a user starts it: it finds its tree itself.
    RunResult r = run_shell("cd / && PATH=" + shell_quote(t + "/bin") + ":\"$PATH\" timeout 600 " +
                                shell_quote(t + "/scripts/eep-soak") + " " + c.args + " >" + shell_quote(tree.file("out")) +
                                " 2>" + shell_quote(tree.file("err")),
                            tree.file("out"), tree.file("err"));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& s : c.out) EXPECT_NE(r.out.find(s), std::string::npos) << "missing \"" << s << "\" in:\n" << r.out;
    for (const std::string& s : c.err) EXPECT_NE(r.err.find(s), std::string::npos) << "missing \"" << s << "\" in:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, EepSoakScript, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
