/*
 * Gives simulated cards a zero-filled buffer to use as host memory. A location in it has three
 * forms: a host pointer for the program, an offset for the allocator, and a physical address,
 * PHYS_BASE plus the offset, for the cards.
 */
#include "machines/sim/dma_memory.h"

#include <cstring>

namespace sim {

DmaMemory::DmaMemory(std::size_t bytes) : size_(bytes), base_(new uint8_t[bytes]()) { blocks_.reset(size_); }

void* DmaMemory::alloc(std::size_t bytes) {
    std::optional<std::size_t> offset = blocks_.alloc(bytes);
    return offset ? base_.get() + *offset : nullptr;
}

void DmaMemory::free(void* block) {
    if (std::optional<std::size_t> offset = offset_of(block)) blocks_.free(*offset);
}

uint32_t DmaMemory::phys(const void* p) const {
    std::optional<std::size_t> offset = offset_of(p);
    return offset ? PHYS_BASE + static_cast<uint32_t>(*offset) : 0;
}

bool DmaMemory::read(uint32_t phys, void* dst, std::size_t n) const {
    // The order of the tests keeps the unsigned subtractions from wrapping: each difference is
    // taken only once its left side is known to be large enough.
    if (phys < PHYS_BASE || phys - PHYS_BASE > size_ || n > size_ - (phys - PHYS_BASE)) return false;
    std::memcpy(dst, base_.get() + (phys - PHYS_BASE), n);
    return true;
}

bool DmaMemory::write(uint32_t phys, const void* src, std::size_t n) {
    if (phys < PHYS_BASE || phys - PHYS_BASE > size_ || n > size_ - (phys - PHYS_BASE)) return false;
    std::memcpy(base_.get() + (phys - PHYS_BASE), src, n);
    return true;
}

std::size_t DmaMemory::bytes_in_use() const { return blocks_.bytes_in_use(); }

std::optional<std::size_t> DmaMemory::offset_of(const void* p) const {
    return region_offset(p, base_.get(), size_);
}

}  // namespace sim
