// What a station script needs of the real binaries without guessing: the screens on
// standard output where the program waits for a key, the card chosen by its location,
// a wait for any of several texts, and the target card's power state.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "machine_text.h"
#include "maker_vendor.h"
#include "plain_screens.h"
#include "process_run.h"
#include "report_records.h"
#include "scripted_program.h"
#include "temp_dir.h"
#include "udp_peer.h"

namespace {

using nlohmann::json;

constexpr int RUN_MS = 120000;

class StationScripts : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        write("one.toml", MachineText{.cards = {CardText{.station = "00-5A-54-00-00-2A"}}}.text());
        write("two.toml", MachineText{.cards = {CardText{}, CardText{.device = 5}}}.text());
        // Three cards, the last at a bus and device whose numbers read differently in
        // hexadecimal and in decimal.
        write("three.toml", MachineText{.cards = {CardText{.station = "00-5A-54-10-00-01"},
                                                  CardText{.device = 4, .station = "00-5A-54-10-00-02"},
                                                  CardText{.bus = 0x1B, .device = 0x1C, .station = "00-5A-54-10-00-03"}}}
                                .text());
        write("foreign.toml", MachineText{.cards = {CardText{.vendor = 0x1234, .device_id = 0x5678}}}.text());
    }
    void write(const std::string& name, const std::string& text) const { temp_.write(name, text); }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // zntest with `input` as its whole standard input, no terminal, in a folder of its
    // own (c46.pkt, c46.log and report.jsonl there).
    RunResult run(const std::string& args, const std::string& machine, const std::string& input,
                  const std::map<std::string, std::string>& more_env = {}) {
        const std::string cwd = dir_ + "/run" + std::to_string(++runs_);
        std::filesystem::create_directories(cwd);
        std::map<std::string, std::string> env = {{"ZNTEST_MACHINE", path(machine)},
                                                  {"ZNTEST_REPORT", cwd + "/report.jsonl"}};
        std::vector<std::string> unset = {"ZNTEST_CONTROL"};
        if (more_env.count("ZNTEST_CARD") == 0) unset.push_back("ZNTEST_CARD");
        for (const auto& [k, v] : more_env) env[k] = v;
        last_dir_ = cwd;
        return run_plain(PlainRun{.args = args, .env = env, .unset = unset, .input = input, .files = cwd, .cwd = cwd});
    }
    std::string last_file(const std::string& name) const { return last_dir_ + "/" + name; }

    TempDir temp_{"zntest-station-scripts"};
    std::string dir_, last_dir_;
    int runs_ = 0;
};

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

}  // namespace

// ---- The screens on standard output ----------------------------------------------

TEST_F(StationScripts, PlainOutputShowsEachChangedScreenWhereTheProgramWaitsForAKey) {
    struct Case {
        const char* what;
        const char* args;
        const char* machine;
        const char* input;
        int status;
        std::vector<std::string> shown;  // texts that some printed screen holds
        bool screens;                    // whether any screen is printed
    };
    const Case cases[] = {
        {"F2's rows, where its result waits for a key", "/v", "one.toml", "{F2}", 0,
         {"Internal   Loopback          PASS", "Burst_Len  Test              PASS", "Press and key to Exit"}, true},
        {"F1's counters as they stood when Esc was taken", "/v", "one.toml", "{F1}{Up}{Enter} {wait 1500}{Esc}", 0,
         {"Zt540xx Internal loopback Diagnose"}, true},
        {"the main menu", "/v", "one.toml", "", 0, {"Function Select", "F6. Wakeup Frame Test"}, true},
        // Screens of printed text alone are printed once, as text.
        {"the card prompt", "/v", "two.toml", "q", 1, {}, false},
        {"the unattended run", "eep", "one.toml", "", 4, {}, false},
        {"the unattended run's question", "eep", "foreign.toml", "y", 4, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run(c.args, c.machine, c.input, {{"LC_ALL", "C"}});
        EXPECT_EQ(r.status, c.status) << r.err;
        PlainScreens p = split_plain_screens(r.out);
        EXPECT_EQ(p.problem, "") << r.out;
        EXPECT_EQ(!p.screens.empty(), c.screens) << r.out;
        for (std::size_t i = 0; i < p.screens.size(); ++i) {
            EXPECT_EQ(p.screens[i].size(), 25u) << "screen " << i;
            // Only a screen that changed since it was last printed comes again.
            if (i > 0) {
                EXPECT_NE(p.screens[i], p.screens[i - 1]) << "screen " << i << " again:\n" << joined(p.screens[i]);
            }
            for (const std::string& line : p.screens[i]) EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << line;
        }
        for (const std::string& text : c.shown) EXPECT_FALSE(screen_with(p, text).empty()) << text << "\n" << r.out;
        // The printed text is as it was without the screens.
        for (const char* marker : {SCREEN_BEGIN, SCREEN_END}) EXPECT_EQ(p.text.find(marker), std::string::npos);
    }
}

TEST_F(StationScripts, TheScreensKeepThePrintedTextAndShowTheScreensGlyphs) {
    // The printed text of the expert menu's start, the screens after it on lines of their
    // own, in UTF-8 whatever the locale.
    RunResult r = run("/v", "one.toml", "{F2}", {{"LC_ALL", "C"}});
    ASSERT_EQ(r.status, 0) << r.err;
    PlainScreens p = split_plain_screens(r.out);
    EXPECT_EQ(p.text, "2.11  4/21/2000\n" + maker_vendor_literal().substr(2) +
                          "\n5402\n0000E800\n0B\n00 5A 54 00 00 2A \n");
    ASSERT_EQ(p.screens.size(), 3u) << r.out;  // the menu, F2's result, the menu again
    EXPECT_EQ(p.screens[0][0].rfind("\u2554\u2550\u2550", 0), 0u) << p.screens[0][0];
    EXPECT_EQ(p.screens[0], p.screens[2]);
    std::vector<std::string> f2 = screen_with(p, "Function Test");
    ASSERT_FALSE(f2.empty());
    EXPECT_EQ(f2[24], "Press and key to Exit ...");
    // F1's counters when the run was left: frames sent and received.
    RunResult f1 = run("/v", "one.toml", "{F1}{Up}{Enter} {wait 1500}{Esc}");
    ASSERT_EQ(f1.status, 0) << f1.err;
    PlainScreens q = split_plain_screens(f1.out);
    bool counted = false;
    for (const auto& screen : q.screens)
        for (const std::string& line : screen)
            if (line.find("1. Transmit Packet   : ") != std::string::npos &&
                line.find("1. Transmit Packet   : 0 ") == std::string::npos)
                counted = true;
    EXPECT_TRUE(counted) << f1.out;
}

// ---- The card chosen by its location ---------------------------------------------

TEST_F(StationScripts, ZntestCardChoosesTheCardByItsPciLocation) {
    struct Case {
        const char* card;
        const char* machine;
        const char* input;
        const char* station;  // the chosen card's ID, as the expert panel prints it; "" none chosen
        const char* line;     // the one line of a run that chooses none
    };
    const Case cases[] = {
        {"00:04.0", "three.toml", "", "00 5A 54 10 00 02", ""},
        {"1B:1C.0", "three.toml", "", "00 5A 54 10 00 03", ""},
        {"1b:1c.0", "three.toml", "", "00 5A 54 10 00 03", ""},
        {"00:03.0", "one.toml", "", "00 5A 54 00 00 2A", ""},
        // Unset or empty, the person is asked as before.
        {"", "three.toml", "2", "00 5A 54 10 00 02", ""},
        // A card that is not there: only function 0 of a device is ever looked at.
        {"00:06.0", "three.toml", "2", "", "ZNTEST_CARD=00:06.0: no PCI network card at 00:06.0"},
        {"00:04.1", "three.toml", "2", "", "ZNTEST_CARD=00:04.1: no PCI network card at 00:04.1"},
        {"1c:1b.0", "three.toml", "", "", "ZNTEST_CARD=1c:1b.0: no PCI network card at 1C:1B.0"},
        {"04:00.0", "three.toml", "", "", "ZNTEST_CARD=04:00.0: no PCI network card at 04:00.0"},
        // Malformed.
        {"0:4.0", "three.toml", "2", "",
         "ZNTEST_CARD=0:4.0: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"00:04", "three.toml", "", "",
         "ZNTEST_CARD=00:04: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"00-04.0", "three.toml", "", "",
         "ZNTEST_CARD=00-04.0: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"00:20.0", "three.toml", "", "",
         "ZNTEST_CARD=00:20.0: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"00:04.8", "three.toml", "", "",
         "ZNTEST_CARD=00:04.8: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"0x:04.0", "three.toml", "", "",
         "ZNTEST_CARD=0x:04.0: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"00:04.00", "three.toml", "", "",
         "ZNTEST_CARD=00:04.00: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
        {"card three of the line", "three.toml", "", "",
         "ZNTEST_CARD=card three of the li: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ZNTEST_CARD=") + c.card);
        const bool chosen = *c.station != 0;
        // The expert menu: the panel shows the card; none chosen, the menus end as with no card.
        RunResult menu = run("/v", c.machine, c.input, {{"ZNTEST_CARD", c.card}});
        EXPECT_EQ(menu.status, 0) << menu.err;
        EXPECT_EQ(menu.err, "");
        if (chosen) {
            EXPECT_NE(menu.out.find(std::string("\n") + c.station + " \n"), std::string::npos) << menu.out;
            EXPECT_EQ(menu.out.find("Select a card") != std::string::npos, *c.card == 0) << menu.out;
        } else {
            EXPECT_EQ(menu.out, std::string(c.line) + "\n");
        }
        // The production run: the card's template written (no c46.pkt yet), or the run's
        // status for no card, its log line and record saying so.
        RunResult eep = run("eep", c.machine, c.input, {{"ZNTEST_CARD", c.card}});
        EXPECT_EQ(eep.err, "");
        std::vector<json> records = report_records(last_file("report.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(schema_problems(last_file("report.jsonl")), "");
        if (chosen) {
            EXPECT_EQ(eep.status, 4) << eep.out;
            std::string id = c.station;
            for (char& ch : id)
                if (ch == ' ') ch = '-';
            EXPECT_EQ(records[0]["card"]["network_id"], id);
        } else {
            EXPECT_EQ(eep.status, 9);
            EXPECT_EQ(eep.out, std::string(c.line) + "\n");
            EXPECT_EQ(records[0]["outcome"], "no card");
            EXPECT_EQ(records[0]["card"], nullptr);
            EXPECT_NE(read_file(last_file("c46.log")).find("card none  ID -  no card"), std::string::npos);
        }
    }
}

TEST_F(StationScripts, ACardChosenByItsLocationIsStillAskedAboutWhenItIsAnotherMakers) {
    RunResult refused = run("eep", "foreign.toml", "", {{"ZNTEST_CARD", "00:03.0"}});
    EXPECT_EQ(refused.status, 9);
    EXPECT_NE(refused.out.find("Countinue to run this program?(Y/N)"), std::string::npos) << refused.out;
    RunResult taken = run("/v", "foreign.toml", "y", {{"ZNTEST_CARD", "00:03.0"}});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(taken.out.find("Countinue to run this program?(Y/N)"), std::string::npos) << taken.out;
    EXPECT_NE(taken.out.find("\n1234\n5678\n"), std::string::npos) << taken.out;
}

// ---- Any of several texts ------------------------------------------------------------

TEST_F(StationScripts, UntilWaitsForAnyOfSeveralTexts) {
    struct Case {
        const char* keys;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"{until \"Never shown\" | \"Function Select\" 60}{F3}{until \"EEPROM Access\" 60}{Esc}{Esc}", 0, ""},
        {"{until \"Function Select\" | \"Never shown\" 60}{Esc}", 0, ""},
        {"{until \"Never\"|\"Not either\"|\"Nor this\" 1}{Esc}", 11,
         "zntest: {until \"Never\"|\"Not either\"|\"Nor this\" 1}: the screen did not show \"Never\" or \"Not either\" "
         "or \"Nor this\" within 1 s\n"},
        {"{until \"Function Select\" | 5}", 12,
         "zntest: the keys on standard input: {until \"Function Select\" | 5}: after \"|\" comes another text in "
         "double quotes: {until \"TEXT\" SECONDS}, or {until \"A\" | \"B\" SECONDS} for any of several texts\n"},
        {"{until \"A\" | \"\" 5}", 12,
         "zntest: the keys on standard input: {until \"A\" | \"\" 5}: the text to wait for goes in double quotes, not "
         "empty: {until \"TEXT\" SECONDS}, or {until \"A\" | \"B\" SECONDS} for any of several texts\n"},
        {"{until \"A\" | \"B\"}", 12,
         "zntest: the keys on standard input: {until \"A\" | \"B\"}: the time to wait is a number of seconds from 1 "
         "to 86400\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        RunResult r = run("/v", "one.toml", c.keys);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(StationScripts, ZntestMachineKeysWaitsForAnyOfSeveralTexts) {
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("one.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("Function Select")) << p.err();
    struct Case {
        const char* keys;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"{until \"Never shown\" | \"Function Select\" 60}", 0, "ok 0 keys\n"},
        {"{F3}{until \"Never shown\" | \"EEPROM Access\" 60}{Esc}{until \"Function Select\" | \"Never\" 60}", 0,
         "ok 2 keys\n"},
        {"{until \"Never\" | \"Not either\" 1}", 3,
         "zntest-machine: {until \"Never\" | \"Not either\" 1}: the screen did not show \"Never\" or \"Not either\" "
         "within 1 s\n"},
        {"x{until \"A\" || \"B\" 5}", 2,
         "zntest-machine: keys: {until \"A\" || \"B\" 5}: after \"|\" comes another text in double quotes: {until "
         "\"TEXT\" SECONDS}, or {until \"A\" | \"B\" SECONDS} for any of several texts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ScriptedProgram::ToolRun t = p.keys(c.keys);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.out, c.out);
    }
    ASSERT_TRUE(p.wait_for_text("Function Select"));
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 0);
}

// ---- The wake-up target's power state -----------------------------------------------

// Two programs on the real clock, as the other two-station wake-up runs (WolRun): their
// protocol waits are not for the thread sanitizer's slowdown.
using StationScriptsWolRun = StationScripts;

TEST_F(StationScriptsWolRun, TheTargetsPowerStateThroughTheToolAndInItsRecord) {
    // Two stations on a udp cable, the target's first card the one tested, its second
    // left alone: the magic packet exchange. Healthy, the sender's last wake frame wakes
    // the card; with a card that never wakes the target is left with Esc while it waits
    // in D1. Each card's power state is read through the tool on the way.
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        const char* waiting;          // the target's screen where its card's state is read
        const char* power_waiting;    // the tool's answer there
        const char* outcome;
        const char* power_recorded;   // the record's power
    };
    const Case cases[] = {
        // A target that passed has its record when it asks for the PC to be shut down,
        // before the sender's last frame: the state of that moment.
        {"woken", {}, "Shut down PC for testing..", "ok power D0 pme-enable on pme-status off\n", "pass",
         R"({"state":"D0","pme_enable":true,"pme_status":false})"},
        {"never woken", {"never-wakes"}, "Begin test magic packet", "ok power D1 pme-enable on pme-status off\n", "fail",
         R"({"state":"D0","pme_enable":true,"pme_status":false})"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t pa = free_udp_port(), pb = free_udp_port();
        const std::string a = dir_ + "/target" + std::to_string(round), b = dir_ + "/sender" + std::to_string(round);
        ++round;
        std::filesystem::create_directories(a);
        std::filesystem::create_directories(b);
        write_file(a + "/machine.toml",
                   MachineText{.cards = {CardText{.station = "00-5A-54-00-0A-01", .cable = "udp", .local = loopback(pa),
                                                  .remote = loopback(pb), .faults = c.faults},
                                         CardText{.device = 5}}}
                       .text());
        write_file(b + "/machine.toml", MachineText{.cards = {CardText{.station = "00-5A-54-00-0B-02", .cable = "udp",
                                                                       .local = loopback(pb), .remote = loopback(pa)}}}
                                            .text());
        ScriptedProgram target(a, {"/v"},
                               {{"ZNTEST_MACHINE", a + "/machine.toml"}, {"ZNTEST_REPORT", a + "/report.jsonl"},
                                {"ZNTEST_CARD", "00:03.0"}});
        ScriptedProgram sender(b, {"/v"}, {{"ZNTEST_MACHINE", b + "/machine.toml"}, {"ZNTEST_REPORT", b + "/report.jsonl"}});
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(sender.started());
        ASSERT_TRUE(target.wait_for_text("Function Select")) << target.err();
        ASSERT_TRUE(sender.wait_for_text("Function Select")) << sender.err();
        auto power = [&](const char* card) { return target.tool({"card", card, "power"}); };
        // Before the run: both cards at full power, nothing enabled.
        for (const char* card : {"0", "1"}) {
            ScriptedProgram::ToolRun t = power(card);
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.out, "ok power D0 pme-enable off pme-status off\n") << "card " << card;
        }
        ASSERT_EQ(target.keys("{F5}{until \"PC to be waked up\" 60}{Enter}").status, 0);
        ASSERT_EQ(sender.keys("{F5}{until \"PC to be waked up\" 60}{Down}{Enter}").status, 0);
        ASSERT_TRUE(target.wait_for_text(c.waiting, RUN_MS)) << target.screen_text();
        ASSERT_TRUE(wait_until([&] { return power("0").out == c.power_waiting; }, RUN_MS)) << power("0").out;
        EXPECT_EQ(power("1").out, "ok power D0 pme-enable off pme-status off\n") << "the card not tested";
        if (std::string(c.outcome) == "pass") {
            ASSERT_TRUE(sender.wait_for_text("press any key to wake up ACPI PC", RUN_MS)) << sender.screen_text();
            ASSERT_EQ(sender.keys(" ").status, 0);
            ASSERT_TRUE(wait_until([&] { return power("0").out == "ok power D0 pme-enable on pme-status on\n"; },
                                   RUN_MS));
            ASSERT_EQ(target.keys("{Esc}").status, 0);
        } else {
            // Esc at the wait: the failure, and a key to leave it.
            ASSERT_EQ(target.keys("{Esc}{until \"Magic packet function error\" 60}x").status, 0);
            ASSERT_EQ(sender.keys("{until \"Wait PKT\" 60}{Esc}").status, 0);
        }
        ASSERT_TRUE(target.wait_for_text("Function Select", RUN_MS)) << target.screen_text();
        ASSERT_TRUE(sender.wait_for_text("Function Select", RUN_MS)) << sender.screen_text();
        ASSERT_EQ(target.keys("{Esc}").status, 0);
        ASSERT_EQ(sender.keys("{Esc}").status, 0);
        EXPECT_EQ(target.wait_exit(RUN_MS), 0);
        EXPECT_EQ(sender.wait_exit(RUN_MS), 0);

        // The records: the target's says how its card was left; the sender's has none.
        EXPECT_EQ(schema_problems(a + "/report.jsonl"), "");
        EXPECT_EQ(schema_problems(b + "/report.jsonl"), "");
        std::vector<json> t = report_records(a + "/report.jsonl");
        std::vector<json> s = report_records(b + "/report.jsonl");
        ASSERT_EQ(t.size(), 1u);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(t[0]["details"]["side"], "target");
        EXPECT_EQ(t[0]["outcome"], c.outcome);
        EXPECT_EQ(t[0]["details"]["power"], json::parse(c.power_recorded));
        EXPECT_EQ(s[0]["details"]["side"], "sender");
        EXPECT_EQ(s[0]["details"]["power"], nullptr);
    }
}
