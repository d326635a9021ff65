/*
 * Offsets travel between the region allocator and callers; the pool's two bases are added here, so
 * one offset gives both the program's pointer and the card's address.
 */
#include "machines/host/pool_allocator.h"

namespace host {

void PoolAllocator::reset(const DmaPool& pool) {
    pool_ = pool;
    blocks_.reset(pool.bytes);
}

void* PoolAllocator::alloc(std::size_t bytes) {
    std::optional<std::size_t> offset = blocks_.alloc(bytes);
    return offset ? pool_.base + *offset : nullptr;
}

void PoolAllocator::free(void* block) {
    if (std::optional<std::size_t> offset = offset_of(block)) blocks_.free(*offset);
}

uint32_t PoolAllocator::bus_address(const void* p) const {
    std::optional<std::size_t> offset = offset_of(p);
    // With the pool at bus 0x100000, a pointer 0x40 bytes in gives 0x100040.
    return offset ? pool_.bus + static_cast<uint32_t>(*offset) : 0;
}

std::size_t PoolAllocator::bytes_in_use() const { return blocks_.bytes_in_use(); }

std::optional<std::size_t> PoolAllocator::offset_of(const void* p) const {
    return region_offset(p, pool_.base, pool_.bytes);
}

}  // namespace host
