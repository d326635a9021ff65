#include "machines/sim/dma_memory.h"

#include <cstring>

namespace sim {

namespace {
constexpr std::size_t ALIGN = 8;
}

DmaMemory::DmaMemory(std::size_t bytes) : size_(bytes), base_(new uint8_t[bytes]()) {
    free_[0] = size_;
}

void* DmaMemory::alloc(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    std::size_t need = (bytes + ALIGN - 1) & ~(ALIGN - 1);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) continue;
        std::size_t offset = it->first;
        std::size_t rest = it->second - need;
        free_.erase(it);
        if (rest > 0) free_[offset + need] = rest;
        used_[offset] = need;
        return base_.get() + offset;
    }
    return nullptr;
}

void DmaMemory::free(void* block) {
    if (block == nullptr) return;
    auto offset = static_cast<std::size_t>(static_cast<uint8_t*>(block) - base_.get());
    auto it = used_.find(offset);
    if (it == used_.end()) return;  // not a block of ours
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

uint32_t DmaMemory::phys(const void* p) const {
    auto b = reinterpret_cast<uintptr_t>(base_.get());
    auto a = reinterpret_cast<uintptr_t>(p);
    if (a < b || a >= b + size_) return 0;
    return PHYS_BASE + static_cast<uint32_t>(a - b);
}

bool DmaMemory::read(uint32_t phys, void* dst, std::size_t n) const {
    if (phys < PHYS_BASE || phys - PHYS_BASE > size_ || n > size_ - (phys - PHYS_BASE)) return false;
    std::memcpy(dst, base_.get() + (phys - PHYS_BASE), n);
    return true;
}

bool DmaMemory::write(uint32_t phys, const void* src, std::size_t n) {
    if (phys < PHYS_BASE || phys - PHYS_BASE > size_ || n > size_ - (phys - PHYS_BASE)) return false;
    std::memcpy(base_.get() + (phys - PHYS_BASE), src, n);
    return true;
}

std::size_t DmaMemory::bytes_in_use() const {
    std::size_t n = 0;
    for (auto& [o, s] : used_) n += s;
    return n;
}

}  // namespace sim
