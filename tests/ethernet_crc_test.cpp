// The Ethernet CRC of the simulated cards against its definition, one bit at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machines/sim/card/ethernet_crc.h"

namespace {

// Works from the low bit up with the reflected polynomial and returns the register without the
// final inversion. It therefore compares with crc32_register, not with ethernet_fcs: for no bytes
// it gives 0xFFFFFFFF, whose inverse is the 0 expected of ethernet_fcs below.
uint32_t crc_bit_by_bit(const uint8_t* data, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c;
}

}  // namespace

TEST(EthernetCrc, CheckValueOfTheStandardString) {
    const char* text = "123456789";
    EXPECT_EQ(sim::ethernet_fcs(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 0xCBF43926u);
    EXPECT_EQ(sim::ethernet_fcs(nullptr, 0), 0u);
}

TEST(EthernetCrc, EveryLengthAndAlignmentAgreesWithTheDefinition) {
    // The 8 spare bytes keep the longest case inside the buffer: offset 7 plus 1600 ends at 1607
    // of 1608.
    std::vector<uint8_t> bytes(1600 + 8);
    uint32_t seed = 1;
    for (uint8_t& b : bytes) {
        // The fixed seed makes a failure repeatable, and the shift skips the generator's low bits,
        // which repeat quickly.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                              std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{59}, std::size_t{60},
                              std::size_t{1514}, std::size_t{1600}}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << n);
            EXPECT_EQ(sim::crc32_register(bytes.data() + offset, n), crc_bit_by_bit(bytes.data() + offset, n));
        }
    }
}
