#include "machines/sim/card/ethernet_crc.h"

#include <array>

namespace sim {

namespace {

constexpr uint32_t POLYNOMIAL_REFLECTED = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? POLYNOMIAL_REFLECTED ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> TABLE = make_table();

}  // namespace

uint32_t crc32_register(const uint8_t* data, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t ethernet_fcs(const uint8_t* data, std::size_t n) { return ~crc32_register(data, n); }

unsigned address_hash_index(const uint8_t* address, int bits) {
    return crc32_register(address, 6) & ((1u << bits) - 1);
}

}  // namespace sim
