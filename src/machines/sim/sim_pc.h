// The simulated PC: port space with PCI configuration mechanism #1, the PCI BIOS
// write service, the interrupt controllers, BIOS data bytes, DMA memory, and the
// simulated cards, with a machine thread that runs their time-driven behaviour.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machines/machine.h"
#include "machines/pic.h"
#include "machines/sim/dma_memory.h"
#include "machines/sim/machine_file.h"
#include "machines/sim/sim_bus.h"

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
    // For tests without the machine thread: time stands still until advance_clock()
    // moves it, and each event runs at its own due time on the way.
    void use_manual_clock();
    void advance_clock(uint64_t ns);

private:
    // SimBus, called by the cards with the lock held.
    bool dma_read(uint32_t phys, void* dst, std::size_t n) override;
    bool dma_write(uint32_t phys, const void* src, std::size_t n) override;
    void set_irq_level(int line, bool asserted) override;
    uint64_t now_ns() override;
    uint64_t schedule(uint64_t delay_ns, std::function<void()> fn) override;
    void cancel(uint64_t event_id) override;
    void post(std::function<void()> fn) override;

    PciFunction* find_function(int bus, int device, int function);
    uint32_t config_data_read(uint16_t port, int width);
    void config_data_write(uint16_t port, uint32_t value, int width);
    void notify_if_active();
    void machine_loop();
    void run_due_locked();
    void run_posted_locked();
    void kick();
    void note_next_due();
    bool program_polling(uint64_t now) const;
    void note_input_to_poll();

    MachineConfig config_;
    std::recursive_mutex lock_;
    // The machine thread sleeps on wake_ with inbox_lock_ held, never with lock_, so
    // that threads which must not take lock_ (a cable's receiver) can still wake it.
    std::mutex inbox_lock_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> inbox_;  // posted work, under inbox_lock_
    bool kicked_ = false;                       // under inbox_lock_
    std::atomic<bool> work_waiting_{false};     // kicked_ or inbox_ not empty, for a spinning wait
    std::atomic<bool> posted_{false};           // inbox_ not empty, for the program's catch-up
    // The due time of the first event (all ones with none), and when the program last
    // let the machine catch up: a program that polls runs its own events on time.
    std::atomic<uint64_t> next_due_{~uint64_t{0}};
    std::atomic<uint64_t> last_catch_up_ns_{0};
    std::atomic<bool> input_to_poll_{false};  // some card has a cable the catch-up reads
    std::atomic<uint64_t> last_input_poll_ns_{0};
    Pic pic_;
    DmaMemory memory_;
    std::vector<std::unique_ptr<PciFunction>> cards_;
    uint32_t config_address_ = 0;

    struct Event {
        uint64_t due;
        std::function<void()> fn;
    };
    std::map<std::pair<uint64_t, uint64_t>, Event> events_;  // (due, id) -> event
    std::map<uint64_t, uint64_t> event_due_;                  // id -> due
    uint64_t next_event_id_ = 1;
    // Atomic: the machine thread and the program's waits read the clock without the lock.
    std::atomic<bool> manual_clock_{false};
    std::atomic<uint64_t> manual_now_{0};
    bool running_ = false;
    std::thread thread_;
};

// The machine the environment asks for: ZNTEST_MACHINE names a machine file,
// otherwise the built-in machine. On failure returns nullptr and one line of error.
std::unique_ptr<SimPc> machine_from_environment(std::string& error);

}  // namespace sim
