// Registers as the register tests and the generations' set-ups read them back.
#include "sim_card_bench.h"

using namespace simcard;

// On revision 25h bit 22 of CSR20 is not implemented: the set-up's probe finds it 0.
TEST(SimCardRegisters, Csr20Bit22ByRevision) {
    struct Case {
        uint8_t revision;
        bool bit22;
    } cases[] = {{0x25, false}, {0x21, true}, {0x31, true}, {0x35, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "revision " << std::hex << int(c.revision));
        CardBench b(card_with(c.revision));
        uint32_t v = b.csr(20) | 0x00011000;
        b.csr(20, v | 0x00400000);
        uint32_t probe = b.csr(20);
        EXPECT_EQ((probe & 0x00400000) != 0, c.bit22);
        EXPECT_EQ(probe & 0x00011000, 0x00011000u);
    }
}

TEST(SimCardRegisters, ListBasesReadBackWhileStopped) {
    CardBench b;
    b.bring_up();
    b.csr(6, 0);
    for (int n : {3, 4}) {
        for (uint32_t pattern : {0x55AA55AAu, 0xAA55AA55u}) {
            b.csr(n, pattern);
            EXPECT_EQ(b.csr(n), pattern) << "CSR" << n;
        }
    }
}

// The register test adds mode bits and compares the difference.
TEST(SimCardRegisters, OperatingModeReadsBackWithTheFilterMode) {
    CardBench b;
    b.bring_up();
    uint32_t v = b.csr(6);
    EXPECT_EQ(v, OP_MODE_TESTS) << "perfect filtering: bits 0 and 4 clear";
    for (uint32_t bits : {0x408u, 0x440u, 0x448u, 0x800u, 0x40000u}) {
        b.csr(6, v | bits);
        EXPECT_EQ(b.csr(6) - v, bits);
    }
    b.csr(6, v | 0x11);  // the filter mode cannot be written
    EXPECT_EQ(b.csr(6), v);
}

TEST(SimCardRegisters, OthersKeepWhatIsWritten) {
    CardBench b(card_with(0x31, 0x0532));
    for (int n : {10, 13, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}) {
        b.csr(n, 0x88E10000u + static_cast<uint32_t>(n));
        EXPECT_EQ(b.csr(n), 0x88E10000u + static_cast<uint32_t>(n)) << "CSR" << n;
    }
}

// A software reset: status clear, both processes stopped, interrupt mask, timer and
// operating mode zero; the bus mode written after it stays.
TEST(SimCardRegisters, SoftwareResetAndTheBusModeAfterIt) {
    CardBench b;
    b.bring_up();
    b.csr(7, 0x1FFFF);
    b.csr(11, 0xFFFF0100);
    b.csr(0, 1);
    EXPECT_EQ(b.csr(5), 0u);
    EXPECT_EQ(b.csr(6), 0u);
    EXPECT_EQ(b.csr(7), 0u);
    EXPECT_EQ(b.csr(11), 0u);
    EXPECT_EQ(b.csr(0), 0u);
    b.csr(0, 0x4000 | 0x20 << 8);
    EXPECT_EQ(b.csr(0), 0x6000u);
    b.csr(0, b.csr(0) | 0x00020000);
    EXPECT_EQ(b.csr(0), 0x00026000u);
}

// Narrower accesses reach a register's byte lanes.
TEST(SimCardRegisters, ByteAndWordAccesses) {
    CardBench b;
    b.csr(16, 0x11223344);
    EXPECT_EQ(b.pc.port_read(static_cast<uint16_t>(b.io + 0x80 + 1), 1), 0x33u);
    EXPECT_EQ(b.pc.port_read(static_cast<uint16_t>(b.io + 0x80 + 2), 2), 0x1122u);
    b.pc.port_write(static_cast<uint16_t>(b.io + 0x80 + 3), 0xAB, 1);
    EXPECT_EQ(b.csr(16), 0xAB223344u);
    b.bring_up();
    b.csr(7, 0xFFFFFFFF);
    EXPECT_TRUE(b.irq_asserted());
    b.pc.port_write(static_cast<uint16_t>(b.io + 0x28), 0xFF, 1);  // CSR5 low byte: the status bits 0..7
    EXPECT_FALSE(b.irq_asserted());
}
