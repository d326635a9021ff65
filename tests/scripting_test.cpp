// A test station's view of the real binary: key scripts on standard input and through
// the control socket, the screen as text, plain output on the screen's lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "control_client.h"
#include "key_names_table.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "plain_screens.h"
#include "process_run.h"
#include "scripted_program.h"
#include "temp_dir.h"

namespace {

// Generous bounds: they only matter when something is wrong.
constexpr int RUN_MS = 60000;

// The card prompt of a two-card machine echoes each key it reads at row 11, column 0
// (the echo row of two cards), as DOS function 08h hands it over: the character, or 0
// and then the scan code of an extended key, each read echoed over the one before.
constexpr int ECHO_ROW = 11;

std::string two_cards() { return MachineText{.cards = {CardText{}, CardText{.device = 5}}}.text(); }

std::string dos_view(const NamedKey& k) {
    return k.ascii != 0 ? std::string(1, static_cast<char>(k.ascii)) : std::string("\0", 1) + static_cast<char>(k.scan);
}

// The echo's plain text: no control bytes but line ends and tabs.
std::string plain(const std::string& bytes) {
    std::string out;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r' || c == '\t') out += c;
    return out;
}

// A key whose view the prompt takes as an answer: Esc, Q or a card number end it.
bool ends_prompt(const NamedKey& k) {
    for (char c : dos_view(k))
        if (c == 0x1B || c == 'q' || c == 'Q' || c == '1' || c == '2') return true;
    return false;
}

// One line to the control socket and its whole answer, without the tool.
std::string ask(const std::string& path, const std::string& line) { return control_command(path, line, RUN_MS); }

std::string card_toml_with_station() {
    return MachineText{.cards = {CardText{.station = "00-5A-54-00-00-2A"}}}.text();
}

class Scripting : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        write("two.toml", two_cards());
        write("one.toml", MachineText{.cards = {CardText{}}}.text());
    }
    void write(const std::string& name, const std::string& text) const { temp_.write(name, text); }
    std::string path(const std::string& name) const { return temp_.file(name); }
    // zntest with `input` as its whole standard input, no terminal.
    RunResult run(const std::string& args, const std::string& machine, const std::string& input) const {
        return run_plain(PlainRun{.args = args,
                                  .env = {{"ZNTEST_MACHINE", path(machine)}},
                                  .unset = {"ZNTEST_CONTROL", "ZNTEST_REPORT"},
                                  .input = input,
                                  .files = dir_,
                                  .cwd = dir_});
    }
    TempDir temp_{"zntest-script"};
    std::string dir_;
};

}  // namespace

TEST_F(Scripting, EveryKeyNameOnStandardInputReachesTheProgramAsTheKeyItNames) {
    // All names that leave the prompt waiting, one after the other, then Esc: the
    // echo shows each key as the program read it.
    std::string script, echo;
    for (const NamedKey& k : KEY_NAMES) {
        if (ends_prompt(k)) continue;
        script += std::string("{") + k.name + "}";
        echo += dos_view(k);
    }
    RunResult r = run("/v", "two.toml", script + "{Esc}");
    EXPECT_EQ(r.status, 1) << r.err;
    std::size_t prompt = r.out.find("('Q' or ESC for quit)\n");
    ASSERT_NE(prompt, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(prompt + 22), plain(echo)) << r.err;
    EXPECT_EQ(r.err, "");

    // Those the prompt takes as an answer, one run each: the echo and what it did.
    for (const NamedKey& k : KEY_NAMES) {
        if (!ends_prompt(k)) continue;
        SCOPED_TRACE(k.name);
        RunResult one = run("/v", "two.toml", std::string("{") + k.name + "}");
        char answer = dos_view(k).back();
        EXPECT_EQ(one.status, answer == '1' || answer == '2' ? 0 : 1) << one.err;
        std::size_t at = one.out.find("('Q' or ESC for quit)\n");
        ASSERT_NE(at, std::string::npos) << one.out;
        EXPECT_EQ(one.out.substr(at + 22, plain(dos_view(k)).size()), plain(dos_view(k)));
    }
}

TEST_F(Scripting, EveryKeyNameThroughTheControlSocketReachesTheProgramAsTheKeyItNames) {
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("two.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("('Q' or ESC for quit)")) << p.err();
    auto echo_is = [&p](const std::string& cells) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> rows = p.screen_codes();
            if (!rows.empty() && rows[ECHO_ROW].compare(0, cells.size(), cells) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // Between two keys a '#' marks the echo cell, so that a key that never came (or
    // came as another) shows.
    for (const NamedKey& k : KEY_NAMES) {
        std::string view = dos_view(k);
        // Line ends, backspace and bell move the cursor or ring: no cell shows them.
        bool leaves_a_cell = view != "\r" && view != "\n" && view != "\b";
        if (ends_prompt(k) || !leaves_a_cell) continue;
        SCOPED_TRACE(k.name);
        ASSERT_EQ(p.keys("#").status, 0);
        ASSERT_TRUE(echo_is("#"));
        ScriptedProgram::ToolRun sent = p.keys(std::string("{") + k.name + "}");
        EXPECT_EQ(sent.status, 0) << sent.out;
        EXPECT_EQ(sent.out, "ok 1 key\n");
        ASSERT_TRUE(echo_is(view.substr(view.size() - 1))) << p.screen_text();
    }
    // A name that is no key, and a brace left open, are refused whole by the tool,
    // status 2 and one line on standard error, before it sends a key: nothing goes in,
    // also where more keys stand before the mistake than the tool sends at once.
    struct Bad {
        std::vector<std::string> args;
        const char* err;
    };
    const Bad bad_keys[] = {
        {{"keys", "x{F13}"}, "zntest-machine: keys: {F13} names no key\n"},
        {{"keys", std::string(40, 'x') + "{F13}"}, "zntest-machine: keys: {F13} names no key\n"},
        {{"keys", std::string(20, 'x'), "{Down}{wait 10}{Alt+}z"}, "zntest-machine: keys: {Alt+} names no key\n"},
        {{"keys", "y{Down"}, "zntest-machine: keys: the key item {Down is not closed with \"}\"\n"},
    };
    std::size_t before = p.out().size();
    for (const Bad& b : bad_keys) {
        SCOPED_TRACE(b.err);
        ToolRun quiet = run_machine_tool(p.control_path(), b.args, RUN_MS);
        EXPECT_EQ(quiet.status, 2);
        EXPECT_EQ(quiet.out, "") << "standard output";
        ScriptedProgram::ToolRun bad = p.tool(b.args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, b.err);
    }
    ASSERT_EQ(p.keys("#").status, 0);
    ASSERT_TRUE(echo_is("#"));
    EXPECT_EQ(p.out().substr(before), "#");
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 1);
}

TEST_F(Scripting, TheSocketTakesAllKeysOrNoneAndTheToolWaitsForRoom) {
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("two.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("('Q' or ESC for quit)")) << p.err();
    // More than the buffer holds, in one command on the socket itself: refused whole
    // (the buffer is empty at the prompt, so its room is all of it).
    EXPECT_EQ(ask(p.control_path(), "keys " + std::string(65, 'x')),
              "error: the key buffer has room for 64 keys, not 65: no key was put in\n");
    EXPECT_EQ(ask(p.control_path(), "keys {Down}{wait 10}"), "error: {wait 10} is a pause, not a key: no key was put in\n");
    // A blank at the end of the line is a key as well.
    EXPECT_EQ(ask(p.control_path(), "keys x "), "ok 2 keys\n");
    // Two hundred keys in all, the rest through the tool: it sends them a few at a time
    // and waits while the buffer is full; every one arrives (the last is the card number).
    std::string keys = std::string(197, 'x') + "2";
    ScriptedProgram::ToolRun sent = p.keys(keys);
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_EQ(sent.out, "ok 198 keys\n");
    ASSERT_TRUE(p.wait_for_text("Function Select")) << p.screen_text();
    std::string out = p.out();
    EXPECT_NE(out.find("('Q' or ESC for quit)\nx " + keys), std::string::npos) << out;
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 0);
}

TEST_F(Scripting, UntilEndsTheRunWithItsOwnStatusWhenTheTextNeverComes) {
    // On standard input: the keys before it went in, the run ends with status 11 and
    // one line naming what it waited for; a text the screen does show lets the keys go on.
    RunResult r = run("/v", "one.toml", "{until \"Function Select\" 60}{F3}{until \"Never shown\" 1}{Esc}{Esc}");
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "zntest: {until \"Never shown\" 1}: the screen did not show \"Never shown\" within 1 s\n");

    // Through the tool: its own status 3 and the same line; the program goes on.
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("one.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("Function Select"));
    ScriptedProgram::ToolRun shown = p.keys("{F3}{until \"EEPROM Access\" 60}");
    EXPECT_EQ(shown.status, 0) << shown.out;
    ScriptedProgram::ToolRun never = p.keys("{Esc}{until \"Never shown\" 1}");
    EXPECT_EQ(never.status, 3);
    EXPECT_EQ(never.out, "zntest-machine: {until \"Never shown\" 1}: the screen did not show \"Never shown\" within 1 s\n");
    ASSERT_TRUE(p.wait_for_text("Function Select"));
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 0);
}

TEST_F(Scripting, AnItemThatIsNoKeyEndsTheRunBeforeTheKeysAfterIt) {
    struct Case {
        const char* input;
        const char* err;
    };
    const Case cases[] = {
        {"{F13}{F3}", "zntest: the keys on standard input: {F13} names no key\n"},
        {"{F3", "zntest: the keys on standard input: the key item {F3 is not closed with \"}\"\n"},
        {"{wait soon}", "zntest: the keys on standard input: {wait soon}: the pause is a number of milliseconds up to "
                        "3600000\n"},
        {"{F3\n{Esc}", "zntest: the keys on standard input: the key item {F3 is not closed on its line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunResult r = run("/v", "one.toml", c.input);
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Scripting, ScreenAsTextIsTwentyFiveLinesOfTheScreensGlyphs) {
    {
        // The card prompt: its blank rows below are lines too.
        ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("two.toml")}});
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.wait_for_text("('Q' or ESC for quit)"));
        std::string text = p.screen_text();
        std::vector<std::string> rows = lines_of(text);
        ASSERT_EQ(rows.size(), 25u) << text;
        EXPECT_EQ(rows[10], "Select a card to run diagnostic program.('Q' or ESC for quit)");
        EXPECT_EQ(rows[7], "      1          " + maker_vendor_literal().substr(2) + "   ----   5402");
        EXPECT_EQ(rows[24], "");
        ASSERT_EQ(p.keys("q").status, 0);
        EXPECT_EQ(p.wait_exit(RUN_MS), 1);
    }
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("one.toml")}, {"LC_ALL", "C"}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("Function Select"));
    std::string text = p.screen_text();
    std::vector<std::string> rows = lines_of(text);
    ASSERT_EQ(rows.size(), 25u) << text;
    EXPECT_EQ(text.back(), '\n');
    // The title bar's frame and the shaded desktop, in UTF-8 whatever the locale.
    EXPECT_EQ(rows[0], "\u2554" + [] {
        std::string s;
        for (int i = 0; i < 78; ++i) s += "\u2550";
        return s;
    }() + "\u2557");
    EXPECT_EQ(rows[1].rfind("\u2551 Zentrova ZT540xx Family Fast Ethernet Diagnostic Program Ver 2.11  4/21/2000", 0), 0u)
        << rows[1];
    EXPECT_NE(rows[3].find("\u2591\u2591\u2591\u2591"), std::string::npos) << rows[3];
    EXPECT_NE(rows[11].find("F1. Network Diagnose"), std::string::npos) << rows[11];
    ASSERT_EQ(p.keys("{Esc}").status, 0);
    EXPECT_EQ(p.wait_exit(RUN_MS), 0);
}

TEST(PlainOutput, EachRowTheProgramPrintsOnIsALineOfItsOwn) {
    // The expert screen's version, date and identity panel: printed at the cursor, a
    // row each, the date beyond a gap on the version's row.
    TempDir dir("zntest-plain-rows");
    ASSERT_TRUE(dir.made());
    std::string machine = dir.write("machine.toml", card_toml_with_station());
    RunResult r = run_plain(PlainRun{.args = "/v",
                                     .env = {{"ZNTEST_MACHINE", machine}},
                                     .unset = {"ZNTEST_CONTROL", "ZNTEST_REPORT"},
                                     .files = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Then the menu waits for a key: its screen follows, on lines of its own.
    PlainScreens p = split_plain_screens(r.out);
    EXPECT_EQ(p.problem, "");
    EXPECT_EQ(p.text, "2.11  4/21/2000\n" + maker_vendor_literal().substr(2) + "\n5402\n0000E800\n0B\n00 5A 54 00 00 2A \n");
    ASSERT_EQ(p.screens.size(), 1u) << r.out;
    EXPECT_EQ(p.screens[0].size(), 25u);
}

TEST_F(Scripting, ATerminationSignalFlushesThePlainTextFromItsOwnThread) {
    // The signal's thread ends the run while the program's thread has printed (the
    // delay calibration's blanks and the panel, whose last blank went out before the
    // menu's screen): the text left is flushed whole, and the two threads never touch
    // it at once.
    write("station.toml", card_toml_with_station());
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("station.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("Function Select")) << p.err();
    ASSERT_TRUE(wait_until([&] { return p.out().find(SCREEN_END) != std::string::npos; }, RUN_MS)) << p.out();
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(RUN_MS), 128 + SIGTERM) << p.err();
    // The menu's screen came where it waited for a key, whole.
    PlainScreens text = split_plain_screens(p.out());
    EXPECT_EQ(text.problem, "");
    EXPECT_EQ(text.text, "2.11  4/21/2000\n" + maker_vendor_literal().substr(2) + "\n5402\n0000E800\n0B\n00 5A 54 00 00 2A \n");
    ASSERT_EQ(text.screens.size(), 1u) << p.out();
    EXPECT_EQ(text.screens[0].size(), 25u);
    EXPECT_EQ(p.err(), "");
}

TEST_F(Scripting, ATerminationSignalWhileTheProgramPrintsEndsTheRunCleanly) {
    // Blanks for the card prompt, without end: its thread echoes them while the
    // signal's thread flushes the text at the end of the run.
    ScriptedProgram p(dir_, {"/v"}, {{"ZNTEST_MACHINE", path("two.toml")}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_text("('Q' or ESC for quit)")) << p.err();
    signal(SIGPIPE, SIG_IGN);  // the typist may write once the program has gone
    std::atomic<bool> typing{true};
    std::thread typist([&] {
        const std::string blanks(4096, ' ');
        while (typing.load()) p.type(blanks);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_MS);
    while (p.out().size() < 20000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool signalled = p.signal(SIGTERM);
    int status = p.wait_exit(RUN_MS);
    typing.store(false);
    typist.join();  // its last write fails once the program has gone
    p.close_input();
    ASSERT_TRUE(signalled);
    EXPECT_EQ(status, 128 + SIGTERM) << p.err();
    EXPECT_EQ(p.err(), "");
    std::string out = p.out();
    std::size_t prompt = out.find("('Q' or ESC for quit)\n");
    ASSERT_NE(prompt, std::string::npos) << out.substr(0, 400);
    EXPECT_GT(out.size() - prompt, 10000u);
    EXPECT_EQ(out.find_first_not_of(' ', prompt + 22), std::string::npos);
}
