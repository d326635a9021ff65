#include "machines/sim/card/ethernet_crc.h"

#include <array>

namespace sim {

namespace {

constexpr uint32_t POLYNOMIAL_REFLECTED = 0xEDB88320u;
constexpr int SLICES = 8;

// TABLES[0] is the classic one-byte table; TABLES[k][b] is byte b followed by k zero
// bytes, so eight bytes are folded in at once (a frame's check sequence is computed
// for every frame the card sends and receives).
constexpr std::array<std::array<uint32_t, 256>, SLICES> make_tables() {
    std::array<std::array<uint32_t, 256>, SLICES> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? POLYNOMIAL_REFLECTED ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < SLICES; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, SLICES> TABLES = make_tables();

}  // namespace

uint32_t crc32_register(const uint8_t* data, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + SLICES <= n; i += SLICES) {
        const uint8_t* p = data + i;
        uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        c = TABLES[7][lo & 0xFF] ^ TABLES[6][(lo >> 8) & 0xFF] ^ TABLES[5][(lo >> 16) & 0xFF] ^ TABLES[4][lo >> 24] ^
            TABLES[3][p[4]] ^ TABLES[2][p[5]] ^ TABLES[1][p[6]] ^ TABLES[0][p[7]];
    }
    for (; i < n; ++i) c = TABLES[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t ethernet_fcs(const uint8_t* data, std::size_t n) { return ~crc32_register(data, n); }

unsigned address_hash_index(const uint8_t* address, int bits) {
    return crc32_register(address, 6) & ((1u << bits) - 1);
}

}  // namespace sim
