/*
 * Compares the bus accesses that the port routines leave in the recorder, and the shadow entries
 * they touch, with worked values. The fixture cases boot a machine with one card at device 3, and
 * boot leaves the trace empty, so what follows comes from the call under test. Reads refresh a
 * shadow entry while writes leave it as it was, hence the read after a write.
 */
#include <gtest/gtest.h>

#include "base/hw/port_access.h"
#include "program_fixture.h"

TEST(PortAccess, ConfigurationAddressFormula) {
    struct Case { uint16_t bus, device, offset; uint32_t address; };
    // Bus 3, device 17, offset 3Ch: 80000000h + (3 << 16) + (17 << 11 = 8800h) + 3Ch = 8003883Ch.
    const Case cases[] = {
        {0, 0, 0x08, 0x80000008u}, {3, 17, 0x3C, 0x8003883Cu}, {31, 31, 0x4C, 0x801FF84Cu}, {1, 0, 0x00, 0x80010000u}};
    for (const Case& c : cases)
        EXPECT_EQ(pci_config_address(c.bus, c.device, c.offset), c.address) << c.bus << "/" << c.device;
}

class PortAccessTest : public ProgramTest {};

TEST_F(PortAccessTest, ConfigurationReadWritesAddressThenReadsData) {
    boot_card(maker_card(0x31));
    RegShadow entry{0x08, 0};
    pci_read_cfg(entry, 0, 3);
    std::vector<Access> t = trace_without_ticks();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (Access{'W', 4, 0x0CF8, 0x80001808u}));
    EXPECT_EQ(t[1].kind, 'R');
    EXPECT_EQ(t[1].port, 0x0CFC);
    EXPECT_EQ(entry.value, 0x02000031u);

    // No card answers at device 4, so the read yields all ones.
    RegShadow absent{0x00, 0};
    pci_read_cfg(absent, 0, 4);
    EXPECT_EQ(absent.value, 0xFFFFFFFFu);
}

TEST_F(PortAccessTest, ConfigurationWriteIsTwoWordsLowFirstAndLeavesShadow) {
    boot_card(maker_card(0x31));
    RegShadow entry{0x40, 0x11111111};  // a register that keeps what is written
    pci_write_cfg(entry, 0, 3, 0x12345678);
    std::vector<Access> t = trace_without_ticks();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], (Access{'C', 2, 0x40, 0x00185678u}));  // bus 0, BL = 3 * 8
    EXPECT_EQ(t[1], (Access{'C', 2, 0x42, 0x00181234u}));
    EXPECT_EQ(entry.value, 0x11111111u);
    pci_read_cfg(entry, 0, 3);
    EXPECT_EQ(entry.value, 0x12345678u);
}

TEST_F(PortAccessTest, CsrWriteLeavesShadowUntilNextRead) {
    boot_card(maker_card(0x31));
    adapter.io_base = 0xE800;
    csr_shadow[CSR3].value = 0xAAAA5555;
    csr_write(CSR3, 0x00123450);
    EXPECT_EQ(csr_shadow[CSR3].value, 0xAAAA5555u);
    // CSR3 lies at E800h + 3 * 8 = E818h.
    EXPECT_EQ(trace_without_ticks().back(), (Access{'W', 4, 0xE818, 0x00123450u}));
    EXPECT_EQ(csr_read(CSR3), 0x00123450u);
    EXPECT_EQ(csr_shadow[CSR3].value, 0x00123450u);
}
