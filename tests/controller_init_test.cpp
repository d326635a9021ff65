/*
 * Checks which register accesses bring up the simulated card, and in what order, for several chip
 * revisions and for the 0532h device. A test boots a card, empties the access trace, calls
 * adapter_init or adapter_setup, and then walks the recorded accesses one after another.
 * expect_init holds the part common to the generations and calls a lambda at the point where they
 * differ. Values read during the walk are reused to work out the writes that must follow, so the
 * walk has to keep the driver's order. Later tests look at the results instead: the station
 * address, the setup frame and the descriptor rings.
 */
#include <gtest/gtest.h>

#include "access_sequences.h"
#include "base/adapter/controller_init.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "base/netdiag/frames.h"
#include "platform/platform.h"
#include "program_fixture.h"

namespace {

constexpr uint32_t BUS_MODE = 0x0000A000;
constexpr uint32_t AUTOSENSE_OP_MODE = 0x01A8E202;
constexpr uint32_t SYM_OP_MODE = 0x01ACE002;

}  // namespace

class ControllerInitTest : public ProgramTest {
protected:
    // The sequence every initialization starts and ends with, around the generation's
    // own part, with the values and the pauses between the accesses it must have.
    // The generation's part ends with the pause it leaves before the start.
    void expect_init(TraceWalker& t, uint32_t op_mode, uint32_t csr9, const std::function<void(TraceWalker&)>& generation) {
        // The expected write is built from the value the driver itself read, with only bits 13 and
        // 1 cleared: 01A8E202h would become 01A8C200h. The operating mode is written back only
        // after the bus mode, both list bases and the generation's part.
        uint32_t csr6 = t.read(CSR6);
        t.write(CSR6, csr6 & 0xFFFFDFFD);
        t.pause(10);
        t.write(CSR0, 1);
        t.pause(2);
        t.write(CSR0, BUS_MODE);
        t.write(CSR3, phys_addr(rx_desc[0]));
        t.write(CSR4, phys_addr(tx_desc[0]));
        generation(t);
        t.pause(10);
        t.write(CSR6, op_mode);
        t.write(CSR5, 0xFFFFFFFF);
        t.pause(10);
        t.read(CSR6);
        t.write(CSR16, 0x0B2C0000);
        t.write(CSR1, 0x000000FF);  // the setup frame
        t.pause(20);
        t.read(CSR6);
        // No access lies between these two waits, so together they separate the CSR6 read from the
        // CSR9 write.
        t.pause(20 + 5);
        // The CSR9 write is expected even when the value is 0, as it is for revisions 05h and 15h.
        t.write(CSR9, csr9);
        t.pause(5);
    }
    // Bits 16 and 12 of CSR20 are added to whatever was read, so the other bits must survive.
    // Revision 25h later takes bit 16 away again.
    static void csr12_and_csr20(TraceWalker& t) {
        t.write(CSR12, 0x00001000);
        uint32_t v = t.read(CSR20);
        t.pause(10);
        t.write(CSR20, v | 0x00011000);
    }
    static void last_csr20_read(TraceWalker& t) {
        t.read(CSR20);
        t.pause(10);
    }
};

TEST_F(ControllerInitTest, Revision05WritesNoLinkRegisters) {
    start_program(maker_card(0x05));
    EXPECT_EQ(adapter.media, MEDIA_SYM);
    EXPECT_EQ(adapter.op_mode, SYM_OP_MODE);
    EXPECT_EQ(adapter.bus_mode, BUS_MODE);
    EXPECT_EQ(adapter.csr9_value, 0u);
    // Drops the accesses made while the program started, so that the walk begins with the first
    // access of adapter_init.
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, SYM_OP_MODE, 0, [](TraceWalker&) {});
    // The sequence ends in a pause with no access after it, so the delay clock is passed to give
    // its end. Tests whose trace ends in an access call done() without it.
    t.done(delay_clock());
}

TEST_F(ControllerInitTest, Revision15RunsTheCsr14SequenceFirst) {
    start_program(maker_card(0x15));
    EXPECT_EQ(adapter.media, MEDIA_AUTOSENSE);
    EXPECT_EQ(adapter.op_mode, AUTOSENSE_OP_MODE);
    EXPECT_EQ(adapter.csr14_value, 0xFFFFFFFFu);
    // Start-up leaves FFFFFFFFh here, the same value the sequence writes as a fixed step. A
    // different value, with bits 16 and 7 clear, shows that the last CSR14 write comes from the
    // adapter's field.
    adapter.csr14_value = 0xFFFEFF7F;
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, AUTOSENSE_OP_MODE, 0, [](TraceWalker& w) {
        w.read(CSR14);
        w.write(CSR14, 0xFFFFFFFB);
        w.pause(100);
        w.write(CSR14, 0xFFFFFFFF);
        w.write(CSR14, 0xFFFEFF7F);
        csr12_and_csr20(w);
        last_csr20_read(w);
    });
    t.done(delay_clock());
}

TEST_F(ControllerInitTest, Revision20HasNoCsr14Sequence) {
    start_program(maker_card(0x20));
    // The low four bits of EEPROM byte 77h become bits 31..28 of CSR9, so 03h gives 30000000h.
    uint32_t csr9 = static_cast<uint32_t>(eeprom_image[0x77] & 0x0F) << 28;
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, AUTOSENSE_OP_MODE, csr9, [](TraceWalker& w) {
        csr12_and_csr20(w);
        last_csr20_read(w);
    });
    t.done(delay_clock());
}

namespace {

struct Csr9Case { uint8_t revision; uint8_t b76, b77; uint32_t csr9; };
// Found by googletest through the parameter's type. The revision is widened to int because a
// uint8_t would be streamed as a character.
void PrintTo(const Csr9Case& c, std::ostream* os) { *os << "revision " << std::hex << int{c.revision} << "h"; }
// With the same two bytes, 20h takes its digit from byte 77h (3) and 21h from byte 76h (5). The
// 28h row uses FCh to show that the upper four bits are dropped, leaving Ch. Revisions 29h and 15h
// must give 0 although both bytes are set.
const Csr9Case CSR9_CASES[] = {{0x20, 0x05, 0x03, 0x30000000}, {0x21, 0x05, 0x03, 0x50000000},
                               {0x28, 0xFC, 0x03, 0xC0000000}, {0x29, 0x05, 0x03, 0}, {0x15, 0x05, 0x03, 0}};
class Csr9ValueFollowsRevisionAndEeprom : public ControllerInitTest, public testing::WithParamInterface<Csr9Case> {};

}  // namespace

TEST_P(Csr9ValueFollowsRevisionAndEeprom, Of) {
    const Csr9Case& c = GetParam();
    boot_card(maker_card(c.revision));
    // The card's own EEPROM decides: write the two bytes into it first.
    ASSERT_NE(find_adapter_for_test(), 0);
    eeprom_select_size();
    // The EEPROM is addressed in 16-bit words with the lower byte address in the low half: bytes
    // 76h = 05h and 77h = 03h go into word 3Bh as 0305h.
    eeprom_write_word(0x76 / 2, static_cast<uint16_t>(c.b77 << 8 | c.b76));
    // The rings must exist before the setup, because the initialization inside it writes their
    // physical addresses to CSR3 and CSR4.
    rings_alloc(DES_MODE_CHAIN);
    adapter_setup(DES_MODE_CHAIN);
    EXPECT_EQ(adapter.csr9_value, c.csr9);
}

INSTANTIATE_TEST_SUITE_P(ControllerInitTest, Csr9ValueFollowsRevisionAndEeprom, testing::ValuesIn(CSR9_CASES),
                         [](const testing::TestParamInfo<Csr9Case>& row) {
                             char name[16];
                             // Twelve characters and the terminator fit the 16 bytes. The
                             // revisions in the table differ, which keeps the test names unique as
                             // googletest requires.
                             std::snprintf(name, sizeof name, "revision_%02Xh", row.param.revision);
                             return std::string(name);
                         });

TEST_F(ControllerInitTest, Revision25ClearsBit16WhenBit22DoesNotStick) {
    start_program(maker_card(0x25));
    uint32_t csr9 = static_cast<uint32_t>(eeprom_image[0x76] & 0x0F) << 28;
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    uint32_t last_written = 0;
    expect_init(t, AUTOSENSE_OP_MODE, csr9, [&](TraceWalker& w) {
        csr12_and_csr20(w);
        // The driver tries bit 22 and reads the register back to see whether it held. The value
        // from before the trial, v, is the base for the final write, so the trial bit itself is
        // not carried over.
        uint32_t v = w.read(CSR20);
        w.write(CSR20, v | 0x00400000);
        uint32_t probe = w.read(CSR20);
        EXPECT_EQ(probe & 0x00400000, 0u) << "this generation's CSR20 bit 22 reads back 0";
        // Bit 16 was set just before by csr12_and_csr20; as the trial bit reads back 0, it must go
        // again. A v of 00011000h ends as 00001000h.
        last_written = (probe & 0x00400000) ? v : (v & ~0x00010000u);
        w.write(CSR20, last_written);
        last_csr20_read(w);
    });
    t.done(delay_clock());
    EXPECT_EQ(last_written & 0x00410000u, 0u);
}

TEST_F(ControllerInitTest, Class532SetsCsr15TwiceAndCsr20Bit23) {
    start_program(maker_card(0x31, 0x0532));
    EXPECT_EQ(adapter.is_532_class, 1);
    EXPECT_EQ(adapter.media, MEDIA_AUTOSENSE);
    // wol_magic_id: the station address with each pair of bytes exchanged.
    const uint8_t* s = adapter.station_address;
    // For a station 00-5A-54-00-00-2A this gives 5A-00-00-54-2A-00.
    const uint8_t expected_magic[6] = {s[1], s[0], s[3], s[2], s[5], s[4]};
    EXPECT_EQ(0, std::memcmp(wol_magic_id(), expected_magic, 6));
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, AUTOSENSE_OP_MODE, 0, [](TraceWalker& w) {
        csr12_and_csr20(w);
        last_csr20_read(w);
    });
    // adapter_init writes CSR15 once, after the common sequence. The other write of the same value
    // belongs to adapter_setup and is seen in the next test.
    t.write(CSR15, 0x88E10000);
    uint32_t v = t.read(CSR20);
    t.write(CSR20, v | 0x00800000);
    t.done();
}

TEST_F(ControllerInitTest, OptionUWritesNothingButSetupStillPulsesCsr16On532) {
    boot_card(maker_card(0x31, 0x0532));  // bus 0, device 3
    // Has to be cleared before adapter_setup, which would otherwise run the initialization as part
    // of its work.
    init_enabled = 0;
    ASSERT_NE(find_adapter_for_test(), 0);
    rings_alloc(DES_MODE_CHAIN);
    clear_trace();
    adapter_setup(DES_MODE_CHAIN);
    io_base = adapter.io_base;
    TraceWalker t(trace_without_ticks(), io_base);
    expect_pci_read_all(t, 0, 3);
    t.write(CSR15, 0x88E10000);
    t.write(CSR19, 1);
    uint32_t csr6 = t.read(CSR6);
    t.write(CSR6, csr6 & ~2u);
    // Each round writes CSR16 with bit 30 low, then high, and reads CSR18 ten times. The write
    // after the loop leaves bit 30 low before CSR19 returns to 0.
    for (int i = 0; i < 4; ++i) {
        t.write(CSR16, 0x0B000000);
        t.write(CSR16, 0x4B000000);
        for (int k = 0; k < 10; ++k) t.read(CSR18);
    }
    t.write(CSR16, 0x0B000000);
    t.write(CSR19, 0);
    // Then the whole EEPROM (revision 3xh: 128 bytes, 6 address bits), no
    // initialization, and the header once more.
    expect_eeprom_read_all(t, 64, 6);
    std::array<uint32_t, 20> header = expect_pci_read_all(t, 0, 3);
    t.done();
    // The shadow must hold what the second header read returned.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(pci_shadow[k].value, header[static_cast<std::size_t>(k)]) << k;

    clear_trace();
    adapter_init();
    EXPECT_TRUE(trace_without_ticks().empty());
}

TEST_F(ControllerInitTest, SetupReadsHeaderAndEepromInitializesAndReadsTheHeaderAgain) {
    sim::CardConfig card = maker_card(0x31);
    // A place other than the usual bus 0, device 3 shows that the header reads follow the card
    // that was found.
    card.bus = 2;
    card.device = 9;
    boot_card(card);
    ASSERT_NE(find_adapter_for_test(), 0);
    rings_alloc(DES_MODE_CHAIN);
    clear_trace();
    adapter_setup(DES_MODE_CHAIN);
    EXPECT_EQ(adapter.io_base, io_base);
    TraceWalker t(trace_without_ticks(), io_base);
    std::array<uint32_t, 20> first = expect_pci_read_all(t, 2, 9);
    EXPECT_EQ(first[4] & 0xFFFE, io_base) << "the I/O base is BAR0 without bit 0";
    std::vector<uint16_t> words = expect_eeprom_read_all(t, 64, 6);
    expect_init(t, AUTOSENSE_OP_MODE, 0, [](TraceWalker& w) {
        csr12_and_csr20(w);
        last_csr20_read(w);
    });
    expect_pci_read_all(t, 2, 9);
    t.done();
    ASSERT_EQ(words.size(), 64u);
    // EEPROM byte 70h, the low half of word 38h, holds the offset of the station address. With
    // offset 14h, byte 14h is the low half of word 0Ah and byte 15h its high half.
    uint8_t offset = static_cast<uint8_t>(words[0x70 / 2]);
    for (int i = 0; i < 6; ++i) {
        int byte = offset + i;
        uint16_t w = words[static_cast<std::size_t>(byte / 2)];
        EXPECT_EQ(adapter.station_address[i], byte % 2 ? w >> 8 : w & 0xFF) << i;
    }
}

// The setup frame that loads the filter, read as the controller reads it when the
// poll reaches it: the descriptor at the transmit list base and the buffer that
// descriptor points at.
TEST_F(ControllerInitTest, SetupFrameAsTheControllerFindsItAtThePoll) {
    sim::CardConfig card = maker_card(0x31);
    card.station = std::array<uint8_t, 6>{0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    start_program(card);
    std::memset(tx_buf[0], 0x5C, BUF_SIZE);

    uint32_t list_base = 0;
    int polls = 0;
    uint32_t d[4] = {};
    uint8_t frame[SETUP_FRAME_SIZE] = {};
    bool descriptor_read = false, buffer_read = false;
    // The hook runs before the write reaches the controller, so it sees the descriptor and the
    // frame as they stand at the poll. Afterwards the driver points TDES2 elsewhere, and the frame
    // could no longer be found through it.
    recorder->before_write = [&](const Access& a) {
        if (a.kind != 'W') return;
        if (a.port == io_base + 8 * CSR4) list_base = a.value;
        if (a.port == io_base + 8 * CSR1 && polls++ == 0) {
            descriptor_read = recorder->bus_read(list_base, d, sizeof d);
            // The buffer address is used only if the descriptor could be read.
            buffer_read = descriptor_read && recorder->bus_read(d[2], frame, sizeof frame);
        }
    };
    adapter_init();
    // The hook refers to this test's local variables, so it is removed before an assertion can
    // leave the function.
    recorder->before_write = nullptr;

    ASSERT_EQ(polls, 1);
    EXPECT_EQ(list_base, phys_addr(tx_desc[0]));
    ASSERT_TRUE(descriptor_read);
    EXPECT_EQ(d[0] & 0xFF000000u, 0x80000000u) << "handed to the controller, bits 30..24 clear";
    EXPECT_EQ(d[1], 0x8B0000C0u);
    EXPECT_EQ(d[2] % 4, 0u);
    EXPECT_NE(d[2], phys_addr(tx_buf[0]));
    ASSERT_TRUE(buffer_read);
    // The table: the station, broadcast, then 00-01-02-03-AB-C2 .. -CF; two address
    // bytes in the low half of each longword.
    uint8_t table[96];
    const uint8_t station[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    std::memcpy(table, station, 6);
    std::memset(table + 6, 0xFF, 6);
    for (int e = 2; e < 16; ++e) {
        const uint8_t filler[6] = {0x00, 0x01, 0x02, 0x03, 0xAB, static_cast<uint8_t>(0xC0 + e)};
        std::memcpy(table + 6 * e, filler, 6);
    }
    // Sixteen addresses of 6 bytes make 96 bytes, carried two to a longword in 48 longwords.
    // Longword 3, for example, holds table bytes 6 and 7, the start of the broadcast address. The
    // upper two bytes of a longword are not compared.
    for (int k = 0; k < SETUP_FRAME_SIZE / 4; ++k) {
        EXPECT_EQ(frame[4 * k], table[2 * k]) << "longword " << k;
        EXPECT_EQ(frame[4 * k + 1], table[2 * k + 1]) << "longword " << k;
    }
    // The test frame buffer is left alone, and TDES2 points back at it.
    for (int i = 0; i < BUF_SIZE; ++i) ASSERT_EQ(tx_buf[0][i], 0x5C) << i;
    EXPECT_EQ(tx_desc[0]->des2, phys_addr(tx_buf[0]));
}

TEST_F(ControllerInitTest, StationAddressOfAMakerCard) {
    sim::CardConfig maker = maker_card(0x31);
    maker.station = std::array<uint8_t, 6>{0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
    start_program(maker);
    const uint8_t expected[6] = {0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
    EXPECT_EQ(0, std::memcmp(adapter.station_address, expected, 6));
    EXPECT_EQ(0, std::memcmp(adapter.station_address, eeprom_image + eeprom_image[0x70], 6));
    // On this card the magic ID is stored in two pieces, four bytes at 1Ah and two at 3Ah.
    EXPECT_EQ(0, std::memcmp(wol_magic_id(), eeprom_image + 0x1A, 4));
    EXPECT_EQ(0, std::memcmp(wol_magic_id() + 4, eeprom_image + 0x3A, 2));
}

// Another vendor's card reads bytes 14h..19h even with the maker's layout.
TEST_F(ControllerInitTest, StationAddressOfAnotherVendorsCard) {
    sim::CardConfig foreign = maker_card(0x31);
    foreign.vendor = 0x1113;
    start_program(foreign);
    EXPECT_EQ(0, std::memcmp(adapter.station_address, eeprom_image + 0x14, 6));
}

TEST_F(ControllerInitTest, InitLeavesRingsWithTheControllerAndTheFilterLoaded) {
    start_program(maker_card(0x31));
    EXPECT_EQ(adapter.rx_index, 0);
    // The whole word is compared, so no bit besides OWN may remain set in a receive descriptor.
    for (int j = 0; j < RING_SIZE; ++j) EXPECT_EQ(rx_desc[j]->des0, OWN) << j;
    EXPECT_EQ(0, std::memcmp(filter_table, adapter.station_address, 6));
    EXPECT_EQ(tx_desc[0]->des1, SETUP_CONTROL_PERFECT);
    EXPECT_EQ(tx_desc[0]->des2, phys_addr(tx_buf[0]));
    EXPECT_EQ(tx_desc[0]->des0 & OWN, 0u);  // the controller took the setup frame
}
