// The simulated PC: port space with PCI configuration mechanism #1, the PCI BIOS
// write service, the interrupt controllers, BIOS data bytes, DMA memory, and the
// simulated cards; their time-driven behaviour runs on the machine's scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "machines/machine.h"
#include "machines/pic.h"
#include "machines/sim/card/sim_bus.h"
#include "machines/sim/dma_memory.h"
#include "machines/sim/machine_file.h"
#include "machines/sim/scheduler.h"

namespace sim {

class SimPc : public Machine, private SimBus {
public:
    explicit SimPc(const MachineConfig& config);
    ~SimPc() override;

    uint32_t port_read(uint16_t port, int width) override;
    void port_write(uint16_t port, uint32_t value, int width) override;
    uint8_t pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) override;
    uint32_t mem_read(uint32_t address, int width) override;
    void mem_write(uint32_t address, uint32_t value, int width) override;
    void* dma_alloc(std::size_t bytes) override;
    void dma_free(void* block) override;
    uint32_t phys_addr(const void* p) override;
    uint8_t video_mode() override { return config_.video_mode; }
    uint8_t model_byte() override { return config_.model_byte; }
    void raise_irq(int line) override;
    int interrupt_acknowledge() override;
    void run_due() override { run_due_events(); }
    uint64_t clock_ns() override;
    void idle_until(uint64_t deadline_ns) override;
    void processor_time(uint64_t ns) override;
    void waiting_for_input(bool on) override;
    bool start_tick(uint64_t period_ns) override;
    void stop_tick() override;
    void start() override;
    void stop() override;
    std::string control(const std::string& command) override;

    // The first card that could not be set up as the machine file says, as the file's
    // one-line error; "" when every card was.
    std::string setup_problem() const;

    // For tests: the cards and the interrupt controllers.
    PciFunction* card(std::size_t i) { return i < cards_.size() ? cards_[i].get() : nullptr; }
    std::size_t card_count() const { return cards_.size(); }
    const Pic& pic() const { return pic_; }
    std::size_t dma_bytes_in_use() const { return memory_.bytes_in_use(); }
    // Runs due events now (tests that do not start the machine thread).
    void run_due_events();
    // Takes the PC's lock if it can be had within timeout_ns, trying it without ever
    // waiting on it (safe in a signal handler, whatever lock the interrupted thread
    // holds); false when it could not. The holder's own accesses go on meanwhile (the
    // lock is recursive); release_bus() gives it back.
    bool try_hold_bus(uint64_t timeout_ns);
    void release_bus() { lock_.unlock(); }
    // For tests without the machine thread: time stands still until advance_clock()
    // moves it, and each event runs at its own due time on the way.
    void use_manual_clock() { scheduler_.use_manual_clock(); }
    void advance_clock(uint64_t ns) { scheduler_.advance(ns); }
    Scheduler& scheduler() { return scheduler_; }

private:
    // SimBus, called by the cards with the lock held.
    bool dma_read(uint32_t phys, void* dst, std::size_t n) override;
    bool dma_write(uint32_t phys, const void* src, std::size_t n) override;
    void set_irq_level(int line, bool asserted) override;
    uint64_t now_ns() override { return scheduler_.now_ns(); }
    uint64_t schedule(uint64_t delay_ns, std::function<void()> fn) override {
        return scheduler_.schedule(delay_ns, std::move(fn));
    }
    void cancel(uint64_t event_id) override { scheduler_.cancel(event_id); }
    void post(std::function<void()> fn) override { scheduler_.post(std::move(fn)); }

    PciFunction* find_function(int bus, int device, int function);
    uint32_t config_data_read(uint16_t port, int width);
    void config_data_write(uint16_t port, uint32_t value, int width);
    void notify_if_active();
    void note_input_to_poll();
    void bus_access_done();
    void tick();

    MachineConfig config_;
    std::recursive_mutex lock_;
    Scheduler scheduler_{lock_};
    std::atomic<bool> input_to_poll_{false};  // some card has a cable the catch-up reads
    std::atomic<uint64_t> last_input_poll_ns_{0};
    Pic pic_;
    DmaMemory memory_;
    std::vector<std::unique_ptr<PciFunction>> cards_;
    uint32_t config_address_ = 0;
    uint64_t tick_period_ns_ = 0;
    uint64_t tick_event_ = 0;
};

// The machine the environment asks for: ZNTEST_MACHINE names a machine file,
// otherwise the built-in machine. On failure returns nullptr and one line of error.
std::unique_ptr<SimPc> machine_from_environment(std::string& error);

}  // namespace sim
