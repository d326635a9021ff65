// First-fit allocation of the program's DMA blocks from the pinned pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include "machines/host/pci_function.h"
#include "machines/region_allocator.h"

namespace host {

class PoolAllocator {
public:
    void reset(const DmaPool& pool);  // all of the pool free
    void* alloc(std::size_t bytes);   // nullptr when no free run is large enough
    void free(void* block);           // blocks not from the pool are ignored
    // The card's address of a byte of the pool; 0 for any other pointer.
    uint32_t bus_address(const void* p) const;
    std::size_t bytes_in_use() const;

private:
    // The offset of a byte of the pool; none for any other pointer.
    std::optional<std::size_t> offset_of(const void* p) const;

    DmaPool pool_;
    RegionAllocator blocks_{16};  // descriptors want 4, a cache line never hurts
};

}  // namespace host
