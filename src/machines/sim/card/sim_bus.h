// What a simulated PCI card sees of the simulated PC, and what the PC sees of a card:
// the card's side of the slot, which the simulated PC (machines/sim) implements and
// uses. Every call in both directions is made with the machine lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class SimBus {
public:
    virtual ~SimBus() = default;
    // Bus-master access to host memory; false on an address outside memory.
    virtual bool dma_read(uint32_t phys, void* dst, std::size_t n) = 0;
    virtual bool dma_write(uint32_t phys, const void* src, std::size_t n) = 0;
    // The card's interrupt line (level-triggered, active while asserted).
    virtual void set_irq_level(int line, bool asserted) = 0;
    // Monotonic time, and events on the machine thread (run with the lock held).
    virtual uint64_t now_ns() = 0;
    virtual uint64_t schedule(uint64_t delay_ns, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t event_id) = 0;
    // From any thread, without the lock: runs fn on the machine thread, with the lock
    // held, as soon as it can. Work posted from one thread runs in the order posted.
    virtual void post(std::function<void()> fn) = 0;
};

// What keeps a card from being set up as its configuration says: the line and key to
// blame (where the configuration gives them, see CardConfig), and why. Empty `what`
// when nothing does.
struct SetupProblem {
    int line = 0;
    std::string key;
    std::string what;
};

class PciFunction {
public:
    virtual ~PciFunction() = default;
    int bus = 0, device = 0, function = 0;

    // Configuration space, one aligned doubleword; byte_mask selects the bytes written.
    virtual uint32_t config_read(uint8_t offset) = 0;
    virtual void config_write(uint8_t offset, uint32_t value, uint32_t byte_mask) = 0;
    // I/O space: true when the port lies in one of the function's ranges.
    virtual bool decodes_io(uint16_t port, uint16_t& offset) { (void)port; (void)offset; return false; }
    virtual uint32_t io_read(uint16_t offset, int width) { (void)offset; (void)width; return 0xFFFFFFFFu; }
    virtual void io_write(uint16_t offset, uint32_t value, int width) { (void)offset; (void)value; (void)width; }
    // Memory space: true when the address lies in the function's memory window.
    virtual bool decodes_mem(uint32_t address, uint32_t& offset) { (void)address; (void)offset; return false; }
    virtual uint32_t mem_read(uint32_t offset, int width) { (void)offset; (void)width; return 0xFFFFFFFFu; }
    virtual void mem_write(uint32_t offset, uint32_t value, int width) { (void)offset; (void)value; (void)width; }
    // Input from outside the machine that is already waiting (frames on a cable), taken
    // now with the lock held; true from has_input_to_poll() when there may be any.
    virtual void poll_input() {}
    virtual bool has_input_to_poll() const { return false; }
    // What kept the card from being set up as its configuration says, found when it was made.
    virtual SetupProblem setup_problem() const { return {}; }
    // A control command addressed to this card ("cable none", ...).
    virtual std::string control(const std::vector<std::string>& words) { (void)words; return "error: unknown command"; }
};

}  // namespace sim
