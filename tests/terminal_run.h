// The real program in a pseudo-terminal under tmux: a fixture with a private
// directory of machine files and the checks the terminal tests share.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "machine_kind.h"
#include "machine_text.h"
#include "temp_dir.h"
#include "tmux_session.h"

// Generous bounds: they only matter when something is wrong.
constexpr int START_MS = 30000;
constexpr int EXIT_MS = 20000;

// UTF-8 of a code point below 10000h, written out apart from the front end's own
// encoder so that the tests do not check it against itself.
inline std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

class TerminalRunBase : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        // No network card: a display controller of another maker.
        write_file("none.toml",
                   MachineText{.cards = {CardText{.device = 1, .vendor = 0x1B2C, .device_id = 0x0101,
                                                  .class_code = 0x030000}}}.text());
        write_file("one.toml", MachineText{.cards = {CardText{}}}.text());
        write_file("two.toml", MachineText{.cards = {CardText{}, CardText{.device = 5}}}.text());
    }
    void write_file(const std::string& name, const std::string& text) const { temp_.write(name, text); }
    std::map<std::string, std::string> machine(const std::string& name) const {
        return {{"ZNTEST_MACHINE", dir_ + "/" + name + ".toml"}};
    }
    std::map<std::string, std::string> machine(const std::string& name, MachineKind kind) const {
        return machine_env(kind, dir_ + "/" + name + ".toml");
    }
    // Waits for the card prompt, as the pane shows it.
    static void expect_card_prompt(const TmuxSession& s) {
        ASSERT_TRUE(s.wait_for_text("Select a card to run diagnostic program.", START_MS)) << s.capture();
    }
    // After the program ended under the shell: the terminal is as the shell had it.
    static void expect_terminal_given_back(const TmuxSession& s) {
        EXPECT_TRUE(s.wait_for_text("terminal modes kept", EXIT_MS)) << s.capture();
        EXPECT_EQ(s.display("#{alternate_on}"), "0");
        EXPECT_EQ(s.display("#{cursor_flag}"), "1");
        EXPECT_EQ(s.display("#{keypad_cursor_flag}"), "0");
        EXPECT_EQ(s.display("#{keypad_flag}"), "0");
    }

    TempDir temp_{"zntest-term"};
    std::string dir_;
};
