// Port, PCI BIOS and DMA memory operations, answered by the current machine.
#include <atomic>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

// Hands the program's port, memory, PCI BIOS and DMA operations to whichever Machine is installed
// in g_current. Each operation holds a hosted::OpGuard while it calls the machine. Writes to
// ports, memory and PCI configuration also raise g_activity, as waits do; reads and DMA calls
// leave it alone. A machine has to be set before the first port, memory, PCI or DMA call, since
// those use the pointer unchecked.
std::atomic<Machine*> g_current{nullptr};  // read by the tick thread too
// A delay loop lets the machine catch up every few turns: about the time those turns
// took on the PC.
constexpr uint64_t CATCH_UP_TURNS_NS = 1'000;
std::atomic<uint64_t> g_activity{0};

}  // namespace

Machine* current_machine() { return g_current.load(); }
// Only the pointer is swapped: the previous machine is neither stopped nor deleted here, so its
// lifetime stays with the caller.
void set_current_machine(Machine* m) { g_current.store(m); }

namespace hosted {
// Relaxed order is enough for a bare counter, but a changed count does not promise that other data
// written by that thread is visible yet.
uint64_t activity_count() { return g_activity.load(std::memory_order_relaxed); }
void note_wait() { g_activity.fetch_add(1, std::memory_order_relaxed); }
}  // namespace hosted

uint8_t inp(uint16_t port) {
    hosted::OpGuard g;
    // The last argument is the access width in bytes; the cast keeps the low 8 bits of the
    // machine's answer.
    return static_cast<uint8_t>(current_machine()->port_read(port, 1));
}

void outp(uint16_t port, uint8_t value) {
    hosted::OpGuard g;
    g_activity.fetch_add(1, std::memory_order_relaxed);
    current_machine()->port_write(port, value, 1);
}

uint16_t inpw(uint16_t port) {
    hosted::OpGuard g;
    return static_cast<uint16_t>(current_machine()->port_read(port, 2));
}

void outpw(uint16_t port, uint16_t value) {
    hosted::OpGuard g;
    g_activity.fetch_add(1, std::memory_order_relaxed);
    current_machine()->port_write(port, value, 2);
}

uint32_t inpd(uint16_t port) {
    hosted::OpGuard g;
    return current_machine()->port_read(port, 4);
}

void outpd(uint16_t port, uint32_t value) {
    hosted::OpGuard g;
    g_activity.fetch_add(1, std::memory_order_relaxed);
    current_machine()->port_write(port, value, 4);
}

uint32_t mem_read32(uint32_t address) {
    hosted::OpGuard g;
    return current_machine()->mem_read(address, 4);
}

void mem_write32(uint32_t address, uint32_t value) {
    hosted::OpGuard g;
    g_activity.fetch_add(1, std::memory_order_relaxed);
    current_machine()->mem_write(address, value, 4);
}

uint8_t pci_bios_write_config_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    hosted::OpGuard g;
    g_activity.fetch_add(1, std::memory_order_relaxed);
    return current_machine()->pci_bios_write_word(bus, devfn, offset, value);
}

void* dma_alloc(std::size_t bytes) {
    hosted::OpGuard g;
    return current_machine()->dma_alloc(bytes);
}

void dma_free(void* block) {
    hosted::OpGuard g;
    current_machine()->dma_free(block);
}

uint32_t phys_addr(const void* p) {
    hosted::OpGuard g;
    return current_machine()->phys_addr(p);
}

void hardware_catch_up() {
    hosted::OpGuard g;
    // Unlike the port operations, this does nothing when no machine is set. The turns' time is
    // charged before run_due is called.
    if (Machine* m = current_machine()) {
        m->processor_time(CATCH_UP_TURNS_NS);
        m->run_due();
    }
}

void idle_until(uint64_t deadline_ns) {
    hosted::OpGuard g;
    // Counted before the machine is looked up, so a wait shows as activity even with no machine
    // set.
    hosted::note_wait();
    if (Machine* m = current_machine()) m->idle_until(deadline_ns);
}
