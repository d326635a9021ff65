// The two front ends run as the user sees them: the real program in a pseudo-terminal,
// its text cells read back through the control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine_kind.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "screen_checks.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

constexpr int START_MS = 15000;
constexpr int STEP_MS = 5000;
constexpr int EXIT_MS = 10000;

const std::string SHADE(1, '\xB0');

struct Card {
    unsigned vendor = MAKER_VENDOR_ID;
    unsigned device_id = 0x5402;
    unsigned revision = 0x31;
    unsigned irq = 11;
    std::string cable = "loopback";
    std::string station = "00-5A-54-12-34-56";
};

::testing::AssertionResult same_cells(const ScreenDump& a, const ScreenDump& b) {
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (a.ch[r][c] != b.ch[r][c] || a.attr[r][c] != b.attr[r][c]) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "cell (%d,%d): %02X/%02X, before %02X/%02X", r, c, b.ch[r][c],
                              b.attr[r][c], a.ch[r][c], a.attr[r][c]);
                return ::testing::AssertionFailure() << buf;
            }
    return ::testing::AssertionSuccess();
}

// The row of the highlighted entry: the one whose bar cell has the highlight.
int bar_row(const ScreenDump& d, int first_row, int count, int col) {
    for (int i = 0; i < count; ++i)
        if (d.attr[first_row + i][col] == 0x4B) return first_row + i;
    return -1;
}

bool link_shown(const ScreenDump& d) { return d.text(18, 21, 3) != "..." && d.attr[18][21] == 0x1F; }
bool no_link_shown(const ScreenDump& d) {
    return d.text(18, 21, 3) == "..." && d.text(20, 21, 4) == "... " && d.attr[18][21] == 0x9F &&
           d.attr[20][24] == 0x9F;
}

class MenusRun : public testing::TestWithParam<MachineKind> {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.made()); }
    void TearDown() override { session_.reset(); }

    std::map<std::string, std::string> machine(const Card& c) {
        CardText card{.vendor = c.vendor,
                      .device_id = c.device_id,
                      .revision = static_cast<int>(c.revision),
                      .irq = static_cast<int>(c.irq),
                      .station = c.station,
                      .cable = c.cable};
        std::string path = temp_.write("machine" + std::to_string(files_++) + ".toml", MachineText{.cards = {card}}.text());
        return machine_env(GetParam(), path);
    }

    // Starts the program and waits until its main menu is drawn and highlighted.
    TmuxSession& start(const std::string& args, const Card& card = Card{}, bool shell_after_exit = false) {
        session_ = std::make_unique<TmuxSession>(args, machine(card), 80, 25, shell_after_exit);
        EXPECT_TRUE(session_->started());
        if (card.vendor != MAKER_VENDOR_ID && card.vendor != 0x1113 && !(card.vendor == 0x1011 && card.device_id == 0x19)) {
            // A card of another maker is confirmed first.
            EXPECT_TRUE(session_->wait_for_text("Countinue to run this program?(Y/N)", START_MS)) << session_->capture();
            session_->send_text("y");
        }
        bool expert = args == "/v" || args == "u";
        ready_ = session_->wait_for_screen(
                     [expert](const ScreenDump& d) { return expert ? d.attr[11][50] == 0x4B : d.attr[6][21] == 0x4B; },
                     START_MS, &dump_) &&
                 settle();
        EXPECT_TRUE(ready_) << session_->capture();
        return *session_;
    }

    // Waits until two screens read one after the other are the same, so that the one
    // kept in dump_ was not read while the program was still drawing it.
    bool settle(int timeout_ms = STEP_MS) {
        ScreenDump before = dump_;
        return session_->wait_for_screen(
            [&before](const ScreenDump& d) {
                bool same = static_cast<bool>(same_cells(before, d));
                before = d;
                return same;
            },
            timeout_ms, &dump_);
    }

    // Waits for the screen to satisfy pred; the last dump is kept in dump_. On a
    // timeout the message shows the screen as it was last read.
    ::testing::AssertionResult wait(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms = STEP_MS) {
        if (session_->wait_for_screen(pred, timeout_ms, &dump_)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "timed out; last screen (attribute of column " << c_probe_ << "):\n"
                                             << dump_.shown(true, c_probe_);
    }
    ScreenDump now() {
        ScreenDump d{};
        EXPECT_TRUE(session_->screen(d));
        return d;
    }
    // Sends keys, then moves the bar away and back, so that the keys are known to
    // have been handled when the screen is read again.
    void keys_then_sync(const std::string& keys, int first_row, int count, int col, int row_now) {
        int next = first_row + (row_now - first_row + 1) % count;
        session_->send_keys(keys + " Down");
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, first_row, count, col) == next; }))
            << "after " << keys;
        session_->send_keys("Up");
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, first_row, count, col) == row_now; }));
    }
    void expect_exit_status(int expected) {
        int status = -1;
        ASSERT_TRUE(session_->wait_exit(EXIT_MS, &status)) << session_->capture();
        EXPECT_EQ(status, expected);
    }

    TempDir temp_{"zntest-menus"};
    int files_ = 0;
    std::unique_ptr<TmuxSession> session_;
    ScreenDump dump_{};
    bool ready_ = false;
    int c_probe_ = 50;  // the column whose attributes a timed-out wait reports
};

class ExpertMenuScreen : public MenusRun {};
class ExpertMenuKeys : public MenusRun {};
class ExpertMenuLinkDisplay : public MenusRun {};
class ExpertMenuPortPanel : public MenusRun {};
class BasicMenuScreen : public MenusRun {};
class BasicMenuKeys : public MenusRun {};
class BasicMenuNicInformation : public MenusRun {};

const char* const EXPERT_ENTRIES[6] = {
    " F1. Network Diagnose  ", " F2. VOKT Diagnose     ", " F3. EEPROM Access     ",
    " F4. PORT Selection    ", " F5. Magic Packet Test ", " F6. Wakeup Frame Test ",
};

void expect_title_and_key_line(const ScreenDump& d, int title_attr) {
    EXPECT_TRUE(cells_are(d, 0, 0, "\xC9" + rep("\xCD", 78) + "\xBB", title_attr));
    EXPECT_TRUE(cells_are(d, 1, 0, "\xBA Zentrova ZT540xx Family Fast Ethernet Diagnostic Program Ver ", title_attr));
    EXPECT_TRUE(cells_are(d, 1, 62, " 2.11  4/21/2000 \xBA", title_attr));
    EXPECT_TRUE(cells_are(d, 2, 0, "\xC8" + rep("\xCD", 78) + "\xBC", title_attr));
    std::string keys = "  <Esc> - Exit       <\x18\x19> - Scan        <Enter> - Select";
    keys.resize(80, ' ');
    EXPECT_TRUE(cells_are(d, 24, 0, keys, 0x31));
}

}  // namespace

// ---- Expert front end --------------------------------------------------------------------------

TEST_P(ExpertMenuScreen, TitleIdentityPanelPortAndFunctionSelect) {
    start("/v");
    ASSERT_TRUE(ready_);
    ASSERT_TRUE(wait(link_shown)) << "the loopback plug gives a link";
    const ScreenDump& d = dump_;
    expect_title_and_key_line(d, 0x47);

    // The shaded desktop around the panel and the menu.
    for (int row : {3, 4, 22, 23}) EXPECT_TRUE(cells_are(d, row, 0, rep(SHADE, 80), 0x17)) << row;
    for (int row = 5; row <= 21; ++row) {
        EXPECT_TRUE(cells_are(d, row, 0, rep(SHADE, 4), 0x17)) << row;
        EXPECT_TRUE(cells_are(d, row, 40, rep(SHADE, 9), 0x17)) << row;
        EXPECT_TRUE(cells_are(d, row, 74, rep(SHADE, 6), 0x17)) << row;
    }

    // Identity panel, 36 columns from column 4.
    const std::string blank_row = "\xB3" + std::string(34, ' ') + "\xB3";
    EXPECT_TRUE(cells_are(d, 5, 4, "\xDA" + rep("\xC4", 34) + "\xBF", 0x1F));
    struct Row {
        int row;
        const char* label;
        std::string value;
    };
    const Row rows[] = {
        {6, " Vendor ID    : ", maker_vendor_digits()},
        {8, " Device ID    : ", "5402"},
        {10, " I/O Base     : ", "0000E800"},  // BAR0 reads 0000E801: bit 0 is not shown
        {12, " Interrupt    : ", "0B"},
        {14, " Net ID       : ", "00 5A 54 12 34 56 "},
        {16, " Port         : ", "AutoSense      "},
    };
    for (const Row& r : rows) {
        std::string text = std::string(r.label) + r.value;
        EXPECT_TRUE(cells_are(d, r.row, 4, "\xB3" + text + std::string(34 - text.size(), ' ') + "\xB3", 0x1F));
    }
    for (int row = 7; row <= 15; row += 2) EXPECT_TRUE(cells_are(d, row, 4, blank_row, 0x1F)) << row;

    // The speed and duplex box of AutoSense closes the panel.
    EXPECT_TRUE(cells_are(d, 17, 4, blank_row, 0x1F));
    EXPECT_TRUE(cells_are(d, 18, 4, "\xB3 Speed(Mbps)  : ", 0x1F));
    EXPECT_TRUE(cells_are(d, 19, 4, blank_row, 0x1F));
    EXPECT_TRUE(cells_are(d, 20, 4, "\xB3 Duplex       : ", 0x1F));
    EXPECT_TRUE(cells_are(d, 18, 24, std::string(15, ' ') + "\xB3", 0x1F));
    EXPECT_TRUE(cells_are(d, 20, 25, std::string(14, ' ') + "\xB3", 0x1F));
    EXPECT_TRUE(cells_are(d, 21, 4, "\xC0" + rep("\xC4", 34) + "\xD9", 0x1F));

    // Function Select: revision 31h has six entries; F1 highlighted, the rest 1Bh.
    EXPECT_TRUE(cells_are(d, 10, 49, "\xC9\xCD\xCD\xCD Function Select \xCD\xCD\xCD\xBB", 0x1E));
    for (int i = 0; i < 6; ++i) {
        int row = 11 + i;
        EXPECT_TRUE(cells_are(d, row, 49, "\xBA", 0x1E)) << row;
        EXPECT_TRUE(cells_are(d, row, 50, EXPERT_ENTRIES[i], i == 0 ? 0x4B : 0x1B)) << row;
        EXPECT_TRUE(cells_are(d, row, 73, "\xBA", 0x1E)) << row;
    }
    EXPECT_TRUE(cells_are(d, 17, 49, "\xC8" + rep("\xCD", 23) + "\xBC", 0x1E));
    EXPECT_TRUE(cells_are(d, 18, 49, rep(SHADE, 25), 0x17));
}

TEST_P(ExpertMenuScreen, EntryCountByGeneration) {
    struct Case {
        unsigned device_id, revision;
        int count;
    };
    const Case cases[] = {{0x5402, 0x24, 5}, {0x5402, 0x25, 6}, {0x0532, 0x10, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "device " << c.device_id << " revision " << c.revision);
        Card card;
        card.device_id = c.device_id;
        card.revision = c.revision;
        start("/v", card);
        ASSERT_TRUE(ready_);
        ASSERT_TRUE(wait(link_shown)) << "the loopback plug gives a link";
        ASSERT_TRUE(settle());
        ScreenDump d = dump_;
        int bottom = 11 + c.count;
        for (int i = 0; i < c.count; ++i)
            EXPECT_TRUE(cells_are(d, 11 + i, 50, EXPERT_ENTRIES[i], i == 0 ? 0x4B : 0x1B)) << i;
        EXPECT_TRUE(cells_are(d, bottom, 49, "\xC8", 0x1E));
        EXPECT_EQ(d.text(bottom, 50, 23), rep("\xCD", 23));
        EXPECT_TRUE(cells_are(d, bottom, 73, "\xBC", 0x1E));
        // On a five-entry box the inside of the bottom border has the menu attribute too.
        EXPECT_TRUE(attrs_are(d, bottom, 50, 23, c.count == 5 ? 0x1B : 0x1E));
        EXPECT_TRUE(cells_are(d, bottom + 1, 49, rep(SHADE, 25), 0x17));

        // Up from F1 goes to the last entry, Down from there back to F1.
        session_->send_keys("Up");
        ASSERT_TRUE(wait([&](const ScreenDump& s) { return bar_row(s, 11, 6, 50) == bottom - 1; }));
        EXPECT_TRUE(attrs_are(dump_, 11, 50, 23, 0x1B));
        session_->send_keys("Down");
        ASSERT_TRUE(wait([&](const ScreenDump& s) { return bar_row(s, 11, 6, 50) == 11; }));
        EXPECT_TRUE(same_cells(d, dump_));
    }
}

TEST_P(ExpertMenuKeys, ArrowsWrapAndEveryEntryReturnsToTheSameScreen) {
    start("/v");
    ASSERT_TRUE(ready_);
    ASSERT_TRUE(wait(link_shown));
    const ScreenDump before = dump_;

    struct Move {
        const char* key;
        int row;
    };
    const Move moves[] = {{"Up", 16}, {"Down", 11}, {"Right", 12}, {"Down", 13}, {"Left", 12},
                          {"Left", 11}, {"Left", 16}, {"Right", 11}};
    for (const Move& m : moves) {
        session_->send_keys(m.key);
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, 11, 6, 50) == m.row; })) << m.key;
        for (int row = 11; row <= 16; ++row)
            EXPECT_TRUE(attrs_are(dump_, row, 50, 23, row == m.row ? 0x4B : 0x1B)) << m.key << " row " << row;
    }
    EXPECT_TRUE(same_cells(before, dump_));

    // Keys that choose no entry are ignored: the highlight stays where it was.
    for (const char* keys : {"a", "Home", "F7", "F10"}) {
        keys_then_sync(keys, 11, 6, 50, 11);
        EXPECT_TRUE(same_cells(before, dump_)) << keys;
    }

    // F4 and Enter on F4 open port selection over the dimmed menu; Esc brings the
    // screen back with the highlight where it was.
    struct PortEntry {
        const char* keys;
        int bar;
    };
    for (const PortEntry& p : {PortEntry{"F4", 11}, PortEntry{"Down Down Down Enter", 14}}) {
        SCOPED_TRACE(p.keys);
        session_->send_keys(p.keys);
        ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(11, 32, 12) == "PORT  SELECT"; }));
        for (int row = 10; row <= 16; ++row) {
            EXPECT_TRUE(attrs_are(dump_, row, 49, 1, 0x17)) << row;
            EXPECT_TRUE(attrs_are(dump_, row, 73, 1, 0x17)) << row;
        }
        EXPECT_TRUE(attrs_are(dump_, 15, 50, 23, 0x17));  // also the part the port menu leaves free
        EXPECT_TRUE(attrs_are(dump_, 17, 49, 25, 0x1E));  // the bottom border of six entries is not dimmed
        session_->send_keys("Escape");
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return d.text(11, 32, 12) != "PORT  SELECT"; }));
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return link_shown(d) && bar_row(d, 11, 6, 50) == p.bar; }));
        ScreenDump expected = before;
        for (int row = 11; row <= 16; ++row)
            for (int col = 50; col < 73; ++col) expected.attr[row][col] = row == p.bar ? 0x4B : 0x1B;
        EXPECT_TRUE(same_cells(expected, dump_));
    }
}

TEST_P(ExpertMenuKeys, OptionsChooseTheFrontEndAndEscEndsWithTheTeardown) {
    struct Case {
        const char* args;
        bool expert;
    };
    for (const Case& c : {Case{"/v", true}, Case{"u", true}, Case{"", false}, Case{"xyz", false}}) {
        SCOPED_TRACE(std::string("args \"") + c.args + "\"");
        start(c.args, Card{}, true);
        ASSERT_TRUE(ready_);
        if (c.expert)
            EXPECT_TRUE(cells_are(dump_, 10, 49, "\xC9\xCD\xCD\xCD Function Select ", 0x1E));
        else
            EXPECT_TRUE(cells_are(dump_, 5, 33, " Function Select ", 0x1E));
        session_->send_keys("Escape");
        ASSERT_TRUE(session_->wait_for_text("[zntest exited 0", EXIT_MS)) << session_->capture();
        // The screen was cleared before the terminal was given back: nothing of the
        // menu is left in the pane.
        EXPECT_EQ(session_->capture().find("Function Select"), std::string::npos) << session_->capture();
        EXPECT_EQ(session_->capture().find("Zentrova"), std::string::npos);
    }
}

TEST_P(ExpertMenuLinkDisplay, FollowsUnpluggedAndReplugedCable) {
    Card unplugged;
    unplugged.cable = "none";
    start("/v", unplugged);
    ASSERT_TRUE(ready_);
    // No link from the start: "..." blinking in both fields.
    ASSERT_TRUE(wait(no_link_shown));
    EXPECT_TRUE(cells_are(dump_, 18, 21, "...", 0x9F));
    EXPECT_TRUE(cells_are(dump_, 20, 21, "... ", 0x9F));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(session_->control("cable loopback").rfind("ok", 0), 0u);
        ASSERT_TRUE(wait(link_shown)) << "no key is pressed: the loop follows the link by itself";
        std::string speed = dump_.text(18, 21, 3), duplex = dump_.text(20, 21, 4);
        EXPECT_TRUE(speed == "100" || speed == "10 ") << speed;
        EXPECT_TRUE(duplex == "Full" || duplex == "Half") << duplex;
        EXPECT_TRUE(attrs_are(dump_, 18, 21, 3, 0x1F));
        EXPECT_TRUE(attrs_are(dump_, 20, 21, 4, 0x1F));
        EXPECT_EQ(session_->control("cable none").rfind("ok", 0), 0u);
        ASSERT_TRUE(wait(no_link_shown));
    }
}

TEST_P(ExpertMenuPortPanel, PanelIsRedrawnForTheChosenMedia) {
    // The speed menu: a forced speed closes the panel after Port, AutoSense reopens it.
    start("/v");
    ASSERT_TRUE(ready_);
    session_->send_keys("F4");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(13, 32, 9) == "AutoSense"; }));
    session_->send_keys("Down Enter");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(16, 21, 15) == "100 Full Duplex"; }));
    EXPECT_TRUE(cells_are(dump_, 16, 21, "100 Full Duplex", 0x1F));
    EXPECT_TRUE(cells_are(dump_, 17, 4, "\xC0" + rep("\xC4", 34) + "\xD9", 0x1F));
    for (int row = 18; row <= 21; ++row) EXPECT_TRUE(cells_are(dump_, row, 4, rep(SHADE, 36), 0x17)) << row;
    EXPECT_EQ(bar_row(dump_, 11, 6, 50), 11);  // F4 was pressed with the bar on F1
    // Nothing draws link cells while the port is forced.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(cells_are(now(), 18, 4, rep(SHADE, 36), 0x17));

    session_->send_keys("F4");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(11, 32, 12) == "PORT  SELECT"; }));
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(16, 21, 15) == "AutoSense      "; }));
    EXPECT_TRUE(cells_are(dump_, 18, 4, "\xB3 Speed(Mbps)  : ", 0x1F));
    EXPECT_TRUE(cells_are(dump_, 21, 4, "\xC0" + rep("\xC4", 34) + "\xD9", 0x1F));
    ASSERT_TRUE(wait(link_shown));

    // A compatible card that starts with AutoSense but gets the port menu: MII erases
    // the speed box.
    Card other;
    other.vendor = 0x1011;
    other.device_id = 0x0014;
    other.revision = 0x20;
    start("/v", other);
    ASSERT_TRUE(ready_);
    EXPECT_TRUE(cells_are(dump_, 16, 21, "AutoSense      ", 0x1F));
    EXPECT_TRUE(cells_are(dump_, 18, 4, "\xB3 Speed(Mbps)  : ", 0x1F));
    session_->send_keys("F4");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(13, 32, 11) == "SYMBOL PORT"; }));
    EXPECT_EQ(dump_.text(14, 32, 11), "MII    PORT");
    EXPECT_EQ(dump_.text(15, 32, 11), "SERIAL PORT");
    EXPECT_EQ(dump_.text(16, 30, 1), "\xC8");
    session_->send_keys("Down Enter");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(16, 21, 15) == "MII            "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 4, "\xC0" + rep("\xC4", 34) + "\xD9", 0x1F));
    for (int row = 18; row <= 21; ++row) EXPECT_TRUE(cells_are(dump_, row, 4, rep(SHADE, 36), 0x17)) << row;
}

// ---- Basic front end ---------------------------------------------------------------------------

TEST_P(BasicMenuScreen, TitleMenuBoxShadowAndVersion) {
    start("");
    ASSERT_TRUE(ready_);
    const ScreenDump& d = dump_;
    expect_title_and_key_line(d, 0x1E);
    for (int row : {3, 4, 11, 12, 23}) EXPECT_TRUE(cells_are(d, row, 0, rep(SHADE, 80), 0x17)) << row;

    EXPECT_TRUE(cells_are(d, 5, 20, "\xC9" + rep("\xCD", 12) + " Function Select " + rep("\xCD", 11) + "\xBB", 0x1E));
    const char* const entries[3] = {
        " F1. NIC Information                    ",
        " F2. Network Diagnostic                 ",
        " F3. Port Speed Select                  ",
    };
    for (int i = 0; i < 3; ++i) {
        int row = 6 + i;
        EXPECT_TRUE(cells_are(d, row, 20, "\xBA", 0x1E));
        EXPECT_EQ(d.text(row, 21, 40), entries[i]);
        // Entry 0 is highlighted over 40 columns; the others are 1Bh up to column 59,
        // and column 60 keeps the frame's attribute until the bar has been there.
        EXPECT_TRUE(attrs_are(d, row, 21, 39, i == 0 ? 0x4B : 0x1B)) << row;
        EXPECT_TRUE(attrs_are(d, row, 60, 1, i == 0 ? 0x4B : 0x1E)) << row;
        EXPECT_TRUE(cells_are(d, row, 61, "\xBA", 0x1E));
    }
    EXPECT_TRUE(cells_are(d, 9, 20, "\xC8" + rep("\xCD", 40) + "\xBC", 0x1E));
    // The drop shadow: one column right of the box and one row below it.
    for (int row = 6; row <= 9; ++row) EXPECT_TRUE(cells_are(d, row, 62, " ", 0x0E)) << row;
    EXPECT_TRUE(cells_are(d, 10, 21, std::string(42, ' '), 0x0E));
    EXPECT_TRUE(cells_are(d, 10, 20, SHADE, 0x17));
    EXPECT_TRUE(cells_are(d, 5, 62, SHADE, 0x17));
    EXPECT_TRUE(cells_are(d, 10, 63, SHADE, 0x17));
}

TEST_P(BasicMenuKeys, ArrowsWrapFunctionKeysRunEntriesAndEscEnds) {
    start("", Card{}, true);
    ASSERT_TRUE(ready_);
    const ScreenDump before = dump_;

    struct Move {
        const char* key;
        int row;
    };
    const Move moves[] = {{"Up", 8}, {"Down", 6}, {"Right", 7}, {"Right", 8}, {"Right", 6}, {"Left", 8}, {"Left", 7}};
    bool visited[3] = {true, false, false};
    for (const Move& m : moves) {
        session_->send_keys(m.key);
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, 6, 3, 21) == m.row; })) << m.key;
        visited[m.row - 6] = true;
        for (int row = 6; row <= 8; ++row) {
            EXPECT_TRUE(attrs_are(dump_, row, 21, 39, row == m.row ? 0x4B : 0x1B)) << m.key << " row " << row;
            // The bar is 40 columns wide, one more than the menu attribute was drawn
            // over: column 60 keeps the frame's attribute until the bar has been there.
            int last = row == m.row ? 0x4B : visited[row - 6] ? 0x1B : 0x1E;
            EXPECT_TRUE(attrs_are(dump_, row, 60, 1, last)) << m.key << " row " << row;
        }
    }
    session_->send_keys("Up");
    ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, 6, 3, 21) == 6; }));
    // The bar has been on every row now, so column 60 has the menu attribute too.
    ScreenDump moved = before;
    for (int row = 7; row <= 8; ++row) moved.attr[row][60] = 0x1B;
    EXPECT_TRUE(same_cells(moved, dump_));

    // F4 and higher do nothing; neither do other keys.
    for (const char* keys : {"F4", "F5", "F6", "F10", "x", "Home"}) {
        keys_then_sync(keys, 6, 3, 21, 6);
        EXPECT_TRUE(same_cells(moved, dump_)) << keys;
    }

    // F1 and Enter on entry 0 open the NIC Information window; F3 and Enter on entry 2
    // port selection. Esc closes either and the menu comes back as it was.
    struct Entry {
        const char* keys;
        int bar;
        std::function<bool(const ScreenDump&)> open;
    };
    auto nic_open = [](const ScreenDump& d) { return d.text(12, 29, 17) == " NIC Information "; };
    auto port_open = [](const ScreenDump& d) { return d.text(11, 32, 12) == "PORT  SELECT"; };
    const Entry entries[] = {{"F1", 6, nic_open}, {"Enter", 6, nic_open}, {"F3", 6, port_open},
                             {"Down Down Enter", 8, port_open}};
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.keys);
        session_->send_keys(e.keys);
        ASSERT_TRUE(wait(e.open));
        session_->send_keys("Escape");
        ScreenDump expected = moved;
        for (int row = 6; row <= 8; ++row)
            for (int col = 21; col <= 60; ++col) expected.attr[row][col] = row == e.bar ? 0x4B : 0x1B;
        ASSERT_TRUE(wait([&](const ScreenDump& d) { return same_cells(expected, d); })) << same_cells(expected, dump_).message();
        if (e.bar != 6) {
            session_->send_keys("Up Up");
            ASSERT_TRUE(wait([&](const ScreenDump& d) { return bar_row(d, 6, 3, 21) == 6; }));
        }
    }

    session_->send_keys("Escape");
    ASSERT_TRUE(session_->wait_for_text("[zntest exited 0", EXIT_MS)) << session_->capture();
    EXPECT_EQ(session_->capture().find("Function Select"), std::string::npos) << session_->capture();
}

TEST_P(BasicMenuNicInformation, WindowShowsIdentityWithDecimalInterruptAndLivePort) {
    Card card;
    card.irq = 11;
    start("", card);
    ASSERT_TRUE(ready_);
    const ScreenDump menu = dump_;
    session_->send_keys("F1");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(12, 29, 17) == " NIC Information "; }));
    // With AutoSense the Port field shows the negotiated link from the first pass on.
    // (The window writes the port name before its first pass replaces it with the link.)
    ASSERT_TRUE(wait([](const ScreenDump& d) {
        return d.attr[17][50] == 0x1B && d.text(17, 50, 3) != "..." && d.text(17, 50, 9) != "AutoSense";
    }));
    const ScreenDump d = dump_;

    EXPECT_TRUE(cells_are(d, 12, 4, "\xC9" + rep("\xCD", 24) + " NIC Information " + rep("\xCD", 25) + "\xBB", 0x1F));
    // The value columns 17..36 and 50..69 have the menu attribute on every row from
    // 13 to 17, the blank rows between included.
    for (int row : {14, 16}) {
        EXPECT_TRUE(cells_are(d, row, 4, "\xBA" + std::string(12, ' '), 0x1F));
        EXPECT_TRUE(cells_are(d, row, 17, std::string(20, ' '), 0x1B));
        EXPECT_TRUE(cells_are(d, row, 37, std::string(13, ' '), 0x1F));
        EXPECT_TRUE(cells_are(d, row, 50, std::string(20, ' '), 0x1B));
        EXPECT_TRUE(cells_are(d, row, 70, " \xBA", 0x1F));
    }
    EXPECT_TRUE(cells_are(d, 18, 4, "\xC8" + rep("\xCD", 66) + "\xBC", 0x1F));
    struct Field {
        int row;
        const char* left_label;
        std::string left;
        const char* right_label;
    };
    const Field fields[] = {
        {13, " Vendor ID: ", maker_vendor_digits(), "Device ID : "},
        {15, " I/O Base : ", "0000E800", "Interrupt : "},
        {17, " Net ID   : ", "00 5A 54 12 34 56 ", "Port      : "},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.row);
        EXPECT_TRUE(cells_are(d, f.row, 4, "\xBA" + std::string(f.left_label), 0x1F));
        std::string left = f.left + std::string(20 - f.left.size(), ' ');
        EXPECT_TRUE(cells_are(d, f.row, 17, left, 0x1B));
        EXPECT_TRUE(cells_are(d, f.row, 37, std::string(f.right_label) + " ", 0x1F));
        EXPECT_TRUE(attrs_are(d, f.row, 50, 20, 0x1B));
        EXPECT_TRUE(cells_are(d, f.row, 70, " \xBA", 0x1F));
    }
    EXPECT_EQ(d.text(13, 50, 20), "5402" + std::string(16, ' '));
    EXPECT_EQ(d.text(15, 50, 20), "11" + std::string(18, ' '));  // decimal here, 0B on the expert panel
    std::string link = d.text(17, 50, 15);
    EXPECT_TRUE(link == "100 Full Duplex" || link == "100 Half Duplex" || link == "10 Full Duplex " ||
                link == "10 Half Duplex ")
        << link;
    // Shadow one row below and one column right of the window.
    for (int row = 13; row <= 18; ++row) EXPECT_TRUE(cells_are(d, row, 72, " ", 0x0E)) << row;
    EXPECT_TRUE(cells_are(d, 19, 5, std::string(68, ' '), 0x0E));
    EXPECT_TRUE(cells_are(d, 19, 4, SHADE, 0x17));
    // The key line offers only Esc; its last cell is left as it was.
    EXPECT_TRUE(cells_are(d, 24, 0, "  <Esc> - Exit" + std::string(65, ' '), 0x31));
    EXPECT_TRUE(cells_are(d, 24, 79, " ", 0x31));

    // Unplugged: the field blinks "..." without a key press; plugged again: the link.
    EXPECT_EQ(session_->control("cable none").rfind("ok", 0), 0u);
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 50, 15) == "...            "; }));
    EXPECT_TRUE(attrs_are(dump_, 17, 50, 15, 0x9F));
    EXPECT_EQ(session_->control("cable loopback").rfind("ok", 0), 0u);
    ASSERT_TRUE(wait([&](const ScreenDump& s) { return s.text(17, 50, 15) == link && s.attr[17][50] == 0x1B; }));

    // Keys other than Esc are read and ignored; Esc brings the menu back as it was.
    session_->send_keys("Down Up Enter F1 F3 x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(same_cells(d, now()));
    session_->send_keys("Escape");
    ASSERT_TRUE(wait([&](const ScreenDump& s) { return same_cells(menu, s); }))
        << same_cells(menu, dump_).message();
}

TEST_P(BasicMenuNicInformation, FixedPortKeepsItsNameWhateverTheLink) {
    // Revision 05h: SYM port, no link display.
    Card card;
    card.revision = 0x05;
    card.irq = 5;
    start("", card);
    ASSERT_TRUE(ready_);
    session_->send_keys("F1");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(12, 29, 17) == " NIC Information "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 50, "SYM            ", 0x1B));
    EXPECT_EQ(dump_.text(15, 50, 2), "05");
    for (const char* cable : {"none", "loopback", "none"}) {
        EXPECT_EQ(session_->control(std::string("cable ") + cable).rfind("ok", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(cells_are(now(), 17, 50, "SYM            ", 0x1B)) << cable;
    }
    session_->send_keys("Escape");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(12, 29, 4) != " NIC"; }));

    // The port chosen in port selection is what the window shows next time.
    session_->send_keys("F3");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(11, 32, 12) == "PORT  SELECT"; }));
    EXPECT_EQ(dump_.text(13, 32, 11), "SYMBOL PORT");  // revision 05h gets the port menu
    session_->send_keys("Down Down Enter");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(11, 32, 12) != "PORT  SELECT"; }));
    session_->send_keys("F1");
    ASSERT_TRUE(wait([](const ScreenDump& d) { return d.text(12, 29, 17) == " NIC Information "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 50, "SERIAL         ", 0x1B));
}

INSTANTIATE_TEST_SUITE_P(Machines, ExpertMenuScreen, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, ExpertMenuKeys, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, ExpertMenuLinkDisplay, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, ExpertMenuPortPanel, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, BasicMenuScreen, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, BasicMenuKeys, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Machines, BasicMenuNicInformation, ON_EVERY_MACHINE);
