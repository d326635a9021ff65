// First-fit allocation of blocks from one region of memory, by offset: the free runs
// and the blocks handed out are kept apart, neighbouring free runs are merged again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

class RegionAllocator {
public:
    // Blocks start and end on multiples of alignment (a power of two).
    explicit RegionAllocator(std::size_t alignment) : alignment_(alignment) {}

    // All of a region of this many bytes free, rounded down to the alignment.
    void reset(std::size_t bytes);
    // Offset of a new block; none when no free run is large enough.
    std::optional<std::size_t> alloc(std::size_t bytes);
    // Frees the block at this offset; false (nothing changed) for any other offset.
    bool free(std::size_t offset);
    std::size_t bytes_in_use() const;

private:
    std::size_t alignment_;
    std::size_t capacity_ = 0;
    std::map<std::size_t, std::size_t> free_;  // offset -> size
    std::map<std::size_t, std::size_t> used_;  // offset -> size
};

// The offset of p within the bytes at base; none for a pointer outside them.
inline std::optional<std::size_t> region_offset(const void* p, const void* base, std::size_t bytes) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(base);
    if (p == nullptr || base == nullptr || a < b || a - b >= bytes) return std::nullopt;
    return a - b;
}
