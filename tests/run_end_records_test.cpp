// Functions that the end of the run cuts short, through the real binary: a signal or
// the end of the keys in the middle of a network run, a Wake-on-LAN test or an F3
// upload leaves exactly one record of that function, saying how the run ended. And a
// c46.log line that the file takes only in part is cut off again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine_text.h"
#include "process_run.h"
#include "report_records.h"
#include "scripted_program.h"
#include "temp_dir.h"
#include "udp_peer.h"

namespace {

using nlohmann::json;

constexpr int RUN_MS = 120000;

// The master's Tx figure (row 22, columns 48-52) once the first throughput update has
// shown one.
bool rate_shown(const ScriptedProgram& p) {
    std::vector<std::string> rows = p.screen_codes();
    if (rows.size() < 23) return false;
    for (char c : rows[22].substr(48, 5))
        if (std::isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

}  // namespace

TEST(RunEndRecords, AFunctionCutShortLeavesOneRecordSayingHowTheRunEnded) {
    struct Function {
        const char* what;
        const char* clock;  // the virtual clock where the run allows it
        bool needs_template;
        const char* keys;    // to the middle of the run
        const char* marker;  // on the screen once it is there
        const char* function;
        std::function<void(const json&)> check;  // the details as far as the run got
    };
    const Function functions[] = {
        {"F1 external loopback master on a loopback plug", "virtual", false,
         "{F1}{until \"Network    Diagnose\" 120}{Down}{Down}{Enter}{until \"External loopback Diagnose\" 120}{Space}",
         "KB/s", "network_run",
         [](const json& d) {
             EXPECT_EQ(d["mode"], "external loopback");
             EXPECT_EQ(d["side"], "master");
             // Noted at a throughput update, not only at the start.
             EXPECT_GT(d["frames_sent"].get<long>(), 0) << d;
             EXPECT_EQ(d["counters"]["tx_time_out"], 0) << d;
         }},
        {"F1 responder", "virtual", false,
         "{F1}{until \"Network    Diagnose\" 120}{Down}{Enter}", "Ping-Pong Slave Mode", "network_run",
         [](const json& d) {
             EXPECT_EQ(d["mode"], "ping-pong responder");
             EXPECT_EQ(d["side"], "responder");
             EXPECT_EQ(d["frames_received"], 0);
         }},
        // The real clock: the target waits for its sender's answer for 15 seconds of it.
        {"F5 target on one station", "", false, "{F5}{until \"PC to be waked up\" 120}{Enter}", "Wait ACK...",
         "wake_up_test",
         [](const json& d) {
             EXPECT_EQ(d["side"], "target");
             EXPECT_EQ(d["test"], "magic packet");
             EXPECT_LE(d["state"].get<int>(), 1) << d;
             EXPECT_EQ(d["failure"], nullptr);
             std::vector<std::string> rows = d["rows"];
             EXPECT_NE(std::find(rows.begin(), rows.end(), "End Initialize"), rows.end()) << d;
         }},
        {"F3 upload at its question", "virtual", true, "{F3}{Down}{Down}{Enter}", "Program EEPROM (Y/N)",
         "eeprom_upload",
         [](const json& d) {
             EXPECT_EQ(d["old_id"], "00-5A-54-00-00-2A");
             EXPECT_EQ(d["words_written"], 0);
             EXPECT_EQ(d["verify"], nullptr);
             EXPECT_EQ(d["exit_status"], nullptr);
         }},
    };
    struct End {
        const char* what;
        int sig;  // 0: the keys' {until}, whose text never comes
        int status;
        const char* outcome;
    } ends[] = {
        {"SIGTERM", SIGTERM, 128 + SIGTERM, "interrupted"},
        {"keys ended", 0, 11, "keys ended"},
    };
    for (const Function& f : functions) {
        for (const End& e : ends) {
            SCOPED_TRACE(std::string(f.what) + ", " + e.what);
            TempDir dir("zntest-run-ends");
            ASSERT_TRUE(dir.made());
            const std::string d = dir.path();
            dir.write("card.toml", MachineText{.clock = f.clock, .cards = {{.station = "00-5A-54-00-00-2A"}}}.text());
            if (f.needs_template) {
                RunResult t = run_plain(PlainRun{.args = "eep",
                                                 .env = {{"ZNTEST_MACHINE", d + "/card.toml"}},
                                                 .unset = {"ZNTEST_CONTROL", "ZNTEST_REPORT"},
                                                 .input = "y",
                                                 .files = d,
                                                 .cwd = d});
                ASSERT_EQ(t.status, 4) << t.out << t.err;
            }
            {
                ScriptedProgram p(d, {"/v"},
                                  {{"ZNTEST_MACHINE", d + "/card.toml"}, {"ZNTEST_REPORT", d + "/report.jsonl"}});
                ASSERT_TRUE(p.started());
                if (e.sig != 0) {
                    p.type(f.keys);
                    ASSERT_TRUE(p.wait_for_text(f.marker, RUN_MS)) << p.screen_text() << p.err();
                    if (std::string(f.marker) == "KB/s") {
                        ASSERT_TRUE(wait_until([&p] { return rate_shown(p); }, RUN_MS)) << p.screen_text();
                    }
                    ASSERT_TRUE(p.signal(e.sig));
                } else {
                    p.type(std::string(f.keys) + "{until \"" + f.marker + "\" 120}{until \"not on the screen\" 2}");
                }
                EXPECT_EQ(p.wait_exit(RUN_MS), e.status) << p.err();
            }
            EXPECT_EQ(schema_problems(d + "/report.jsonl"), "");
            std::vector<json> records = report_records(d + "/report.jsonl");
            ASSERT_EQ(records.size(), 1u) << read_file(d + "/report.jsonl");
            EXPECT_EQ(records[0]["function"], f.function);
            EXPECT_EQ(records[0]["outcome"], e.outcome);
            EXPECT_EQ(records[0]["card"]["network_id"], "00-5A-54-00-00-2A");
            f.check(records[0]["details"]);
        }
    }
}

// A c46.log line is there whole or not at all: a size limit 20 bytes above the log's
// size lets the file take part of the line, which is cut off again, and the run says
// so; the next run's line starts on a line of its own.
TEST(RunEndRecords, AC46LogLineTheFileTakesOnlyInPartIsCutOffAgain) {
    TempDir dir("zntest-torn-log");
    ASSERT_TRUE(dir.made());
    const std::string d = dir.path();
    dir.write("card.toml", MachineText{.cards = {{.station = "00-5A-54-00-00-2A"}}}.text());
    auto eep = [&d](const std::string& before) {
        return run_plain(PlainRun{.args = "eep",
                                  .env = {{"ZNTEST_MACHINE", d + "/card.toml"}},
                                  .unset = {"ZNTEST_CONTROL", "ZNTEST_REPORT"},
                                  .input = "y",
                                  .files = d,
                                  .cwd = d,
                                  .before = before});
    };
    ASSERT_EQ(eep("true").status, 4);  // the template
    const std::string old_lines(8 * 512 - 20, '\n');
    dir.write("c46.log", old_lines);
    RunResult torn = eep("ulimit -f 8");
    EXPECT_EQ(torn.status, 0) << torn.out << torn.err;
    std::string kept = read_file(d + "/c46.log");
    EXPECT_EQ(kept.size(), old_lines.size()) << "left behind: " << kept.substr(std::min(kept.size(), old_lines.size()));
    EXPECT_TRUE(kept == old_lines);
    EXPECT_NE(torn.out.find("Can not append to C46.LOG: written only in part"), std::string::npos) << torn.out;
    RunResult next = eep("true");
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    std::string log = read_file(d + "/c46.log");
    ASSERT_GT(log.size(), old_lines.size());
    EXPECT_EQ(log.compare(0, old_lines.size(), old_lines), 0);
    std::string line = log.substr(old_lines.size());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find("ID 00-5A-54-00-00-2B  programmed"), std::string::npos) << line;
}

// A Wake-on-LAN test has passed once the target asks for its PC to be shut down and
// the sender for the key that wakes it: the record of each side is written then, so a
// PC switched off (a signal) or the end of the keys there keeps a passing record.
TEST(RunEndRecords, AWakeUpTestThatPassedKeepsItsRecordWhenTheRunEndsAtItsLastWait) {
    struct End {
        const char* what;
        int sig;
        int status;
    } ends[] = {{"SIGTERM", SIGTERM, 128 + SIGTERM}, {"keys ended", 0, 11}};
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        TempDir dir("zntest-wol-ends");
        ASSERT_TRUE(dir.made());
        const std::string d = dir.path();
        std::filesystem::create_directory(d + "/t");
        std::filesystem::create_directory(d + "/s");
        uint16_t pt = free_udp_port(), ps = free_udp_port();
        auto card = [](const char* station, uint16_t local, uint16_t remote) {
            return MachineText{.cards = {{.station = station,
                                          .cable = "udp",
                                          .local = "127.0.0.1:" + std::to_string(local),
                                          .remote = "127.0.0.1:" + std::to_string(remote)}}}
                .text();
        };
        dir.write("t/card.toml", card("00-5A-54-00-0A-01", pt, ps));
        dir.write("s/card.toml", card("00-5A-54-00-0B-02", ps, pt));
        struct Side {
            std::string dir;
            const char* keys;
            const char* last_wait;
            const char* side;
        } sides[] = {
            {d + "/t", "{F5}{until \"PC to be waked up\" 120}{Enter}", "Shut down PC for testing..", "target"},
            {d + "/s", "{F5}{until \"PC to be waked up\" 120}{Down}{Enter}", "press any key to wake up ACPI PC",
             "sender"},
        };
        std::vector<std::unique_ptr<ScriptedProgram>> programs;
        for (const Side& s : sides) {
            programs.push_back(std::make_unique<ScriptedProgram>(
                s.dir, std::vector<std::string>{"/v"},
                std::map<std::string, std::string>{{"ZNTEST_MACHINE", s.dir + "/card.toml"},
                                                   {"ZNTEST_REPORT", s.dir + "/report.jsonl"}}));
            ASSERT_TRUE(programs.back()->started());
            std::string keys = s.keys;
            if (e.sig == 0) keys += std::string("{until \"") + s.last_wait + "\" 120}{until \"not on the screen\" 1}";
            programs.back()->type(keys);
        }
        for (std::size_t i = 0; i < programs.size(); ++i) {
            if (e.sig != 0) {
                ASSERT_TRUE(programs[i]->wait_for_text(sides[i].last_wait, RUN_MS)) << programs[i]->screen_text();
                ASSERT_TRUE(programs[i]->signal(e.sig));
            }
            EXPECT_EQ(programs[i]->wait_exit(RUN_MS), e.status) << programs[i]->err();
        }
        for (const Side& s : sides) {
            SCOPED_TRACE(s.side);
            EXPECT_EQ(schema_problems(s.dir + "/report.jsonl"), "");
            std::vector<json> records = report_records(s.dir + "/report.jsonl");
            ASSERT_EQ(records.size(), 1u) << read_file(s.dir + "/report.jsonl");
            EXPECT_EQ(records[0]["function"], "wake_up_test");
            EXPECT_EQ(records[0]["outcome"], "pass") << records[0];
            EXPECT_EQ(records[0]["details"]["side"], s.side);
            EXPECT_EQ(records[0]["details"]["final_row"], s.last_wait) << records[0];
        }
    }
}
