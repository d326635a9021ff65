// One PCI function of the real PC as the host machine reaches it, once the kernel
// has handed it over: its configuration space, its BAR regions, memory it can reach
// by DMA, its INTx line and a reset. Two kinds stand behind it: the kernel's VFIO
// device (vfio_function.h) and a simulated card (sim_function.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

// A range of bus addresses the function's DMA may use, both ends included.
struct IovaRange {
    uint64_t first = 0;
    uint64_t last = 0;
};

// Pinned memory mapped for the card: `bytes` at `base`, which the card sees at `bus`.
struct DmaPool {
    uint8_t* base = nullptr;
    std::size_t bytes = 0;
    uint32_t bus = 0;
    void* cookie = nullptr;  // the backend's own handle of the mapping
};

struct BarInfo {
    bool present = false;
    bool io = false;  // an I/O BAR; otherwise memory
    uint64_t size = 0;
};

constexpr int BAR_COUNT = 6;

class PciFunction {
public:
    virtual ~PciFunction() = default;

    // The kernel's name of the function, "0000:00:03.0".
    virtual std::string name() const = 0;

    // Configuration space; offset and width (1, 2 or 4) naturally aligned.
    virtual uint32_t config_read(uint16_t offset, int width) = 0;
    virtual void config_write(uint16_t offset, uint32_t value, int width) = 0;

    // BAR regions, by BAR number; offset within the region. On the kernel's device,
    // these and config_write are plain reads and writes of its file, safe to call from
    // a signal handler (the crash path stops the controller with them).
    virtual BarInfo bar(int index) = 0;
    virtual uint32_t bar_read(int index, uint64_t offset, int width) = 0;
    virtual void bar_write(int index, uint64_t offset, uint32_t value, int width) = 0;

    // The bus addresses the function's DMA may use; some of the space is reserved.
    virtual std::vector<IovaRange> iova_ranges() = 0;
    // Pins at least `bytes` of memory, contiguous for the card below 4 GB, and maps it;
    // false with one line in `error`.
    virtual bool map_pool(std::size_t bytes, DmaPool& pool, std::string& error) = 0;
    virtual void unmap_pool(DmaPool& pool) = 0;

    // INTx: the eventfd is signalled when the card asserts its line, which then stays
    // masked until intx_unmask(). -1 when the function has no INTx.
    virtual int intx_eventfd() = 0;
    virtual void intx_unmask() = 0;

    // A reset of the function, when it offers one; false when it does not.
    virtual bool reset() = 0;

    // The crash path, from a signal handler: true when its accesses may go ahead, until
    // crash_access_end(). The kernel's device needs nothing for them. A backend behind a
    // lock tries it for a bounded time and answers false when it cannot be had: whatever
    // holds it may be waiting for something the interrupted thread will never give back.
    virtual bool crash_access_begin() { return true; }
    virtual void crash_access_end() {}

    // The device's own time-driven behaviour starts: called once the machine has set
    // the callbacks, which nothing calls before.
    virtual void start() {}
    // Lets a backend whose device runs beside the program catch up with the clock.
    virtual void run_due() {}
    // Called when the device wrote host memory, where the backend can tell.
    std::function<void()> on_memory_written;
};

}  // namespace host
