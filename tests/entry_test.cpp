/*
 * Checks the program's entry point in two ways: as a child process running the real binary, and in
 * this process through zntest_main on the hosted platform. The child tests write a machine file,
 * name it in ZNTEST_MACHINE, feed the keys through standard input and judge exit status and output
 * text. The in-process tests boot a card, queue the keys, run the entry point, and then read the
 * recorded register accesses and the state left behind. Keys must be queued before the run,
 * because the call returns only once the menu has ended.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "core/entry.h"
#include "machine_text.h"
#include "maker_vendor.h"
#include "platform/hosted/hosted.h"
#include "process_run.h"
#include "program_fixture.h"
#include "temp_dir.h"

namespace {

// The folder of the machine files; it goes when the test program ends.
std::string temp_path(const std::string& name) {
    // Made on the first call and shared by later ones, so the name alone decides the path and a
    // file stays readable for the whole test program.
    static const TempDir dir("zntest-entry");
    return dir.file(name);
}

// Runs the real binary with standard input from a file holding `input`, standard
// output and error into files (neither is a terminal).
RunResult run_zntest(const std::string& args, const std::string& machine_file, const std::string& input) {
    // An empty machine_file removes ZNTEST_MACHINE from the child's environment instead of leaving
    // it alone, so a value set in the tester's shell can't change the result.
    PlainRun run{.args = args, .input = input, .timeout_s = 60};
    if (machine_file.empty())
        run.unset = {"ZNTEST_MACHINE"};
    else
        run.env = {{"ZNTEST_MACHINE", machine_file}};
    return run_plain(run);
}

std::string machine_file(const std::string& name, const std::string& text) {
    std::string path = temp_path(name + ".toml");
    write_file(path, text);
    return path;
}

// A card of the maker at device 3 of bus 0, with the lines given after its identity.
std::string maker_card_text(const std::string& more = "") { return CardText{.more = more}.text(); }

// The second card sits at device 5 because two cards with the same bus, device and function are
// rejected, as the "twice" case below expects.
const std::string TWO_CARDS = MachineText{.cards = {CardText{}, CardText{.device = 5}}}.text();

}  // namespace

TEST(EntryProgram, UsageTextForAnArgumentBeginningWithSlashH) {
    const char* usage =
        "  Usage:  zntest [options]\n\n  u            Execute program without initialize"
        "\n  eep          Auto Programing Eeprom\n  /v           Expert mode\n";
    // Both spellings must give the same text, so what follows "/h" doesn't matter.
    for (const char* arg : {"/h", "/help"}) {
        RunResult r = run_zntest(arg, "", "");
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out, usage) << arg;
    }
    // A capital H is no option: the basic menu runs (and ends at the input's end).
    RunResult basic = run_zntest("/H", "", "");
    EXPECT_EQ(basic.status, 0);
    EXPECT_EQ(basic.out.find("Usage"), std::string::npos);
}

TEST(EntryProgram, SelectionDialogExitStatuses) {
    std::string two = machine_file("two", TWO_CARDS);
    struct Case { const char* input; int status; };
    // Quitting with q, Q or Esc gives status 1, and so does input that ends before a choice. In
    // "50x2" the keys 5, 0 and x select nothing among two cards and don't end the dialog; 2 then
    // picks the second card, and the end of input closes its menu with status 0.
    const Case cases[] = {{"q", 1}, {"Q", 1}, {"\x1b", 1}, {"50x2", 0}, {"", 1}};
    for (const Case& c : cases) {
        RunResult r = run_zntest("", two, c.input);
        EXPECT_EQ(r.status, c.status) << "input '" << c.input << "'";
        EXPECT_NE(r.out.find("There are 2 PCI network cards on the system."), std::string::npos);
        EXPECT_NE(r.out.find("      2          " + maker_vendor_digits() + "   ----   5402"), std::string::npos);
    }
    // A card of another vendor leads to a Y/N question instead of the list. Declining it is a
    // normal end with status 0, unlike quitting the selection, which gives 1.
    std::string foreign = machine_file("foreign", CardText{.vendor = 0x10C9, .device_id = 0x0533}.text());
    RunResult no = run_zntest("", foreign, "\x1bn");  // Esc does not quit at the Y/N question
    EXPECT_EQ(no.status, 0);
    EXPECT_NE(no.out.find("Countinue to run this program?(Y/N)"), std::string::npos);
    EXPECT_EQ(no.out.find("\x1b["), std::string::npos);  // no terminal control in plain output
}

TEST(EntryProgram, NoNetworkCard) {
    // Class code 0x030000 is a PCI display controller, so the machine has a card but no network
    // card. The whole output is compared, so no menu text may come before or after the message.
    std::string none = machine_file(
        "none", CardText{.device = 1, .vendor = 0x1B2C, .device_id = 0x0101, .class_code = 0x030000}.text());
    RunResult r = run_zntest("/v", none, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No any PCI Ethernet card in this system\n");
}

TEST(EntryProgram, BadMachineFilesStopBeforeTheScreen) {
    struct Case { const char* name; std::string text; const char* where; };
    const std::string vendor = maker_vendor_literal();
    const Case cases[] = {
        {"unknown", maker_card_text("speed = 10\n"), ":6: speed: unknown key"},
        {"range", "[[card]]\nbus = 0\ndevice = 40\nvendor = " + vendor + "\ndevice_id = 0x5402\n", ":3: device:"},
        {"type", "[[card]]\nbus = 0\ndevice = 3\nvendor = \"maker\"\ndevice_id = 0x5402\n", ":4: vendor: must be an integer"},
        {"missing", "[[card]]\nbus = 0\ndevice = 3\nvendor = " + vendor + "\n", ":1: device_id: missing"},
        {"syntax", "[[card]]\nbus = = 0\n", ":2: "},
        {"cable", maker_card_text("cable = \"coax\"\n"), ":6: cable:"},
        {"station", maker_card_text("station = \"00-11\"\n"), ":6: station:"},
        {"twice", "[[card]]\nbus = 0\ndevice = 3\nvendor = 1\ndevice_id = 2\n[[card]]\nbus = 0\ndevice = 3\nvendor = 1\ndevice_id = 2\n", ":6: bus = 0, device = 3, function = 0: the card at line 1 has the same"},
    };
    for (const Case& c : cases) {
        std::string path = machine_file(c.name, c.text);
        RunResult r = run_zntest("/v", path, "");
        EXPECT_EQ(r.status, 2) << c.name;
        // Empty standard output shows that the file was refused before anything was drawn; the
        // message goes to standard error as exactly one line.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find("machine file " + path + c.where), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name;
    }
    RunResult absent = run_zntest("/v", temp_path("no-such-file.toml"), "");
    EXPECT_EQ(absent.status, 2);
    EXPECT_NE(absent.err.find("cannot be read"), std::string::npos);
}

// Runs the entry point inside the test process, so a test can look at globals, DMA memory, the
// screen and the port trace afterwards, which a child process would not expose.
class EntryTest : public ProgramTest {
protected:
    // Takes the strings by value because argv needs writable characters that live until
    // zntest_main returns. The closing null follows the C convention for argv and isn't counted in
    // argc.
    int run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program calibrates once a run, starting from the cap; so does each run here.
        loops_per_ms.store(LOOPS_PER_MS_CAP);
        return zntest_main(static_cast<int>(args.size()), argv.data());
    }
    // Counts the writes to one register; registers lie 8 bytes apart, so CSR9 is at io_base +
    // 0x48. io_base must be set first, which the tests do from adapter.io_base after the run.
    int writes_to(const std::vector<Access>& t, int csr) const {
        int n = 0;
        for (const Access& a : t) n += a.kind == 'W' && a.port == io_base + 8 * csr;
        return n;
    }
};

TEST_F(EntryTest, MenuRunEndsWithControllerStoppedAndEverythingReleased) {
    boot_card(maker_card(0x21));
    hosted::key_push(0x1B, 0x01);  // Esc leaves the expert menu at once
    EXPECT_EQ(run({"zntest", "/verbose"}), 0);
    io_base = adapter.io_base;
    std::vector<Access> t = csr_trace();
    // Guards the n - 4 indexing below, which would wrap around on a shorter trace.
    ASSERT_GE(t.size(), 4u);
    std::size_t n = t.size();
    EXPECT_EQ(t[n - 4].kind, 'R');
    // The value written is the one just read with bits 1 and 13 cleared, so the other bits of CSR6
    // (0x30 / 8) must survive the stop.
    EXPECT_EQ(t[n - 3], (Access{'W', 4, static_cast<uint16_t>(io_base + 0x30), t[n - 4].value & ~0x2002u}));
    EXPECT_EQ(t[n - 2], (Access{'W', 4, static_cast<uint16_t>(io_base + 0x80), 0x0B2C0000u}));
    EXPECT_EQ(t[n - 1], (Access{'W', 4, static_cast<uint16_t>(io_base + 0x48), adapter.csr9_value}));
    EXPECT_EQ(pc->dma_bytes_in_use(), 0u);
    EXPECT_FALSE(rings_ready());
    for (int r = 0; r < 25; ++r) EXPECT_EQ(screen_text(r, 0, 80), std::string(80, ' ')) << r;
    EXPECT_EQ(hosted::screen().cursor_start.load(), 0x0C);
    EXPECT_EQ(hosted::screen().cursor_end.load(), 0x0D);
}

TEST_F(EntryTest, OptionUNeverProgramsTheController) {
    boot_card(maker_card(0x21));
    hosted::key_push(0x1B, 0x01);
    // "update" stands for the option u here, so the first letter is enough.
    EXPECT_EQ(run({"zntest", "update"}), 0);
    io_base = adapter.io_base;
    std::vector<Access> t = csr_trace();
    for (int csr = 0; csr < 32; ++csr) {
        if (csr != CSR9) {
            EXPECT_EQ(writes_to(t, csr), 0) << "CSR" << csr;
        }
    }
    // CSR9 only for the EEPROM read: the width probe (its READ's 4 command and 6 address
    // bits between two deselects), 64 words of 64 writes each, nothing at the end.
    EXPECT_EQ(writes_to(t, CSR9), (2 + 3 * (4 + 6)) + 64 * 64);
    // Searches backwards, since reads may follow the last write.
    auto last_write = std::find_if(t.rbegin(), t.rend(), [](const Access& a) { return a.kind == 'W'; });
    ASSERT_NE(last_write, t.rend());
    EXPECT_EQ(last_write->value, 0x4800u);  // the EEPROM read's last deselect
    EXPECT_EQ(pc->dma_bytes_in_use(), 0u);
}

// With two arguments neither takes effect: despite the u, init_enabled holds its magic value and
// CSR0 is written, whereas u alone leaves every register but CSR9 unwritten.
TEST_F(EntryTest, TwoArgumentsGiveTheBasicMenuWithInitialization) {
    boot_card(maker_card(0x21));
    hosted::key_push(0x1B, 0x01);
    EXPECT_EQ(run({"zntest", "u", "/v"}), 0);
    EXPECT_EQ(init_enabled, INIT_ENABLED_MAGIC);
    io_base = adapter.io_base;
    EXPECT_GT(writes_to(csr_trace(), CSR0), 0);
}

TEST(EntryProgram, EveryGenerationStartsAndEndsCleanly) {
    struct Gen { const char* name; unsigned vendor, device, revision; };
    const unsigned maker = MAKER_VENDOR_ID;
    const Gen gens[] = {{"r05", maker, 0x5402, 0x05}, {"r15", maker, 0x5402, 0x15}, {"r20", maker, 0x5402, 0x20},
                        {"r21", maker, 0x5402, 0x21}, {"r25", maker, 0x5402, 0x25}, {"r31", maker, 0x5402, 0x31},
                        {"c532", 0x10C9, 0x0532, 0x21}, {"c532r31", 0x10C9, 0x0532, 0x31},
                        {"compat", 0x1011, 0x0019, 0x11}};
    for (const Gen& g : gens) {
        std::string path = machine_file(
            g.name, CardText{.vendor = g.vendor, .device_id = g.device, .revision = static_cast<int>(g.revision)}.text());
        // Each of the nine cards runs with and without initialization, 18 runs in all; the empty
        // input ends the menu at once.
        for (const char* args : {"", "u"}) {
            RunResult r = run_zntest(args, path, "");
            EXPECT_EQ(r.status, 0) << g.name << " '" << args << "'";
            EXPECT_EQ(r.err, "") << g.name << " '" << args << "'";
        }
    }
}
