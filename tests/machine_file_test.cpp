// Machine files and the EEPROM files they name, as a user meets them: the real binary
// with ZNTEST_MACHINE set, its exit status and what it writes to standard error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eep_process.h"
#include "machines/sim/card/eeprom_file.h"
#include "machines/sim/machine_file.h"
#include "process_run.h"
#include "temp_dir.h"
#include "udp_peer.h"

namespace {

class MachineFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.made());
        dir_ = temp_.path();
        // Others may enter the directory, so that a run as another user reaches its files.
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        chmod((dir_ + "/closed").c_str(), 0755);  // so that its file can be removed
    }

    std::string path(const std::string& name) const { return temp_.file(name); }
    std::string write(const std::string& name, const std::string& text) const { return temp_.write(name, text); }

    // The binary in /v mode with empty input (the expert menu ends at once). As the
    // super-user, runs that depend on permissions drop to an ordinary user first.
    RunResult run(const std::string& machine_file, bool as_ordinary_user = false) const {
        PlainRun run{.args = "/v", .env = {{"ZNTEST_MACHINE", machine_file}}, .files = dir_, .timeout_s = 60};
        if (as_ordinary_user && geteuid() == 0) run.prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
        return run_plain(run);
    }

    TempDir temp_{"zntest-machine-file"};
    std::string dir_;
};

// One line, nothing a terminal would act on: printable ASCII and the final line break.
bool one_printable_line(const std::string& s) {
    if (s.empty() || s.back() != '\n') return false;
    return std::all_of(s.begin(), s.end() - 1, [](char c) { return c >= 0x20 && c < 0x7F; });
}

#define STRINGIFY(x) #x
#define VALUE_OF(x) STRINGIFY(x)
// A card of the maker the program is built for.
const char* CARD = "[[card]]\nbus = 0\ndevice = 3\nvendor = " VALUE_OF(MAKER_VENDOR_ID) "\ndevice_id = 0x5402\n";

}  // namespace

// Whatever stands at the path, a machine file that cannot be read stops zntest with one
// line and status 2.
TEST_F(MachineFiles, PathsThatCannotBeReadStopWithOneLine) {
    write("m.toml", CARD);
    ASSERT_EQ(symlink("loop-b", path("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(path("closed"));
    write("closed/m.toml", CARD);
    chmod(path("closed").c_str(), 0);  // cannot be searched
    write("unreadable.toml", CARD);
    chmod(path("unreadable.toml").c_str(), 0);
    std::string big(1024 * 1024 + 1, '#');
    write("big.toml", big);

    struct Case {
        std::string file;
        std::string problem;
        bool as_ordinary_user;
    };
    const Case cases[] = {
        {path("loop-a"), "cannot be read: Too many levels of symbolic links", false},
        {path(std::string(300, 'n') + ".toml"), "cannot be read: File name too long", false},
        {path("closed/m.toml"), "cannot be read: Permission denied", true},
        {path("unreadable.toml"), "cannot be read: Permission denied", true},
        {path("m.toml/card.toml"), "cannot be read: Not a directory", false},
        {path("absent.toml"), "cannot be read: No such file or directory", false},
        {dir_, "is a directory, not a file", false},
        {path("fifo"), "is not a regular file", false},  // would wait for a writer
        {"/dev/zero", "is not a regular file", false},   // would never end
        {path("big.toml"), "is larger than 1048576 bytes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 80));
        RunResult r = run(c.file, c.as_ordinary_user);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zntest: machine file " + c.file + ": " + c.problem + "\n");
    }
}

// The parser's texts, keys and names from the file: never a raw line break or byte.
TEST_F(MachineFiles, MessagesAreOnePrintableLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string where;  // what follows the file's name
    };
    const Case cases[] = {
        {"line break in a key", std::string(CARD) + "\"sp\\need\" = 10\n", ":6: sp\\x0Aeed: unknown key"},
        {"escape in a key", std::string(CARD) + "\"\\u001b[2J\" = 1\n", ":6: \\x1B[2J: unknown key"},
        {"key at the top", "\"a\\tb\" = 1\n", ":1: a\\x09b: unknown key"},
        {"fault name", std::string(CARD) + "faults = [\"no\\rcable\"]\n", ":6: faults: no fault named \"no\\x0Dcable\""},
        {"bytes that are no text", std::string(CARD) + "cable = \"\xff\xfe\x9b\"\n", ":6: "},
        {"control byte in the file", std::string(CARD) + "\x01\n", ":6: "},
        {"redefined key", std::string(CARD) + "bus = 1\n", ":6: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write("m.toml", c.text);
        RunResult r = run(file);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_printable_line(r.err)) << r.err;
        EXPECT_EQ(r.err.rfind("zntest: machine file " + file + c.where, 0), 0u) << r.err;
    }
    // The file's own name too.
    std::string odd = write("odd\nname\x1b.toml", "speed = 1\n");
    RunResult r = run(odd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zntest: machine file " + path("odd\\x0Aname\\x1B.toml") + ":1: speed: unknown key\n");
}

// Every key a card may have is taken, each into its own part of the card.
TEST_F(MachineFiles, EveryCardKeyIsTakenIntoTheCard) {
    std::string file = write("m.toml",
                             "[[card]]\nbus = 2\ndevice = 7\nfunction = 1\nvendor = 0x1234\ndevice_id = 0x5678\n"
                             "revision = 0x21\nclass = 0x028000\nirq = 0xFF\ncable = \"udp\"\n"
                             "local = \"127.0.0.1:5555\"\nremote = \"127.0.0.1:5556\"\ncapture = \"cap/x.pcap\"\n"
                             "partner = \"10hd\"\nstation = \"00-5A-54-00-00-09\"\neeprom = \"/e.bin\"\n"
                             "eeprom_words = 128\neeprom_write_ms = 7\nfaults = [\"eeprom-worn-out\"]\n");
    sim::MachineConfig m;
    std::string error;
    ASSERT_TRUE(sim::load_machine_file(file, m, error)) << error;
    ASSERT_EQ(m.cards.size(), 1u);
    const sim::CardConfig& c = m.cards[0];
    EXPECT_EQ(c.bus, 2);
    EXPECT_EQ(c.device, 7);
    EXPECT_EQ(c.function, 1);
    EXPECT_EQ(c.vendor, 0x1234);
    EXPECT_EQ(c.device_id, 0x5678);
    EXPECT_EQ(c.revision, 0x21);
    EXPECT_EQ(c.class_code, 0x028000u);
    EXPECT_EQ(c.irq, 0xFF);
    EXPECT_EQ(c.cable, sim::CableKind::udp);
    EXPECT_EQ(c.udp_local, "127.0.0.1:5555");
    EXPECT_EQ(c.udp_remote, "127.0.0.1:5556");
    EXPECT_EQ(c.local_line, 11);
    EXPECT_EQ(c.remote_line, 12);
    EXPECT_EQ(c.capture_path, path("cap/x.pcap"));
    EXPECT_EQ(c.partner, (sim::LinkOffer{false, {10, false}}));
    EXPECT_EQ(c.station, (std::array<uint8_t, 6>{0x00, 0x5A, 0x54, 0x00, 0x00, 0x09}));
    EXPECT_EQ(c.eeprom_path, "/e.bin");
    EXPECT_EQ(c.eeprom_words, 128);
    EXPECT_EQ(c.eeprom_write_ns, 7'000'000u);
    EXPECT_EQ(c.faults, sim::FaultSet{sim::Fault::eeprom_worn_out});
    EXPECT_EQ(c.line, 1);
}

// Each key's problems, with its line; a card with several problems names the first in
// the order the keys are read (the identity, the cable and its ends, then the rest),
// wherever they stand in the file.
TEST_F(MachineFiles, EachCardKeyNamesItsProblem) {
    // The maker's card on lines 1 to 5 with keys changed, dropped (no value) or added
    // (from line 6 on).
    auto card = [](std::vector<std::pair<std::string, const char*>> changes) {
        std::vector<std::pair<std::string, std::string>> keys = {
            {"bus", "0"}, {"device", "3"}, {"vendor", VALUE_OF(MAKER_VENDOR_ID)}, {"device_id", "0x5402"}};
        for (const auto& [key, value] : changes) {
            auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
            if (at == keys.end()) keys.emplace_back(key, value);
            else if (value == nullptr) keys.erase(at);
            else at->second = value;
        }
        std::string text = "[[card]]\n";
        for (const auto& [key, value] : keys) text += key + " = " + value + "\n";
        return text;
    };
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {card({{"bus", nullptr}}), ":1: bus: missing"},
        {card({{"bus", "256"}}), ":2: bus: 256 is out of range (0x0..0xFF)"},
        {card({{"device", nullptr}}), ":1: device: missing"},
        {card({{"device", "32"}}), ":3: device: 32 is out of range (0x0..0x1F)"},
        {card({{"function", "8"}}), ":6: function: 8 is out of range (0x0..0x7)"},
        {card({{"vendor", nullptr}}), ":1: vendor: missing"},
        {card({{"vendor", "0x10000"}}), ":4: vendor: 65536 is out of range (0x0..0xFFFF)"},
        {card({{"device_id", "\"x\""}}), ":5: device_id: must be an integer"},
        {card({{"revision", "0x100"}}), ":6: revision: 256 is out of range (0x0..0xFF)"},
        {card({{"class", "-1"}}), ":6: class: -1 is out of range (0x0..0xFFFFFF)"},
        {card({{"cable", "1"}}), ":6: cable: must be a string"},
        {card({{"cable", "\"udp\""}, {"local", "\"127.0.0.1:1\""}}),
         ":1: remote: missing (a udp cable needs both ends)"},
        {card({{"cable", "\"none\""}, {"remote", "\"127.0.0.1:1\""}}), ":7: remote: only a udp cable has ends"},
        {card({{"local", "5"}}), ":6: local: must be a string"},
        {card({{"capture", "[]"}}), ":6: capture: must be a string"},
        {card({{"partner", "\"1000fd\""}}),
         ":6: partner: must be one of \"auto\", \"100fd\", \"100hd\", \"10fd\", \"10hd\""},
        {card({{"station", "\"00-5A-54-00-00\""}}),
         ":6: station: must be six hexadecimal bytes like \"00-5A-54-00-00-01\""},
        {card({{"eeprom", "\"\""}}), ":6: eeprom: must name a file"},
        {card({{"faults", "\"eeprom-worn-out\""}}), ":6: faults: must be an array of fault names"},
        {card({{"faults", "[\"eeprom-worn-out\", 1]"}}), ":6: faults: must be an array of fault names"},
        // Several problems: the first read is named.
        {card({{"partner", "\"x\""}, {"bus", nullptr}}), ":1: bus: missing"},
        {card({{"local", "1"}, {"cable", "\"serial\""}}),
         ":7: cable: must be \"none\", \"loopback\", \"idle\" or \"udp\""},
        {card({{"capture", "\"\""}, {"cable", "\"none\""}, {"local", "\"127.0.0.1:1\""}}),
         ":8: local: only a udp cable has ends"},
        {card({{"cable", "\"udp\""}, {"remote", "2"}}), ":7: remote: must be a string"},
        {card({{"faults", "[\"none-such\"]"}, {"eeprom_words", "96"}}),
         ":7: eeprom_words: must be 64 (a chip of 6 address bits) or 128 (8 address bits)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string file = write("m.toml", c.text);
        sim::MachineConfig m;
        std::string error;
        EXPECT_FALSE(sim::load_machine_file(file, m, error));
        EXPECT_EQ(error, "zntest: machine file " + file + c.problem);
    }
}

TEST_F(MachineFiles, IrqIsAPcInterruptLineOrNone) {
    struct Case {
        int irq;
        bool accepted;
    };
    for (Case c : {Case{0, true}, Case{15, true}, Case{16, false}, Case{100, false}, Case{254, false},
                   Case{255, true}, Case{256, false}}) {
        SCOPED_TRACE(c.irq);
        std::string file = write("m.toml", std::string(CARD) + "irq = " + std::to_string(c.irq) + "\n");
        RunResult r = run(file);
        if (c.accepted) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 2);
            std::string why = c.irq > 255 ? "256 is out of range (0x0..0xFF)"
                                          : std::to_string(c.irq) + " is no PC interrupt line (0..15, or 0xFF for none)";
            EXPECT_EQ(r.err, "zntest: machine file " + file + ":6: irq: " + why + "\n");
        }
    }
}

// The serial EEPROM fitted to a card and its write cycle: the values a chip can have are
// taken, any other stops zntest with the key and the reason.
TEST_F(MachineFiles, TheEepromChipAndItsWriteCycle) {
    const std::string words_why = "eeprom_words: must be 64 (a chip of 6 address bits) or 128 (8 address bits)";
    const uint64_t typical = sim::TYPICAL_EEPROM_WRITE_NS;
    struct Case {
        const char* key;
        std::string why;  // empty: taken, giving the card this chip
        int words;
        uint64_t write_ns;
    };
    const Case cases[] = {
        {"", "", 0, typical},
        {"eeprom_words = 64", "", 64, typical},
        {"eeprom_words = 128", "", 128, typical},
        {"eeprom_words = 96", words_why},
        {"eeprom_words = 0", words_why},
        {"eeprom_words = \"64\"", words_why},
        {"eeprom_write_ms = 10", "", 0, 10'000'000},
        {"eeprom_write_ms = 4.5", "", 0, 4'500'000},
        {"eeprom_write_ms = 0.1", "", 0, 100'000},
        {"eeprom_write_ms = 100", "", 0, 100'000'000},
        {"eeprom_write_ms = 0", "eeprom_write_ms: 0 is out of range (0.1..100 ms)"},
        {"eeprom_write_ms = 100.5", "eeprom_write_ms: 100.5 is out of range (0.1..100 ms)"},
        {"eeprom_write_ms = -4", "eeprom_write_ms: -4 is out of range (0.1..100 ms)"},
        {"eeprom_write_ms = nan", "eeprom_write_ms: nan is out of range (0.1..100 ms)"},
        {"eeprom_write_ms = \"5\"", "eeprom_write_ms: must be a number of milliseconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string file = write("m.toml", std::string(CARD) + c.key + "\n");
        RunResult r = run(file);
        sim::MachineConfig m;
        std::string error;
        bool loaded = sim::load_machine_file(file, m, error);
        if (c.why.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            ASSERT_TRUE(loaded) << error;
            EXPECT_EQ(m.cards.at(0).eeprom_words, c.words);
            EXPECT_EQ(m.cards.at(0).eeprom_write_ns, c.write_ns);
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "zntest: machine file " + file + ":6: " + c.why + "\n");
            EXPECT_FALSE(loaded);
        }
    }
}

TEST_F(MachineFiles, ADuplicateCardNamesTheKeysThatClash) {
    std::string file = write("m.toml", std::string(CARD) + "[[card]]\nbus = 0\ndevice = 5\nvendor = 1\ndevice_id = 2\n" +
                                           "[[card]]\nbus = 0\ndevice = 5\nfunction = 0\nvendor = 3\ndevice_id = 4\n");
    RunResult r = run(file);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zntest: machine file " + file +
                         ":11: bus = 0, device = 5, function = 0: the card at line 6 has the same\n");
}

// The clock is real or virtual; a udp cable keeps real time (refused before its port is
// ever bound).
TEST_F(MachineFiles, TheClockIsRealOrVirtualAndAUdpCableNeedsTheRealOne) {
    const std::string udp = std::string(CARD) + "cable = \"udp\"\nlocal = \"127.0.0.1:9\"\nremote = \"127.0.0.1:10\"\n";
    struct Case {
        std::string text;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"clock = \"real\"\n" + std::string(CARD), 0, ""},
        {"clock = \"virtual\"\n" + std::string(CARD), 0, ""},
        {"clock = \"fast\"\n" + std::string(CARD), 2, ":1: clock: must be \"real\" or \"virtual\"\n"},
        {"clock = 1\n" + std::string(CARD), 2, ":1: clock: must be a string\n"},
        {"clock = \"virtual\"\n" + udp, 2, ":2: cable: a udp cable needs clock = \"real\" (the far end keeps real time)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string file = write("m.toml", c.text);
        RunResult r = run(file);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err.empty() ? "" : "zntest: machine file " + file + c.err);
    }
}

// A udp cable that cannot be plugged in stops the start like any other fault of the
// file: one line naming the end that will not do, status 2, the screen never touched.
TEST_F(MachineFiles, AUdpCableThatCannotBePluggedInStopsTheStart) {
    UdpPeer taken;
    std::string far = "127.0.0.1:" + std::to_string(free_udp_port());
    std::string group = "239.255.90.84:" + std::to_string(free_udp_port());
    struct Case {
        const char* name;
        std::string local, remote, problem;
    };
    const Case cases[] = {
        {"port taken", taken.address(), far, ":7: local: cannot bind " + taken.address() + ": Address already in use"},
        {"address of another machine", "192.0.2.1:5000", far,
         ":7: local: cannot bind 192.0.2.1:5000: Cannot assign requested address"},
        {"group joined on another machine's address", "192.0.2.1", group,
         ":7: local: cannot bind 192.0.2.1: Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write("m.toml", std::string(CARD) + "cable = \"udp\"\nlocal = \"" + c.local +
                                               "\"\nremote = \"" + c.remote + "\"\n");
        RunResult r = run(file);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zntest: machine file " + file + c.problem + "\n");
    }
    // Free ends start as ever.
    for (const std::string& remote : {far, group}) {
        std::string local = remote == far ? "127.0.0.1:" + std::to_string(free_udp_port()) : "127.0.0.1";
        std::string file = write("m.toml", std::string(CARD) + "cable = \"udp\"\nlocal = \"" + local +
                                               "\"\nremote = \"" + remote + "\"\n");
        RunResult r = run(file);
        EXPECT_EQ(r.status, 0) << remote;
        EXPECT_EQ(r.err, "") << remote;
    }
}

// The capture is emptied and written afresh, so only a file of its own is taken: a link
// (also one to nothing yet), a second name of another file, a FIFO, a device or a
// directory stops the start with one line and status 2, before the screen, and is left
// as it was. A file of its own is emptied and starts with the capture's header.
TEST_F(MachineFiles, ACaptureThatIsNoFileOfItsOwnStopsTheStart) {
    const std::string kept = "a file outside the folder\n";
    const std::string victim = write("victim.conf", kept);
    ASSERT_EQ(symlink(victim.c_str(), path("link.pcap").c_str()), 0);
    ASSERT_EQ(symlink(path("made-by-link").c_str(), path("dangling.pcap").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), path("hard.pcap").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.pcap").c_str(), 0644), 0);  // would wait for a reader
    std::filesystem::create_directory(path("dir.pcap"));
    struct Case {
        std::string capture;
        std::string problem;
    };
    const Case cases[] = {
        {path("link.pcap"), "is a symbolic link; it is not followed"},
        {path("dangling.pcap"), "is a symbolic link; it is not followed"},
        {path("hard.pcap"), "has more than one link; it is not used"},
        {path("fifo.pcap"), "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {path("dir.pcap"), "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        std::string file = write("m.toml", std::string(CARD) + "capture = \"" + c.capture + "\"\n");
        RunResult r = run(file);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zntest: machine file " + file + ":6: capture: cannot write the capture " + c.capture + ": " +
                             c.problem + "\n");
    }
    EXPECT_EQ(read_file(victim), kept);
    EXPECT_FALSE(std::filesystem::exists(path("made-by-link")));
    EXPECT_TRUE(std::filesystem::is_fifo(path("fifo.pcap")));

    write("own.pcap", std::string(100, 'o'));
    std::string file = write("m.toml", std::string(CARD) + "capture = \"own.pcap\"\n");
    RunResult r = run(file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string capture = read_file(path("own.pcap"));
    EXPECT_EQ(capture.size(), 24u) << "the header alone: nothing was sent";
    EXPECT_EQ(capture.substr(0, 4), "\xD4\xC3\xB2\xA1");
}

// The eeprom key names a file that keeps the EEPROM; anything else at that path is
// reported, passed over, and left as it is: start-up neither hangs nor reads without end.
TEST_F(MachineFiles, EepromFilesThatCannotBeUsedAreLeftAsTheyAre) {
    ASSERT_EQ(mkfifo(path("fifo.pkt").c_str(), 0644), 0);
    std::string bad = "\r\n00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\r\n10 11 1g";
    write("bad.pkt", bad);
    const std::string large = sim::format_eeprom_text(std::vector<uint8_t>(256, 0x5A));  // a 128-word chip's
    write("large.pkt", large);
    write("unreadable.pkt", bad);
    chmod(path("unreadable.pkt").c_str(), 0);
    struct Case {
        std::string eeprom;
        std::string problem;
        bool as_ordinary_user;
    };
    const Case cases[] = {
        {path("fifo.pkt"), "is not a regular file", false},
        {"/dev/zero", "is not a regular file", false},
        {dir_, "is a directory, not a file", false},
        {path("bad.pkt"), "value 19 (\"1g\") is not a hexadecimal byte", false},
        {path("large.pkt"), "holds 256 byte values, the card's 64-word EEPROM holds 128", false},
        {path("unreadable.pkt"), "cannot be read: Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eeprom);
        std::string file = write("m.toml", std::string(CARD) + "eeprom = \"" + c.eeprom + "\"\n");
        RunResult r = run(file, c.as_ordinary_user);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("00 54 5A 00 00 18"), std::string::npos) << "the default network ID: " << r.out;
        EXPECT_EQ(r.err, "zntest: card 00:03.0: eeprom file " + c.eeprom + ": " + c.problem +
                             "; the card starts from its default contents and leaves the file as it is\n");
    }
    chmod(path("unreadable.pkt").c_str(), 0644);
    EXPECT_EQ(read_file(path("bad.pkt")), bad);
    EXPECT_EQ(read_file(path("large.pkt")), large);
    EXPECT_EQ(read_file(path("unreadable.pkt")), bad);
    EXPECT_TRUE(std::filesystem::is_fifo(path("fifo.pkt")));
}

// The unattended run programs the card from "c46.pkt". Over an EEPROM file that cannot
// be used the programming succeeds in the card's memory and the file stays as it was;
// over a usable one the file follows the EEPROM.
TEST_F(MachineFiles, ProgrammingNeverReplacesAnUnusableEepromFile) {
    const std::array<uint8_t, 6> id{0x00, 0x5A, 0x54, 0x00, 0x01, 0x00};
    std::vector<uint8_t> image = sim::default_eeprom_image(128, MAKER_VENDOR_ID, 0x5402, id);
    std::string usable = sim::format_eeprom_text(std::vector<uint8_t>(128, 0x77));
    std::string unusable = usable;
    unusable.replace(2 + 6 * 50 + 9 * 3, 2, "7?");  // value 106 of 128
    const std::string eeprom = path("card.eep");
    for (bool good : {false, true}) {
        SCOPED_TRACE(good ? "usable file" : "unusable file");
        write("machine.toml", std::string(CARD) + "eeprom = \"card.eep\"\n");
        write("c46.pkt", sim::format_eeprom_text(image));
        std::string text = read_file(write("card.eep", good ? usable : unusable));
        ProcessResult r = run_zntest_in(dir_, {"eep"}, "", {{"ZNTEST_MACHINE", path("machine.toml")}}, 60000);
        ASSERT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Current Network ID : 00-5A-54-00-01-00"), std::string::npos) << r.out;
        if (good) {
            std::vector<uint8_t> now;
            std::string problem;
            ASSERT_EQ(sim::load_eeprom_file(eeprom, 128, now, problem), sim::EepromFileState::loaded) << problem;
            EXPECT_TRUE(std::equal(now.begin(), now.begin() + 126, image.begin())) << "the file holds the programming";
            EXPECT_EQ(r.out.find("eeprom file"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(read_file(eeprom), text) << "byte for byte as it was";
            EXPECT_NE(r.out.find("zntest: card 00:03.0: eeprom file " + eeprom +
                                 ": value 106 (\"7?\") is not a hexadecimal byte; the card starts from its default "
                                 "contents and leaves the file as it is\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("zntest: card 00:03.0: eeprom file " + eeprom +
                                 " is left as it was; the EEPROM's new contents are kept in memory only\n"),
                      std::string::npos)
                << r.out;
        }
        std::size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(dir_); it != std::filesystem::directory_iterator(); ++it)
            entries += it->path().filename().string().find(".tmp") != std::string::npos;
        EXPECT_EQ(entries, 0u) << "no temporary file left";
    }
}
