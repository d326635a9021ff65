// Host memory that simulated cards reach by DMA: one block with 32-bit physical
// addresses, and a first-fit allocator over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "machines/region_allocator.h"

namespace sim {

class DmaMemory {
public:
    static constexpr uint32_t PHYS_BASE = 0x00100000;  // above the first megabyte
    explicit DmaMemory(std::size_t bytes = 4u << 20);

    void* alloc(std::size_t bytes);
    void free(void* block);
    // 32-bit physical address of a byte of this memory; 0 for any other pointer.
    uint32_t phys(const void* p) const;
    // Bus-master access; false (nothing copied) if any byte lies outside the memory.
    bool read(uint32_t phys, void* dst, std::size_t n) const;
    bool write(uint32_t phys, const void* src, std::size_t n);
    std::size_t bytes_in_use() const;

private:
    // The offset of a byte of this memory; none for any other pointer.
    std::optional<std::size_t> offset_of(const void* p) const;

    std::size_t size_;
    std::unique_ptr<uint8_t[]> base_;
    RegionAllocator blocks_{8};
};

}  // namespace sim
