#include <gtest/gtest.h>

#include "core/controller_init.h"
#include "core/descriptor_rings.h"
#include "core/entry.h"
#include "core/register_model.h"
#include "eeprom/serial_eeprom.h"
#include "netdiag/test_frame.h"
#include "platform/platform.h"
#include "program_fixture.h"

class ControllerInitTest : public ProgramTest {
protected:
    // The sequence every initialization starts and ends with, around the generation's
    // own part.
    void expect_init(TraceWalker& t, const std::function<void(TraceWalker&)>& generation) {
        uint32_t csr6 = t.read(CSR6);
        t.write(CSR6, csr6 & 0xFFFFDFFD);
        t.write(CSR0, 1);
        t.write(CSR0, adapter.bus_mode);
        t.write(CSR3, phys_addr(rx_desc[0]));
        t.write(CSR4, phys_addr(tx_desc[0]));
        generation(t);
        t.write(CSR6, adapter.op_mode);
        t.write(CSR5, 0xFFFFFFFF);
        t.read(CSR6);
        t.write(CSR16, 0x0B2C0000);
        t.write(CSR1, 0x000000FF);  // the setup frame
        t.read(CSR6);
        t.write(CSR9, adapter.csr9_value);
    }
    static void csr12_and_csr20(TraceWalker& t) {
        t.write(CSR12, 0x00001000);
        uint32_t v = t.read(CSR20);
        t.write(CSR20, v | 0x00011000);
    }
};

TEST_F(ControllerInitTest, Revision05WritesNoLinkRegisters) {
    start_program(maker_card(0x05));
    EXPECT_EQ(adapter.media, MEDIA_SYM);
    EXPECT_EQ(adapter.op_mode, 0x01ACE002u);
    EXPECT_EQ(adapter.csr9_value, 0u);
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, [](TraceWalker&) {});
    t.done();
}

TEST_F(ControllerInitTest, Revision15RunsTheCsr14SequenceFirst) {
    start_program(maker_card(0x15));
    EXPECT_EQ(adapter.media, MEDIA_AUTOSENSE);
    EXPECT_EQ(adapter.op_mode, 0x01A8E202u);
    adapter.csr14_value = 0xFFFEFF7F;
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, [](TraceWalker& w) {
        w.read(CSR14);
        w.write(CSR14, 0xFFFFFFFB);
        w.write(CSR14, 0xFFFFFFFF);
        w.write(CSR14, 0xFFFEFF7F);
        csr12_and_csr20(w);
        w.read(CSR20);
    });
    t.done();
}

TEST_F(ControllerInitTest, Revision20HasNoCsr14Sequence) {
    start_program(maker_card(0x20));
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, [](TraceWalker& w) {
        csr12_and_csr20(w);
        w.read(CSR20);
    });
    t.done();
}

TEST_F(ControllerInitTest, Csr9ValueFollowsRevisionAndEeprom) {
    struct Case { uint8_t revision; uint8_t b76, b77; uint32_t csr9; };
    const Case cases[] = {{0x20, 0x05, 0x03, 0x30000000}, {0x21, 0x05, 0x03, 0x50000000},
                          {0x28, 0xFC, 0x03, 0xC0000000}, {0x29, 0x05, 0x03, 0}, {0x15, 0x05, 0x03, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        boot_card(maker_card(c.revision));
        // The card's own EEPROM decides: write the two bytes into it first.
        ASSERT_NE(find_adapter_for_test(), 0);
        eeprom_select_size();
        eeprom_write_word(0x76 / 2, static_cast<uint16_t>(c.b77 << 8 | c.b76));
        rings_alloc(DES_MODE_CHAIN);
        adapter_setup(DES_MODE_CHAIN);
        EXPECT_EQ(adapter.csr9_value, c.csr9);
        TearDown();
    }
}

TEST_F(ControllerInitTest, Revision25ClearsBit16WhenBit22DoesNotStick) {
    start_program(maker_card(0x25));
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    uint32_t last_written = 0;
    expect_init(t, [&](TraceWalker& w) {
        csr12_and_csr20(w);
        uint32_t v = w.read(CSR20);
        w.write(CSR20, v | 0x00400000);
        uint32_t probe = w.read(CSR20);
        EXPECT_EQ(probe & 0x00400000, 0u) << "this generation's CSR20 bit 22 reads back 0";
        last_written = (probe & 0x00400000) ? v : (v & ~0x00010000u);
        w.write(CSR20, last_written);
        w.read(CSR20);
    });
    t.done();
    EXPECT_EQ(last_written & 0x00410000u, 0u);
}

TEST_F(ControllerInitTest, Class532SetsCsr15TwiceAndCsr20Bit23) {
    start_program(maker_card(0x31, 0x0532));
    EXPECT_EQ(adapter.is_532_class, 1);
    EXPECT_EQ(adapter.media, MEDIA_AUTOSENSE);
    // wol_magic_id: the station address with each pair of bytes exchanged.
    const uint8_t* s = adapter.station_address;
    const uint8_t expected_magic[6] = {s[1], s[0], s[3], s[2], s[5], s[4]};
    EXPECT_EQ(0, std::memcmp(wol_magic_id(), expected_magic, 6));
    clear_trace();
    adapter_init();
    TraceWalker t(csr_trace(), io_base);
    expect_init(t, [](TraceWalker& w) {
        csr12_and_csr20(w);
        w.read(CSR20);
    });
    t.write(CSR15, 0x88E10000);
    uint32_t v = t.read(CSR20);
    t.write(CSR20, v | 0x00800000);
    t.done();
}

TEST_F(ControllerInitTest, OptionUWritesNothingButSetupStillPulsesCsr16On532) {
    boot_card(maker_card(0x31, 0x0532));
    init_enabled = 0;
    ASSERT_NE(find_adapter_for_test(), 0);
    rings_alloc(DES_MODE_CHAIN);
    clear_trace();
    adapter_setup(DES_MODE_CHAIN);
    io_base = adapter.io_base;
    std::vector<Access> setup = csr_trace();
    TraceWalker t(setup, io_base);
    t.write(CSR15, 0x88E10000);
    t.write(CSR19, 1);
    uint32_t csr6 = t.read(CSR6);
    t.write(CSR6, csr6 & ~2u);
    for (int i = 0; i < 4; ++i) {
        t.write(CSR16, 0x0B000000);
        t.write(CSR16, 0x4B000000);
        for (int k = 0; k < 10; ++k) t.read(CSR18);
    }
    t.write(CSR16, 0x0B000000);
    t.write(CSR19, 0);
    // Then only the EEPROM read through CSR9.
    int reads = 0;
    for (std::size_t i = 24 + 40 + 4; i < setup.size(); ++i) {
        EXPECT_EQ((setup[i].port - io_base) / 8, CSR9) << "access " << i;
        reads += setup[i].kind == 'R';
    }
    EXPECT_EQ(reads, 64 * 16);  // revision 3xh: 128 bytes, 16 data bits a word

    clear_trace();
    adapter_init();
    EXPECT_TRUE(csr_trace().empty());
}

TEST_F(ControllerInitTest, StationAddressByVendor) {
    sim::CardConfig maker = maker_card(0x31);
    maker.station = std::array<uint8_t, 6>{0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
    start_program(maker);
    const uint8_t expected[6] = {0x00, 0x5A, 0x54, 0x12, 0x34, 0x56};
    EXPECT_EQ(0, std::memcmp(adapter.station_address, expected, 6));
    EXPECT_EQ(0, std::memcmp(adapter.station_address, eeprom_image + eeprom_image[0x70], 6));
    EXPECT_EQ(0, std::memcmp(wol_magic_id(), eeprom_image + 0x1A, 4));
    EXPECT_EQ(0, std::memcmp(wol_magic_id() + 4, eeprom_image + 0x3A, 2));
    TearDown();

    // Another vendor's card reads bytes 14h..19h even with the maker's layout.
    sim::CardConfig foreign = maker_card(0x31);
    foreign.vendor = 0x1113;
    start_program(foreign);
    EXPECT_EQ(0, std::memcmp(adapter.station_address, eeprom_image + 0x14, 6));
}

TEST_F(ControllerInitTest, InitLeavesRingsWithTheControllerAndTheFilterLoaded) {
    start_program(maker_card(0x31));
    EXPECT_EQ(adapter.rx_index, 0);
    for (int j = 0; j < RING_SIZE; ++j) EXPECT_EQ(rx_desc[j]->des0, OWN) << j;
    EXPECT_EQ(0, std::memcmp(filter_table, adapter.station_address, 6));
    EXPECT_EQ(tx_desc[0]->des1, SETUP_CONTROL_PERFECT);
    EXPECT_EQ(tx_desc[0]->des2, phys_addr(tx_buf[0]));
    EXPECT_EQ(tx_desc[0]->des0 & OWN, 0u);  // the controller took the setup frame
}
