// Power management and wake-up on the simulated card: the capability and PMCSR, the
// low power states, magic packets, wake-up frame patterns and their 16-bit check,
// where the filter lives per generation, the faults and the control command.
#include <cstring>

#include "machines/sim/card/wakeup_crc.h"
#include "sim_card_bench.h"

using namespace simcard;

namespace {

const Address BROADCAST{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Address FAR_STATION{0x00, 0x54, 0x5A, 0x00, 0x00, 0x77};

void pm_write(CardBench& b, uint16_t value) { b.pc.pci_bios_write_word(0, 3 << 3, 0x48, value); }
uint16_t pmcsr(CardBench& b) { return static_cast<uint16_t>(b.config(0x48)); }

// Magic ID of the default EEPROM: the network ID (bytes 1Ah..1Dh, 3Ah, 3Bh).
std::vector<uint8_t> magic_packet(const Address& to, const Address& magic) {
    std::vector<uint8_t> f(to.begin(), to.end());
    f.insert(f.end(), FAR_STATION.begin(), FAR_STATION.end());
    f.push_back(0x00);
    f.push_back(0x7A);
    for (int i = 0; i < 6; ++i) f.push_back(0xFF);
    for (int c = 0; c < 16; ++c) f.insert(f.end(), magic.begin(), magic.end());
    f.resize(122, 0x22);
    return f;
}

// The wake-up frame record both stations start from, with real addresses in 0..11.
std::vector<uint8_t> wakeup_frame(const Address& to) {
    std::vector<uint8_t> f(128, 0);
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, FAR_STATION.data(), 6);
    f[12] = 0x08;
    f[13] = 0x06;
    f[21] = 0x01;
    f[38] = 0xA9; f[39] = 0xFE; f[40] = 0x63; f[41] = 0x8F;
    return f;
}

uint16_t pattern_crc(const std::vector<uint8_t>& frame, std::size_t offset, uint32_t mask) {
    sim::WakeupCrc c;
    for (std::size_t i = 0; i < 32; ++i)
        if (mask >> i & 1) c.feed(frame[offset + i]);
    return c.value();
}

// Pattern 0 at offset 16 over a few bytes, armed by the top bit of its CSR29 byte.
constexpr uint32_t MASK0 = 0x3C000203;
void arm_pattern0(const std::function<void(int, uint32_t)>& write, const std::vector<uint8_t>& frame, bool armed = true) {
    write(25, MASK0);
    write(26, 0x12345678);
    write(27, 0x01111111);
    write(28, 0x00000002);
    write(29, armed ? 0x90 : 0x10);
    write(30, pattern_crc(frame, 16, MASK0));
    write(31, 0);
}

}  // namespace

TEST(SimCardPower, HeaderCarriesThePowerManagementCapabilityWithPmcsrAt48h) {
    CardBench b;
    EXPECT_EQ(b.config(0x04) >> 16 & 0x10, 0x10u) << "status: capability list";
    EXPECT_EQ(b.config(0x34) & 0xFF, 0x44u);
    uint32_t cap = b.config(0x44);
    EXPECT_EQ(cap & 0xFF, 0x01u) << "power management";
    EXPECT_EQ(cap >> 8 & 0xFF, 0x00u) << "the last capability";
    EXPECT_EQ(cap >> 16 & 0x0600, 0x0600u) << "D1 and D2 supported";
    EXPECT_EQ(cap >> 16 & 0x7800, 0x7800u) << "PME from D0 to D3hot";
    EXPECT_EQ(pmcsr(b) & 0x8103, 0x0000u) << "D0, PME off, no status at power-up";
}

TEST(SimCardPower, PmcsrTransitions) {
    // Each step writes PMCSR (or lets a magic packet to the card itself arrive, in
    // D0 through the loopback plug) and reads bits 15, 8 and 1..0 back.
    struct Step {
        bool wake;
        uint16_t write;
        uint16_t expected;
    };
    const Step steps[] = {
        {false, 0x0100, 0x0100},  // D0, PME enabled
        {true, 0, 0x8100},        // a wake event sets the status
        {false, 0x0101, 0x8101},  // D1: the status stays
        {false, 0x0103, 0x8103},  // D3
        {false, 0x0100, 0x8100},  // back to D0: still there
        {false, 0x8102, 0x0102},  // writing 1 clears it; D2
        {false, 0x0100, 0x0100},
        {false, 0x0000, 0x0000},  // PME disabled
        {true, 0, 0x0000},        // disabled: no status
        {false, 0x0100, 0x0100},
        {true, 0, 0x8100},
        {false, 0x8000, 0x0000},  // clear, D0, PME off
        {false, 0x7EFC, 0x0000},  // read-only and reserved bits take nothing
        {false, 0x0003, 0x0003},  // D3 without PME
    };
    CardBench b;
    b.bring_up();
    int i = 0;
    for (const Step& s : steps) {
        if (s.wake) {
            b.send(magic_packet(b.station, b.station));
            b.run_ms(1);
        } else {
            pm_write(b, s.write);
        }
        EXPECT_EQ(pmcsr(b) & 0x8103, s.expected) << "step " << i;
        EXPECT_EQ(pmcsr(b) & 0x0008, 0x0008) << "no soft reset on the way to D0";
        ++i;
    }
}

TEST(SimCardPower, LowPowerStopsBothDirectionsAndD0GoesOnWithoutReset) {
    for (uint16_t state : {1, 2, 3}) {
        CardBench b;
        b.bring_up();
        uint32_t op_mode = b.csr(6);
        pm_write(b, static_cast<uint16_t>(0x0100 | state));
        b.send(test_frame(b.station, b.station, 128));
        b.run_ms(500);
        EXPECT_EQ(b.tx[0]->des0 & OWN, OWN) << "D" << state << ": nothing leaves";
        EXPECT_EQ(b.rx[0]->des0 & OWN, OWN) << "D" << state << ": nothing arrives";
        EXPECT_EQ(b.csr(6), op_mode) << "registers kept";
        pm_write(b, 0x0100);
        EXPECT_EQ(b.tx[0]->des0 & OWN, OWN) << "back in D0 the frame waits for a poll";
        b.csr(1, 0xFF);
        b.run_ms(1);
        EXPECT_EQ(b.tx[0]->des0, 0u) << "the frame the rings still held leaves";
        EXPECT_EQ(b.rx[0]->des0 & OWN, 0u) << "and is received: filter and rings kept";
        EXPECT_EQ(b.received(0).size(), 132u);
    }
}

TEST(SimCardPower, MagicPacketWakesOnlyWhenEnabledGoodAndAddressed) {
    struct Case {
        const char* what;
        uint16_t pm;
        bool to_other;   // addressed to a station the filter does not take
        bool bad_id;     // a Magic ID other than the card's
        int copies;      // copies of the Magic ID
        bool wakes;
    };
    const Case cases[] = {
        {"D3, PME enabled", 0x0103, false, false, 16, true},
        {"D1, PME enabled", 0x0101, false, false, 16, true},
        {"D0, PME enabled", 0x0100, false, false, 16, true},
        {"PME disabled", 0x0003, false, false, 16, false},
        {"another station's frame", 0x0103, true, false, 16, false},
        {"another Magic ID", 0x0103, false, true, 16, false},
        {"fifteen copies only", 0x0103, false, false, 15, false},
    };
    for (const Case& c : cases) {
        CardBench b;
        b.bring_up();
        pm_write(b, c.pm);
        Address magic = b.station;
        if (c.bad_id) magic[5] ^= 1;
        std::vector<uint8_t> f = magic_packet(c.to_other ? FAR_STATION : b.station, magic);
        if (c.copies < 16) std::fill(f.begin() + 20 + 6 * c.copies, f.end(), 0x22);
        b.send(f);
        b.run_ms(1);
        if (c.pm & 3) {  // sent in low power: let it go in D0, and enter the state again
            pm_write(b, static_cast<uint16_t>(c.pm & 0x0100));
            b.csr(1, 0xFF);
            b.run_ms(1);
        }
        EXPECT_EQ((pmcsr(b) & 0x8000) != 0, c.wakes) << c.what;
    }
}

TEST(SimCardPower, MagicPacketAnywhereInAFrame) {
    // The magic sequence in the middle of a long payload, received in D3.
    CardBench b;
    b.bring_up();
    pm_write(b, 0x0103);
    std::vector<uint8_t> f = test_frame(b.station, FAR_STATION, 300);
    std::vector<uint8_t> m = magic_packet(b.station, b.station);
    std::copy(m.begin() + 14, m.begin() + 14 + 102, f.begin() + 151);
    // Through the loopback plug the card's own frame cannot leave in D3; flip to D0 and
    // straight back as the frame leaves.
    pm_write(b, 0x0100);
    b.send(f);
    pm_write(b, 0x0103);
    b.run_ms(1);
    EXPECT_EQ(pmcsr(b) & 0x8000, 0x8000);
    EXPECT_EQ(b.rx[0]->des0 & OWN, OWN) << "in D3 the frame itself is not taken in";
}

TEST(SimCardPower, WakeupCheckValueOfTheNineDigits) {
    const char* digits = "123456789";
    EXPECT_EQ(sim::wakeup_crc(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
    EXPECT_EQ(sim::wakeup_crc(nullptr, 0), 0xFFFF);
}

TEST(SimCardPower, WakeupFramePatternsInTheIoRegistersFromRevision25h) {
    struct Case {
        const char* what;
        uint8_t revision;
        bool armed;
        int change_at;  // a frame byte changed (-1: none)
        bool wakes;
    };
    const Case cases[] = {
        {"matching frame", 0x31, true, -1, true},
        {"revision 25h", 0x25, true, -1, true},
        {"pattern not armed", 0x31, false, -1, false},
        {"masked byte differs", 0x31, true, 42, false},
        {"unmasked byte differs", 0x31, true, 20, true},
        {"no filter before 25h", 0x21, true, -1, false},
    };
    for (const Case& c : cases) {
        CardBench b(card_with(c.revision));
        b.bring_up();
        std::vector<uint8_t> frame = wakeup_frame(b.station);
        arm_pattern0([&](int n, uint32_t v) { b.csr(n, v); }, frame, c.armed);
        pm_write(b, 0x0100);
        std::vector<uint8_t> sent = frame;
        if (c.change_at >= 0) sent[static_cast<std::size_t>(c.change_at)] ^= 0x5A;
        b.send(sent);
        b.run_ms(1);
        EXPECT_EQ((pmcsr(b) & 0x8000) != 0, c.wakes) << c.what;
        EXPECT_EQ(b.csr(25), MASK0) << "the register keeps its value";
    }
}

TEST(SimCardPower, The532ClassKeepsItsFilterInTheMemoryWindowAtBar1) {
    CardBench b(card_with(0x20, 0x0532, 0x10C9));
    b.bring_up();
    uint32_t window = b.config(0x14) & ~0xFu;
    ASSERT_NE(window, 0u);
    EXPECT_EQ(b.config(0x14) & 1, 0u) << "a memory BAR";
    std::vector<uint8_t> frame = wakeup_frame(b.station);
    pm_write(b, 0x0100);

    arm_pattern0([&](int n, uint32_t v) { b.csr(n, v); }, frame);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(pmcsr(b) & 0x8000, 0) << "the I/O registers are not the filter on this class";

    arm_pattern0([&](int n, uint32_t v) { b.pc.mem_write(window + 8 * static_cast<uint32_t>(n), v, 4); }, frame);
    EXPECT_EQ(b.pc.mem_read(window + 0xC8, 4), MASK0);
    EXPECT_EQ(b.pc.mem_read(window + 0xE8, 4), 0x90u);
    b.send(frame);
    b.run_ms(1);
    EXPECT_EQ(pmcsr(b) & 0x8000, 0x8000);
    EXPECT_EQ(b.pc.mem_read(window + 0x1000, 4), 0xFFFFFFFFu) << "nothing past the window";
}

TEST(SimCardPower, FaultsAndTheControlCommand) {
    {
        CardBench b(card_with(0x31));
        b.bring_up();
        EXPECT_EQ(b.pc.control("power"), "ok power D0 pme-enable off pme-status off");
        pm_write(b, 0x0102);
        EXPECT_EQ(b.pc.control("power"), "ok power D2 pme-enable on pme-status off");
        EXPECT_EQ(b.pc.control("fault tx-in-low-power on"), "ok fault tx-in-low-power on");
        EXPECT_EQ(b.pc.control("fault rx-in-low-power on"), "ok fault rx-in-low-power on");
        b.send(test_frame(b.station, b.station, 128));
        b.run_ms(1);
        EXPECT_EQ(b.tx[0]->des0, 0u) << "the frame leaves in D2";
        EXPECT_EQ(b.rx[0]->des0 & OWN, 0u) << "and comes back in";
        b.send(magic_packet(b.station, b.station));
        b.run_ms(1);
        EXPECT_EQ(b.pc.control("power"), "ok power D2 pme-enable on pme-status on");
    }
    {
        CardBench b(card_with(0x31));
        b.bring_up();
        b.pc.control("fault never-wakes on");
        pm_write(b, 0x0100);
        b.send(magic_packet(b.station, b.station));
        b.run_ms(1);
        EXPECT_EQ(b.rx[0]->des0 & OWN, 0u) << "received";
        EXPECT_EQ(pmcsr(b) & 0x8000, 0) << "but no wake event";
    }
}
