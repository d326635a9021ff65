#include "machines/sim/sim_pc.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "machines/pci_config.h"
#include "machines/sim/card/card.h"

namespace sim {

namespace {

// I/O and memory windows handed to the cards in the order they are listed.
constexpr uint16_t FIRST_IO_BASE = 0xE800;
constexpr uint16_t IO_WINDOW = 0x100;
constexpr uint32_t FIRST_MEM_BASE = 0xFEBFF000u;
constexpr uint32_t MEM_WINDOW = 0x1000;

// An event this close is waited for by spinning: a sleep would wake it late by more
// than a short frame's wire time.
constexpr uint64_t SPIN_WAIT_NS = 200'000;
// After work, the thread keeps looking for more this long before it sleeps: a run that
// sends frame after frame then never waits for the thread to wake.
constexpr uint64_t SPIN_IDLE_NS = 200'000;
constexpr unsigned long TIMER_SLACK_NS = 1000;
// Closer than this the spin no longer yields: a yield is a system call, and another
// thread that takes the processor meanwhile makes the event late by its time slice.
constexpr uint64_t SPIN_NO_YIELD_NS = 20'000;

// A program that let the machine catch up this recently is polling: it runs its own
// events as they fall due, and the machine thread need not spin for them.
constexpr uint64_t PROGRAM_POLLING_NS = 100'000;
// A polling program looks at the cables at most this often: between two looks the
// machine lock stays free for the other threads that need it (the timer tick's).
constexpr uint64_t INPUT_POLL_NS = 10'000;

uint64_t clock_ns() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

uint32_t mask_for(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

bool is_pic_port(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

}  // namespace

SimPc::SimPc(const MachineConfig& config) : config_(config) {
    pic_.set_line2_as_line9(config_.model_byte == Pic::AT_MODEL_BYTE);
    uint16_t io = FIRST_IO_BASE;
    uint32_t mem = FIRST_MEM_BASE;
    for (const CardConfig& c : config_.cards) {
        auto card = make_card(c, *this, io, mem);
        card->bus = c.bus;
        card->device = c.device;
        card->function = c.function;
        cards_.push_back(std::move(card));
        io = static_cast<uint16_t>(io - IO_WINDOW);
        mem -= MEM_WINDOW;
    }
    note_input_to_poll();
}

SimPc::~SimPc() { stop(); }

std::string SimPc::setup_problem() const {
    for (const auto& c : cards_) {
        SetupProblem p = c->setup_problem();
        if (!p.what.empty()) return machine_file_error(config_.source, p.line, p.key, p.what);
    }
    return "";
}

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
    int shift = (port - pci::CONFIG_DATA) * 8;
    return (dword >> shift) & mask_for(width);
}

void SimPc::config_data_write(uint16_t port, uint32_t value, int width) {
    if (!(config_address_ & pci::CONFIG_ENABLE)) return;
    pci::ConfigTarget at = pci::config_target(config_address_);
    PciFunction* f = find_function(at.bus, at.device, at.function);
    if (f == nullptr) return;
    int shift = (port - pci::CONFIG_DATA) * 8;
    f->config_write(at.reg, value << shift, mask_for(width) << shift);
}

uint32_t SimPc::port_read(uint16_t port, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (port == pci::CONFIG_ADDRESS && width == 4) return config_address_;
    if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) return config_data_read(port, width);
    if (is_pic_port(port)) return pic_.read_port(port);
    for (auto& c : cards_) {
        uint16_t offset = 0;
        if (c->decodes_io(port, offset)) return c->io_read(offset, width) & mask_for(width);
    }
    return mask_for(width);  // nothing decodes the port
}

void SimPc::port_write(uint16_t port, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    value &= mask_for(width);
    if (port == pci::CONFIG_ADDRESS && width == 4) {
        config_address_ = value;
        return;
    }
    if (port >= pci::CONFIG_DATA && port < pci::CONFIG_DATA + 4) {
        config_data_write(port, value, width);
        return;
    }
    if (is_pic_port(port)) {
        pic_.write_port(port, static_cast<uint8_t>(value));
        notify_if_active();
        return;
    }
    for (auto& c : cards_) {
        uint16_t offset = 0;
        if (c->decodes_io(port, offset)) {
            c->io_write(offset, value, width);
            return;
        }
    }
}

uint32_t SimPc::mem_read(uint32_t address, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& c : cards_) {
        uint32_t offset = 0;
        if (c->decodes_mem(address, offset)) return c->mem_read(offset, width) & mask_for(width);
    }
    return mask_for(width);
}

void SimPc::mem_write(uint32_t address, uint32_t value, int width) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& c : cards_) {
        uint32_t offset = 0;
        if (c->decodes_mem(address, offset)) {
            c->mem_write(offset, value & mask_for(width), width);
            return;
        }
    }
}

uint8_t SimPc::pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if ((offset & 1) || offset > 0xFE) return pci::BIOS_BAD_REGISTER_NUMBER;
    PciFunction* f = find_function(bus, devfn >> 3, devfn & 7);
    if (f == nullptr) return pci::BIOS_DEVICE_NOT_FOUND;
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

void SimPc::notify_if_active() {
    if (pic_.output_active() && on_interrupt_request) on_interrupt_request();
}

bool SimPc::dma_read(uint32_t phys, void* dst, std::size_t n) { return memory_.read(phys, dst, n); }

bool SimPc::dma_write(uint32_t phys, const void* src, std::size_t n) {
    bool ok = memory_.write(phys, src, n);
    if (ok && on_memory_written) on_memory_written();
    return ok;
}

void SimPc::set_irq_level(int line, bool asserted) {
    pic_.set_level(line, asserted);
    notify_if_active();
}

uint64_t SimPc::now_ns() {
    if (manual_clock_.load(std::memory_order_relaxed)) return manual_now_.load(std::memory_order_relaxed);
    return clock_ns();
}

void SimPc::note_next_due() {
    next_due_.store(events_.empty() ? ~uint64_t{0} : events_.begin()->first.first, std::memory_order_relaxed);
}

void SimPc::note_input_to_poll() {
    bool any = false;
    for (auto& c : cards_) any = any || c->has_input_to_poll();
    input_to_poll_.store(any);
}

bool SimPc::program_polling(uint64_t now) const {
    return now - last_catch_up_ns_.load(std::memory_order_relaxed) < PROGRAM_POLLING_NS;
}

uint64_t SimPc::schedule(uint64_t delay_ns, std::function<void()> fn) {
    uint64_t id = next_event_id_++;
    uint64_t due = now_ns() + delay_ns;
    events_.emplace(std::make_pair(due, id), Event{due, std::move(fn)});
    event_due_[id] = due;
    note_next_due();
    kick();
    return id;
}

void SimPc::cancel(uint64_t event_id) {
    auto it = event_due_.find(event_id);
    if (it == event_due_.end()) return;
    events_.erase(std::make_pair(it->second, event_id));
    event_due_.erase(it);
    note_next_due();
}

void SimPc::run_due_locked() {
    for (;;) {
        note_next_due();
        if (events_.empty()) return;
        auto it = events_.begin();
        if (it->first.first > now_ns()) return;
        auto fn = std::move(it->second.fn);
        event_due_.erase(it->first.second);
        events_.erase(it);
        fn();
    }
}

void SimPc::kick() {
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        kicked_ = true;
        work_waiting_.store(true);
    }
    wake_.notify_all();
}

void SimPc::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        inbox_.push_back(std::move(fn));
        work_waiting_.store(true);
        posted_.store(true);
    }
    wake_.notify_all();
}

void SimPc::run_posted_locked() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        work.swap(inbox_);
        posted_.store(false);
        if (!kicked_) work_waiting_.store(false);
    }
    for (auto& fn : work) fn();
}

void SimPc::run_due_events() {
    uint64_t real = clock_ns();
    bool manual = manual_clock_.load(std::memory_order_relaxed);
    if (!manual) last_catch_up_ns_.store(real, std::memory_order_relaxed);
    bool poll = input_to_poll_.load() && real - last_input_poll_ns_.load(std::memory_order_relaxed) >= INPUT_POLL_NS;
    uint64_t now = manual ? manual_now_.load(std::memory_order_relaxed) : real;
    // The common case of a program that polls: nothing to take in, posted or due.
    // The lock is left alone then, so that a tight loop does not starve its other users.
    if (!poll && !posted_.load() && next_due_.load(std::memory_order_relaxed) > now) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Frames waiting on a cable come in on this thread, without waiting for the
    // cable's own thread to be woken.
    if (poll) {
        last_input_poll_ns_.store(real, std::memory_order_relaxed);
        for (auto& c : cards_) c->poll_input();
    }
    run_posted_locked();
    run_due_locked();
}

void SimPc::use_manual_clock() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    manual_now_.store(now_ns());
    manual_clock_ = true;
}

void SimPc::advance_clock(uint64_t ns) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    run_posted_locked();
    uint64_t target = manual_now_.load() + ns;
    while (!events_.empty() && events_.begin()->first.first <= target) {
        manual_now_.store(std::max(manual_now_.load(), events_.begin()->first.first));
        run_due_locked();
    }
    manual_now_.store(target);
}

void SimPc::machine_loop() {
    prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS);  // wire times are microseconds
    std::unique_lock<std::recursive_mutex> g(lock_);
    while (running_) {
        run_posted_locked();
        run_due_locked();
        if (!running_) break;
        bool timed = !events_.empty();
        uint64_t wait_ns = 0;
        if (timed) {
            uint64_t due = events_.begin()->first.first;
            uint64_t now = now_ns();
            if (due <= now) continue;
            wait_ns = due - now;
        }
        // While the program polls, it runs what falls due itself: the thread sleeps.
        bool spin = !program_polling(now_ns());
        if (spin && (!timed || wait_ns > SPIN_WAIT_NS)) {
            // Nothing due soon: look for new work a while before going to sleep.
            uint64_t until = now_ns() + std::min<uint64_t>(SPIN_IDLE_NS, timed ? wait_ns : SPIN_IDLE_NS);
            g.unlock();
            while (!work_waiting_.load() && now_ns() < until) std::this_thread::yield();
            g.lock();
            if (work_waiting_.load()) {
                std::lock_guard<std::mutex> in(inbox_lock_);
                kicked_ = false;
                work_waiting_.store(!inbox_.empty());
                continue;
            }
            if (timed) {
                uint64_t now = now_ns();
                uint64_t due = events_.empty() ? now : events_.begin()->first.first;
                if (due <= now) continue;
                wait_ns = due - now;
            }
        }
        if (spin && timed && wait_ns <= SPIN_WAIT_NS) {
            uint64_t due = now_ns() + wait_ns;
            g.unlock();
            for (uint64_t now = now_ns(); now < due && !work_waiting_.load(); now = now_ns()) {
                if (due - now > SPIN_NO_YIELD_NS) std::this_thread::yield();
                else cpu_relax();
            }
            g.lock();
            continue;
        }
        // Sleep without the machine lock; schedule(), post() and stop() wake us.
        std::unique_lock<std::mutex> in(inbox_lock_);
        g.unlock();
        auto ready = [this] { return kicked_ || !inbox_.empty(); };
        if (!timed) wake_.wait(in, ready);
        else wake_.wait_for(in, std::chrono::nanoseconds(wait_ns), ready);
        kicked_ = false;
        work_waiting_.store(!inbox_.empty());
        in.unlock();
        g.lock();
    }
}

void SimPc::start() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (running_) return;
    running_ = true;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { machine_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void SimPc::stop() {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!running_) return;
        running_ = false;
    }
    kick();
    if (thread_.joinable()) thread_.join();
}

std::string SimPc::control(const std::string& command) {
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error: empty command";
    std::size_t index = 0;
    if (words[0] == "card") {
        if (words.size() < 3) return "error: usage: card N COMMAND...";
        char* end = nullptr;
        unsigned long n = std::strtoul(words[1].c_str(), &end, 10);
        if (*end != 0 || n >= cards_.size()) return "error: no card " + words[1];
        index = n;
        words.erase(words.begin(), words.begin() + 2);
    }
    if (cards_.empty()) return "error: the machine has no card";
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string answer = cards_[index]->control(words);
    note_input_to_poll();  // the command may have plugged or pulled a udp cable
    kick();
    return answer;
}

std::unique_ptr<SimPc> machine_from_environment(std::string& error) {
    MachineConfig config = builtin_machine();
    const char* path = std::getenv("ZNTEST_MACHINE");
    if (path != nullptr && *path != 0) {
        if (!load_machine_file(path, config, error)) return nullptr;
    }
    auto pc = std::make_unique<SimPc>(config);
    error = pc->setup_problem();
    if (!error.empty()) return nullptr;
    return pc;
}

}  // namespace sim
