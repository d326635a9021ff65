// The Ethernet CRC-32: the frame check sequence and the address hash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Bytes of the frame check sequence at the end of every frame on the wire.
constexpr std::size_t FCS_BYTES = 4;

// The CRC register after the bytes, in the reflected form (polynomial EDB88320h,
// initial value all ones), before the final complement.
uint32_t crc32_register(const uint8_t* data, std::size_t n);

// The frame check sequence as it goes on the wire after the frame: the complemented
// CRC, least significant byte first.
uint32_t ethernet_fcs(const uint8_t* data, std::size_t n);

// The index of an address in the hash table: the low `bits` bits of the address's
// CRC register.
unsigned address_hash_index(const uint8_t* address, int bits);

}  // namespace sim
