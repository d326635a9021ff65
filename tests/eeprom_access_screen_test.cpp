// The expert menu's EEPROM screen as the user sees it: the real program in a
// pseudo-terminal, started in a directory of its own for "c46.pkt", its text cells
// read back through the control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileio/own_file.h"
#include "image_text.h"
#include "machine_kind.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "screen_checks.h"
#include "sim_card_bench.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

constexpr int START_MS = 15000;
constexpr int STEP_MS = 8000;

using Bytes = std::vector<uint8_t>;

// Menu rows: the item bar's cell at column 28 of rows 13..16.
int item_bar(const ScreenDump& d) {
    for (int i = 0; i < 4; ++i)
        if (d.attr[13 + i][28] == 0x4B) return i;
    return -1;
}

bool menu_shown(const ScreenDump& d) { return d.text(11, 27, 30).find("EEPROM Access") != std::string::npos; }

class EepromAccessScreen : public testing::TestWithParam<MachineKind> {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        old_cwd_ = std::filesystem::current_path();
        // The program finds "c46.pkt" in the directory it is started in.
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        session_.reset();
        std::filesystem::current_path(old_cwd_);
    }

    // Starts the expert menu on one card (with another EEPROM chip fitted than its
    // identity suggests when chip_words is not 0), then opens the EEPROM screen with F3.
    // With net_id given, the status panel must show that network ID first.
    void start(unsigned vendor = MAKER_VENDOR_ID, unsigned device = 0x5402, int revision = 0x31, int chip_words = 0,
               const std::string& net_id = "") {
        CardText card{.vendor = vendor,
                      .device_id = device,
                      .revision = revision,
                      .station = "00-5A-54-12-34-56",
                      .eeprom = "card.eep",
                      .eeprom_words = chip_words};
        write_file(dir_ + "/machine.toml", MachineText{.cards = {card}}.text());
        session_ = std::make_unique<TmuxSession>("/v", machine_env(GetParam(), dir_ + "/machine.toml"));
        ASSERT_TRUE(session_->started());
        // Cards outside the family and its compatible ones are run on only when confirmed.
        if (vendor != MAKER_VENDOR_ID && device != 0x0532 && !(vendor == 0x1011 && device == 0x0019)) {
            ASSERT_TRUE(session_->wait_for_text("Countinue to run this program?(Y/N)", START_MS)) << session_->capture();
            session_->send_text("y");
        }
        ASSERT_TRUE(wait([](const ScreenDump& d) { return d.attr[11][50] == 0x4B; }, START_MS));
        if (!net_id.empty()) {
            std::string row = " Net ID       : " + net_id;
            row.resize(34, ' ');
            row = "\xB3" + row + "\xB3";
            ASSERT_TRUE(wait([&row](const ScreenDump& d) { return d.text(14, 4, 36) == row; })) << "the Net ID";
        }
        session_->send_keys("F3");
        ASSERT_TRUE(wait([](const ScreenDump& d) { return menu_shown(d) && item_bar(d) == 0; }));
    }

    ::testing::AssertionResult wait(const std::function<bool(const ScreenDump&)>& pred, int timeout_ms = STEP_MS) {
        if (session_->wait_for_screen(pred, timeout_ms, &dump_)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "timed out; last screen:\n" << dump_.shown();
    }
    // Moves the bar to item i and waits for it.
    void go_to(int i) {
        while (item_bar(dump_) != i) {
            session_->send_keys("Down");
            int expect = (item_bar(dump_) + 1) % 4;
            ASSERT_TRUE(wait([expect](const ScreenDump& d) { return item_bar(d) == expect; }));
        }
    }
    void back_in_menu(int item) {
        ASSERT_TRUE(wait([item](const ScreenDump& d) {
            return menu_shown(d) && item_bar(d) == item && d.text(17, 27, 1) == "\xC8";
        }));
    }
    // Waits for a file to hold the given text.
    ::testing::AssertionResult file_becomes(const std::string& path, const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STEP_MS);
        std::string got;
        while (std::chrono::steady_clock::now() < deadline) {
            got = read_file(path);
            if (got == text) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << path << " holds:\n" << got << "\nexpected:\n" << text;
    }
    // The menu looks the same before and after: the file shows when it is done.
    void download() {
        go_to(3);
        session_->send_keys("Enter");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STEP_MS);
        while (image_bytes(read_file(dir_ + "/c46.pkt")).size() != 128 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        back_in_menu(3);
    }

    TempDir temp_{"zntest-eeprom-screen"};
    std::string dir_;
    std::filesystem::path old_cwd_;
    std::unique_ptr<TmuxSession> session_;
    ScreenDump dump_{};
};

TEST_P(EepromAccessScreen, MenuFrameItemsAndHelp) {
    start();
    const ScreenDump& d = dump_;
    for (int row = 9; row <= 19; ++row) {
        EXPECT_TRUE(attrs_are(d, row, 24, 2, 0x20)) << row;
        EXPECT_TRUE(attrs_are(d, row, 58, 2, 0x20)) << row;
    }
    EXPECT_TRUE(cells_are(d, 10, 26, " \xC9" + rep("\xCD", 28) + "\xBB ", 0x1E));
    EXPECT_TRUE(cells_are(d, 11, 26, " \xBA       EEPROM Access        \xBA ", 0x1E));
    EXPECT_TRUE(cells_are(d, 12, 26, " \xCC" + rep("\xCD", 28) + "\xB9 ", 0x1E));
    const char* items[4] = {"Dump EEPROM", "Edit C46.PKT", "Upload C46.PKT to EEPROM", "Download EEPROM to C46.PKT"};
    for (int i = 0; i < 4; ++i) {
        std::string text = std::string(" ") + items[i];
        text.resize(28, ' ');
        EXPECT_TRUE(cells_are(d, 13 + i, 28, text, i == 0 ? 0x4B : 0x1B)) << items[i];
        EXPECT_TRUE(cells_are(d, 13 + i, 26, " \xBA", 0x1E));
        EXPECT_TRUE(cells_are(d, 13 + i, 56, "\xBA ", 0x1E));
    }
    EXPECT_TRUE(cells_are(d, 17, 26, " \xC8" + rep("\xCD", 28) + "\xBC ", 0x1E));
    EXPECT_TRUE(cells_are(d, 18, 26, "   <F1> Help" + std::string(20, ' '), 0x1E));

    // Down wraps from the last item to the first, Up the other way; Left and Right alike.
    session_->send_keys("Up");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return item_bar(s) == 3; }));
    EXPECT_TRUE(attrs_are(dump_, 13, 28, 28, 0x1B));
    session_->send_keys("Right");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return item_bar(s) == 0; }));
    session_->send_keys("Left");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return item_bar(s) == 3; }));

    ScreenDump menu = dump_;
    session_->send_keys("F1");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(18, 18, 29) == " Press any key to continue..."; }));
    EXPECT_TRUE(cells_are(dump_, 7, 18, "\xC9" + rep("\xCD", 46) + "\xBB", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 8, 18, "\xBA        EEPROM Access Help Description        \xBA", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 9, 18, "\xCC" + rep("\xCD", 46) + "\xB9", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 11, 18, "\xBA  Dump EEPROM:", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 12, 18, "\xBA      Dump the content of EEPROM.", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 14, 18, "\xBA  Download EEPROM to C46.PKT:", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 15, 18, "\xBA      Write file c46.pkt by EEPROM value.", 0x1E));
    for (int row : {10, 13, 16}) EXPECT_TRUE(cells_are(dump_, row, 18, "\xBA" + std::string(46, ' ') + "\xBA", 0x1E));
    EXPECT_TRUE(cells_are(dump_, 17, 18, "\xC8" + rep("\xCD", 46) + "\xBC", 0x1E));
    session_->send_text("x");
    ASSERT_TRUE(wait([&menu](const ScreenDump& s) {
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c)
                if (s.ch[r][c] != menu.ch[r][c] || s.attr[r][c] != menu.attr[r][c]) return false;
        return true;
    })) << "the help's key brings the menu back as it was";

    session_->send_keys("Escape");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.attr[11][50] == 0x4B && !menu_shown(s); }))
        << "Esc leaves for the expert menu";
}

// Dump: the network ID in 3Eh where byte 70h points (bytes 14h-19h on a 532-class card
// whatever byte 70h holds), the Magic ID in 2Dh on the maker's and 532-class cards.
struct DumpCase {
    const char* name;
    unsigned vendor, device;
    int revision;
    bool counting;  // the card's EEPROM holds byte i = i, with 40h at byte 70h
    int id_row, id_col;
    const char* id_text;
    const char* magic_low;  // nullptr: no Magic ID shown
    const char* magic_high;
    int rows;
    const char* net_id;  // on the status panel
    int chip_words = 0;  // the serial EEPROM fitted; 0: the one the identity suggests
};

const unsigned MAKER = MAKER_VENDOR_ID;

const DumpCase DUMPS[] = {
    {"maker's card", MAKER, 0x5402, 0x31, false, 7, 12, "00 5A 54 12  - 34 56", "00 5A 54 12", "34 56 ", 8,
     "00 5A 54 12 34 56"},
    {"maker's card, ID at 40h", MAKER, 0x5402, 0x31, true, 10, 0, "40 41 42 43 44 45 46", "1A 1B 1C 1D",
     "3A 3B ", 8, "40 41 42 43 44 45"},
    {"532-class card, byte 70h elsewhere", MAKER, 0x0532, 0x21, true, 7, 12, "14 15 16 17  - 18 19",
     "1A 1B 1C 1D", "3A 3B ", 16, "40 41 42 43 44 45"},
    {"another maker's card", 0x1B2C, 0x5678, 0x31, false, 7, 12, "00 5A 54 12  - 34 56", nullptr, nullptr, 8,
     "00 5A 54 12 34 56"},
    // Chips smaller than the identity suggests: 128 bytes, each word where it belongs.
    {"532-class card with the 64-word chip", MAKER, 0x0532, 0x21, false, 7, 12, "00 5A 54 12  - 34 56",
     "00 5A 54 12", "34 56 ", 8, "00 5A 54 12 34 56", 64},
    {"1011h:0019h card with the 64-word chip", 0x1011, 0x0019, 0x11, false, 7, 12, "00 5A 54 12  - 34 56",
     "00 5A 54 12", "34 56 ", 8, "00 5A 54 12 34 56", 64},
};

TEST_P(EepromAccessScreen, DumpMarksTheNetworkIdAndTheMagicId) {
    for (const DumpCase& c : DUMPS) {
        SCOPED_TRACE(c.name);
        if (c.counting) {
            Bytes counting(static_cast<std::size_t>(c.rows * 16));
            for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
            counting[0x70] = 0x40;
            write_file(dir_ + "/card.eep", image_text(counting, false));
        } else {
            std::filesystem::remove(dir_ + "/card.eep");
        }
        start(c.vendor, c.device, c.revision, c.chip_words, c.net_id);
        session_->send_keys("Enter");
        const int last_row = 5 + c.rows;
        ASSERT_TRUE(wait([last_row](const ScreenDump& s) {
            return s.text(last_row, 45, 2) != "  " && s.text(4, 0, 10) == "Network ID";
        }));
        const ScreenDump& d = dump_;
        EXPECT_TRUE(cells_are(d, 4, 0, "Network ID", 0x3E));
        EXPECT_TRUE(cells_are(d, c.id_row, c.id_col, c.id_text, 0x3E));
        EXPECT_EQ(d.attr[c.id_row][c.id_col + 20], 0x07);
        EXPECT_EQ(d.text(6, 23, 4), "  - ") << "the two halves of a row";
        if (c.magic_low != nullptr) {
            EXPECT_TRUE(cells_are(d, 4, 27, "Magic ID", 0x2D));
            EXPECT_TRUE(cells_are(d, 7, 33, c.magic_low, 0x2D));
            EXPECT_TRUE(cells_are(d, 9, 33, c.magic_high, 0x2D));
        } else {
            EXPECT_EQ(d.text(4, 27, 8), "        ");
            EXPECT_TRUE(attrs_are(d, 7, 33, 11, 0x07));
        }
        // Byte 70h, shown upper case, unmarked.
        EXPECT_TRUE(cells_are(d, 13, 0, c.counting ? "40 " : "14 ", 0x07));
        EXPECT_EQ(d.text(last_row + 1, 0, 2), "  ") << "sixteen bytes a row";
        session_->send_text("x");
        back_in_menu(0);
        session_.reset();
    }
}

TEST_P(EepromAccessScreen, DownloadThenEditorAbortAndSave) {
    start();
    download();
    const std::string pkt = dir_ + "/c46.pkt";
    std::string downloaded = read_file(pkt);
    Bytes image = image_bytes(downloaded);
    ASSERT_EQ(image.size(), 128u);
    EXPECT_EQ(downloaded, image_text(image, false)) << "lower case, a line break before each 16 bytes";
    EXPECT_EQ(image[0x70], 0x14);
    EXPECT_EQ(Bytes(image.begin() + 0x14, image.begin() + 0x1A), (Bytes{0x00, 0x5A, 0x54, 0x12, 0x34, 0x56}));

    // The editor shows the file; typed digits without W leave it as it was.
    go_to(1);
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(4, 0, 24) == " Press 'Esc' to Abort !!"; }));
    EXPECT_EQ(dump_.text(2, 0, 21), " Press 'W' to Save !!");
    char first[8];
    std::snprintf(first, sizeof first, "%02x %02x ", image[0], image[1]);
    EXPECT_TRUE(cells_are(dump_, 6, 0, first, -1));
    EXPECT_TRUE(attrs_are(dump_, 6, 0, 2, 0x4B));
    EXPECT_TRUE(attrs_are(dump_, 6, 3, 2, 0x07));
    EXPECT_TRUE(cells_are(dump_, 13, 0, "14 ", -1));
    session_->send_text("ff");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.attr[6][3] == 0x4B; }));
    EXPECT_EQ(dump_.text(6, 0, 2), "ff");
    session_->send_keys("Escape");
    back_in_menu(1);
    EXPECT_EQ(read_file(pkt), downloaded);

    // Two digits set a byte and move on; one digit then an arrow leaves the digit's value.
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(4, 0, 24) == " Press 'Esc' to Abort !!"; }));
    session_->send_text("aB");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.attr[6][3] == 0x4B && s.attr[6][0] == 0x07; }));
    EXPECT_EQ(dump_.text(6, 0, 2), "aB") << "the digits as typed";
    session_->send_keys("Right");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.attr[6][6] == 0x4B; }));
    session_->send_text("7");
    session_->send_keys("Down");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.attr[7][6] == 0x4B; }));
    char shown[4];
    std::snprintf(shown, sizeof shown, "7%x", image[2] & 0x0F);
    EXPECT_EQ(dump_.text(6, 6, 2), shown) << "the typed digit, then the byte's former second digit";
    session_->send_keys("Tab Enter");
    session_->send_text("gW");
    back_in_menu(1);
    image[0] = 0xAB;
    image[2] = 0x07;
    EXPECT_EQ(read_file(pkt), image_text(image, false));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/c46.pkt.new"));
}

TEST_P(EepromAccessScreen, UploadAsksThenProgramsAndShowsAFailingChip) {
    start();
    download();
    const std::string pkt = dir_ + "/c46.pkt";
    const std::string card = dir_ + "/card.eep";
    Bytes image = image_bytes(read_file(pkt));
    ASSERT_EQ(image.size(), 128u);
    image[0x19] = 0x99;
    image[0x7E] = 0xEE;  // the checksum word is computed afresh
    write_file(pkt, image_text(image, false));

    go_to(2);
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Program EEPROM (Y/N) ? "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 29, " Program EEPROM (Y/N) ? ", 0x94));
    session_->send_text("n");
    back_in_menu(2);
    EXPECT_FALSE(std::filesystem::exists(card)) << "nothing written";

    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Program EEPROM (Y/N) ? "; }));
    session_->send_text("Y");
    back_in_menu(2);
    Bytes programmed = image;
    uint16_t sum = static_cast<uint16_t>(simcard::reference_fcs(image.data(), 126) & 0xFFFF);
    programmed[126] = static_cast<uint8_t>(sum);
    programmed[127] = static_cast<uint8_t>(sum >> 8);
    ASSERT_TRUE(file_becomes(card, image_text(programmed, false)));

    // A chip that ignores writes: the read-back differs, and the message waits for a key.
    EXPECT_NE(session_->control("card 0 fault eeprom-write-protect on").find("ok"), std::string::npos);
    image[0x19] = 0x42;
    write_file(pkt, image_text(image, false));
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Program EEPROM (Y/N) ? "; }));
    session_->send_text("y");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 25) == " Verify EEPROM error !!  "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 29, " Verify EEPROM error !!  ", 0x94));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ScreenDump still{};
    ASSERT_TRUE(session_->screen(still));
    EXPECT_EQ(still.text(17, 29, 25), " Verify EEPROM error !!  ") << "it waits for a key";
    session_->send_text("x");
    back_in_menu(2);
    EXPECT_EQ(read_file(card), image_text(programmed, false));

    // A chip that never finishes a write cycle.
    EXPECT_NE(session_->control("card 0 fault eeprom-write-protect off").find("ok"), std::string::npos);
    EXPECT_NE(session_->control("card 0 fault eeprom-never-ready on").find("ok"), std::string::npos);
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Program EEPROM (Y/N) ? "; }));
    session_->send_text("y");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 25) == " Writing EEPROM error !! "; }));
    EXPECT_TRUE(cells_are(dump_, 24, 10, " Writing EEPROM error !!", 0x14));
    session_->send_text("x");
    back_in_menu(2);
}

// A chip whose WRITE only clears bits: the upload shows its verify error as for any
// chip that does not keep what is written, and leaves each word as the chip made it
// (the old word AND the new); it erases nothing of its own accord.
TEST_P(EepromAccessScreen, UploadToAChipWhoseWriteOnlyClearsBitsShowsTheVerifyError) {
    start();
    download();
    const std::string pkt = dir_ + "/c46.pkt";
    Bytes before = image_bytes(read_file(pkt));
    ASSERT_EQ(before.size(), 128u);
    Bytes image = before;
    image[0x19] = static_cast<uint8_t>(~image[0x19]);
    image[0x30] = 0x5A;
    write_file(pkt, image_text(image, false));
    uint16_t sum = static_cast<uint16_t>(simcard::reference_fcs(image.data(), 126) & 0xFFFF);
    image[126] = static_cast<uint8_t>(sum);
    image[127] = static_cast<uint8_t>(sum >> 8);

    EXPECT_NE(session_->control("card 0 fault eeprom-write-only-clears on").find("ok"), std::string::npos);
    go_to(2);
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Program EEPROM (Y/N) ? "; }));
    session_->send_text("y");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 25) == " Verify EEPROM error !!  "; }));
    EXPECT_TRUE(cells_are(dump_, 17, 29, " Verify EEPROM error !!  ", 0x94));
    EXPECT_NE(dump_.text(24, 10, 24), " Writing EEPROM error !!") << "every write showed ready";
    session_->send_text("x");
    back_in_menu(2);
    Bytes anded(128);
    for (std::size_t i = 0; i < anded.size(); ++i) anded[i] = before[i] & image[i];
    ASSERT_NE(anded, image);
    EXPECT_TRUE(file_becomes(dir_ + "/card.eep", image_text(anded, false)));
}

TEST_P(EepromAccessScreen, UploadAndEditorWithoutAFile) {
    start();
    go_to(2);
    session_->send_keys("Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(17, 29, 24) == " Can not find C46.PKT !!"; }));
    EXPECT_TRUE(cells_are(dump_, 17, 29, " Can not find C46.PKT !!", 0x94));
    session_->send_text("x");
    back_in_menu(2);
    session_->send_keys("Up Enter");
    ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(5, 0, 19) == "Can't find c46.pkt!"; }));
    session_->send_text("x");
    back_in_menu(1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/c46.pkt")) << "neither writes a file";
}


// What stands in c46.pkt's place, or holds the folder, is the same for every machine:
// these run on the simulated PC.
class EepromAccessFiles : public EepromAccessScreen {
protected:
    // Enter on the item, then the keys that reach the point where the file is used.
    void use(int item) {
        go_to(item);
        session_->send_keys("Enter");
        if (item == 1) {
            ASSERT_TRUE(wait([](const ScreenDump& s) { return s.text(4, 0, 24) == " Press 'Esc' to Abort !!"; }));
            session_->send_text("W");
        }
    }
    // The text at (row, col), waited for.
    ::testing::AssertionResult shows(int row, int col, const std::string& text) {
        return wait([&](const ScreenDump& s) { return s.text(row, col, static_cast<int>(text.size())) == text; });
    }
};

const std::string READ_ONLY = "cannot be replaced: Permission denied; it is left as it is";

// A FIFO in place of c46.pkt is refused at once where every other unreadable file is:
// the upload's message row, the editor's first line.
TEST_P(EepromAccessFiles, AnImageFileThatIsNoRegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir_ + "/c46.pkt").c_str(), 0644), 0);
    start();
    struct Case {
        int item;
        int row, col;
        std::string text;
        int attr;
    } cases[] = {
        {2, 17, 0, " Can not read C46.PKT: Not a regular file !!", 0x94},
        {1, 5, 0, "Can not read C46.PKT: Not a regular file!", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        go_to(c.item);
        session_->send_keys("Enter");
        ASSERT_TRUE(shows(c.row, c.col, c.text));
        EXPECT_TRUE(cells_are(dump_, c.row, c.col, c.text, c.attr));
        session_->send_text("x");
        back_in_menu(c.item);
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/c46.pkt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is";
}

// A c46.pkt linked to a file that is no image: the upload and the editor name the place
// of the bad value, and nothing of that file reaches the screen.
TEST_P(EepromAccessFiles, ABadValueIsNamedByItsPlaceAndNotShown) {
    write_file(dir_ + "/secret", "db_password=Tr0ub4dor&3\n");
    std::filesystem::create_symlink("secret", dir_ + "/c46.pkt");
    start();
    struct Case {
        int item;
        int row, col;
        std::string text;
        int attr;
    } cases[] = {
        {2, 17, 0, " C46.PKT line 1, column 1: not a byte value !!", 0x94},
        {1, 5, 0, "C46.PKT line 1, column 1: not a byte value!", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        go_to(c.item);
        session_->send_keys("Enter");
        ASSERT_TRUE(shows(c.row, c.col, c.text));
        EXPECT_TRUE(cells_are(dump_, c.row, c.col, c.text, c.attr));
        for (int row = 0; row < 25; ++row) {
            const std::string line = dump_.text(row, 0, 80);
            EXPECT_EQ(line.find("Tr0ub4dor"), std::string::npos) << line;
            EXPECT_EQ(line.find("db_pa"), std::string::npos) << line;
        }
        session_->send_text("x");
        back_in_menu(c.item);
    }
    EXPECT_EQ(read_file(dir_ + "/secret"), "db_password=Tr0ub4dor&3\n");
}

// A c46.pkt that grants no write permission is kept by the download and by the
// editor's save, which say why.
TEST_P(EepromAccessFiles, AReadOnlyImageFileIsKept) {
    const std::string pkt = dir_ + "/c46.pkt";
    const std::string kept = image_text(Bytes(128, 0x11), false);
    write_file(pkt, kept);
    ASSERT_EQ(chmod(pkt.c_str(), 0444), 0);
    start();
    struct Case {
        int item;
        int row, col;
        std::string text;
    } cases[] = {
        {3, 17, 0, " Can not write C46.PKT: " + READ_ONLY + " !! "},
        {1, 17, 0, "Can't write c46.pkt: " + READ_ONLY + "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        use(c.item);
        // The editor's save echoes the bytes from row 17 first; its message comes after.
        ASSERT_TRUE(wait(
            [&](const ScreenDump& s) {
                std::string shown;
                for (int row = c.row; row < 25; ++row) shown += s.text(row, 0, 80);
                return shown.find(c.text) != std::string::npos;
            },
            STEP_MS));
        session_->send_text("x");
        back_in_menu(c.item);
        EXPECT_EQ(read_file(pkt), kept);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/c46.pkt.new"));
}

// Another run holds the folder: download, the editor's save and the upload say so at
// once with its process, and Esc gives up with nothing written; a folder let go meanwhile
// lets the download go on.
TEST_P(EepromAccessFiles, AHeldFolderIsNamedAtOnceAndEscGivesUp) {
    const std::string pkt = dir_ + "/c46.pkt";
    const std::string card = dir_ + "/card.eep";
    const std::string kept = image_text(Bytes(128, 0x22), false);
    write_file(pkt, kept);
    fileio::FileLock other;
    std::string problem;
    ASSERT_EQ(other.try_take(dir_ + "/c46.pkt.lock", problem), fileio::FileLock::Try::taken) << problem;
    start();
    const std::string told =
        " C46.PKT is held by another run (process " + std::to_string(getpid()) + "): waiting, Esc gives up ";
    for (int item : {3, 1, 2}) {
        SCOPED_TRACE(item);
        use(item);
        ASSERT_TRUE(shows(17, 0, told));
        EXPECT_TRUE(cells_are(dump_, 17, 0, told, 0x94));
        session_->send_keys("Escape");
        back_in_menu(item);
        EXPECT_EQ(read_file(pkt), kept);
        EXPECT_FALSE(std::filesystem::exists(card)) << "the card was not written";
    }
    use(3);
    ASSERT_TRUE(shows(17, 0, told));
    other.release();
    back_in_menu(3);
    EXPECT_NE(read_file(pkt), kept) << "the download went on once the folder was free";
    EXPECT_EQ(image_bytes(read_file(pkt)).size(), 128u);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Machines, EepromAccessScreen, ON_EVERY_MACHINE);
INSTANTIATE_TEST_SUITE_P(Sim, EepromAccessFiles, testing::Values(MachineKind::sim), MachineKindName());
