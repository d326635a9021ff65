// A card of a simulated PC standing in for a card handed over by the kernel, so that
// the host machine's own logic (port routing, refusals, interrupt controllers, DMA
// pool, teardown) runs the whole program in tests. It behaves as the kernel's device
// does where that matters: opening it leaves bus mastering off, its INTx stays masked
// from the moment it is signalled until it is unmasked, and it offers no reset.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "machines/host/pci_function.h"

namespace sim {
class SimPc;
}

namespace host {

class SimFunction : public PciFunction {
public:
    // Card `index` of the simulated PC, at the given address. start() starts the
    // simulated PC's machine thread unless `machine_thread` is false (a test that
    // moves the simulated PC's clock by hand).
    SimFunction(std::shared_ptr<sim::SimPc> pc, std::size_t index, uint8_t bus, uint8_t device, uint8_t function,
                std::string name, bool machine_thread = true);
    ~SimFunction() override;

    std::string name() const override { return name_; }
    uint32_t config_read(uint16_t offset, int width) override;
    void config_write(uint16_t offset, uint32_t value, int width) override;
    BarInfo bar(int index) override;
    uint32_t bar_read(int index, uint64_t offset, int width) override;
    void bar_write(int index, uint64_t offset, uint32_t value, int width) override;
    std::vector<IovaRange> iova_ranges() override;
    bool map_pool(std::size_t bytes, DmaPool& pool, std::string& error) override;
    void unmap_pool(DmaPool& pool) override;
    int intx_eventfd() override { return eventfd_; }
    void intx_unmask() override;
    bool reset() override { return false; }
    // Holds the simulated PC's lock, tried for two seconds.
    bool crash_access_begin() override;
    void crash_access_end() override;
    void start() override;
    void run_due() override;

    // Configuration space of a card of the simulated PC without opening it (what the
    // kernel's configuration file shows).
    static uint32_t peek_config(sim::SimPc& pc, uint8_t bus, uint8_t device, uint8_t function, uint16_t offset,
                                int width);

private:
    bool line_asserted_now();  // with the simulated PC's lock held

    std::shared_ptr<sim::SimPc> pc_;
    std::size_t index_;
    uint8_t bus_, device_, function_;
    std::string name_;
    uint32_t bar_base_[BAR_COUNT] = {};
    bool bar_io_[BAR_COUNT] = {};
    int input_ = -1;  // the simulated interrupt controller input of the card's line
    int eventfd_ = -1;
    bool machine_thread_;
    std::atomic<bool> masked_{false};
};

}  // namespace host
