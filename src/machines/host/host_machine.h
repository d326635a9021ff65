// The real PC under Linux. PCI configuration mechanism #1 is answered from the
// kernel's configuration files; the one card the program selects is reached through
// a PciFunction once the kernel has handed it over (VFIO), and nothing else of the PC
// is ever written: other devices' configuration writes are refused, and of the port
// space only the card's I/O BAR is reachable. The machine keeps its own interrupt
// controllers, fed by the card's INTx, and a pinned DMA pool mapped for the card.
//
// The card counts as selected at the program's first access that needs it (its DMA
// memory, a configuration write, a register): it is the network controller the
// configuration address last named, which is the card whose header the program read
// on choosing it. A card a kernel driver holds is left alone: the run ends with a
// message that says how to hand it over.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machines/host/pci_function.h"
#include "machines/host/pool_allocator.h"
#include "machines/machine.h"
#include "machines/pic.h"

namespace host {

// A PCI function the machine can see.
struct Slot {
    uint8_t bus = 0, device = 0, function = 0;
    std::string name;    // the kernel's name, "0000:00:03.0"
    std::string driver;  // the kernel driver bound to it, "" when none
    // Its configuration space as the kernel shows it, without touching the device.
    std::function<uint32_t(uint16_t offset, int width)> read_config;
    // Hands it to the program; nullptr with one line in `error` when it cannot be had.
    std::function<std::unique_ptr<PciFunction>(std::string& error)> open;
};

class HostMachine : public Machine {
public:
    static constexpr std::size_t POOL_BYTES = 256 * 1024;
    static constexpr int REFUSED_STATUS = 2;  // the status of a run the machine ends

    explicit HostMachine(uint8_t video_mode = 3, uint8_t model_byte = 0xFC);
    ~HostMachine() override;

    // A slot at the address of one added before takes its place.
    void add_slot(Slot slot);
    // Control commands go there (the simulated card's faults, ...).
    void set_control(std::function<std::string(const std::string&)> handler) { control_ = std::move(handler); }
    // Marker lines of the teardown go to the trace (ZNTEST_HOST_TRACE).
    void set_trace(int fd) { trace_fd_ = fd; }

    uint32_t port_read(uint16_t port, int width) override;
    void port_write(uint16_t port, uint32_t value, int width) override;
    uint32_t mem_read(uint32_t address, int width) override;
    void mem_write(uint32_t address, uint32_t value, int width) override;
    uint8_t pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) override;
    void* dma_alloc(std::size_t bytes) override;
    void dma_free(void* block) override;
    uint32_t phys_addr(const void* p) override;
    uint8_t video_mode() override { return video_mode_; }
    uint8_t model_byte() override { return model_byte_; }
    void raise_irq(int line) override;
    int interrupt_acknowledge() override;
    void run_due() override;
    void start() override;
    void stop() override;
    void emergency_stop() override;
    std::string control(const std::string& command) override;

    // For tests.
    const Pic& pic() const { return pic_; }
    bool claimed() const { return claimed_.load(); }
    std::string claimed_name() const;
    std::string refusal() const;
    std::size_t dma_bytes_in_use() const;
    DmaPool pool() const;

private:
    enum class State { open, claimed, refused, torn_down };
    struct Window {
        int bar;
        bool io;
        uint32_t base;
        uint64_t size;
    };

    Slot* slot_at(int bus, int device, int function);
    Slot* named_slot();
    PciFunction* card_for(Slot* wanted, std::unique_lock<std::mutex>& g);
    bool claim_locked(Slot* wanted, std::string& message);
    std::string driver_message(const Slot& s) const;
    const Window* window_for(bool io, uint32_t address, int width) const;
    uint32_t config_data_read(uint16_t port, int width);
    void config_data_write(uint16_t port, uint32_t value, int width, std::unique_lock<std::mutex>& g);
    bool config_write_checked(Slot* target, uint16_t offset, uint32_t value, int width,
                              std::unique_lock<std::mutex>& g);
    void refuse_write_once(const std::string& device, const std::string& why);
    void pic_write_locked(uint16_t port, uint8_t value);
    bool line_in_service() const;
    bool line_masked() const;
    void intx_arrived_locked();
    void take_intx_locked();
    void start_intx_thread_locked();
    void intx_loop();
    void notify_if_active();
    void teardown_locked();

    uint8_t video_mode_, model_byte_;
    mutable std::mutex lock_;
    std::vector<Slot> slots_;
    std::function<std::string(const std::string&)> control_;
    int trace_fd_ = -1;
    Pic pic_;
    uint32_t config_address_ = 0;

    State state_ = State::open;
    std::string refusal_;
    Slot* claimed_slot_ = nullptr;
    std::unique_ptr<PciFunction> function_;
    std::atomic<bool> claimed_{false};
    std::vector<Window> windows_;
    int regs_bar_ = -1;  // the BAR of the controller's registers
    DmaPool pool_;
    PoolAllocator allocator_;
    std::set<std::string> refused_writes_;

    int line_ = -1;  // the card's interrupt line (0..15), -1 when it has none
    bool level_ = false;
    int intx_fd_ = -1;
    int stop_fd_ = -1;
    bool started_ = false;
    std::thread intx_thread_;

    // Read by the crash path without the lock: the card to stop, taken by whichever
    // of the teardown and the crash path comes first.
    std::atomic<PciFunction*> to_stop_{nullptr};
};

// Stops the controller behind `f` (transmit and receive off, interrupts masked,
// software reset) and clears its bus mastering, with async-signal-safe calls when
// f's are. `regs_bar` is the BAR of its registers.
void quiet_controller(PciFunction& f, int regs_bar);

// The host machine the environment asks for (ZNTEST_MACHINE=host): the PC's own
// devices from ZNTEST_HOST_SYSFS (default /sys), the cards of the machine file
// ZNTEST_HOST_BACKING beside them, VFIO's no-IOMMU mode with ZNTEST_HOST_NOIOMMU=1 and
// a trace with ZNTEST_HOST_TRACE. nullptr with one line in error when it cannot run.
std::unique_ptr<Machine> machine_from_environment(std::string& error);

}  // namespace host
