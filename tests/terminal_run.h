// The real program in a pseudo-terminal under tmux: a fixture with a private
// directory of machine files and the checks the terminal tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine_kind.h"
#include "tmux_session.h"
#include "maker_vendor.h"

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

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TerminalRunBase : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/zntest-term-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        write_file("none.toml", "[[card]]\nbus=0\ndevice=1\nvendor=0x1B2C\ndevice_id=0x0101\nclass=0x030000\n");
        const std::string v = maker_vendor_literal();
        write_file("one.toml", "[[card]]\nbus=0\ndevice=3\nvendor=" + v + "\ndevice_id=0x5402\n");
        write_file("two.toml", "[[card]]\nbus=0\ndevice=3\nvendor=" + v + "\ndevice_id=0x5402\n"
                               "[[card]]\nbus=0\ndevice=5\nvendor=" + v + "\ndevice_id=0x5402\n");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void write_file(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name) << text;
    }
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

    std::string dir_;
};
