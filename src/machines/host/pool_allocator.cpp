#include "machines/host/pool_allocator.h"

#include <iterator>

namespace host {

namespace {
constexpr std::size_t ALIGN = 16;  // descriptors want 4, a cache line never hurts
}

void PoolAllocator::reset(const DmaPool& pool) {
    pool_ = pool;
    free_.clear();
    used_.clear();
    if (pool.bytes >= ALIGN) free_[0] = pool.bytes & ~(ALIGN - 1);
}

void* PoolAllocator::alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes > pool_.bytes) return nullptr;
    std::size_t need = (bytes + ALIGN - 1) & ~(ALIGN - 1);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) continue;
        std::size_t offset = it->first;
        std::size_t rest = it->second - need;
        free_.erase(it);
        if (rest > 0) free_[offset + need] = rest;
        used_[offset] = need;
        return pool_.base + offset;
    }
    return nullptr;
}

void PoolAllocator::free(void* block) {
    if (block == nullptr || pool_.base == nullptr) return;
    auto a = reinterpret_cast<uintptr_t>(block);
    auto b = reinterpret_cast<uintptr_t>(pool_.base);
    if (a < b || a >= b + pool_.bytes) return;
    std::size_t offset = a - b;
    auto it = used_.find(offset);
    if (it == used_.end()) return;
    std::size_t size = it->second;
    used_.erase(it);
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && offset + size == next->first) {
        size += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return;
        }
    }
    free_[offset] = size;
}

uint32_t PoolAllocator::bus_address(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(pool_.base);
    if (pool_.base == nullptr || a < b || a >= b + pool_.bytes) return 0;
    return pool_.bus + static_cast<uint32_t>(a - b);
}

std::size_t PoolAllocator::bytes_in_use() const {
    std::size_t n = 0;
    for (const auto& [offset, size] : used_) n += size;
    return n;
}

}  // namespace host
