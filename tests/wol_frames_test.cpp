// The Wake-on-LAN frames and shared pieces, run in this process against a simulated
// PC: the handshake, magic packet and wake-up frame builders, the pattern checks and
// the filter they program, the ring searches, "wakeup.cfg".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/hw/port_access.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "program_fixture.h"
#include "temp_dir.h"
#include "wol/wol.h"

namespace {

// Adds nothing to ProgramTest but the name that groups these tests. A test that needs a card calls
// start_program itself; the pattern checks and the "wakeup.cfg" tests work on plain data and files
// and start none.
class WolFrames : public ProgramTest {};

// Returns a copy, so bytes taken before a builder call can still be compared after it, when
// transmit buffer 0 may have been rewritten.
std::vector<uint8_t> tx_bytes(std::size_t n) { return std::vector<uint8_t>(tx_buf[0], tx_buf[0] + n); }

// Copies follow each other with nothing between them and no terminating zero, as the frames carry
// them. Zero times gives an empty vector.
std::vector<uint8_t> repeated(const std::string& text, int times) {
    std::vector<uint8_t> v;
    for (int i = 0; i < times; ++i) v.insert(v.end(), text.begin(), text.end());
    return v;
}

// Puts a frame into receive descriptor i as the controller would.
void put_rx(int i, const std::vector<uint8_t>& frame) {
    // The frame must fit the receive buffer; nothing here limits its size.
    std::memcpy(rx_buf[i], frame.data(), frame.size());
    // The count, from bit 16 up, is four more than the bytes copied: a 74-byte frame gives 78, so
    // des0 is 0x004E0300. OWN stays clear, which is what makes the slot count as received.
    rx_desc[i]->des0 = static_cast<uint32_t>(frame.size() + 4) << 16 | 0x0300;
}

// Twelve filler address bytes, a two-byte length field, then the text. A 12-character text five
// times gives 14 + 60 = 74 bytes, so byte 13 is 0x4A. Only the low byte of the length is stored,
// so frames must stay under 256 bytes.
std::vector<uint8_t> handshake(const std::string& text, int repeat = 5) {
    std::vector<uint8_t> f(14, 0x11);
    std::vector<uint8_t> t = repeated(text, repeat);
    f.insert(f.end(), t.begin(), t.end());
    f[12] = 0;
    f[13] = static_cast<uint8_t>(f.size());
    return f;
}

}  // namespace

// Runs the builders one after another on one machine, so from the second case on each finds the
// descriptor still owned by the card and has to poll it free first. The whole frame is compared:
// the destination from frame_template, the station address, then the payload from byte 12.
TEST_F(WolFrames, BuildersBytesLengthFieldAndControlWord) {
    start_program(maker_card(0x31));
    // The card's time moves only when a builder polls for the descriptor it still
    // owns: that frame goes out and the transmit process settles before the next
    // frame is handed over, so "handed over, no poll" does not race the card.
    pc->use_manual_clock();
    sim::SimPc* machine = pc.get();
    // Registers lie 8 ports apart, so this matches writes to CSR1, the transmit poll. Without the
    // step the manual clock would stand still and a polled frame would never leave.
    recorder->after_access = [this, machine](const Access& a) {
        if (a.kind == 'W' && a.port == io_base + 8 * CSR1) machine->advance_clock(1000000);
    };
    WakeupConfig cfg;
    wakeup_config_defaults(&cfg);
    const uint8_t* me = adapter.station_address;
    std::vector<uint8_t> station(me, me + 6);
    std::vector<uint8_t> magic(wol_magic_id(), wol_magic_id() + 6);
    // The builders take the destination from the first six bytes of frame_template; here it is
    // everyone.
    std::memset(frame_template, 0xFF, 6);
    const std::vector<uint8_t> broadcast(6, 0xFF);

    // The low bits of tdes1 hold the number of bytes to send: 0x4A is 74 and 0x56 is 86, which is
    // 14 + 6 * 12. The length field in the payload is a separate value and can differ from it.
    struct Case {
        const char* what;
        std::function<void()> build;
        uint32_t tdes1;
        std::function<std::vector<uint8_t>()> payload;  // bytes from 12 on
    };
    const Case cases[] = {
        {"PKT1", [] { EXPECT_EQ(build_handshake_frame(WOL_PKT1, 5), 74); }, 0xE300004A,
         [] { std::vector<uint8_t> p = {0x00, 0x4A}; auto t = repeated(WOL_PKT1, 5); p.insert(p.end(), t.begin(), t.end()); return p; }},
        {"ACK3, six copies", [] { EXPECT_EQ(build_handshake_frame(WOL_ACK3, 6), 86); }, 0xE3000056,
         [] { std::vector<uint8_t> p = {0x00, 0x56}; auto t = repeated(WOL_ACK3, 6); p.insert(p.end(), t.begin(), t.end()); return p; }},
        {"PKT2 with the Magic ID",
         [] { build_handshake_frame(WOL_PKT2, 5); append_wake_data(0, nullptr); }, 0xE3000050,
         [&] { std::vector<uint8_t> p = {0x00, 0x4A}; auto t = repeated(WOL_PKT2, 5); p.insert(p.end(), t.begin(), t.end());
               // 74 + 6 = 80 bytes are sent (0x50), but the length field stays 0x4A: it does not
               // count appended data.
               p.insert(p.end(), magic.begin(), magic.end()); return p; }},
        {"PKT3 with the pattern",
         [&] { build_handshake_frame(WOL_PKT3, 5); append_wake_data(1, &cfg); }, 0xE30000BE,
         [&] { std::vector<uint8_t> p = {0x00, 0x4A}; auto t = repeated(WOL_PKT3, 5); p.insert(p.end(), t.begin(), t.end());
               // Bytes 12 to 127 of the record are appended, 116 of them: 74 + 116 = 190 = 0xBE.
               // Again the length field stays at 74.
               p.insert(p.end(), cfg.bytes + 12, cfg.bytes + 128); return p; }},
        {"magic packet", [&] { EXPECT_TRUE(build_magic_packet(magic.data())); }, 0xE300007A,
         [&] { std::vector<uint8_t> p = {0x00, 0x7A}; p.insert(p.end(), 6, 0xFF);
               // 14 header bytes, 6 of FFh and 17 copies of six bytes make 122 = 0x7A, and here
               // the length field counts the whole frame.
               for (int c = 0; c < 17; ++c) p.insert(p.end(), magic.begin(), magic.end());
               return p; }},
        {"wake-up frame", [&] { EXPECT_TRUE(build_wakeup_frame(&cfg)); }, 0xE3000080,
         [&] { return std::vector<uint8_t>(cfg.bytes + 12, cfg.bytes + 128); }},
    };
    for (const Case& c : cases) {
        c.build();
        std::vector<uint8_t> expected = broadcast;
        expected.insert(expected.end(), station.begin(), station.end());
        std::vector<uint8_t> p = c.payload();
        expected.insert(expected.end(), p.begin(), p.end());
        EXPECT_EQ(tx_desc[0]->des1, c.tdes1) << c.what;
        // The whole top byte is compared, so OWN must be set. Had the builder polled after handing
        // the frame over, the hook would have moved the clock and the card would have taken it.
        EXPECT_EQ(tx_desc[0]->des0 >> 24, 0x80u) << c.what << ": handed over, no poll";
        EXPECT_EQ(tx_bytes(expected.size()), expected) << c.what;
    }
    // Nothing is built for an empty text or no repetition.
    uint32_t before = tx_desc[0]->des1;
    // Both refusals return 0 and leave the descriptor as the wake-up frame set it, so a caller can
    // tell a refusal by the length alone.
    EXPECT_EQ(build_handshake_frame("", 5), 0);
    EXPECT_EQ(build_handshake_frame(WOL_PKT1, 0), 0);
    EXPECT_EQ(tx_desc[0]->des1, before);
    // The hook captures a raw pointer to the machine and this test, so it is removed before either
    // goes away.
    recorder->after_access = nullptr;
}

// The same builder call meets an owned descriptor twice: once in D0, where a poll lets the old
// frame out, and once in D1, where it cannot leave and the builder has to give up with 0.
TEST_F(WolFrames, ABuilderWaitsForTheDescriptorTheControllerStillOwns) {
    start_program(maker_card(0x31));
    build_handshake_frame(WOL_NORMAL, 5);  // handed over, never polled
    ASSERT_EQ(tx_desc[0]->des0 & OWN, OWN);
    EXPECT_EQ(build_handshake_frame(WOL_PKT1, 5), 74) << "the armed frame leaves first";
    ASSERT_TRUE(reclaim_tx_desc());
    // A controller that keeps it (in D1, the transmitter off): nothing is rewritten.
    pmcsr_write(PMCSR_D1_PME);
    // This succeeds even in D1, because the descriptor was reclaimed just before. It is the next
    // call that finds the frame stuck.
    EXPECT_EQ(build_handshake_frame(WOL_NORMAL, 5), 74);
    std::vector<uint8_t> held = tx_bytes(74);
    EXPECT_EQ(build_handshake_frame(WOL_ACK1, 5), 0);
    EXPECT_EQ(tx_bytes(74), held);
    EXPECT_EQ(tx_desc[0]->des0 & OWN, OWN);
    pmcsr_write(PMCSR_D0_PME);
    EXPECT_TRUE(reclaim_tx_desc()) << "back in D0 it leaves on a poll";
}

// Bit i of the mask selects the byte at offset + i. Mask 0x1FF at offset 0 takes bytes 0 to 8, the
// text "123456789", for which a CRC-16 in the MODBUS form gives the check value 0x4B37.
TEST_F(WolFrames, PatternChecks) {
    WakeupConfig cfg;
    wakeup_config_defaults(&cfg);
    WakeupConfig digits{};
    std::memcpy(digits.bytes, "123456789", 9);
    WakeupConfig tail{};
    // Each byte holds its own index, so a wrong offset changes the result.
    for (int i = 0; i < 128; ++i) tail.bytes[i] = static_cast<uint8_t>(i);
    WakeupConfig eight{};
    // The last eight bytes of tail, moved to the front. Their CRC under mask 0xFF is what a full
    // mask at offset 120 must give, since its bits 8 to 31 would select bytes 128 to 151.
    std::memcpy(eight.bytes, tail.bytes + 120, 8);
    struct Case {
        const WakeupConfig* cfg;
        int offset;
        uint32_t mask;
        uint16_t crc;
    };
    // In the last row bit 0 is clear, so byte 127 is skipped, and all the other bits point past
    // the record. Nothing is fed in and the start value 0xFFFF remains.
    const Case cases[] = {
        {&digits, 0, 0x000001FF, 0x4B37},  // the check value
        {&digits, 0, 0, 0xFFFF},           // nothing selected: the start value
        {&cfg, 16, WAKEUP_MASK_0, 0x001B},
        {&cfg, 0, WAKEUP_MASK_1, 0xE90B},
        {&cfg, 0, WAKEUP_MASK_2, 0xF0EC},
        {&cfg, 0, WAKEUP_MASK_3, 0x55FF},
        // Bytes past the record are left out: 120..127 only.
        {&tail, 120, 0xFFFFFFFF, wakeup_pattern_crc(&eight, 0, 0xFF)},
        {&tail, 127, 0xFFFFFFFE, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wakeup_pattern_crc(c.cfg, c.offset, c.mask), c.crc) << c.offset << " " << std::hex << c.mask;
}

namespace {

// The parameter is true for the 532-class card, whose filter is reached through a memory window,
// and false for the maker's card, where window 0 selects the registers.
class FilterProgrammedInTheRegistersOrTheMemoryWindow : public WolFrames, public testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(FilterProgrammedInTheRegistersOrTheMemoryWindow, Of) {
    const bool class_532 = GetParam();
    WakeupConfig cfg;
    wakeup_config_defaults(&cfg);
    start_program(class_532 ? maker_card(0x20, 0x0532) : maker_card(0x31));
    uint32_t window = class_532 ? wakeup_window_base() : 0;
    if (class_532) {
        ASSERT_NE(window, 0u);
    }
    // Masks and offsets go in before the filter is programmed. The CRCs expected below are those
    // PatternChecks gives for the same masks, mask 0 from byte 16 and the others from byte 0.
    wakeup_reg_write(window, CSR25, WAKEUP_MASK_0);
    wakeup_reg_write(window, CSR26, WAKEUP_MASK_1);
    wakeup_reg_write(window, CSR27, WAKEUP_MASK_2);
    wakeup_reg_write(window, CSR28, WAKEUP_MASK_3);
    wakeup_reg_write(window, CSR29, WAKEUP_OFFSETS);
    program_wakeup_filter(window, &cfg, WAKEUP_PATTERN_SET);
    // Two CRCs share a register, the lower-numbered pattern in the low half: 0x001B and 0xE90B
    // here, 0xF0EC and 0x55FF in CSR31.
    EXPECT_EQ(wakeup_reg_read(window, CSR30), 0xE90B001Bu);
    EXPECT_EQ(wakeup_reg_read(window, CSR31), 0x55FFF0ECu);
    // 0x05 is binary 0101, patterns 0 and 2. The high halves must become 0, so programming
    // replaces the earlier values and does not merge with them.
    program_wakeup_filter(window, &cfg, 0x05);
    EXPECT_EQ(wakeup_reg_read(window, CSR30), 0x0000001Bu) << "a pattern left out contributes 0";
    EXPECT_EQ(wakeup_reg_read(window, CSR31), 0x0000F0ECu);
    EXPECT_TRUE(pmcsr_present());
}

INSTANTIATE_TEST_SUITE_P(WolFrames, FilterProgrammedInTheRegistersOrTheMemoryWindow, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "a_532_class_card" : "a_maker_card");
                         });

// The ring searches return the slot number plus one, so that 0 can mean "not found": the PKT2 in
// slot 3 is reported as 4. The calls build on each other, each seeing the ring as the one before
// left it, so their order matters.
TEST_F(WolFrames, RecognitionAndRingSearches) {
    start_program(maker_card(0x31));
    csr_write(CSR6, 0);  // receiver off: the ring is the test's
    std::vector<uint8_t> once = handshake(WOL_ACK1, 1);
    // Spaces fill the frame up to the usual 74 bytes, so it fails for its single copy and not for
    // its size.
    once.resize(74, 0x20);
    put_rx(0, once);
    put_rx(1, handshake(WOL_NORMAL));
    put_rx(2, handshake(WOL_PKT3, 2));
    put_rx(3, handshake(WOL_PKT2));
    std::vector<uint8_t> cut = handshake(WOL_PKT2);
    put_rx(4, cut);
    // Five copies are in the buffer, but the count of 30 covers the header, one 12-byte copy and
    // the four extra bytes.
    rx_desc[4]->des0 = (14 + 12 + 4) << 16;  // the length says only one copy came
    // The controller owns the rest, so the searches find nothing there.
    for (int i = 5; i < RING_SIZE; ++i) rx_desc[i]->des0 = OWN;

    EXPECT_FALSE(frame_has_text(WOL_ACK1, 0)) << "one copy is not enough";
    EXPECT_TRUE(frame_has_text(WOL_PKT3, 2)) << "two from byte 14 are";
    EXPECT_FALSE(frame_has_text(WOL_PKT2, 4)) << "bytes past the received length do not count";
    EXPECT_EQ(find_handshake_frame(WOL_PKT2, false), 4);
    EXPECT_EQ(rx_desc[3]->des0 & OWN, OWN) << "taken frames go back";
    EXPECT_EQ(rx_desc[0]->des0 & OWN, 0u) << "kept for a later search";
    int which = 0;
    // The search above gave slot 3 back, so it is filled again.
    put_rx(3, handshake(WOL_PKT2));
    EXPECT_EQ(find_either_handshake_frame(WOL_PKT2, WOL_PKT3, &which), 3);
    EXPECT_EQ(which, 2) << "the first of either in the ring";
    EXPECT_EQ(rx_desc[0]->des0 & OWN, OWN) << "frames before it holding neither are dropped";
    EXPECT_EQ(rx_desc[3]->des0 & OWN, 0u) << "the PKT2 behind it stays";
    EXPECT_EQ(find_either_handshake_frame(WOL_PKT2, WOL_PKT3, &which), 4);
    EXPECT_EQ(which, 1);
    // The count of 78 less the four extra bytes. handshake_frame keeps the frame last taken.
    EXPECT_EQ(handshake_frame.length, 74);
    // With true as the second argument the search also hands back frames that do not match, which
    // empties the ring even when it finds nothing.
    EXPECT_EQ(find_handshake_frame(WOL_ACK2, true), 0);
    EXPECT_EQ(rx_desc[4]->des0 & OWN, OWN) << "discarded";
}

TEST_F(WolFrames, WakeupConfigFile) {
    // WAKEUP_CFG_FILE with no changed bytes means the file was accepted but set nothing, as with
    // size 0. A malformed file also changes nothing, even where its first values were good.
    struct Case {
        const char* what;
        const char* text;  // nullptr: no file
        WakeupConfigSource source;
        std::vector<std::pair<int, uint8_t>> changed;  // bytes that differ from the defaults
    };
    std::string all;
    // Values run 10 to 19 and are read as hexadecimal: number 0 is 0x10 and number 127 is 0x17.
    // There are 130, two more than the record holds.
    for (int k = 0; k < 130; ++k) all += " " + std::to_string(k % 10 + 10);  // hex 10..19
    std::string big = "size: 200\n" + all + "\n";
    const Case cases[] = {
        {"no file", nullptr, WAKEUP_CFG_DEFAULTS, {}},
        {"three values", "size: 3\n11 22 33\n", WAKEUP_CFG_FILE, {{0, 0x11}, {1, 0x22}, {2, 0x33}}},
        {"more values than the size", "size: 1\n0x5a 77 88\n", WAKEUP_CFG_FILE, {{0, 0x5A}}},
        {"low 8 bits", "size: 2\n1AB fff\n", WAKEUP_CFG_FILE, {{0, 0xAB}, {1, 0xFF}}},
        {"values across lines", "size: 2\n\n  c1\n\tc2", WAKEUP_CFG_FILE, {{0, 0xC1}, {1, 0xC2}}},
        {"size zero", "size: 0\n11\n", WAKEUP_CFG_FILE, {}},
        {"negative size", "size: ffff\n11\n", WAKEUP_CFG_FILE, {}},
        {"no size line", "sise: 3\n11 22 33\n", WAKEUP_CFG_MALFORMED, {}},
        {"a value that is not hexadecimal", "size: 3\n11 zz 33\n", WAKEUP_CFG_MALFORMED, {}},
        {"too few values", "size: 4\n11 22\n", WAKEUP_CFG_MALFORMED, {}},
        {"empty file", "", WAKEUP_CFG_MALFORMED, {}},
    };
    TempDir dir("zntest-wakeupcfg");
    ASSERT_TRUE(dir.made());
    // The reader is given no path, so the test moves the whole process into the temporary
    // directory and has to move it back at the end.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    WakeupConfig defaults;
    wakeup_config_defaults(&defaults);
    for (const Case& c : cases) {
        std::filesystem::remove("wakeup.cfg");
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the reader opens it.
        if (c.text) std::ofstream("wakeup.cfg") << c.text;
        WakeupConfig cfg;
        // The reader lays the file's values over what the record already holds, so the defaults go
        // in first.
        wakeup_config_defaults(&cfg);
        EXPECT_EQ(read_wakeup_config(&cfg), c.source) << c.what;
        WakeupConfig expected = defaults;
        for (auto [at, v] : c.changed) expected.bytes[at] = v;
        EXPECT_EQ(std::memcmp(cfg.bytes, expected.bytes, 128), 0) << c.what;
    }
    {
        std::ofstream("wakeup.cfg") << big;
        WakeupConfig cfg;
        wakeup_config_defaults(&cfg);
        EXPECT_EQ(read_wakeup_config(&cfg), WAKEUP_CFG_FILE);
        EXPECT_EQ(cfg.bytes[0], 0x10);
        EXPECT_EQ(cfg.bytes[127], 0x17) << "200h capped at 128 values";
    }
    std::filesystem::current_path(old);
}

// Anything but a regular file in wakeup.cfg's place is refused at once, unread: the
// menu then says the file is bad and the defaults stay.
TEST_F(WolFrames, AWakeupConfigThatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir("zntest-wakeupcfg");
    ASSERT_TRUE(dir.made());
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    WakeupConfig defaults;
    wakeup_config_defaults(&defaults);
    for (const char* what : {"a FIFO", "a directory"}) {
        SCOPED_TRACE(what);
        // remove_all also takes away whichever kind of entry the case before left; a missing one
        // is no error.
        std::filesystem::remove_all("wakeup.cfg");
        if (std::string(what) == "a FIFO") {
            ASSERT_EQ(mkfifo("wakeup.cfg", 0644), 0);
        } else {
            std::filesystem::create_directory("wakeup.cfg");
        }
        WakeupConfig cfg;
        wakeup_config_defaults(&cfg);
        // Opening a FIFO to read can block until a writer comes, so the read runs on its own
        // thread and the wait for it is bounded.
        auto read = std::async(std::launch::async, [&cfg] { return read_wakeup_config(&cfg); });
        bool at_once = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!at_once) {
            // Let a reader that waits for a writer go, with nothing to read.
            int end = open("wakeup.cfg", O_WRONLY | O_NONBLOCK);
            if (end >= 0) close(end);
        }
        EXPECT_TRUE(at_once) << "it waited on the FIFO";
        // get() waits for the reader to finish, so cfg can be compared afterwards without a race.
        EXPECT_EQ(read.get(), WAKEUP_CFG_MALFORMED);
        EXPECT_EQ(std::memcmp(cfg.bytes, defaults.bytes, 128), 0);
    }
    std::filesystem::current_path(old);
}
