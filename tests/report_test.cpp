// The report file of the real binary: one JSON record a line for each finished
// function, every line valid against the published schema, written safely.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/adapter/result_report.h"
#include "machine_text.h"
#include "process_run.h"
#include "report_records.h"
#include "scripted_program.h"
#include "temp_dir.h"
#include "udp_peer.h"

namespace {

using nlohmann::json;

constexpr int RUN_MS = 60000;

std::string card_toml(const CardText& card) { return MachineText{.cards = {card}}.text(); }

class Report : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        write("one.toml", card_toml({.station = "00-5A-54-00-00-2A"}));
    }
    void write(const std::string& name, const std::string& text) const { temp_.write(name, text); }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // zntest in the test's directory with `input` as its whole standard input and the
    // report file `report`; `before` runs in the shell first (a limit, say).
    RunResult run(const std::string& args, const std::string& machine, const std::string& input,
                  const std::string& report = "report.jsonl", const std::string& before = "true") const {
        return run_plain(PlainRun{.args = args,
                                  .env = {{"ZNTEST_REPORT", report}, {"ZNTEST_MACHINE", path(machine)}},
                                  .unset = {"ZNTEST_CONTROL"},
                                  .input = input,
                                  .files = dir_,
                                  .cwd = dir_,
                                  .before = before});
    }
    TempDir temp_{"zntest-report"};
    std::string dir_;
};

// "2026-12-21T11:32:34.229Z" as seconds since the epoch.
std::time_t record_time(const json& r) {
    std::tm t{};
    std::string s = r.value("time", "");
    if (strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) return 0;
    return timegm(&t);
}

}  // namespace

TEST_F(Report, EachFinishedFunctionIsOneRecordOfTheCardAndTheRun) {
    std::time_t before = std::time(nullptr);
    // A speed chosen, then the menu left by Esc.
    RunResult r = run("/v", "one.toml", "{F4}{Down}{Enter}{F4}{Esc}{Esc}");
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    const json& chosen = records[0];
    EXPECT_EQ(chosen["version"], "2.11");
    EXPECT_EQ(chosen["machine"], "simulated");
    EXPECT_GE(record_time(chosen), before);
    EXPECT_LE(record_time(chosen), after);
    EXPECT_EQ(chosen["card"], json::parse(R"({"bus":0,"device":3,"function":0,"vendor_id":")" +
                                          maker_vendor_literal().substr(2) +
                                          R"(","device_id":"5402","revision":"31","network_id":"00-5A-54-00-00-2A",)"
                                          R"("io_base":"0000E800","interrupt_line":11})"));
    EXPECT_EQ(chosen["function"], "port_selection");
    EXPECT_EQ(chosen["outcome"], "chosen");
    EXPECT_EQ(chosen["details"], json::parse(R"({"choice":"100 Full_Dup","link":"100 Full"})"));
    EXPECT_EQ(records[1]["outcome"], "esc");
    EXPECT_EQ(records[1]["details"], json::parse(R"({"choice":null,"link":"none"})"));
}

TEST_F(Report, ProductionRunsRecordTheIdsWordsAndStatus) {
    // The first run finds no c46.pkt and writes the card's image as the template; the
    // second programs it and advances the ID; a card whose EEPROM ignores writes fails
    // its verify.
    write("protected.toml", card_toml({.station = "00-5A-54-00-00-2A", .faults = {"eeprom-write-protect"}}));
    RunResult first = run("eep", "one.toml", "");
    EXPECT_EQ(first.status, 4) << first.out;
    RunResult second = run("eep", "one.toml", "");
    EXPECT_EQ(second.status, 0) << second.out;
    // The file's next ID on a card that keeps its old one.
    RunResult third = run("eep", "protected.toml", "");
    EXPECT_EQ(third.status, 7) << third.out;
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    for (const json& rec : records) EXPECT_EQ(rec["function"], "production_run");
    EXPECT_EQ(records[0]["outcome"], "template written");
    EXPECT_EQ(records[0]["details"],
              json::parse(R"({"old_id":"00-5A-54-00-00-2A","new_id":null,"next_id":null,"words_written":0,)"
                          R"("words_failed":0,"verify":null,"exit_status":4,"problem":null,"programmed_id":null})"));
    EXPECT_EQ(records[1]["outcome"], "programmed");
    EXPECT_EQ(records[1]["details"],
              json::parse(R"({"old_id":"00-5A-54-00-00-2A","new_id":"00-5A-54-00-00-2A","next_id":"00-5A-54-00-00-2B",)"
                          R"("words_written":65,"words_failed":0,"verify":"ok","exit_status":0,"problem":null,)"
                          R"("programmed_id":"00-5A-54-00-00-2A"})"));
    EXPECT_EQ(records[2]["outcome"], "verify failed");
    const json& d = records[2]["details"];
    EXPECT_EQ(d["new_id"], "00-5A-54-00-00-2B");
    EXPECT_EQ(d["next_id"], "00-5A-54-00-00-2C");
    // The ID programmed has a field of its own, empty when the card does not hold it;
    // the card's is the one it held before.
    EXPECT_EQ(d["programmed_id"], nullptr);
    EXPECT_EQ(records[2]["card"]["network_id"], "00-5A-54-00-00-2A");
    EXPECT_EQ(records[1]["card"]["network_id"], "00-5A-54-00-00-2A");
    // The verdicts: the template run tested nothing, the programming passed, the verify failed.
    EXPECT_EQ(records[0]["verdict"], "not run");
    EXPECT_EQ(records[1]["verdict"], "pass");
    EXPECT_EQ(records[2]["verdict"], "fail");
    EXPECT_EQ(d["exit_status"], 7);
    EXPECT_TRUE(d["verify"].is_string() && d["verify"].get<std::string>().rfind("mismatch at byte ", 0) == 0) << d;
    // The printed report says the same.
    EXPECT_NE(third.out.find("Current Network ID : 00-5A-54-00-00-2B"), std::string::npos) << third.out;
}

TEST_F(Report, EepromScreenUploadAndDownloadAreRecorded) {
    // Download writes the card's image to c46.pkt; upload programs it back (Y), then
    // is declined (N).
    RunResult r = run("/v", "one.toml", "{F3}{Down}{Down}{Down}{Enter}{Up}{Enter}y{Enter}n{Esc}{Esc}");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["function"], "eeprom_download");
    EXPECT_EQ(records[0]["outcome"], "saved");
    EXPECT_EQ(records[0]["details"]["new_id"], "00-5A-54-00-00-2A");
    EXPECT_EQ(records[1]["function"], "eeprom_upload");
    EXPECT_EQ(records[1]["outcome"], "programmed");
    EXPECT_EQ(records[1]["details"]["words_written"], 65);
    EXPECT_EQ(records[1]["details"]["verify"], "ok");
    EXPECT_EQ(records[1]["details"]["exit_status"], nullptr);
    EXPECT_EQ(records[2]["outcome"], "declined");
    EXPECT_EQ(records[2]["details"]["verify"], nullptr);
}

TEST_F(Report, AWakeUpRunRecordsItsRowsAndTheFailureItShowed) {
    // A transmitter that never completes: the target's first frame times out.
    write("stalls.toml", card_toml({.faults = {"tx-stalls"}}));
    RunResult r = run("/v", "stalls.toml", "{F5}{until \"PC to be waked up\" 60}{Enter}{until \"timeout\" 60}x{Esc}{Esc}");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["function"], "wake_up_test");
    EXPECT_EQ(records[0]["outcome"], "fail");
    const json& d = records[0]["details"];
    EXPECT_EQ(d["side"], "target");
    EXPECT_EQ(d["test"], "magic packet");
    // The failure's row keeps the end of the longer text it was written over, as the screen does.
    EXPECT_EQ(d["failure"], "Send PKT1 timeout     C");
    EXPECT_EQ(d["final_row"], d["failure"]);
    EXPECT_EQ(d["rows"], json::parse(R"(["End Initialize","Send PKT1 timeout     C","Wait ACK..."])"));
}

TEST_F(Report, AResponderRunsRecordedCountersAreItsWindowAtTheEnd) {
    // The far end of the responder's cable is this test: frames to the card, echoes
    // back. Two transceiver faults make two more counters move.
    UdpPeer peer;
    uint16_t card_port = free_udp_port();
    write("responder.toml",
          card_toml({.station = "00-5A-54-00-00-02",
                     .cable = "udp",
                     .local = "127.0.0.1:" + std::to_string(card_port),
                     .remote = peer.address(),
                     .faults = {"rx-dribbling-bit", "tx-deferred"}}));
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("responder.toml")}, {"ZNTEST_REPORT", path("report.jsonl")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("Function Select")) << p.err();
    ASSERT_EQ(p.keys("{F1}{until \"Network    Diagnose\" 60}{Down}{Enter}{until \"Ping-Pong Slave Mode\" 60}").status, 0);
    constexpr int FRAMES = 25;
    int echoes = 0;
    for (int i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> frame(static_cast<std::size_t>(64 + 37 * i), static_cast<uint8_t>(i));
        const uint8_t header[12] = {0x00, 0x5A, 0x54, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
        std::copy(std::begin(header), std::end(header), frame.begin());
        peer.send_to(card_port, frame);
        std::vector<uint8_t> echo;
        if (peer.receive(echo, RUN_MS)) ++echoes;
    }
    ASSERT_EQ(echoes, FRAMES);
    // The window once the last echo is counted: nothing more comes.
    struct Cell {
        const char* name;
        int row, col;
    };
    const Cell cells[] = {
        {"transmit_packet", 6, 28},    {"deferred", 7, 28},          {"underflow", 8, 28},
        {"heartbeat_fail", 9, 28},     {"excess_collisions", 10, 28}, {"late_collision", 11, 28},
        {"no_carrier", 12, 28},        {"loss_of_carrier", 13, 28},  {"tx_jabber_timeout", 14, 28},
        {"tx_error_summary", 15, 28},  {"collision_count", 16, 28},  {"packet_received", 6, 63},
        {"fifo_overflow", 7, 63},      {"crc_error", 8, 63},         {"dribbling_bit", 9, 63},
        {"rx_watchdog_jabber", 10, 63}, {"ethernet_frame", 11, 63},  {"collision_seen", 12, 63},
        {"frame_too_long", 13, 63},    {"multicast_frame", 14, 63},  {"runt_frame", 15, 63},
        {"descriptor_error", 16, 63},  {"rx_error_summary", 17, 63}, {"echo_time_out", 19, 63},
    };
    auto number = [](const std::vector<std::string>& rows, int row, int col) {
        std::string digits;
        for (int c = col; c < 80 && std::isdigit(static_cast<unsigned char>(rows[row][c])); ++c) digits += rows[row][c];
        return digits.empty() ? -1L : std::stol(digits);
    };
    std::vector<std::string> window;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        window = p.screen_codes();
        if (!window.empty() && number(window, 6, 28) == FRAMES && number(window, 6, 63) == FRAMES) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(number(window, 6, 28), FRAMES) << p.screen_text();
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    ASSERT_TRUE(p.wait_for_text("Network    Diagnose"));
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    const json& d = records[0]["details"];
    EXPECT_EQ(records[0]["function"], "network_run");
    EXPECT_EQ(records[0]["outcome"], "esc");
    EXPECT_EQ(d["mode"], "ping-pong responder");
    EXPECT_EQ(d["menu_name"], "Ping-Pong Slave  Mode");
    EXPECT_EQ(d["frame_length"], 64 + 37 * (FRAMES - 1));  // the last frame echoed
    // Every frame echoed, but a dribbling bit and deferrals are no errors.
    EXPECT_EQ(records[0]["verdict"], "pass");
    EXPECT_EQ(d["side"], "responder");
    EXPECT_EQ(d["frames_sent"], FRAMES);
    EXPECT_EQ(d["frames_received"], FRAMES);
    EXPECT_EQ(d["counters"].size(), std::size(cells));
    for (const Cell& c : cells) EXPECT_EQ(d["counters"].value(c.name, -2L), number(window, c.row, c.col)) << c.name;
    // The two faults' counters are among those that moved.
    EXPECT_EQ(d["counters"]["dribbling_bit"], FRAMES);
    EXPECT_EQ(d["counters"]["deferred"], FRAMES);
    ASSERT_EQ(p.keys("{Esc}{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 0);
}

// Each record says when its function started and how long it took, the station and
// the program run: one run's records share the run, another run has its own.
TEST_F(Report, RecordsNameTheirStartDurationStationAndRun) {
    const std::time_t before = std::time(nullptr);
    // Two selections in one run: the second waits for a link it never gets (no cable),
    // so it takes its time.
    RunResult one = run_plain(PlainRun{.args = "/v",
                                       .env = {{"ZNTEST_REPORT", "report.jsonl"}, {"ZNTEST_MACHINE", path("one.toml")},
                                               {"ZNTEST_STATION", "line 7 / bench 2"}},
                                       .unset = {"ZNTEST_CONTROL"},
                                       .input = "{F4}{Enter}{F4}{Down}{Enter}{Esc}",
                                       .files = dir_,
                                       .cwd = dir_});
    ASSERT_EQ(one.status, 0) << one.err;
    RunResult two = run_plain(PlainRun{.args = "/v",
                                       .env = {{"ZNTEST_REPORT", "report.jsonl"}, {"ZNTEST_MACHINE", path("one.toml")}},
                                       .unset = {"ZNTEST_CONTROL", "ZNTEST_STATION"},
                                       .input = "{F4}{Enter}{Esc}",
                                       .files = dir_,
                                       .cwd = dir_});
    ASSERT_EQ(two.status, 0) << two.err;
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string stations[] = {"line 7 / bench 2", "line 7 / bench 2", host};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json& r = records[i];
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["record_version"], 2);
        EXPECT_EQ(r["station"], stations[i]);
        EXPECT_EQ(r["verdict"], "pass");
        // Started no later than it finished, by its duration to the millisecond's step.
        json at_start = r;
        at_start["time"] = r["started"];
        EXPECT_LE(before, record_time(at_start));
        EXPECT_LE(record_time(at_start), record_time(r));
        EXPECT_LE(record_time(r), after);
        ASSERT_TRUE(r["duration_ms"].is_number_unsigned());
        std::tm t{};
        auto ms = [&t](const json& text) {
            std::string s = text;
            strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
            return static_cast<long long>(timegm(&t)) * 1000 + std::stoi(s.substr(20, 3));
        };
        long long between = ms(r["time"]) - ms(r["started"]);
        EXPECT_NEAR(static_cast<double>(between), r["duration_ms"].get<double>(), 5.0);
    }
    EXPECT_EQ(records[0]["run"], records[1]["run"]);
    EXPECT_NE(records[0]["run"], records[2]["run"]);
    // A record of today's kind without its verdict or its run is not valid; one of the
    // first kind without any of the new fields is.
    json no_verdict = records[0], no_run = records[0], first_kind = records[0];
    no_verdict.erase("verdict");
    no_run.erase("run");
    for (const char* field : {"record_version", "started", "duration_ms", "station", "run", "verdict"})
        first_kind.erase(field);
    for (const auto& [r, valid] : {std::pair{no_verdict, false}, {no_run, false}, {first_kind, true}}) {
        write("one.jsonl", r.dump() + "\n");
        EXPECT_EQ(schema_problems(path("one.jsonl")).empty(), valid) << r.dump();
    }
    // The second selection waited for the link: it took longer than the first.
    EXPECT_GT(records[1]["duration_ms"].get<long long>(), records[0]["duration_ms"].get<long long>());
}

TEST_F(Report, TwoProgramsWritingOneFileAtOnceGiveWholeLinesOnly) {
    // Two stations append to one report at the same time, a record for each of their
    // port selections (AutoSense, at once).
    constexpr int SELECTIONS = 150;
    std::string keys;
    for (int i = 0; i < SELECTIONS; ++i) keys += "{F4}{Enter}";
    write("keys", keys + "{Esc}");
    // The virtual clock: each program makes its selections as fast as it can, so the two
    // write at the same moments as often as they ever will.
    write("one.toml", MachineText{.clock = "virtual", .cards = {{.station = "00-5A-54-00-00-2A"}}}.text());
    write("two.toml", MachineText{.clock = "virtual", .cards = {{.device = 5, .station = "00-5A-54-00-00-2B"}}}.text());
    auto station = [this](const std::string& machine, const std::string& out) {
        return "timeout 120 env -u ZNTEST_CONTROL ZNTEST_REPORT=report.jsonl ZNTEST_MACHINE=" + shell_quote(path(machine)) +
               " " + shell_quote(ZNTEST_BINARY) + " /v <keys >" + out + " 2>&1";
    };
    std::string cmd = "cd " + shell_quote(dir_) + " && { " + station("one.toml", "a.out") + " & " +
                      station("two.toml", "b.out") + " & wait; }";
    ASSERT_EQ(std::system(("sh -c " + shell_quote(cmd)).c_str()), 0);
    std::vector<std::string> lines = report_lines(path("report.jsonl"));
    EXPECT_EQ(lines.size(), 2u * SELECTIONS);
    EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    int from_one = 0, from_two = 0;
    for (const json& r : report_records(path("report.jsonl"))) {
        if (r.is_null()) continue;
        from_one += r["card"]["network_id"] == "00-5A-54-00-00-2A";
        from_two += r["card"]["network_id"] == "00-5A-54-00-00-2B";
    }
    EXPECT_EQ(from_one, SELECTIONS);
    EXPECT_EQ(from_two, SELECTIONS);
}

TEST_F(Report, AReportPathThatIsNoRegularFileIsRefusedBeforeTheScreen) {
    write("kept.txt", "keep me\n");
    ASSERT_EQ(symlink(path("kept.txt").c_str(), path("link.jsonl").c_str()), 0);
    ASSERT_EQ(link(path("kept.txt").c_str(), path("second-name.jsonl").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder"));
    struct Case {
        std::string report, err;
    };
    // The refusals are those of every file the program keeps for itself (c46.log, the locks).
    const Case cases[] = {
        {"link.jsonl", "zntest: ZNTEST_REPORT: link.jsonl: is a symbolic link; it is not followed\n"},
        // Another name of a file elsewhere: appending here would write there.
        {"second-name.jsonl", "zntest: ZNTEST_REPORT: second-name.jsonl: has more than one link; it is not used\n"},
        // Nobody reads the FIFO: the program must neither block on it nor write to it.
        {"fifo", "zntest: ZNTEST_REPORT: fifo: is not a regular file\n"},
        {"folder", "zntest: ZNTEST_REPORT: folder: is not a regular file\n"},
        {"/dev/null", "zntest: ZNTEST_REPORT: /dev/null: is not a regular file\n"},
        {"no/such/dir/r.jsonl", "zntest: ZNTEST_REPORT: no/such/dir/r.jsonl: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        RunResult r = run("/v", "one.toml", "{F4}{Enter}{Esc}", c.report);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");  // the screen was never touched
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(path("kept.txt")), "keep me\n");
}

TEST_F(Report, AFailingWriteIsToldOnceAfterTheRunAndBreaksNothing) {
    // A file size limit below the file's size: every record's write fails, the run
    // goes on to its end and says so once, after the terminal is given back. The limit
    // leaves room for the plain text and the screens on standard output (a file too).
    const std::string before(1 << 20, '\n');
    write("report.jsonl", before);
    RunResult r = run("/v", "one.toml", "{F4}{Enter}{F4}{Down}{Enter}{Esc}", "report.jsonl", "ulimit -f 1024");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zntest: ZNTEST_REPORT: report.jsonl: 2 records were not written: File too large\n");
    EXPECT_EQ(read_file(path("report.jsonl")), before);
    // The screens went on as ever: the second selection's probe ran.
    RunResult again = run("/v", "one.toml", "{F4}{Enter}{F4}{Down}{Enter}{Esc}", "fresh.jsonl");
    EXPECT_EQ(r.out, again.out);
    EXPECT_EQ(report_lines(path("fresh.jsonl")).size(), 2u);
}

TEST_F(Report, ARecordTheFileTakesOnlyInPartIsCutOffAgain) {
    // A file size limit 100 bytes above the file's size: each record's write is taken
    // in part. What it took is cut off again, so that the next record (of this run or
    // another) does not start in the middle of a line.
    const std::string before(8 * 512 - 100, '\n');
    write("report.jsonl", before);
    RunResult r = run("/v", "one.toml", "{F4}{Enter}{F4}{Down}{Enter}{Esc}", "report.jsonl", "ulimit -f 8");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("report.jsonl")), before);
    const std::string told = "zntest: ZNTEST_REPORT: report.jsonl: 2 records were not written: the file took 100 of a record's ";
    EXPECT_EQ(r.err.substr(0, told.size()), told) << r.err;
    // The next run, without the limit, writes whole lines after the old ones.
    RunResult again = run("/v", "one.toml", "{F4}{Enter}{Esc}");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(report_lines(path("report.jsonl")).size(), before.size() + 1);
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["function"], "port_selection");
}

TEST_F(Report, AReportFileIsKeptByTheRuleC46PktHas) {
    // For root, a file without any write permission bit is one meant to stay as it is:
    // c46.pkt is then not replaced, and a report file not appended to.
    if (geteuid() != 0) GTEST_SKIP() << "the rule differs from the system's only for root";
    struct Case {
        mode_t mode;
        bool kept;
    } cases[] = {{0444, true}, {0400, true}, {0000, true}, {0644, false}, {0464, false}, {0446, false}, {0200, false}};
    ASSERT_EQ(run("eep", "one.toml", "", "").status, 4);  // the template
    const std::string pkt = read_file(path("c46.pkt"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        write("report.jsonl", "");
        ASSERT_EQ(chmod(path("report.jsonl").c_str(), c.mode), 0);
        RunResult r = run("/v", "one.toml", "{F4}{Enter}{Esc}");
        write("c46.pkt", pkt);
        ASSERT_EQ(chmod(path("c46.pkt").c_str(), c.mode), 0);
        RunResult e = run("eep", "one.toml", "", "");
        if (c.kept) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "zntest: ZNTEST_REPORT: report.jsonl: Permission denied\n");
            EXPECT_EQ(read_file(path("report.jsonl")), "");
            EXPECT_EQ(e.status, 6) << e.out;
            EXPECT_EQ(read_file(path("c46.pkt")), pkt);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(report_lines(path("report.jsonl")).size(), 1u);
            EXPECT_EQ(e.status, 0) << e.out;
        }
        ASSERT_EQ(chmod(path("c46.pkt").c_str(), 0644), 0);
    }
}

// A record's texts are the screen's characters in UTF-8: the line-drawing and other
// pictures of the character set as the screen shows them, a blank code 00h as a
// space (never an over-long form that no reader takes as UTF-8).
TEST(ReportText, ScreenCharactersBecomeTheirUtf8) {
    TempDir dir("zntest-report-text");
    ASSERT_TRUE(dir.made());
    std::string error;
    ASSERT_TRUE(start_records(dir.file("r.jsonl"), error)) << error;
    ResultRecord record{};
    record.function = "function_test";
    record.outcome = "fail";
    record.details = FunctionTestResult{{{std::string("CSR\x00" "5", 5), false, "\xB3 ok\x7F\x01"}}, false};
    record_result(record);
    std::vector<json> records = report_records(dir.file("r.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    const json& row = records[0]["details"]["rows"][0];
    EXPECT_EQ(row["name"], "CSR 5");
    EXPECT_EQ(row["message"], "\u2502 ok\u2302\u263A");
}

// A record's time, as the C library writes the same instant: the calendar's edges (the
// epoch, a leap day, a year's last millisecond, a century's leap year) and the milliseconds.
TEST(ReportText, TimesAreUtcWithMilliseconds) {
    const int64_t instants[] = {0,
                                999,
                                951'782'400'123,          // 2000-02-29
                                1'709'251'199'999,        // 2024-02-29 23:59:59.999
                                1'798'761'599'999,        // 2026-12-31 23:59:59.999
                                1'798'761'600'000,        // 2027-01-01
                                4'107'542'400'001};       // 2100-03-01, after a February of 28 days
    for (int64_t ms : instants) {
        SCOPED_TRACE(ms);
        std::time_t secs = static_cast<std::time_t>(ms / 1000);
        std::tm utc{};
        ASSERT_NE(gmtime_r(&secs, &utc), nullptr);
        char text[40];
        std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
        EXPECT_EQ(utc_text(ms), text);
    }
}

// Two programs appending to one report at the same moments: every line is one whole
// record. Many records of some size, from two processes released at once, so that a
// record whose line end went out in a write of its own would be split by the other's.
TEST(ReportWriters, TwoWritersAtOnceGiveWholeRecordsOnly) {
    TempDir dir("zntest-report-writers");
    ASSERT_TRUE(dir.made());
    const std::string file = dir.file("r.jsonl");
    constexpr int RECORDS = 4000;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            close(gate[1]);
            std::string error;
            if (!start_records(file, error)) _exit(2);
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }  // released when the test closes its end
            for (int k = 0; k < RECORDS; ++k) {
                ResultRecord record{};
                record.function = "function_test";
                record.outcome = "pass";
                record.details = FunctionTestResult{
                    {{"writer " + std::to_string(w), true, std::to_string(k) + std::string(300, 'x')}}, false};
                record_result(record);
            }
            _exit(0);
        }
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : writers) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(exit_code(st), 0);
    }
    std::vector<std::string> lines = report_lines(file);
    EXPECT_EQ(lines.size(), 2u * RECORDS);
    int next[2] = {0, 0};
    int broken = 0;
    for (const std::string& line : lines) {
        json r = json::parse(line, nullptr, false);
        if (r.is_discarded() || !r.contains("details")) {
            ++broken;
            continue;
        }
        const json& row = r["details"]["rows"][0];
        int w = row["name"] == "writer 1" ? 1 : 0;
        // Each writer's records whole and in its order.
        if (row["message"] != std::to_string(next[w]) + std::string(300, 'x')) ++broken;
        ++next[w];
    }
    EXPECT_EQ(broken, 0) << "lines that are no whole record, or out of their writer's order";
    EXPECT_EQ(next[0], RECORDS);
    EXPECT_EQ(next[1], RECORDS);
}
