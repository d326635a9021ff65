/*
 * Runs the port selection menu against a scripted card and checks what it leaves on the screen, in
 * the adapter record and in the controller's registers. Keys are queued before `select_port` is
 * called, since the call reads them itself and returns only when the menu is answered. For
 * register checks the access trace is cleared, the menu run, and the new trace folded into tokens
 * that are matched step by step against a wanted list. The function in `script->csr12` decides
 * what link state the code under test sees, so it has to be set before the call. The last cases
 * time the link probe and link wait directly and check the media codes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/model/register_model.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "core/main_menus.h"
#include "link_script.h"
#include "media/port_select.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

// A key is queued as a pair, character and scan code, as the keyboard delivers it.
void push_enter() { hosted::key_push(0x0D, 0x1C); }
void push_esc() { hosted::key_push(0x1B, 0x01); }
// Character 0 marks a key that has only a scan code, such as the arrows and F1.
void push_scan(uint8_t scan) { hosted::key_push(0, scan); }

// Throws away whatever is still queued; a leftover key would otherwise answer the next menu that
// opens.
void drain_keys() {
    uint16_t k;
    while (hosted::key_available()) hosted::key_take(k, 0);
}

// A trace with each run of reads of one register merged into one entry.
struct Token {
    char kind;
    int csr;
    // For a run of reads this stays the value of the first one; later reads only raise the count.
    uint32_t value;
    // Length of the run, at least 1 for reads and 0 for a write.
    int reads;
};

// Folds polling loops so that a trace can be compared without knowing how often a register was
// read. Two reads of CSR12 followed by a write of CSR6 become two tokens: a read of CSR12 with
// count 2, and the write.
std::vector<Token> collapse(const std::vector<Access>& trace, uint16_t io_base) {
    std::vector<Token> out;
    for (const Access& a : trace) {
        // The registers lie 8 bytes apart, so an access at `io_base` + 60h is CSR12 (60h / 8 =
        // 12).
        int csr = (a.port - io_base) / 8;
        // Only neighbouring reads merge: a write or a read of another register in between starts a
        // new token, which keeps the order of accesses visible.
        if (a.kind == 'R' && !out.empty() && out.back().kind == 'R' && out.back().csr == csr) {
            ++out.back().reads;
            continue;
        }
        out.push_back({a.kind, csr, a.value, a.kind == 'R' ? 1 : 0});
    }
    return out;
}

// What a token must be: a write of a value (or of any value), or a run of reads of
// an exact length (0: any length).
struct Want {
    char kind;
    int csr;
    uint32_t value;
    // Not compared when 0, which is also what `Wr` leaves here.
    int reads;
    // Set for reads, and for writes whose value depends on what the register held before.
    bool any_value;
};
Want Wr(int csr, uint32_t v) { return {'W', csr, v, 0, false}; }
// The value read is never compared; without `n` a run of any length matches.
Want Rd(int csr, int n = 0) { return {'R', csr, 0, n, true}; }

// The initialization as the card answers it right now. A write that follows a read
// of the same register carries what the register held, so only its register is
// compared.
std::vector<Want> as_wanted(const std::vector<Token>& init) {
    std::vector<Want> out;
    for (std::size_t i = 0; i < init.size(); ++i) {
        const Token& t = init[i];
        if (t.kind == 'R') {
            // The run length is dropped on purpose, as a poll may take a different number of reads
            // the next time.
            out.push_back(Rd(t.csr));
            continue;
        }
        // The read has to be the token directly before the write. A read of CSR6 and then a write
        // of CSR6 leaves the value open; with another register accessed in between, the written
        // value is compared exactly.
        bool read_modify_write = i > 0 && init[i - 1].kind == 'R' && init[i - 1].csr == t.csr;
        out.push_back({t.kind, t.csr, t.value, 0, read_modify_write});
    }
    return out;
}

// Lists the folded trace one step per line for failure messages.
std::string describe(const std::vector<Token>& got) {
    std::string s;
    char buf[64];
    for (const Token& t : got) {
        if (t.kind == 'R')
            std::snprintf(buf, sizeof buf, "  R CSR%d x%d\n", t.csr, t.reads);
        else
            std::snprintf(buf, sizeof buf, "  %c CSR%d %08X\n", t.kind, t.csr, t.value);
        s += buf;
    }
    return s;
}

::testing::AssertionResult sequence_is(const std::vector<Token>& got, const std::vector<Want>& want) {
    // Walks the wanted steps and stops at the first mismatch, since everything after a missing or
    // extra access would be shifted and differ as well.
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Want& w = want[i];
        // Must come before `got[i]` is read: a trace shorter than the wanted list would be indexed
        // past its end.
        if (i >= got.size())
            return ::testing::AssertionFailure() << "trace ends at step " << i << ":\n" << describe(got);
        const Token& g = got[i];
        bool same = g.kind == w.kind && g.csr == w.csr && (w.any_value || g.value == w.value) &&
                    (w.reads == 0 || g.reads == w.reads);
        if (!same) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "step %zu: expected %c CSR%d %08X (reads %d)", i, w.kind, w.csr, w.value,
                          w.reads);
            return ::testing::AssertionFailure() << buf << "\ngot:\n" << describe(got);
        }
    }
    // The loop has already failed on a trace that is too short, so a difference in size here means
    // surplus accesses.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "extra accesses after step " << want.size() << ":\n" << describe(got);
    return ::testing::AssertionSuccess();
}

}  // namespace

// Adds an empty key queue before a program starts and after it ends, so that keys cannot pass from
// one run to the next.
class PortSelectTest : public LinkScriptTest {
protected:
    // Starts the program on a card; a second start in one case begins afresh.
    void start(const sim::CardConfig& card) {
        // The base class's teardown is named explicitly: it ends the running program before the
        // new card is set up.
        if (pc) LinkScriptTest::TearDown();
        drain_keys();
        start_scripted(card);
    }
    void TearDown() override {
        drain_keys();
        LinkScriptTest::TearDown();
    }
    // The menu items' texts as drawn, one per row from row 13.
    std::vector<std::string> drawn_items() {
        std::vector<std::string> items;
        // The left frame character BAh marks an item row; the bottom corner C8h ends the loop.
        // With five items that is row 18, so rows 13 to 17 are returned. The text is cut at 12
        // columns, hence the padded names in the expected lists.
        for (int row = 13; screen_text(row, 30, 1) == "\xBA"; ++row) items.push_back(screen_text(row, 32, 12));
        return items;
    }
};

TEST_F(PortSelectTest, MenuDependsOnIdentityAndEepromByte72h) {
    const std::vector<std::string> speeds = {"AutoSense   ", "100 Full_Dup", "100 Half_Dup", "10  Full_Dup",
                                             "10  Half_Dup"};
    const std::vector<std::string> ports = {"SYMBOL PORT ", "MII    PORT ", "SERIAL PORT "};
    struct Case {
        uint16_t vendor, device;
        uint8_t revision, byte72;
        bool speed_menu;
    };
    // The pairs show the limits: revision 10h offers the speed menu where 0Fh does not, and a
    // nonzero byte 72h (01h or 80h) turns it off even for a high revision.
    const Case cases[] = {
        {MAKER_VENDOR_ID, 0x5402, 0x10, 0x00, true},  {MAKER_VENDOR_ID, 0x5402, 0x0F, 0x00, false},
        {MAKER_VENDOR_ID, 0x5402, 0x31, 0x01, false}, {0x1113, 0x1217, 0x10, 0x00, true},
        {0x1113, 0x1217, 0x05, 0x00, false},          {0x1011, 0x0019, 0x02, 0x00, true},
        {0x1011, 0x0019, 0x41, 0x80, false},          {0x1011, 0x0014, 0x20, 0x00, false},
        {0x1B2C, 0x0101, 0x30, 0x00, false},
    };
    start(maker_card(0x31));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "vendor " << c.vendor << " device " << c.device << " rev "
                                        << int(c.revision) << " byte 72h " << int(c.byte72));
        // Device in the upper half, vendor in the lower: 1217h and 1113h give 12171113h. Rewriting
        // the shadow changes the identity without starting a new program.
        pci_shadow[PCI_ID].value = static_cast<uint32_t>(c.device) << 16 | c.vendor;
        pci_shadow[PCI_CLASS_REV].value = 0x02000000u | c.revision;
        eeprom_image[0x72] = c.byte72;
        EXPECT_EQ(speed_menu_offered(), c.speed_menu);
        // Wipes the previous case's menu, which could otherwise be read as the result of this one.
        clear_window(0, 0, 24, 79);
        // Esc is already waiting, so the menu is drawn and left at once; its picture stays on the
        // screen for the checks.
        push_esc();
        select_port();
        EXPECT_EQ(drawn_items(), c.speed_menu ? speeds : ports);
    }
}

TEST_F(PortSelectTest, FiveItemMenuFrameShadowAndBar) {
    start(maker_card(0x31));
    push_esc();
    select_port();
    // Frame: rows 10..18, columns 30..46.
    EXPECT_EQ(screen_text(10, 30, 17), "\xC9" + std::string(15, '\xCD') + "\xBB");
    EXPECT_EQ(screen_text(11, 30, 17), "\xBA PORT  SELECT  \xBA");
    EXPECT_EQ(screen_text(12, 30, 17), "\xCC" + std::string(15, '\xCD') + "\xB9");
    EXPECT_EQ(screen_text(13, 30, 17), "\xBA AutoSense     \xBA");
    EXPECT_EQ(screen_text(17, 30, 17), "\xBA 10  Half_Dup  \xBA");
    EXPECT_EQ(screen_text(18, 30, 17), "\xC8" + std::string(15, '\xCD') + "\xBC");
    for (int row = 10; row <= 18; ++row) {
        EXPECT_EQ(screen_attr(row, 30), 0x1E) << row;
        EXPECT_EQ(screen_attr(row, 46), 0x1E) << row;
    }
    // The blanked area one row lower and one column further right shows as a shadow.
    for (int row = 11; row <= 19; ++row) {
        EXPECT_EQ(screen_text(row, 47, 1), " ") << row;
        EXPECT_EQ(screen_attr(row, 47), 0x0E) << row;
    }
    EXPECT_EQ(screen_text(19, 31, 17), std::string(17, ' '));
    for (int col = 31; col <= 47; ++col) EXPECT_EQ(screen_attr(19, col), 0x0E) << col;
    // Item 0 highlighted, the others in the menu attribute, 15 columns from column 31.
    for (int row = 13; row <= 17; ++row) {
        uint8_t bar = row == 13 ? MENU_HILITE_ATTR : 0x1B;
        EXPECT_EQ(screen_attr(row, 31), bar) << row;
        EXPECT_EQ(screen_attr(row, 45), bar) << row;
    }
    // The title row keeps the frame's attribute; the item attribute starts only at row 13.
    EXPECT_EQ(screen_attr(11, 31), 0x1E);
}

TEST_F(PortSelectTest, ArrowsWrapAndLeftRightF1DoNotMove) {
    struct Case {
        std::vector<uint8_t> scans;
        Media media;
        int bar_row;
    };
    // The bar starts on item 0 at row 13. Up wraps to item 4, row 17; six times Down passes the
    // end once and stops on item 1 (6 mod 5), row 14.
    const Case cases[] = {
        {{SCAN_UP}, MEDIA_10HD, 17},
        {{SCAN_UP, SCAN_DOWN, SCAN_DOWN}, MEDIA_100FD, 14},
        {{SCAN_RIGHT, SCAN_LEFT, SCAN_F1, SCAN_RIGHT}, MEDIA_AUTOSENSE, 13},
        {{SCAN_DOWN, SCAN_DOWN, SCAN_DOWN, SCAN_DOWN, SCAN_DOWN, SCAN_DOWN}, MEDIA_100FD, 14},
    };
    start(maker_card(0x31));
    script->csr12 = [] { return 0x00000006u; };  // link fails: no long probe
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "expect media " << c.media);
        // A code that none of the five speed items sets, so a choice that stores nothing is
        // noticed.
        adapter.media = MEDIA_SYM;
        for (uint8_t s : c.scans) push_scan(s);
        push_enter();
        select_port();
        EXPECT_EQ(adapter.media, c.media);
        for (int row = 13; row <= 17; ++row)
            EXPECT_EQ(screen_attr(row, 31), row == c.bar_row ? MENU_HILITE_ATTR : 0x1B) << row;
    }
}

TEST_F(PortSelectTest, EscLeavesRecordAndControllerUntouched) {
    // One revision for each menu: 31h gives the speeds, 05h the ports.
    for (uint8_t revision : {0x31, 0x05}) {
        SCOPED_TRACE(testing::Message() << "revision " << int(revision));
        start(maker_card(revision));
        adapter.media = MEDIA_10FD;
        adapter.op_mode = 0x01A8E202;
        adapter.csr14_value = 0x12345678;
        // Drops the accesses made while the program started; the trace must hold only what the
        // menu does.
        clear_trace();
        // Moving the bar first proves that a highlighted item has no effect until Enter.
        push_scan(SCAN_DOWN);
        push_scan(SCAN_DOWN);
        push_esc();
        select_port();
        EXPECT_EQ(adapter.media, MEDIA_10FD);
        EXPECT_EQ(adapter.op_mode, 0x01A8E202u);
        EXPECT_EQ(adapter.csr14_value, 0x12345678u);
        EXPECT_TRUE(csr_trace().empty()) << format_trace(csr_trace(), io_base);
    }
}

// Each choice: the record fields and the register sequence it leaves.
TEST_F(PortSelectTest, EachChoiceSetsRecordAndRegisterSequence) {
    // `NONE` stands for choices that do not probe the link at all.
    enum Probe { NONE, FAILS, PASSES };
    // What surrounds the initialization: `PLAIN` writes CSR6 and CSR14 first, `LINK_WAIT` writes
    // them in the opposite order, restarts and looks at the link, and `PORT` adds nothing.
    enum Sequence { PLAIN, LINK_WAIT, PORT };
    struct Case {
        const char* name;
        uint8_t revision;  // 31h: the speed menu; 05h: the port menu
        int downs;
        Probe probe;
        Media media;
        uint32_t op_mode, csr14;
        Sequence sequence;
        int wait_speed;
    };
    const uint32_t KEPT = 0x12345678;
    // In the speed rows full duplex differs from half by bit 9 of `op_mode` (01A8E202h against
    // 01A8E002h). A passing probe adds bit 18 at 100 (01ACE202h) and clears bit 7 of the CSR14
    // value, except for 10 Half. The port rows leave `csr14_value` as it was.
    const Case cases[] = {
        {"AutoSense", 0x31, 0, NONE, MEDIA_AUTOSENSE, 0x01A8E202, 0xFFFFFFFF, PLAIN, 0},
        {"100 Full, link fails", 0x31, 1, FAILS, MEDIA_100FD, 0x01A8E202, 0xFFFEFFFF, LINK_WAIT, 100},
        {"100 Full, link passes", 0x31, 1, PASSES, MEDIA_100FD, 0x01ACE202, 0xFFFEFF7F, PLAIN, 0},
        {"100 Half, link fails", 0x31, 2, FAILS, MEDIA_100HD, 0x01A8E002, 0xFFFDFFFF, LINK_WAIT, 100},
        {"100 Half, link passes", 0x31, 2, PASSES, MEDIA_100HD, 0x01ACE002, 0xFFFDFF7F, PLAIN, 0},
        {"10 Full, link fails", 0x31, 3, FAILS, MEDIA_10FD, 0x01A8E202, 0xFFFCFFFF, LINK_WAIT, 10},
        {"10 Full, link passes", 0x31, 3, PASSES, MEDIA_10FD, 0x01A8E202, 0xFFFCFF7F, PLAIN, 0},
        {"10 Half, link fails", 0x31, 4, FAILS, MEDIA_10HD, 0x01A8E002, 0xFFFCFFFF, LINK_WAIT, 10},
        {"10 Half, link passes (bit 7 kept)", 0x31, 4, PASSES, MEDIA_10HD, 0x01A8E002, 0xFFFCFFFF, PLAIN, 0},
        {"SYMBOL PORT", 0x05, 0, NONE, MEDIA_SYM, 0x018CE002, KEPT, PORT, 0},
        {"MII PORT", 0x05, 1, NONE, MEDIA_MII, 0x000CE002, KEPT, PORT, 0},
        {"SERIAL PORT", 0x05, 2, NONE, MEDIA_SERIAL, 0x0000E002, KEPT, PORT, 0},
    };
    uint8_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One program per menu: every choice re-initializes the controller anyway.
        if (c.revision != started) start(maker_card(c.revision));
        started = c.revision;
        adapter.media = MEDIA_SERIAL;
        adapter.op_mode = 0;
        adapter.csr14_value = KEPT;
        // The script below counts from here: the first CSR12 write belongs to the probe, the
        // second to the link wait.
        script->csr12_writes = 0;
        if (c.probe == FAILS) {
            // Both link-fail bits until the restart of the link wait, then the link of
            // the chosen speed comes up (the other speed's fail bit stays set).
            int speed = c.wait_speed;
            // The function stays in the script after this block ends, so `speed` is captured by
            // value. For 100 it returns 4 from the second write on: the 100 fail bit (2) is clear,
            // the 10 fail bit still set.
            script->csr12 = [this, speed] {
                if (script->csr12_writes < 2) return 0x00000006u;
                return speed == 100 ? 0x00000004u : 0x00000002u;
            };
        } else {
            script->csr12 = [] { return 0x00000000u; };
        }
        clear_trace();
        for (int i = 0; i < c.downs; ++i) push_scan(SCAN_DOWN);
        push_enter();
        select_port();
        EXPECT_EQ(adapter.media, c.media);
        EXPECT_EQ(adapter.op_mode, c.op_mode);
        EXPECT_EQ(adapter.csr14_value, c.csr14);
        // Has to be taken before the trace is cleared for the reference run.
        std::vector<Token> got = collapse(csr_trace(), io_base);

        clear_trace();
        // A second initialization with the record as the choice left it supplies the middle part
        // of the wanted list, so this test fixes only what comes before and after it.
        adapter_init();
        std::vector<Want> init = as_wanted(collapse(csr_trace(), io_base));

        // For "100 Full, link fails" this builds: CSR6, CSR14 and CSR12 written, CSR12 read twice,
        // then CSR14 = FFFEFFFFh, CSR6 = 01A8E202h, CSR12 = 1000h, one read of CSR12, the
        // initialization, and a last write of CSR12.
        std::vector<Want> want;
        if (c.probe != NONE) {
            want = {Wr(CSR6, 0x01A8E202), Wr(CSR14, 0xFFFFFFFF), Wr(CSR12, 0x00001000)};
            // A failing link is read once more; a passing one is polled for 800 ms.
            want.push_back(Rd(CSR12, c.probe == FAILS ? 2 : 0));
        }
        if (c.sequence == LINK_WAIT) {
            // The link of the chosen speed is up at the first look.
            for (Want w : {Wr(CSR14, c.csr14), Wr(CSR6, c.op_mode), Wr(CSR12, 0x00001000), Rd(CSR12, 1)})
                want.push_back(w);
        } else if (c.sequence == PLAIN) {
            want.push_back(Wr(CSR6, c.op_mode));
            want.push_back(Wr(CSR14, c.csr14));
        }
        want.insert(want.end(), init.begin(), init.end());
        // Speed choices write CSR12 once more after the initialization; port choices end with it.
        if (c.sequence != PORT) want.push_back(Wr(CSR12, 0x00001000));
        EXPECT_TRUE(sequence_is(got, want));
    }
}

TEST_F(PortSelectTest, LinkProbeAndLinkWaitTiming) {
    start(maker_card(0x31));

    struct ProbeCase {
        const char* name;
        uint32_t before, after;  // CSR12 before and after 300 ms
        // 1 when the link failed, 0 when it held.
        int result;
        bool quick;
    };
    // Failure takes both bits (6) together; either one alone means that one speed has a link. In
    // the last case 0Eh contains both, so the probe must notice the change while it is polling.
    const ProbeCase probes[] = {
        {"both fail bits", 0x6, 0x6, 1, true},
        {"only the 100 fail bit", 0x2, 0x2, 0, false},
        {"only the 10 fail bit", 0x4, 0x4, 0, false},
        {"link drops after 300 ms", 0x0, 0xE, 1, false},
    };
    for (const ProbeCase& p : probes) {
        SCOPED_TRACE(p.name);
        uint32_t t0 = elapsed_ms();
        // Evaluated at each read of CSR12, with time counted from `t0`, so the link can change in
        // the middle of one probe.
        script->csr12 = [t0, p] { return elapsed_ms() - t0 >= 300 ? p.after : p.before; };
        clear_trace();
        EXPECT_EQ(probe_link_fail(), p.result);
        uint32_t took = elapsed_ms() - t0;
        if (p.quick) {
            EXPECT_LT(took, 300u);
        } else if (p.result == 0) {
            EXPECT_GT(took, 800u);  // gives up only after more than 800 ms
        } else {
            EXPECT_GE(took, 300u);
            EXPECT_LT(took, 800u);
        }
    }

    struct WaitCase {
        int speed;
        uint32_t csr12;
        bool returns_at_once;
    };
    // Only the fail bit of the speed asked for counts: 4 is a link for 100 and none for 10, and 2
    // the reverse.
    const WaitCase waits[] = {
        {100, 0x4, true}, {100, 0x2, false}, {100, 0x6, false},
        {10, 0x2, true},  {10, 0x4, false},  {10, 0x6, false},
    };
    for (const WaitCase& w : waits) {
        SCOPED_TRACE(testing::Message() << "speed " << w.speed << " CSR12 " << w.csr12);
        script->csr12 = [w] { return w.csr12; };
        clear_trace();
        uint32_t t0 = elapsed_ms();
        wait_link(w.speed);
        uint32_t took = elapsed_ms() - t0;
        std::vector<Access> trace = csr_trace();
        for (const Access& a : trace) EXPECT_EQ(a.kind, 'R');  // nothing is written
        if (w.returns_at_once) {
            // All accesses were just checked to be reads, so one entry means a single look at the
            // link.
            EXPECT_EQ(trace.size(), 1u);
        } else {
            // Without a link the wait still has to end by itself, within these bounds.
            EXPECT_GE(took, 400u);
            EXPECT_LT(took, 2000u);
        }
    }
}

// The media code: each value keeps its letter (the letters are what the record holds)
// and the port name the main screens show for it; the start value has neither.
TEST(MediaCode, EachCodeKeepsItsLetterAndPortName) {
    struct Case {
        Media media;
        char letter;
        const char* port;
    } cases[] = {
        {MEDIA_AUTOSENSE, 'A', "AutoSense      "}, {MEDIA_100FD, 'B', "100 Full Duplex"},
        {MEDIA_100HD, 'C', "100 Half Duplex"},  {MEDIA_10FD, 'D', "10 Full Duplex "},
        {MEDIA_10HD, 'E', "10 Half Duplex "},   {MEDIA_MII, 'M', "MII            "},
        {MEDIA_SERIAL, 'S', "SERIAL         "}, {MEDIA_SYM, 'Y', "SYM            "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(media_letter(c.media), c.letter);
        std::ostringstream shown;
        // Streaming a code must print its letter, not a number.
        shown << c.media;
        EXPECT_EQ(shown.str(), std::string(1, c.letter));
        ASSERT_NE(port_name(c.media), nullptr);
        EXPECT_STREQ(port_name(c.media), c.port);
    }
    // A value-initialized code is the state before any choice: callers get a null name and have to
    // expect it.
    EXPECT_EQ(port_name(Media{}), nullptr);
    std::ostringstream none;
    none << Media{};
    EXPECT_EQ(none.str(), "none");
}
