/*
 * Puts a PCI network card, opened through VFIO or simulated, behind the program's port, memory,
 * configuration and DMA calls, next to an emulated interrupt controller. Slots only describe
 * cards: the first access that needs one goes through card_for, which claims a slot, and state_
 * moves from open to claimed or refused, and from claimed to torn_down. A claimed card's INTx
 * arrives on an eventfd, raises a level on the PIC and stays pending until the program
 * acknowledges or masks the line. Shared state is guarded by lock_, which the _locked methods
 * expect to be held already; emergency_stop works without it, through the atomic to_stop_.
 */
#include "machines/host/host_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "machines/host/sim_function.h"
#include "machines/host/sysfs.h"
#include "machines/host/trace.h"
#include "machines/host/vfio_function.h"
#include "machines/pci_config.h"
#include "machines/sim/machine_file.h"
#include "machines/sim/sim_pc.h"

namespace host {

namespace {

// Configuration header.
constexpr uint32_t NETWORK_CLASS = 0x02;
constexpr uint16_t PMCSR = 4;  // within the power management capability
constexpr uint32_t BAR_IO = 1u << 0;
constexpr uint32_t BAR_MEM_TYPE_MASK = 0x6;
constexpr uint32_t BAR_MEM_64 = 0x4;

// The controller's registers: CSRn at 8 n.
constexpr uint64_t CSR0 = 0x00, CSR6 = 0x30, CSR7 = 0x38;
constexpr uint32_t CSR0_SOFTWARE_RESET = 1u << 0;
constexpr uint32_t CSR6_START_RECEIVE = 1u << 1;
constexpr uint32_t CSR6_START_TRANSMIT = 1u << 13;
constexpr long RESET_SETTLE_NS = 2'000'000;  // the family's reset takes well under 2 ms
constexpr long D0_SETTLE_NS = 10'000'000;    // D3hot to D0

// Doubles as the value of a read that nothing answers: all ones in the width asked for. A width
// other than 1 or 2 counts as 4.
uint32_t mask_for(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }
bool is_pic_port(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

// nanosleep puts the time still to run back into t when a signal interrupts it, so the loop sleeps
// only the remainder. ns goes straight into tv_nsec and must stay below one second.
void pause_ns(long ns) {
    timespec t{0, ns};
    while (nanosleep(&t, &t) != 0) {
    }
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
    return buf;
}

// The name as sysfs writes it, with the PCI domain fixed at 0000: bus 2, device 5, function 0
// gives "0000:02:05.0".
std::string kernel_name(int bus, int device, int function) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0000:%02x:%02x.%x", bus & 0xFF, device & 0x1F, function & 7);
    return buf;
}

}  // namespace

// Silences the card for teardown_locked and emergency_stop: power first, then the registers, then
// bus mastering. A negative regs_bar skips the registers, but bus mastering is still turned off.
// It takes no lock, since emergency_stop calls it from a fatal signal.
void quiet_controller(PciFunction& f, int regs_bar) {
    // A card left in a low power state decodes nothing: back to D0 first.
    if (f.config_read(pci::STATUS, 2) & pci::STATUS_CAPABILITIES) {
        // The low two bits of a capability pointer are reserved and masked off.
        uint8_t at = static_cast<uint8_t>(f.config_read(pci::CAPABILITY_POINTER, 1) & 0xFC);
        // Capabilities lie from 40h up, so a pointer of 0 ends the walk. The 192 bytes from 40h to
        // FFh hold at most 48 aligned entries, which makes 48 hops enough for a whole list and
        // stops one that loops back on itself.
        for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
            if (f.config_read(at, 1) == pci::PM_CAPABILITY_ID) {
                uint16_t pmcsr = static_cast<uint16_t>(f.config_read(static_cast<uint16_t>(at + PMCSR), 2));
                if (pmcsr & pci::PM_STATE_MASK) {
                    // State bits of zero mean D0. The PME status bit is cleared by writing a one
                    // to it, so it is written as zero to leave it as it was.
                    f.config_write(static_cast<uint16_t>(at + PMCSR), pmcsr & ~(pci::PM_STATE_MASK | pci::PM_PME_STATUS), 2);
                    pause_ns(D0_SETTLE_NS);
                }
                break;
            }
            // The byte after a capability's ID points to the next capability.
            at = static_cast<uint8_t>(f.config_read(static_cast<uint16_t>(at + 1), 1) & 0xFC);
        }
    }
    if (regs_bar >= 0) {
        uint32_t mode = f.bar_read(regs_bar, CSR6, 4);
        // Receive and transmit are stopped and the interrupt mask emptied before the reset; the
        // other CSR6 bits are written back as read.
        f.bar_write(regs_bar, CSR6, mode & ~(CSR6_START_RECEIVE | CSR6_START_TRANSMIT), 4);
        f.bar_write(regs_bar, CSR7, 0, 4);
        f.bar_write(regs_bar, CSR0, CSR0_SOFTWARE_RESET, 4);
        pause_ns(RESET_SETTLE_NS);
    }
    // Without the bus master bit the card can start no more DMA, even where no register window was
    // found to reset it through.
    uint16_t command = static_cast<uint16_t>(f.config_read(pci::COMMAND, 2));
    f.config_write(pci::COMMAND, command & ~pci::COMMAND_BUS_MASTER, 2);
}

HostMachine::HostMachine(uint8_t video_mode, uint8_t model_byte) : video_mode_(video_mode), model_byte_(model_byte) {
    pic_.set_line2_as_line9(model_byte == Pic::AT_MODEL_BYTE);
    // Written once by stop() to wake intx_loop out of its endless poll. If it cannot be created,
    // start_intx_thread_locked starts no thread, as nothing could end it.
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// stop() joins the thread that polls stop_fd_, so the descriptor is closed only after that.
HostMachine::~HostMachine() {
    stop();
    if (stop_fd_ >= 0) close(stop_fd_);
}

// A slot at an address already in the list replaces the earlier one. claimed_slot_ points into
// slots_, so the list has to be complete before a card is claimed.
void HostMachine::add_slot(Slot slot) {
    std::lock_guard<std::mutex> g(lock_);
    for (Slot& s : slots_) {
        if (s.bus == slot.bus && s.device == slot.device && s.function == slot.function) {
            s = std::move(slot);
            return;
        }
    }
    slots_.push_back(std::move(slot));
}

Slot* HostMachine::slot_at(int bus, int device, int function) {
    for (Slot& s : slots_)
        if (s.bus == bus && s.device == device && s.function == function) return &s;
    return nullptr;
}

// The slot that the last write to CONFIG_ADDRESS selects, or null if the enable bit is clear or no
// slot has that address.
Slot* HostMachine::named_slot() {
    if (!(config_address_ & pci::CONFIG_ENABLE)) return nullptr;
    pci::ConfigTarget at = pci::config_target(config_address_);
    return slot_at(at.bus, at.device, at.function);
}

std::string HostMachine::driver_message(const Slot& s) const {
    uint32_t id = s.read_config(0x00, 4);
    const std::string dev = "/sys/bus/pci/devices/" + s.name;
    // Register 0 holds the vendor in its low half and the device in its high half: 56781234h
    // prints as 1234:5678.
    return "host machine: the card " + s.name + " (" + hex4(id) + ":" + hex4(id >> 16) +
           ") is held by the kernel driver " + s.driver +
           "; nothing was done to it. To hand it over (the PC loses what that driver gave it), as root:\n"
           "  modprobe vfio-pci\n"
           "  echo " + s.name + " > " + dev + "/driver/unbind\n"
           "  echo vfio-pci > " + dev + "/driver_override\n"
           "  echo " + s.name + " > /sys/bus/pci/drivers_probe\n"
           "and to give it back afterwards:\n"
           "  echo " + s.name + " > " + dev + "/driver/unbind\n"
           "  echo > " + dev + "/driver_override\n"
           "  echo " + s.name + " > /sys/bus/pci/drivers_probe";
}

// Opens the wanted slot, or the one named by CONFIG_ADDRESS when wanted is null, and makes it the
// machine's card. Class and driver are checked before the slot is opened, so a refusal on either
// count leaves the device untouched. On false, message says why and state_ is unchanged; card_for
// then turns it into refused.
bool HostMachine::claim_locked(Slot* wanted, std::string& message) {
    Slot* s = wanted != nullptr ? wanted : named_slot();
    if (s == nullptr) {
        message = "host machine: the program reached for a card before it had chosen one; nothing was touched";
        return false;
    }
    // The class code fills the upper 24 bits of the register: 02000010h gives 020000h, whose top
    // byte 02h passes as a network controller.
    uint32_t class_code = s->read_config(pci::CLASS_REVISION, 4) >> 8;
    if ((class_code >> 16) != NETWORK_CLASS) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06X", class_code & 0xFFFFFF);
        message = "host machine: " + s->name + " (class " + buf +
                  "h) is not a network controller; the host machine writes to no other device";
        return false;
    }
    // An empty driver name means that no kernel driver holds the card, and the claim goes on to
    // open it.
    if (!s->driver.empty() && s->driver != "vfio-pci") {
        message = driver_message(*s);
        return false;
    }
    std::string error;
    std::unique_ptr<PciFunction> f = s->open ? s->open(error) : nullptr;
    if (f == nullptr) {
        message = error.empty() ? "host machine: " + s->name + " cannot be opened" : error;
        return false;
    }
    // Where the card's BARs lie, as its configuration space gives them.
    windows_.clear();
    regs_bar_ = -1;
    for (int i = 0; i < BAR_COUNT; ++i) {
        BarInfo b = f->bar(i);
        uint32_t v = f->config_read(static_cast<uint16_t>(pci::FIRST_BAR + 4 * i), 4);
        bool upper_half_follows = !(v & BAR_IO) && (v & BAR_MEM_TYPE_MASK) == BAR_MEM_64;
        // A 64-bit memory BAR keeps its upper half in the next register. The program's addresses
        // are 32 bits wide, so a BAR with a nonzero upper half gets no window.
        uint32_t upper = upper_half_follows && i + 1 < BAR_COUNT
                             ? f->config_read(static_cast<uint16_t>(pci::FIRST_BAR + 4 * (i + 1)), 4)
                             : 0;
        if (b.present && b.size > 0 && upper == 0) {
            // The low bits are flags, two for I/O and four for memory: an I/O BAR reading E001h
            // has its base at E000h. A base of zero is unassigned and is left out.
            Window w{i, b.io, b.io ? (v & ~3u) : (v & ~0xFu), b.size};
            if (w.base != 0) windows_.push_back(w);
        }
        // The next register was the upper half of this BAR and must not be taken for a BAR of its
        // own.
        if (upper_half_follows) ++i;
    }
    // The registers are reached through the first I/O window if there is one, otherwise through
    // the first memory window; with neither, regs_bar_ stays -1.
    for (const Window& w : windows_)
        if (w.io && regs_bar_ < 0) regs_bar_ = w.bar;
    for (const Window& w : windows_)
        if (!w.io && regs_bar_ < 0) regs_bar_ = w.bar;
    if (!f->map_pool(POOL_BYTES, pool_, error)) {
        message = error;
        windows_.clear();
        return false;
    }
    allocator_.reset(pool_);
    // VFIO turns on decoding but leaves bus mastering to the program.
    uint16_t command = static_cast<uint16_t>(f->config_read(pci::COMMAND, 2));
    f->config_write(pci::COMMAND, command | pci::COMMAND_BUS_MASTER, 2);
    uint8_t line = static_cast<uint8_t>(f->config_read(pci::INTERRUPT_LINE, 1));
    line_ = line <= 15 ? line : -1;
    intx_fd_ = line_ >= 0 ? f->intx_eventfd() : -1;
    // on_memory_written is looked up at the time of the call, so a handler installed after the
    // claim is used too.
    f->on_memory_written = [this] {
        if (on_memory_written) on_memory_written();
    };
    if (line_ >= 0 && intx_fd_ < 0)
        machine_message("host machine: the kernel delivers no INTx of " + s->name +
                        ": the tests that wait for the card's interrupt will fail");
    // Nothing below can fail, so the members change together. to_stop_ is set before
    // function_->start(), so that a fault from then on finds the card to quiet.
    function_ = std::move(f);
    claimed_slot_ = s;
    state_ = State::claimed;
    to_stop_.store(function_.get());
    claimed_.store(true);
    function_->start();
    // If the claim comes before start(), start() launches the thread instead.
    if (started_) start_intx_thread_locked();
    return true;
}

// Returns the claimed card, claiming one on first need, or null after a refusal or teardown. On a
// refusal the lock is released around end_run, because ending the run may call stop(), which takes
// the same lock. state_ is already refused by then, so another thread cannot try the claim again.
PciFunction* HostMachine::card_for(Slot* wanted, std::unique_lock<std::mutex>& g) {
    if (state_ == State::claimed) return function_.get();
    if (state_ != State::open) return nullptr;
    std::string message;
    if (claim_locked(wanted, message)) return function_.get();
    state_ = State::refused;
    refusal_ = message;
    auto end = end_run;
    g.unlock();
    if (end) end(REFUSED_STATUS, message);
    g.lock();
    return nullptr;
}

// The whole access has to lie inside the window. With base E000h and size 80h, four bytes at E07Ch
// end exactly at 80h and fit; four at E07Eh do not. The 64-bit sum keeps a high offset from
// wrapping round.
const HostMachine::Window* HostMachine::window_for(bool io, uint32_t address, int width) const {
    if (state_ != State::claimed) return nullptr;
    for (const Window& w : windows_) {
        if (w.io != io || address < w.base) continue;
        uint64_t offset = address - w.base;
        if (offset + static_cast<uint64_t>(width) <= w.size) return &w;
    }
    return nullptr;
}

uint32_t HostMachine::config_data_read(uint16_t port, int width) {
    Slot* s = named_slot();
    if (s == nullptr) return mask_for(width);  // no device answers: the bridge reads all ones
    // The address register names a dword and the port picks the byte in it: 10h in the low byte
    // and CONFIG_DATA + 2 give offset 12h. An access that would run past the dword, such as two
    // bytes at byte 3, is not carried out.
    uint16_t offset = static_cast<uint16_t>((config_address_ & 0xFC) + (port - pci::CONFIG_DATA));
    if ((offset & 3) + width > 4) return mask_for(width);
    // Before a claim the slot's own reader answers, so the program can scan the bus without
    // claiming a card.
    if (state_ == State::claimed && s == claimed_slot_) return function_->config_read(offset, width);
    return s->read_config ? s->read_config(offset, width) : mask_for(width);
}

void HostMachine::refuse_write_once(const std::string& device, const std::string& why) {
    // insert reports whether the pair is new, so a program that repeats a refused write gets one
    // message per device and reason.
    if (!refused_writes_.insert(device + why).second) return;
    machine_message("host machine: refused a configuration write to " + device + ": " + why);
}

// The common path of port and BIOS configuration writes. A write while no card is claimed claims
// its target, and from then on only that card is written. Returns true only if the write was
// passed to the card.
bool HostMachine::config_write_checked(Slot* target, uint16_t offset, uint32_t value, int width,
                                       std::unique_lock<std::mutex>& g) {
    if (state_ == State::claimed && target != claimed_slot_) {
        refuse_write_once(target->name, "only the selected card " + claimed_slot_->name + " is written");
        return false;
    }
    PciFunction* f = card_for(target, g);
    if (f == nullptr || target != claimed_slot_) return false;
    // Tests for overlap, so a write touching a single byte of the BARs or the ROM address is
    // refused. Two bytes at 0Eh end just below the first BAR at 10h and pass. The windows worked
    // out at the claim depend on these registers staying as they are.
    if ((offset < pci::BARS_END && offset + width > pci::FIRST_BAR) || (offset < pci::ROM + 4 && offset + width > pci::ROM)) {
        refuse_write_once(target->name, "its address ranges are the kernel's to assign");
        return false;
    }
    f->config_write(offset, value, width);
    return true;
}

void HostMachine::config_data_write(uint16_t port, uint32_t value, int width, std::unique_lock<std::mutex>& g) {
    Slot* s = named_slot();
    if (s == nullptr) return;
    uint16_t offset = static_cast<uint16_t>((config_address_ & 0xFC) + (port - pci::CONFIG_DATA));
    if ((offset & 3) + width > 4) return;
    config_write_checked(s, offset, value, width, g);
}

bool HostMachine::line_in_service() const {
    if (line_ < 0) return false;
    int input = pic_.input_of(line_);
    // The upper part of the input number picks the PIC, the low three bits its line: input 11 is
    // bit 3 of the second PIC.
    return pic_.in_service(input >> 3) & (1u << (input & 7));
}

bool HostMachine::line_masked() const {
    // A card without a usable line counts as masked.
    if (line_ < 0) return true;
    int input = pic_.input_of(line_);
    return pic_.mask(input >> 3) & (1u << (input & 7));
}

// The line's request ends when its end-of-interrupt is sent, or when the program
// masks it before it was taken; the kernel then unmasks the card's INTx, which comes
// again at once if the card still asserts it.
void HostMachine::pic_write_locked(uint16_t port, uint8_t value) {
    // Taken before the write, so that an end-of-interrupt shows as a change from in service to not
    // in service.
    bool was_in_service = line_in_service();
    pic_.write_port(port, value);
    if (level_ && state_ == State::claimed) {
        bool ended = was_in_service && !line_in_service();
        // The odd ports, 21h and A1h, carry the interrupt mask.
        bool masked_waiting = (port & 1) && line_masked() && !line_in_service();
        if (ended || masked_waiting) {
            // The line is lowered before the card is unmasked, so an interrupt that comes again
            // counts as a new arrival.
            level_ = false;
            pic_.set_level(line_, false);
            function_->intx_unmask();
        }
    }
    // The write may have uncovered a request on some other line, so the output is looked at in
    // every case.
    notify_if_active();
}

void HostMachine::intx_arrived_locked() {
    if (state_ != State::claimed || line_ < 0) return;
    level_ = true;
    pic_.set_level(line_, true);
    notify_if_active();
}

// The card's interrupt is looked for after each of its register accesses too: one
// that the access itself raised reaches the program before its next step, as an
// interrupt does on the PC, and not only when the machine's thread is scheduled.
void HostMachine::take_intx_locked() {
    if (intx_fd_ < 0 || state_ != State::claimed) return;
    uint64_t count = 0;
    // intx_loop, run_due and the register accesses compete for the same count under lock_, and the
    // first to read it delivers the interrupt. The descriptor must not block: the loop may find
    // the count already taken, and waiting here would keep lock_ held.
    if (read(intx_fd_, &count, sizeof count) == sizeof count && count > 0) intx_arrived_locked();
}

void HostMachine::notify_if_active() {
    // Called with lock_ held, so the handler must not call back into a method that takes the lock.
    if (pic_.output_active() && on_interrupt_request) on_interrupt_request();
}

void HostMachine::intx_loop() {
    for (;;) {
        pollfd fds[2] = {{intx_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        // A failed poll, for instance one interrupted by a signal, is simply repeated; revents is
        // not valid then.
        if (n < 0) continue;
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLIN) {
            std::lock_guard<std::mutex> g(lock_);
            take_intx_locked();
        }
    }
}

void HostMachine::start_intx_thread_locked() {
    if (intx_fd_ < 0 || stop_fd_ < 0 || intx_thread_.joinable()) return;
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator. Blocking everything around the
    // creation keeps process signals off this thread, and the caller's own mask is put back
    // afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    intx_thread_ = std::thread([this] { intx_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Configuration and PIC ports are answered without a card; a read of any other port claims one.
// The address register answers only to four-byte accesses, and narrower ones at its port go on to
// the card's windows.
uint32_t HostMachine::port_read(uint16_t port, int width) {
    std::unique_lock<std::mutex> g(lock_);
    if (port == pci::CONFIG_ADDRESS && width == 4) return config_address_;
    if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) return config_data_read(port, width);
    if (is_pic_port(port)) return pic_.read_port(port);
    if (card_for(nullptr, g) == nullptr) return mask_for(width);
    const Window* w = window_for(true, port, width);
    if (w == nullptr) return mask_for(width);  // nothing else of the port space is reachable
    uint32_t v = function_->bar_read(w->bar, port - w->base, width) & mask_for(width);
    take_intx_locked();
    return v;
}

void HostMachine::port_write(uint16_t port, uint32_t value, int width) {
    std::unique_lock<std::mutex> g(lock_);
    // Bits above the access width are dropped before the value reaches the address register, the
    // PIC or the card.
    value &= mask_for(width);
    if (port == pci::CONFIG_ADDRESS && width == 4) {
        config_address_ = value;
        return;
    }
    if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) {
        config_data_write(port, value, width, g);
        return;
    }
    if (is_pic_port(port)) {
        pic_write_locked(port, static_cast<uint8_t>(value));
        return;
    }
    if (card_for(nullptr, g) == nullptr) return;
    if (const Window* w = window_for(true, port, width)) {
        function_->bar_write(w->bar, port - w->base, value, width);
        take_intx_locked();
    }
}

// Reading memory claims the card just as a port access does, and an address outside its memory
// windows reads as all ones.
uint32_t HostMachine::mem_read(uint32_t address, int width) {
    std::unique_lock<std::mutex> g(lock_);
    if (card_for(nullptr, g) == nullptr) return mask_for(width);
    const Window* w = window_for(false, address, width);
    if (w == nullptr) return mask_for(width);
    uint32_t v = function_->bar_read(w->bar, address - w->base, width) & mask_for(width);
    take_intx_locked();
    return v;
}

void HostMachine::mem_write(uint32_t address, uint32_t value, int width) {
    std::unique_lock<std::mutex> g(lock_);
    if (card_for(nullptr, g) == nullptr) return;
    if (const Window* w = window_for(false, address, width)) {
        function_->bar_write(w->bar, address - w->base, value & mask_for(width), width);
        take_intx_locked();
    }
}

// devfn holds the device in its upper five bits and the function in the lower three: 28h is device
// 5, function 0. An odd offset or one past FEh is rejected before the slot is looked up, so it
// never leads to a claim.
uint8_t HostMachine::pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    std::unique_lock<std::mutex> g(lock_);
    if ((offset & 1) || offset > 0xFE) return pci::BIOS_BAD_REGISTER_NUMBER;
    Slot* s = slot_at(bus, devfn >> 3, devfn & 7);
    if (s == nullptr) return pci::BIOS_DEVICE_NOT_FOUND;
    return config_write_checked(s, offset, value, 2, g) ? pci::BIOS_SUCCESSFUL : pci::BIOS_SET_FAILED;
}

// The pool is mapped only as part of a claim, so asking for memory claims the card as well.
// Returns null when the claim is refused or the machine has been torn down.
void* HostMachine::dma_alloc(std::size_t bytes) {
    std::unique_lock<std::mutex> g(lock_);
    if (card_for(nullptr, g) == nullptr || state_ != State::claimed) return nullptr;
    return allocator_.alloc(bytes);
}

void HostMachine::dma_free(void* block) {
    std::lock_guard<std::mutex> g(lock_);
    allocator_.free(block);
}

uint32_t HostMachine::phys_addr(const void* p) {
    std::lock_guard<std::mutex> g(lock_);
    return allocator_.bus_address(p);
}

void HostMachine::raise_irq(int line) {
    std::lock_guard<std::mutex> g(lock_);
    // A pulse leaves level_ alone, so it does not by itself lead to an unmasking of the card's
    // INTx.
    pic_.pulse(line);
    notify_if_active();
}

int HostMachine::interrupt_acknowledge() {
    std::lock_guard<std::mutex> g(lock_);
    return pic_.acknowledge();
}

void HostMachine::run_due() {
    std::lock_guard<std::mutex> g(lock_);
    // Periodic work must not claim a card, so this checks the state instead of calling card_for.
    if (state_ != State::claimed) return;
    take_intx_locked();
    function_->run_due();
}

void HostMachine::start() {
    std::lock_guard<std::mutex> g(lock_);
    started_ = true;
    if (state_ == State::claimed) start_intx_thread_locked();
}

// Acts only on a claimed card, so a second call does nothing. The card is quieted and reset before
// its pool is unmapped, since it could otherwise still be moving data into that memory.
void HostMachine::teardown_locked() {
    if (state_ != State::claimed) return;
    state_ = State::torn_down;
    trace_line(trace_fd_, "teardown");
    // The exchange hands the card to either this teardown or emergency_stop, so that the two do
    // not both run the quieting sequence.
    if (PciFunction* f = to_stop_.exchange(nullptr)) quiet_controller(*f, regs_bar_);
    function_->reset();
    if (level_) pic_.set_level(line_, false);
    level_ = false;
    function_->unmap_pool(pool_);
    allocator_.reset(DmaPool{});
}

void HostMachine::stop() {
    // The thread is joined before lock_ is taken: intx_loop needs the lock to deliver an
    // interrupt, and joining while holding it could wait forever.
    if (intx_thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(stop_fd_, &one, sizeof one);
        (void)n;
        intx_thread_.join();
    }
    std::lock_guard<std::mutex> g(lock_);
    started_ = false;
    teardown_locked();
}

// Meant for a fatal signal, where the faulting thread may itself hold lock_; taking the lock here
// could hang the process.
void HostMachine::emergency_stop() {
    PciFunction* f = to_stop_.exchange(nullptr);
    if (f == nullptr) return;
    trace_line(trace_fd_, "emergency-stop");
    if (!f->crash_access_begin()) {
        to_stop_.store(f);  // not stopped: left to a teardown, should one still come
        return;
    }
    quiet_controller(*f, regs_bar_);
    f->crash_access_end();
}

std::string HostMachine::control(const std::string& command) {
    if (!control_) return "error: the host machine takes no control commands";
    return control_(command);
}

// A teardown leaves claimed_slot_ set, so the name can still be asked for after the run.
std::string HostMachine::claimed_name() const {
    std::lock_guard<std::mutex> g(lock_);
    return claimed_slot_ != nullptr ? claimed_slot_->name : "";
}

std::string HostMachine::refusal() const {
    std::lock_guard<std::mutex> g(lock_);
    return refusal_;
}

std::size_t HostMachine::dma_bytes_in_use() const {
    std::lock_guard<std::mutex> g(lock_);
    return allocator_.bytes_in_use();
}

DmaPool HostMachine::pool() const {
    std::lock_guard<std::mutex> g(lock_);
    return pool_;
}

// Builds the machine and its list of slots but opens no card; that waits for the claim. An empty
// variable counts as unset. On failure it returns null with the reason in error.
std::unique_ptr<Machine> machine_from_environment(std::string& error) {
    const char* sysfs = std::getenv("ZNTEST_HOST_SYSFS");
    const char* backing = std::getenv("ZNTEST_HOST_BACKING");
    const char* noiommu = std::getenv("ZNTEST_HOST_NOIOMMU");
    const char* trace = std::getenv("ZNTEST_HOST_TRACE");
    bool backed = backing != nullptr && *backing != 0;
    // A backing file supplies simulated cards, so root is asked for only without one.
    if (!backed && geteuid() != 0) {
        error = "host machine: needs root (the PCI configuration files past their first 64 bytes, and VFIO); "
                "run zntest as root";
        return nullptr;
    }
    VfioOptions options;
    if (sysfs != nullptr && *sysfs != 0) options.sysfs_root = sysfs;
    options.noiommu = noiommu != nullptr && std::string(noiommu) == "1";
    int trace_fd = -1;
    if (trace != nullptr && *trace != 0) {
        trace_fd = open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (trace_fd < 0) {
            error = std::string("host machine: the trace file ") + trace + " cannot be written";
            return nullptr;
        }
    }

    sim::MachineConfig config;  // the BIOS bytes of the simulated PC
    std::shared_ptr<sim::SimPc> pc;
    if (backed) {
        if (!sim::load_machine_file(backing, config, error)) return nullptr;
        // A real PC keeps real time: the card behind it does too.
        config.virtual_clock = false;
        // Shared by the slot readers, the openers and the control handler, so the simulated PC
        // lives as long as any of them.
        pc = std::make_shared<sim::SimPc>(config);
    }
    auto machine = std::make_unique<HostMachine>(config.video_mode, config.model_byte);
    machine->set_trace(trace_fd);
    for (const SysfsDevice& d : list_pci_devices(options.sysfs_root)) {
        auto file = std::make_shared<ConfigFile>(d.path + "/config");
        if (!file->problem().empty())
            machine_message("host machine: the configuration file of " + d.name + " " + file->problem() +
                            "; the device reads as absent");
        Slot s;
        s.bus = d.bus;
        s.device = d.device;
        s.function = d.function;
        s.name = d.name;
        s.driver = d.driver;
        s.read_config = [file](uint16_t offset, int width) { return file->read(offset, width); };
        // d is captured by value, because the opener runs long after this loop has ended.
        s.open = [d, options, trace_fd](std::string& why) { return traced(open_vfio(d, options, why), trace_fd); };
        machine->add_slot(std::move(s));
    }
    // Added after the sysfs devices, so a simulated card replaces a real one at the same address.
    if (backed) {
        for (std::size_t i = 0; i < config.cards.size(); ++i) {
            const sim::CardConfig& c = config.cards[i];
            Slot s;
            s.bus = static_cast<uint8_t>(c.bus);
            s.device = static_cast<uint8_t>(c.device);
            s.function = static_cast<uint8_t>(c.function);
            s.name = kernel_name(c.bus, c.device, c.function);
            uint8_t b = s.bus, dv = s.device, fn = s.function;
            s.read_config = [pc, b, dv, fn](uint16_t offset, int width) {
                return SimFunction::peek_config(*pc, b, dv, fn, offset, width);
            };
            std::string name = s.name;
            s.open = [pc, i, b, dv, fn, name, trace_fd](std::string&) {
                return traced(std::make_unique<SimFunction>(pc, i, b, dv, fn, name), trace_fd);
            };
            machine->add_slot(std::move(s));
        }
        machine->set_control([pc](const std::string& command) { return pc->control(command); });
    }
    return machine;
}

}  // namespace host
