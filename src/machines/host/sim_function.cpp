/*
 * Turns a card of the simulated PC into a PciFunction by sending configuration, register and DMA
 * requests through that PC's own ports and memory. Interrupts travel the other way: a request at
 * the simulated controllers runs a callback that signals the eventfd once and sets masked_, and
 * intx_unmask() clears the flag and looks at the line again. The constructor sets the callbacks
 * before start() can let the machine thread run, and the destructor stops the PC before it removes
 * them.
 */
#include "machines/host/sim_function.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "machines/pci_config.h"
#include "machines/sim/dma_memory.h"
#include "machines/sim/sim_pc.h"

namespace host {

namespace {

// The windows the simulated PC decodes for each card.
constexpr uint64_t IO_WINDOW = 0x100;
constexpr uint64_t MEM_WINDOW = 0x1000;
constexpr uint16_t MASTER_COMMAND = 0x20, MASTER_MASK = 0x21, SLAVE_COMMAND = 0xA0, SLAVE_MASK = 0xA1;
constexpr int CASCADE_INPUT = 2;
// How long the crash path tries the simulated PC's lock.
constexpr uint64_t CRASH_HOLD_NS = 2'000'000'000;

}  // namespace

uint32_t SimFunction::peek_config(sim::SimPc& pc, uint8_t bus, uint8_t device, uint8_t function, uint16_t offset,
                                  int width) {
    // The address port must be written first, since it decides what the data port shows. The low
    // two bits of the offset pick the byte: offset 0x3D is read at CONFIG_DATA + 1.
    pc.port_write(pci::CONFIG_ADDRESS, pci::config_address(bus, device, function, offset), 4);
    return pc.port_read(static_cast<uint16_t>(pci::CONFIG_DATA + (offset & 3)), width);
}

SimFunction::SimFunction(std::shared_ptr<sim::SimPc> pc, std::size_t index, uint8_t bus, uint8_t device,
                         uint8_t function, std::string name, bool machine_thread)
    : pc_(std::move(pc)),
      index_(index),
      bus_(bus),
      device_(device),
      function_(function),
      name_(std::move(name)),
      machine_thread_(machine_thread) {
    // As the kernel's device is handed over: decoding on, bus mastering off.
    uint16_t command = static_cast<uint16_t>(config_read(pci::COMMAND, 2));
    config_write(pci::COMMAND, (command & ~pci::COMMAND_BUS_MASTER) | pci::COMMAND_IO | pci::COMMAND_MEMORY, 2);
    for (int i = 0; i < BAR_COUNT; ++i) {
        uint32_t v = config_read(static_cast<uint16_t>(pci::FIRST_BAR + 4 * i), 4);
        // Bit 0 marks an I/O BAR, and the flag bits below the address are cut off: 0xC001 gives
        // I/O at 0xC000, 0xFEB00008 gives memory at 0xFEB00000.
        bar_io_[i] = v & 1;
        bar_base_[i] = bar_io_[i] ? (v & ~3u) : (v & ~0xFu);
    }
    uint8_t line = static_cast<uint8_t>(config_read(pci::INTERRUPT_LINE, 1));
    eventfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A line above 15 names no interrupt input: input_ stays -1, no interrupt callback is set and
    // intx_unmask() does nothing.
    if (line <= 15 && eventfd_ >= 0) {
        input_ = pc_->pic().input_of(line);
        // Only the card's line reaches the simulated controllers' output.
        uint8_t master = static_cast<uint8_t>(~(1u << CASCADE_INPUT));
        // A set bit masks its input. Input 11 ends as master 0xFB (only the cascade open) and
        // slave 0xF7; input 5 as master 0xDB and slave 0xFF.
        uint8_t slave = 0xFF;
        if (input_ < 8)
            master = static_cast<uint8_t>(master & ~(1u << input_));
        else
            slave = static_cast<uint8_t>(~(1u << (input_ - 8)));
        pc_->port_write(MASTER_MASK, master, 1);
        pc_->port_write(SLAVE_MASK, slave, 1);
        pc_->on_interrupt_request = [this] {
            // The line is tested first because the exchange sets masked_: done for a request that
            // is not the card's, it would block later signals with none sent.
            if (line_asserted_now() && !masked_.exchange(true)) {
                uint64_t one = 1;
                ssize_t n = write(eventfd_, &one, sizeof one);
                (void)n;
            }
        };
    }
    // The member is looked up at each call, so the machine may set it after construction.
    pc_->on_memory_written = [this] {
        if (on_memory_written) on_memory_written();
    };
}

SimFunction::~SimFunction() {
    pc_->stop();
    pc_->on_interrupt_request = nullptr;
    pc_->on_memory_written = nullptr;
    if (eventfd_ >= 0) close(eventfd_);
}

uint32_t SimFunction::config_read(uint16_t offset, int width) {
    return peek_config(*pc_, bus_, device_, function_, offset, width);
}

bool SimFunction::crash_access_begin() { return pc_->try_hold_bus(CRASH_HOLD_NS); }

void SimFunction::crash_access_end() { pc_->release_bus(); }

void SimFunction::config_write(uint16_t offset, uint32_t value, int width) {
    pc_->port_write(pci::CONFIG_ADDRESS, pci::config_address(bus_, device_, function_, offset), 4);
    pc_->port_write(static_cast<uint16_t>(pci::CONFIG_DATA + (offset & 3)), value, width);
}

BarInfo SimFunction::bar(int index) {
    BarInfo b;
    // A BAR with no address assigned counts as absent.
    if (index < 0 || index >= BAR_COUNT || bar_base_[index] == 0) return b;
    b.present = true;
    b.io = bar_io_[index];
    b.size = b.io ? IO_WINDOW : MEM_WINDOW;
    return b;
}

uint32_t SimFunction::bar_read(int index, uint64_t offset, int width) {
    BarInfo b = bar(index);
    // An access must end inside the window: offset 0xFF with width 2 ends at 0x101, past 0x100,
    // and reads as all ones.
    if (!b.present || offset + static_cast<uint64_t>(width) > b.size) return 0xFFFFFFFFu;
    if (b.io) return pc_->port_read(static_cast<uint16_t>(bar_base_[index] + offset), width);
    return pc_->mem_read(static_cast<uint32_t>(bar_base_[index] + offset), width);
}

void SimFunction::bar_write(int index, uint64_t offset, uint32_t value, int width) {
    BarInfo b = bar(index);
    if (!b.present || offset + static_cast<uint64_t>(width) > b.size) return;
    if (b.io)
        pc_->port_write(static_cast<uint16_t>(bar_base_[index] + offset), value, width);
    else
        pc_->mem_write(static_cast<uint32_t>(bar_base_[index] + offset), value, width);
}

std::vector<IovaRange> SimFunction::iova_ranges() {
    // The simulated PC's DMA memory starts above the first megabyte.
    return {IovaRange{sim::DmaMemory::PHYS_BASE, 0xFFFFFFFFu}};
}

bool SimFunction::map_pool(std::size_t bytes, DmaPool& pool, std::string& error) {
    void* block = pc_->dma_alloc(bytes);
    if (block == nullptr) {
        error = "the simulated PC has no " + std::to_string(bytes / 1024) + " KB of DMA memory for the pool";
        return false;
    }
    pool.base = static_cast<uint8_t*>(block);
    pool.bytes = bytes;
    pool.bus = pc_->phys_addr(block);
    pool.cookie = block;
    return true;
}

void SimFunction::unmap_pool(DmaPool& pool) {
    pc_->dma_free(pool.cookie);
    pool = DmaPool{};
}

bool SimFunction::line_asserted_now() {
    if (input_ < 0) return false;
    // Asks the controller object directly because the caller already holds the PC's lock. Input 11
    // is bit 3 of the slave's requests.
    uint8_t requests = pc_->pic().read_port(input_ < 8 ? MASTER_COMMAND : SLAVE_COMMAND);
    return requests & (1u << (input_ & 7));
}

void SimFunction::intx_unmask() {
    if (input_ < 0) return;
    // Cleared before the line is read, so an assertion in between is caught by the callback or by
    // the test below; the exchange lets just one of them signal.
    masked_.store(false);
    // A line still asserted is signalled again at once, as the kernel does.
    uint8_t requests = static_cast<uint8_t>(pc_->port_read(input_ < 8 ? MASTER_COMMAND : SLAVE_COMMAND, 1));
    if ((requests & (1u << (input_ & 7))) && !masked_.exchange(true)) {
        uint64_t one = 1;
        ssize_t n = write(eventfd_, &one, sizeof one);
        (void)n;
    }
}

// The simulated PC's thread calls the callbacks set above: it starts only now.
void SimFunction::start() {
    if (machine_thread_) pc_->start();
}

void SimFunction::run_due() { pc_->run_due(); }

}  // namespace host
