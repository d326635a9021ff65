/*
 * Routes the program's port, memory and BIOS accesses to the interrupt controllers and the PCI
 * cards, and keeps the machine's time moving meanwhile. A port or memory access holds the machine
 * lock, goes to the first card in list order that decodes it, and is then charged to the
 * scheduler, which may run due events before the call returns. Cards reach back through the
 * interrupt and DMA methods. Through run_due_events, idle_until and waiting_for_input the
 * scheduler learns whether the program polls, waits or sleeps. The constructor picks the clock, so
 * that is settled before start() launches the machine thread.
 */
#include "machines/sim/sim_pc.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "machines/pci_config.h"
#include "machines/sim/card/card.h"
#include "machines/sim/card/card_config.h"

namespace sim {

namespace {

// I/O and memory windows handed to the cards in the order they are listed.
constexpr uint16_t FIRST_IO_BASE = 0xE800;
constexpr uint16_t IO_WINDOW = 0x100;
constexpr uint32_t FIRST_MEM_BASE = 0xFEBFF000u;
constexpr uint32_t MEM_WINDOW = 0x1000;

// A polling program looks at the cables at most this often: between two looks the
// machine lock stays free for the other threads that need it (the timer tick's).
constexpr uint64_t INPUT_POLL_NS = 10'000;
// On the virtual clock a bus access takes the time it took on the PC's bus: a loop that
// polls a register a bounded number of times then lasts as long as it did there.
constexpr uint64_t BUS_ACCESS_NS = 1'000;

// Widths are in bytes, and a width other than 1 or 2 counts as four. The mask doubles as the
// all-ones value of a read that nothing answers.
uint32_t mask_for(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

bool is_pic_port(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

}  // namespace

SimPc::SimPc(const MachineConfig& config) : config_(config) {
    if (config_.virtual_clock) scheduler_.use_virtual_clock();
    pic_.set_line2_as_line9(config_.model_byte == Pic::AT_MODEL_BYTE);
    uint16_t io = FIRST_IO_BASE;
    uint32_t mem = FIRST_MEM_BASE;
    for (const CardConfig& c : config_.cards) {
        auto card = make_card(c, *this, io, mem);
        card->bus = c.bus;
        card->device = c.device;
        card->function = c.function;
        cards_.push_back(std::move(card));
        // Windows are handed out downwards: the first card gets I/O E800h and memory FEBFF000h,
        // the second E700h and FEBFE000h.
        io = static_cast<uint16_t>(io - IO_WINDOW);
        mem -= MEM_WINDOW;
    }
    note_input_to_poll();
}

// Joins the machine thread while the cards and the controllers still exist, since events such as
// tick() use them.
SimPc::~SimPc() { stop(); }

// Reports the first card in list order that has a problem; an empty string means that none has.
std::string SimPc::setup_problem() const {
    for (const auto& c : cards_) {
        SetupProblem p = c->setup_problem();
        if (!p.what.empty()) return machine_file_error(config_.source, p.line, p.key, p.what);
    }
    return "";
}

// The card stays owned by cards_; null means no card sits at that address.
PciFunction* SimPc::find_function(int bus, int device, int function) {
    for (auto& c : cards_)
        if (c->bus == bus && c->device == device && c->function == function) return c.get();
    return nullptr;
}

uint32_t SimPc::config_data_read(uint16_t port, int width) {
    if (!(config_address_ & pci::CONFIG_ENABLE)) return mask_for(width);
    pci::ConfigTarget at = pci::config_target(config_address_);
    PciFunction* f = find_function(at.bus, at.device, at.function);
    if (f == nullptr) return mask_for(width);  // no device answers: the bridge reads all ones
    uint32_t dword = f->config_read(at.reg);
    // The port's distance from CONFIG_DATA picks the byte lane: a two-byte read at CONFIG_DATA + 2
    // shifts by 16 and returns the upper half of the dword.
    int shift = (port - pci::CONFIG_DATA) * 8;
    return (dword >> shift) & mask_for(width);
}

void SimPc::config_data_write(uint16_t port, uint32_t value, int width) {
    if (!(config_address_ & pci::CONFIG_ENABLE)) return;
    pci::ConfigTarget at = pci::config_target(config_address_);
    PciFunction* f = find_function(at.bus, at.device, at.function);
    if (f == nullptr) return;
    int shift = (port - pci::CONFIG_DATA) * 8;
    // Value and mask move to the same lane, so the card can leave the other bytes alone: writing
    // 12h as one byte at CONFIG_DATA + 1 passes 1200h with mask FF00h.
    f->config_write(at.reg, value << shift, mask_for(width) << shift);
}

uint32_t SimPc::port_read(uint16_t port, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    uint32_t value = mask_for(width);  // nothing decodes the port
    // Only a four-byte access reaches the address register; a narrower one at this port is offered
    // to the cards like any other.
    if (port == pci::CONFIG_ADDRESS && width == 4) {
        value = config_address_;
    } else if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) {
        value = config_data_read(port, width);
    } else if (is_pic_port(port)) {
        value = pic_.read_port(port);
    } else {
        for (auto& c : cards_) {
            uint16_t offset = 0;
            if (c->decodes_io(port, offset)) {
                value = c->io_read(offset, width) & mask_for(width);
                break;
            }
        }
    }
    bus_access_done();
    return value;
}

void SimPc::port_write(uint16_t port, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    value &= mask_for(width);
    if (port == pci::CONFIG_ADDRESS && width == 4) {
        config_address_ = value;
    } else if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) {
        config_data_write(port, value, width);
    } else if (is_pic_port(port)) {
        pic_.write_port(port, static_cast<uint8_t>(value));
        // A write can unmask a line or end an interrupt, which lets an already waiting request
        // through without a new one being raised.
        notify_if_active();
    } else {
        for (auto& c : cards_) {
            uint16_t offset = 0;
            if (c->decodes_io(port, offset)) {
                c->io_write(offset, value, width);
                break;
            }
        }
    }
    bus_access_done();
}

uint32_t SimPc::mem_read(uint32_t address, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    uint32_t value = mask_for(width);
    for (auto& c : cards_) {
        uint32_t offset = 0;
        if (c->decodes_mem(address, offset)) {
            value = c->mem_read(offset, width) & mask_for(width);
            break;
        }
    }
    bus_access_done();
    return value;
}

void SimPc::mem_write(uint32_t address, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& c : cards_) {
        uint32_t offset = 0;
        if (c->decodes_mem(address, offset)) {
            c->mem_write(offset, value & mask_for(width), width);
            break;
        }
    }
    bus_access_done();
}

// Called last in each access, with the lock held. Events that fall due run in here, so a read
// returns the value from before them. On the virtual clock 1000 polls of a register last 1 ms; on
// the other clocks this does nothing.
void SimPc::bus_access_done() { scheduler_.charge_locked(BUS_ACCESS_NS); }

uint8_t SimPc::pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Checked before the device, so a bad offset is reported even where no card sits. Only even
    // offsets up to FEh hold a whole word.
    if ((offset & 1) || offset > 0xFE) return pci::BIOS_BAD_REGISTER_NUMBER;
    // devfn packs the device above three function bits: 1Ah is device 3, function 2.
    PciFunction* f = find_function(bus, devfn >> 3, devfn & 7);
    if (f == nullptr) return pci::BIOS_DEVICE_NOT_FOUND;
    // Bit 1 of the offset selects the half of the dword: offset 06h writes register 04h with shift
    // 16 and mask FFFF0000h.
    int shift = (offset & 2) * 8;
    f->config_write(static_cast<uint8_t>(offset & 0xFC), static_cast<uint32_t>(value) << shift,
                    0xFFFFu << shift);
    return pci::BIOS_SUCCESSFUL;
}

void* SimPc::dma_alloc(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return memory_.alloc(bytes);
}

void SimPc::dma_free(void* block) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    memory_.free(block);
}

uint32_t SimPc::phys_addr(const void* p) { return memory_.phys(p); }

void SimPc::raise_irq(int line) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    pic_.pulse(line);
    notify_if_active();
}

int SimPc::interrupt_acknowledge() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return pic_.acknowledge();
}

// raise_irq and port_write come here with the machine lock held, so the hook then runs under it.
// The hook is optional.
void SimPc::notify_if_active() {
    if (pic_.output_active() && on_interrupt_request) on_interrupt_request();
}

bool SimPc::dma_read(uint32_t phys, void* dst, std::size_t n) { return memory_.read(phys, dst, n); }

bool SimPc::dma_write(uint32_t phys, const void* src, std::size_t n) {
    bool ok = memory_.write(phys, src, n);
    if (ok && on_memory_written) on_memory_written();
    return ok;
}

// Also notifies when a line is lowered, if another request is still active, so the hook may be
// called with nothing new raised.
void SimPc::set_irq_level(int line, bool asserted) {
    pic_.set_level(line, asserted);
    notify_if_active();
}

// Caches the cards' answers in an atomic flag, which run_due_events can test without the lock. It
// has to be refreshed whenever a card's cables change.
void SimPc::note_input_to_poll() {
    bool any = false;
    for (auto& c : cards_) any = any || c->has_input_to_poll();
    input_to_poll_.store(any);
}

// Tries at least once, even with a zero timeout, then every millisecond. The deadline is in host
// time, so it passes even when the machine's clock stands still. On true the caller owns the lock
// and must release it.
bool SimPc::try_hold_bus(uint64_t timeout_ns) {
    uint64_t deadline = host_monotonic_ns() + timeout_ns;
    for (;;) {
        if (lock_.try_lock()) return true;
        if (host_monotonic_ns() >= deadline) return false;
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

void SimPc::run_due_events() {
    uint64_t real = host_monotonic_ns();
    bool manual = scheduler_.clock() == Scheduler::Clock::manual;
    // Noted even when the call returns early below; otherwise the machine thread would take the
    // program for one that has stopped polling and start to spin for events.
    if (!manual) scheduler_.program_caught_up();
    bool poll = input_to_poll_.load() && real - last_input_poll_ns_.load(std::memory_order_relaxed) >= INPUT_POLL_NS;
    // The common case of a program that polls: nothing to take in, posted or due.
    // The lock is left alone then, so that a tight loop does not starve its other users.
    if (!poll && scheduler_.idle_at(scheduler_.now_ns())) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Frames waiting on a cable come in on this thread, without waiting for the
    // cable's own thread to be woken.
    if (poll) {
        last_input_poll_ns_.store(real, std::memory_order_relaxed);
        // Input comes before the events, so that whatever it posts or schedules for right now
        // still runs in this call.
        for (auto& c : cards_) c->poll_input();
    }
    scheduler_.run_due_locked();
}

uint64_t SimPc::clock_ns() {
    // The program's waits are measured on the machine's clock only where it is its own:
    // a manual clock stands still for the cards alone.
    if (scheduler_.clock() == Scheduler::Clock::virtual_time) return scheduler_.now_ns();
    return Machine::clock_ns();
}

// One call goes no further than the next event, so a caller must repeat it until clock_ns()
// reaches the deadline. With the time at 1000, an event at 4000 and a deadline of 9000, the first
// call stops at 4000 and runs the event. On the other clocks it returns without waiting.
void SimPc::idle_until(uint64_t deadline_ns) {
    if (scheduler_.clock() != Scheduler::Clock::virtual_time) {
        run_due_events();
        return;
    }
    scheduler_.program_caught_up();
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Polled on each call, without the INPUT_POLL_NS limit: input already waiting is taken in
    // before the clock jumps, and events it schedules can shorten the jump.
    if (input_to_poll_.load()) {
        last_input_poll_ns_.store(host_monotonic_ns(), std::memory_order_relaxed);
        for (auto& c : cards_) c->poll_input();
    }
    scheduler_.skip_idle_locked(deadline_ns);
}

// Only the virtual clock has to be told of time spent computing.
void SimPc::processor_time(uint64_t ns) {
    if (scheduler_.clock() != Scheduler::Clock::virtual_time) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    scheduler_.charge_locked(ns);
}

void SimPc::waiting_for_input(bool on) {
    // The program's thread sleeps meanwhile: the machine thread keeps the events going.
    if (scheduler_.clock() == Scheduler::Clock::real) scheduler_.program_sleeps(on);
    if (scheduler_.clock() != Scheduler::Clock::virtual_time) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Each call with true needs one with false after it: that freezes the virtual clock again at
    // the time it has reached.
    scheduler_.follow_host_locked(on);
}

void SimPc::tick() {
    // The next tick is scheduled before the interrupt is raised, so tick_event_ already names it
    // if the hook calls stop_tick().
    tick_event_ = scheduler_.schedule(tick_period_ns_, [this] { tick(); });
    pic_.pulse(0);
    notify_if_active();
}

// False means that no tick was set up here. A second call while the tick runs keeps the first
// period and still returns true.
bool SimPc::start_tick(uint64_t period_ns) {
    // On the virtual clock the tick must keep that clock, skipped time included.
    if (scheduler_.clock() != Scheduler::Clock::virtual_time) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Event ids start at 1, so 0 can stand for no tick.
    if (tick_event_ == 0) {
        tick_period_ns_ = period_ns;
        tick_event_ = scheduler_.schedule(tick_period_ns_, [this] { tick(); });
    }
    return true;
}

void SimPc::stop_tick() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (tick_event_ != 0) scheduler_.cancel(tick_event_);
    tick_event_ = 0;
}

void SimPc::start() { scheduler_.start(); }

void SimPc::stop() { scheduler_.stop(); }

std::string SimPc::control(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error: empty command";
    std::size_t index = 0;
    // The prefix picks a card and is then removed: "card 1 cable udp" hands "cable udp" to the
    // second card. Without it the first card gets the command.
    if (words[0] == "card") {
        if (words.size() < 3) return "error: usage: card N COMMAND...";
        char* end = nullptr;
        unsigned long n = std::strtoul(words[1].c_str(), &end, 10);
        // The number must use up the whole word, so "1x" is refused.
        if (*end != 0 || n >= cards_.size()) return "error: no card " + words[1];
        index = n;
        words.erase(words.begin(), words.begin() + 2);
    }
    if (cards_.empty()) return "error: the machine has no card";
    // Left unset on purpose: it is read only after parse_cable_kind has returned true.
    CableKind kind;
    if (scheduler_.clock() == Scheduler::Clock::virtual_time && words.size() >= 2 && words[0] == "cable" &&
        parse_cable_kind(words[1], kind) && kind == CableKind::udp)
        return "error: a udp cable needs the real clock (the far end keeps real time)";
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string answer = cards_[index]->control(words);
    note_input_to_poll();  // the command may have plugged or pulled a udp cable
    scheduler_.post([] {});  // the machine thread looks again at what the command changed
    return answer;
}

// Returns null with the reason in error, or a machine that is not yet started and an empty error.
// An unset or empty variable selects the built-in machine.
std::unique_ptr<SimPc> machine_from_environment(std::string& error) {
    MachineConfig config = builtin_machine();
    const char* path = std::getenv("ZNTEST_MACHINE");
    if (path != nullptr && *path != 0) {
        if (!load_machine_file(path, config, error)) return nullptr;
    }
    auto pc = std::make_unique<SimPc>(config);
    // The cards can be asked only once they are built, so a bad setup shows up here and not while
    // the file is loaded.
    error = pc->setup_problem();
    if (!error.empty()) return nullptr;
    return pc;
}

}  // namespace sim
