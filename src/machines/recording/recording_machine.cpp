/*
 * Forwards port and PCI BIOS accesses to the inner machine and turns each into an Access for the
 * trace and the hooks. A read is recorded after the inner machine answers, because its value is
 * needed, a write before it is passed on. lock_ guards both the trace and the map of DMA blocks;
 * record() releases it before the hooks run, so a hook may itself call trace().
 */
#include "machines/recording/recording_machine.h"

#include <cstdio>
#include <cstring>

std::string to_string(const Access& a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%d %04X %08X", a.kind, a.width * 8, a.port, a.value);
    return buf;
}

RecordingMachine::RecordingMachine(Machine& inner, bool take_interrupt_requests) : inner_(inner) {
    if (!take_interrupt_requests) return;
    // The member is looked up at each request, so it may be set after construction.
    inner_.on_interrupt_request = [this] {
        if (on_interrupt_request) on_interrupt_request();
    };
}

Access RecordingMachine::stamped(char kind, int width, uint16_t port, uint32_t value) const {
    return Access{kind, width, port, value, clock ? clock() : 0};
}

void RecordingMachine::record(const Access& a) {
    std::lock_guard<std::mutex> g(lock_);
    trace_.push_back(a);
}

uint32_t RecordingMachine::port_read(uint16_t port, int width) {
    uint32_t v = inner_.port_read(port, width);
    Access a = stamped('R', width, port, v);
    if (recording && port >= low && port <= high) record(a);
    if (after_access) after_access(a);
    return v;
}

void RecordingMachine::port_write(uint16_t port, uint32_t value, int width) {
    Access a = stamped('W', width, port, value);
    if (recording && port >= low && port <= high) record(a);
    if (before_write) before_write(a);
    inner_.port_write(port, value, width);
    if (after_access) after_access(a);
}

uint8_t RecordingMachine::pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    // Bus, devfn and data share one value: bus 0, devfn 58h and data 0107h give 00580107h. The
    // low/high port range is not applied to these writes.
    Access a = stamped('C', 2, offset, static_cast<uint32_t>(bus) << 24 | devfn << 16 | value);
    if (recording) record(a);
    if (before_write) before_write(a);
    uint8_t status = inner_.pci_bios_write_word(bus, devfn, offset, value);
    if (after_access) after_access(a);
    return status;
}

void* RecordingMachine::dma_alloc(std::size_t bytes) {
    void* block = inner_.dma_alloc(bytes);
    if (block != nullptr) {
        std::lock_guard<std::mutex> g(lock_);
        blocks_[block] = Block{inner_.phys_addr(block), bytes};
    }
    return block;
}

void RecordingMachine::dma_free(void* block) {
    {
        // The entry goes before the block does: bus_read() copies under the same lock and must not
        // find memory already given back.
        std::lock_guard<std::mutex> g(lock_);
        blocks_.erase(block);
    }
    inner_.dma_free(block);
}

bool RecordingMachine::bus_read(uint32_t phys, void* dst, std::size_t n) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [block, b] : blocks_) {
        // Written as subtractions so that no sum can wrap. For 100h bytes at 1000h, a read of 10h
        // at 10F0h passes and one of 11h does not.
        if (phys < b.phys || phys - b.phys > b.bytes || n > b.bytes - (phys - b.phys)) continue;
        std::memcpy(dst, static_cast<const uint8_t*>(block) + (phys - b.phys), n);
        return true;
    }
    return false;
}

std::vector<Access> RecordingMachine::trace() const {
    std::lock_guard<std::mutex> g(lock_);
    return trace_;
}

void RecordingMachine::clear_trace() {
    std::lock_guard<std::mutex> g(lock_);
    trace_.clear();
}

std::size_t RecordingMachine::trace_size() const {
    std::lock_guard<std::mutex> g(lock_);
    return trace_.size();
}
