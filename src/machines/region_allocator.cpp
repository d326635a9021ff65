/*
 * Keeps a region's bytes in two maps ordered by offset, free_ and used_. alloc() moves a run from
 * the first to the second and free() moves it back, joining it to free runs on either side, so no
 * two free runs touch.
 */
#include "machines/region_allocator.h"

#include <iterator>

void RegionAllocator::reset(std::size_t bytes) {
    capacity_ = bytes & ~(alignment_ - 1);
    free_.clear();
    used_.clear();
    if (capacity_ > 0) free_[0] = capacity_;
}

std::optional<std::size_t> RegionAllocator::alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes > capacity_) return std::nullopt;  // also keeps the rounding below from overflowing
    // The capacity is a multiple of the alignment, so the rounded size still fits in it: with 16,
    // 20 becomes 32.
    std::size_t need = (bytes + alignment_ - 1) & ~(alignment_ - 1);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) continue;
        std::size_t offset = it->first;
        std::size_t rest = it->second - need;
        free_.erase(it);
        if (rest > 0) free_[offset + need] = rest;
        used_[offset] = need;
        return offset;
    }
    return std::nullopt;
}

bool RegionAllocator::free(std::size_t offset) {
    auto it = used_.find(offset);
    if (it == used_.end()) return false;
    std::size_t size = it->second;
    used_.erase(it);
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && offset + size == next->first) {
        size += next->second;
        next = free_.erase(next);
    }
    // next is now the first free run beyond the block, so only the run before it can still touch
    // the block.
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return true;
        }
    }
    free_[offset] = size;
    return true;
}

std::size_t RegionAllocator::bytes_in_use() const {
    std::size_t n = 0;
    for (const auto& [offset, size] : used_) n += size;
    return n;
}
