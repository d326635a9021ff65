// How the real program leaves the terminal: the last screen on terminals without an
// alternate screen, the text copy of the screen after exit, terminal types that
// cannot draw the screen, machine messages raised while it is shown, and the
// signals that end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "machines/machine.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/pc_charset.h"
#include "terminal_run.h"
#include "tmux_session.h"

namespace {

class TerminalExit : public TerminalRunBase {
protected:
    // The whole pane with its history, lines joined with '\n'.
    static std::string everything(const TmuxSession& s) {
        return s.tmux({"capture-pane", "-p", "-S", "-", "-t", TmuxSession::SESSION});
    }
    // Waits for the expert menu's highlight bar.
    static void expect_expert_menu(const TmuxSession& s, ScreenDump* dump = nullptr) {
        ASSERT_TRUE(s.wait_for_screen([](const ScreenDump& d) { return d.attr[11][50] == 0x4B; }, START_MS, dump))
            << s.capture();
    }
};

// A row of the screen as the text copy should give it.
std::string expected_row(const ScreenDump& d, int r, bool unicode) {
    std::string line;
    int end = 80;
    auto blank = [](uint8_t c) { return c == 0x00 || c == 0x20 || c == 0xFF; };
    while (end > 0 && blank(d.ch[r][end - 1])) --end;
    for (int c = 0; c < end; ++c) {
        uint8_t code = d.ch[r][c];
        if (blank(code))
            line += ' ';
        else
            line += unicode ? utf8(cp437_glyph(code)) : std::string(1, cp437_fallback(code).ascii);
    }
    return line;
}

// ---- The text copy -------------------------------------------------------------------------------

TEST(TerminalTextCopy, RowsInTheTerminalsEncoding) {
    uint8_t cells[4000];
    for (int i = 0; i < 2000; ++i) {
        cells[i * 2] = ' ';
        cells[i * 2 + 1] = 0x07;
    }
    const uint8_t row0[] = {0xC9, 0xCD, 0xCD, 0xBB, ' ', 'A', 0x1B, 0x00, 'z', ' ', ' '};
    for (std::size_t c = 0; c < sizeof row0; ++c) cells[c * 2] = row0[c];
    cells[(2 * 80 + 79) * 2] = 0xBA;  // the last cell of row 2
    cells[(3 * 80 + 5) * 2] = 0xFF;   // a blank glyph: row 3 counts as empty
    EXPECT_EQ(terminal::screen_text(cells, true), "╔══╗ A← z\n\n" + std::string(79, ' ') + "║\n");
    EXPECT_EQ(terminal::screen_text(cells, false), "+==+ A< z\n\n" + std::string(79, ' ') + "|\n");
    for (int i = 0; i < 2000; ++i) cells[i * 2] = 0x00;
    EXPECT_EQ(terminal::screen_text(cells, true), "");
}

TEST_F(TerminalExit, TextCopyKeepsTheScreensGlyphs) {
    struct Case {
        const char* locale;
        bool unicode;
    };
    for (const Case& c : {Case{"C.UTF-8", true}, Case{"C", false}}) {
        SCOPED_TRACE(c.locale);
        std::map<std::string, std::string> env = machine("one");
        env["LC_ALL"] = c.locale;
        env["LANG"] = c.locale;
        TmuxSession s("/v", env, 80, 40, true);
        ASSERT_TRUE(s.started());
        ScreenDump dump{};
        expect_expert_menu(s, &dump);
        // Ctrl-C ends the run where it is: the expert menu stays in the text copy.
        s.send_keys("C-c");
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, 130);
        std::vector<std::string> rows = lines_of(everything(s));
        ASSERT_GE(rows.size(), 25u) << everything(s);
        int last = 24;
        while (last > 0 && expected_row(dump, last, c.unicode).empty()) --last;
        for (int r = 0; r <= last; ++r) {
            if (r == 18) continue;  // the link display may change meanwhile
            EXPECT_EQ(rows[static_cast<std::size_t>(r)], expected_row(dump, r, c.unicode)) << "row " << r;
        }
        EXPECT_NE(rows[0].find(c.unicode ? "╔═" : "+="), std::string::npos) << rows[0];
        EXPECT_NE(rows[static_cast<std::size_t>(last) + 2].find("[zntest exited 130"), std::string::npos);
    }
}

TEST_F(TerminalExit, TextCopyShowsTheEchoedEscape) {
    TmuxSession s("/v", machine("two"), 80, 40, true);
    ASSERT_TRUE(s.started());
    expect_card_prompt(s);
    s.send_keys("Escape");
    int status = -1;
    ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
    EXPECT_EQ(status, 1);
    std::vector<std::string> rows = lines_of(everything(s));
    ASSERT_GE(rows.size(), 12u);
    EXPECT_EQ(rows[10], "Select a card to run diagnostic program.('Q' or ESC for quit)");
    EXPECT_EQ(rows[11], "←");
    expect_terminal_given_back(s);
}

// ---- Terminals without an alternate screen ---------------------------------------------------------

TEST_F(TerminalExit, WithoutAlternateScreenTheEndIsAClearScreen) {
    for (const char* term : {"linux", "vt100"}) {
        SCOPED_TRACE(term);
        std::map<std::string, std::string> env = machine("one");
        env["TERM"] = term;
        TmuxSession s("/v", env, 80, 25, true);
        ASSERT_TRUE(s.started());
        expect_expert_menu(s);
        s.send_keys("Escape");
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, 0);
        // The program's final clear reached the terminal, and the shell carries on at
        // the top of the cleared screen: nothing of the menu around or below.
        std::string text = s.capture();
        std::vector<std::string> rows = lines_of(text);
        ASSERT_GE(rows.size(), 2u) << text;
        EXPECT_EQ(rows[0], "") << text;
        EXPECT_EQ(rows[1].rfind("[zntest exited 0, terminal modes kept]", 0), 0u) << text;
        for (std::size_t r = 2; r < rows.size(); ++r) EXPECT_EQ(rows[r], "") << "row " << r << "\n" << text;
        EXPECT_EQ(s.display("#{cursor_flag}"), "1");
    }
}

TEST_F(TerminalExit, WithoutAlternateScreenTheLastScreenStaysOnce) {
    // The message the program ends with stays where it was drawn, once (no text copy
    // below it), and the shell's line comes after it.
    std::map<std::string, std::string> env = machine("none");
    env["TERM"] = "linux";
    TmuxSession s("/v", env, 80, 25, true);
    ASSERT_TRUE(s.started());
    int status = -1;
    ASSERT_TRUE(s.wait_exit(START_MS, &status)) << s.capture();
    EXPECT_EQ(status, 0);
    std::string text = everything(s);
    std::size_t message = text.find("No any PCI Ethernet card in this system");
    ASSERT_NE(message, std::string::npos) << text;
    EXPECT_EQ(text.find("No any PCI Ethernet card", message + 1), std::string::npos) << text;
    EXPECT_GT(text.find("[zntest exited 0, terminal modes kept]"), message) << text;
}

// ---- Terminal types that cannot draw the screen -----------------------------------------------------

TEST_F(TerminalExit, TerminalTypeThatCannotDrawGivesPlainMode) {
    struct Case {
        const char* term;
        const char* line;
    };
    const Case cases[] = {
        {"dumb", "zntest: terminal type \"dumb\" cannot place the cursor; plain text mode"},
        {"no-such-terminal-type", "zntest: terminal type \"no-such-terminal-type\" is not known; plain text mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        std::map<std::string, std::string> env = machine("two");
        env["TERM"] = c.term;
        TmuxSession s("/v", env, 80, 25, true);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        std::vector<std::string> rows = lines_of(s.capture());
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], c.line);
        EXPECT_EQ(s.display("#{alternate_on}"), "0");
        std::string text = s.capture();
        EXPECT_NE(text.find("There are 2 PCI network cards on the system."), std::string::npos) << text;
        // One key as typed, with no Enter behind it: a refused digit (echoed on the
        // prompt's row, the line below the text), then Q.
        s.send_keys("4");
        ASSERT_TRUE(s.wait_for_text("for quit)\n4", EXIT_MS)) << s.capture();
        s.send_keys("q");
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, 1);
        expect_terminal_given_back(s);
        text = s.capture();
        for (const char* box : {"╔", "═", "░", "\x1b"}) EXPECT_EQ(text.find(box), std::string::npos) << text;
    }
}

// ---- Machine messages ---------------------------------------------------------------------------------

TEST_F(TerminalExit, MachineMessagesComeAfterTheTerminalIsGivenBack) {
    // An EEPROM file the card cannot use: the card says so as it starts.
    write_file("bad.eep", "12 34\n");
    write_file("eeprom.toml",
               MachineText{.cards = {CardText{.eeprom = dir_ + "/bad.eep"}, CardText{.device = 5}}}.text());
    const std::string message = "zntest: card 00:03.0: eeprom file " + dir_ + "/bad.eep";
    struct Case {
        const char* name;
        int signal;  // 0: Esc at the card list
        int status;
    };
    for (const Case& c : {Case{"Esc", 0, 1}, Case{"SIGUSR1", SIGUSR1, 128 + SIGUSR1}}) {
        SCOPED_TRACE(c.name);
        TmuxSession s("/v", machine("eeprom"), 80, 40, true);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        EXPECT_EQ(s.capture().find("eeprom file"), std::string::npos) << s.capture();
        EXPECT_EQ(s.display("#{alternate_on}"), "1");
        if (c.signal == 0)
            s.send_keys("Escape");
        else
            ASSERT_TRUE(s.signal_program(c.signal));
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, c.status);
        std::string text = everything(s);
        std::size_t at = text.find(message);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(message, at + 1), std::string::npos) << "shown twice:\n" << text;
        EXPECT_GT(text.find("[zntest exited"), at) << text;
        if (c.signal == 0) {
            EXPECT_LT(text.find("Select a card to run diagnostic program."), at) << text;
        }
        expect_terminal_given_back(s);
    }
}

// What standard error gets while `body` runs.
template <typename F>
std::string stderr_of(F body) {
    std::fflush(stderr);
    char path[] = "/tmp/zntest-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return out;
}

TEST(TerminalMessages, HeldUntilReleasedOneLineEachBounded) {
    std::string held = stderr_of([] {
        terminal::hold_messages();
        machine_message("first: a control \x1b[2J byte\nand a line break");
        machine_message("second");
    });
    EXPECT_EQ(held, "") << "nothing while the screen is shown";
    EXPECT_EQ(stderr_of([] { terminal::release_messages(); }),
              "first: a control ?[2J byte?and a line break\nsecond\n");
    // Released: messages go straight out again, and a second release writes nothing.
    EXPECT_EQ(stderr_of([] {
                  machine_message("third");
                  terminal::release_messages();
              }),
              "third\n");

    // A flood is held up to a bound; what does not fit is counted, not kept.
    std::string flood = stderr_of([] {
        terminal::hold_messages();
        for (int i = 0; i < 100; ++i) machine_message(std::string(1000, 'x'));
        terminal::release_messages();
    });
    std::vector<std::string> lines = lines_of(flood);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(400, 'x')) << "a message is cut at 400 bytes";
    std::size_t kept = lines.size() - 1;
    EXPECT_GT(kept, 10u);
    EXPECT_EQ(lines.back(), "zntest: " + std::to_string(100 - kept) +
                                " more machine messages did not fit and are lost");
}

// ---- Signals -----------------------------------------------------------------------------------------------

TEST_F(TerminalExit, EveryEndingSignalGivesTheTerminalBack) {
    // Each of these ends the process by its default action, with its usual status,
    // once the terminal is restored.
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTRAP, SIGXCPU, SIGVTALRM, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(sig));
        TmuxSession s("/v", machine("two"), 80, 25, true);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        EXPECT_EQ(s.display("#{alternate_on}"), "1");
        ASSERT_TRUE(s.signal_program(sig));
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, 128 + sig);
        expect_terminal_given_back(s);
    }
    // Without an alternate screen the terminal is cleared; in plain mode only the
    // terminal's modes are changed (keys as typed), and they are put back too.
    for (const char* term : {"linux", "dumb"}) {
        SCOPED_TRACE(term);
        std::map<std::string, std::string> env = machine("two");
        env["TERM"] = term;
        TmuxSession s("/v", env, 80, 25, true);
        ASSERT_TRUE(s.started());
        expect_card_prompt(s);
        ASSERT_TRUE(s.signal_program(SIGUSR1));
        int status = -1;
        ASSERT_TRUE(s.wait_exit(EXIT_MS, &status)) << s.capture();
        EXPECT_EQ(status, 128 + SIGUSR1);
        expect_terminal_given_back(s);
        if (std::string(term) == "linux") {
            // Only the shell's lines are left (its note on the signal, the status).
            std::string text = s.capture();
            EXPECT_EQ(text.find("Select a card"), std::string::npos) << text;
            EXPECT_LT(lines_of(text).size(), 5u) << text;
        }
    }
}

}  // namespace
