// How an unattended run ends, through the real binary: a signal at each moment of the
// run, and key items on standard input, each leave the run's line in c46.log and its
// record, with a status of the run's own table.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileio/own_file.h"
#include "image_text.h"
#include "machine_text.h"
#include "process_run.h"
#include "report_records.h"
#include "scripted_program.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

constexpr int RUN_MS = 60000;
constexpr int WORDS = 130;  // a 256-byte image and its two checksum words

// A large chip slow enough that the programming lasts seconds of the real clock (130
// words of 20 ms), each word well inside the 25 ms it may take.
CardText slow_card(unsigned vendor = MAKER_VENDOR_ID, unsigned device_id = 0x0532) {
    return CardText{.vendor = vendor, .device_id = device_id, .revision = 0x21, .station = "00-5A-54-00-00-2A",
                    .eeprom = "card.eep", .more = "eeprom_write_ms = 20\n"};
}

std::vector<std::string> log_lines(const std::string& path) { return lines_of(read_file(path)); }

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class EepEnds : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
    }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // A template run: c46.pkt from the card, its ID 00-5A-54-00-00-2A.
    void make_template(const std::string& machine) {
        RunResult r = run_plain(PlainRun{.args = "eep",
                                         .env = {{"ZNTEST_MACHINE", path(machine)}},
                                         .unset = {"ZNTEST_CONTROL", "ZNTEST_REPORT"},
                                         .input = "y",
                                         .files = dir_,
                                         .cwd = dir_});
        ASSERT_EQ(r.status, 4) << r.out << r.err;
        std::filesystem::remove(path("c46.log"));
    }
    TempDir temp_{"zntest-eep-ends"};
    std::string dir_;
};

enum class Moment { question, lock_wait, programming };

// A signal at each moment the run can be at for a while: the question about a card of
// another maker (the start-up), the wait for a lock another run holds, the writing of
// the words. Each leaves one line and one record saying "interrupted", with the ID the
// run used and the words it wrote, and the file and the card as that moment left them.
TEST_F(EepEnds, ASignalAtEachMomentLeavesTheLineAndTheRecord) {
    struct Case {
        Moment moment;
        int sig;
    };
    std::vector<Case> cases;
    for (Moment m : {Moment::question, Moment::lock_wait, Moment::programming})
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) cases.push_back({m, sig});
    temp_.write("maker.toml", MachineText{.cards = {slow_card()}}.text());
    temp_.write("other.toml", MachineText{.cards = {slow_card(0x1B2C, 0x5678)}}.text());
    make_template("maker.toml");
    const std::string template_text = read_file(path("c46.pkt"));
    for (const Case& c : cases) {
        const char* names[] = {"question", "lock wait", "programming"};
        SCOPED_TRACE(std::string(names[static_cast<int>(c.moment)]) + ", signal " + std::to_string(c.sig));
        temp_.write("c46.pkt", template_text);
        std::filesystem::remove(path("c46.log"));
        std::filesystem::remove(path("report.jsonl"));
        std::filesystem::remove(path("stdout"));  // the last run's text is not this one's
        // Another run's lock, taken as a run takes it.
        fileio::FileLock held;
        if (c.moment == Moment::lock_wait) {
            std::string problem;
            ASSERT_EQ(held.try_take(path("c46.pkt.lock"), problem), fileio::FileLock::Try::taken) << problem;
        }
        {
            const std::string machine = c.moment == Moment::question ? "other.toml" : "maker.toml";
            ScriptedProgram p(dir_, {"eep"}, {{"ZNTEST_MACHINE", path(machine)}, {"ZNTEST_REPORT", path("report.jsonl")}});
            ASSERT_TRUE(p.started());
            switch (c.moment) {
            case Moment::question: ASSERT_TRUE(p.wait_for_text("Countinue to run this program?")) << p.err(); break;
            case Moment::lock_wait:
                // The screen is not copied while the run waits on the clock: its printed text is read.
                ASSERT_TRUE(wait_until([&] { return p.out().find("is held by another run") != std::string::npos; },
                                       RUN_MS));
                break;
            case Moment::programming:
                // The file is advanced before the first word is written.
                ASSERT_TRUE(wait_until([&] { return read_file(path("c46.pkt")) != template_text; }, RUN_MS, 2));
                break;
            }
            ASSERT_TRUE(p.signal(c.sig));
            EXPECT_EQ(p.wait_exit(RUN_MS), 128 + c.sig) << p.err();
        }
        held.release();

        std::vector<std::string> lines = log_lines(path("c46.log"));
        ASSERT_EQ(lines.size(), 1u) << read_file(path("c46.log"));
        EXPECT_EQ(schema_problems(path("report.jsonl")), "");
        std::vector<json> records = report_records(path("report.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        const json& r = records[0];
        EXPECT_EQ(r["function"], "production_run");
        EXPECT_EQ(r["outcome"], "interrupted");
        const json& d = r["details"];
        EXPECT_EQ(d["exit_status"], 128 + c.sig);
        EXPECT_EQ(d["problem"], "ended by signal " + std::to_string(c.sig));
        const std::string& line = lines[0];
        switch (c.moment) {
        case Moment::question:
            // Before the card is taken: no card, no ID, nothing written.
            EXPECT_TRUE(ends_with(line, "  card none  ID -  interrupted")) << line;
            EXPECT_TRUE(r["card"].is_null()) << r;
            EXPECT_EQ(read_file(path("c46.pkt")), template_text);
            break;
        case Moment::lock_wait:
            EXPECT_TRUE(ends_with(line, "  ID -  interrupted, 0 of 130 words written")) << line;
            EXPECT_EQ(d["new_id"], nullptr);
            EXPECT_EQ(d["words_written"], 0);
            EXPECT_EQ(r["card"]["network_id"], "00-5A-54-00-00-2A");
            EXPECT_EQ(read_file(path("c46.pkt")), template_text);
            break;
        case Moment::programming: {
            // The ID is used; the line and the record give the same count of words.
            ASSERT_TRUE(d["words_written"].is_number_integer()) << d;
            int words = d["words_written"].get<int>();
            EXPECT_LT(words, WORDS) << "the signal came after the programming";
            EXPECT_TRUE(ends_with(line, "  ID 00-5A-54-00-00-2A  interrupted, " + std::to_string(words) + " of 130 words written"))
                << line;
            EXPECT_EQ(d["new_id"], "00-5A-54-00-00-2A");
            EXPECT_EQ(d["next_id"], "00-5A-54-00-00-2B");
            EXPECT_EQ(d["verify"], nullptr);
            break;
        }
        }
    }
}

// The run reads no key but the answer to its question: key items that cannot be used
// end the keys, never the run, which ends with a status of its own table and its line.
TEST_F(EepEnds, KeyItemsOnStandardInputNeverEndTheRun) {
    temp_.write("maker.toml", MachineText{.clock = "virtual", .cards = {{.station = "00-5A-54-00-00-2A", .eeprom = "card.eep"}}}.text());
    temp_.write("other.toml",
                MachineText{.clock = "virtual",
                            .cards = {{.vendor = 0x1B2C, .device_id = 0x5678, .station = "00-5A-54-00-00-2A", .eeprom = "o.eep"}}}
                    .text());
    make_template("maker.toml");
    const std::string template_text = read_file(path("c46.pkt"));
    struct Case {
        const char* machine;
        const char* input;
        int status;
        const char* logged;  // the line's end
        const char* err;     // in standard error
    } cases[] = {
        // The run may be over before the reader gets to the item: no line about it is
        // looked for, only that it ended nothing.
        {"maker.toml", "{wait 300}{F13}", 0, "ID 00-5A-54-00-00-2A  programmed", ""},
        {"maker.toml", "{until \"not on the screen\" 1}", 0, "ID 00-5A-54-00-00-2A  programmed", ""},
        {"maker.toml", "{F2}{Enter", 0, "ID 00-5A-54-00-00-2A  programmed", ""},
        // The answer comes first: it is taken, and what follows it ends nothing.
        {"other.toml", "y{F13}", 0, "ID 00-5A-54-00-00-2A  programmed", ""},
        // An item before the answer ends the keys: the question is refused, as at
        // the end of the input.
        {"other.toml", "{F13}y", 9, "ID -  card refused", "{F13} names no key; the keys end there\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        temp_.write("c46.pkt", template_text);
        std::filesystem::remove(path("c46.log"));
        std::filesystem::remove(path("report.jsonl"));
        RunResult r = run_plain(PlainRun{.args = "eep",
                                         .env = {{"ZNTEST_MACHINE", path(c.machine)}, {"ZNTEST_REPORT", "report.jsonl"}},
                                         .unset = {"ZNTEST_CONTROL"},
                                         .input = c.input,
                                         .files = dir_,
                                         .cwd = dir_});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::vector<std::string> lines = log_lines(path("c46.log"));
        ASSERT_EQ(lines.size(), 1u) << read_file(path("c46.log"));
        EXPECT_TRUE(ends_with(lines[0], c.logged)) << lines[0];
        std::vector<json> records = report_records(path("report.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["details"]["exit_status"], c.status);
        EXPECT_EQ(schema_problems(path("report.jsonl")), "");
    }
}

// A file the run cannot use: the record names what the screen named, line and value.
TEST_F(EepEnds, AnUnusableFilesRecordSaysWhy) {
    temp_.write("maker.toml", MachineText{.clock = "virtual", .cards = {{.station = "00-5A-54-00-00-2A"}}}.text());
    make_template("maker.toml");
    std::string text = read_file(path("c46.pkt"));
    const std::string pristine = text;
    text.replace(text.find("\r\n", 52) + 2 + 3 * 5, 2, "G7");
    struct Case {
        std::string file, problem;
    } cases[] = {
        {text, "C46.PKT line 4, column 16: \"G7\" is not a byte value"},
        {image_text(std::vector<uint8_t>(100, 0), true), "C46.PKT line 8: the file ends after 100 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        temp_.write("c46.pkt", c.file);
        std::filesystem::remove(path("report.jsonl"));
        RunResult r = run_plain(PlainRun{.args = "eep",
                                         .env = {{"ZNTEST_MACHINE", path("maker.toml")}, {"ZNTEST_REPORT", "report.jsonl"}},
                                         .unset = {"ZNTEST_CONTROL"},
                                         .files = dir_,
                                         .cwd = dir_});
        EXPECT_EQ(r.status, 5) << r.out;
        EXPECT_NE(r.out.find(c.problem + " !!"), std::string::npos) << r.out;
        std::vector<json> records = report_records(path("report.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["outcome"], "file unusable");
        EXPECT_EQ(records[0]["details"]["problem"], c.problem);
    }
    // A network ID the run may not program: its words as the screen gave them.
    std::string group = pristine;
    std::size_t at = group.find("00 5A 54 00 00 2A");
    ASSERT_NE(at, std::string::npos);
    group.replace(at, 2, "01");
    temp_.write("c46.pkt", group);
    std::filesystem::remove(path("report.jsonl"));
    RunResult r = run_plain(PlainRun{.args = "eep",
                                     .env = {{"ZNTEST_MACHINE", path("maker.toml")}, {"ZNTEST_REPORT", "report.jsonl"}},
                                     .unset = {"ZNTEST_CONTROL"},
                                     .files = dir_,
                                     .cwd = dir_});
    EXPECT_EQ(r.status, 5) << r.out;
    std::vector<json> records = report_records(path("report.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["details"]["problem"], "C46.PKT: network ID 01-5A-54-00-00-2A is a group address");
}

}  // namespace
