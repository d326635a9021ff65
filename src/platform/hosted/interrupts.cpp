// Interrupt dispatch. Requests from the machine (any thread) only set a flag; the
// program's own thread takes them at safe points, the way a processor takes an
// interrupt between two instructions: when the outermost platform operation returns,
// when interrupts are enabled again, and at every pass of a busy loop. At those points
// the program holds no lock and is not inside the allocator, so a handler may do
// whatever a platform operation does.
#include <pthread.h>

#include <atomic>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

std::atomic<bool> interrupt_pending{false};

namespace {

std::atomic<bool> g_ready{false};
pthread_t g_cpu_thread;
std::atomic<bool> g_if{true};           // the processor's interrupt flag
std::atomic<uint64_t> g_request_ns{0};  // when the oldest pending request was made
thread_local int t_in_op = 0;           // depth of platform operations on this thread
std::atomic<InterruptHandler> g_vectors[256];

void default_irq_handler_master() { outp(0x20, 0x20); }
void default_irq_handler_slave() {
    outp(0xA0, 0x20);
    outp(0x20, 0x20);
}

bool on_cpu_thread() { return g_ready.load() && pthread_equal(pthread_self(), g_cpu_thread); }

// Runs every pending request; called on the program's thread with no platform
// operation in progress and the interrupt flag set.
void dispatch() {
    Machine* m = current_machine();
    if (m == nullptr) return;
    for (;;) {
        interrupt_pending.store(false);
        ++t_in_op;
        int vector = m->interrupt_acknowledge();
        --t_in_op;
        if (vector < 0) return;
        g_if.store(false);  // the processor clears IF when it takes an interrupt
        InterruptHandler h = g_vectors[vector].load();
        if (h != nullptr) h();
        g_if.store(true);   // and the return from interrupt restores it
        if (!g_ready.load()) return;
    }
}

bool may_dispatch() { return t_in_op == 0 && g_if.load() && on_cpu_thread(); }

}  // namespace

namespace hosted {

void interrupts_init() {
    for (int v = 0; v < 256; ++v) g_vectors[v].store(nullptr);
    g_vectors[8].store(&default_tick_handler);
    for (int v = 9; v <= 0x0F; ++v) g_vectors[v].store(&default_irq_handler_master);
    for (int v = 0x70; v <= 0x77; ++v) g_vectors[v].store(&default_irq_handler_slave);
    g_cpu_thread = pthread_self();
    g_ready.store(true);
}

OpGuard::OpGuard() { ++t_in_op; }

OpGuard::~OpGuard() {
    if (--t_in_op != 0 || !on_cpu_thread()) return;
    display_frame_point();
    if (interrupt_pending.load(std::memory_order_relaxed) && g_if.load()) dispatch();
}

void request_interrupt() {
    if (!g_ready.load()) return;
    if (!interrupt_pending.exchange(true)) g_request_ns.store(host_monotonic_ns());
    key_wait_wakeup();  // a key wait on the program's thread stops to take it
}

bool interrupts_enabled() { return g_if.load(); }

bool on_program_thread() { return !g_ready.load() || on_cpu_thread(); }

uint64_t interrupt_request_ns() { return g_request_ns.load(); }

}  // namespace hosted

void take_pending_interrupts() {
    if (may_dispatch()) dispatch();
}

InterruptHandler get_vector(uint8_t vector) {
    hosted::OpGuard g;
    return g_vectors[vector].load();
}

void set_vector(uint8_t vector, InterruptHandler handler) {
    hosted::OpGuard g;
    g_vectors[vector].store(handler);
}

void disable_interrupts() { g_if.store(false); }

void enable_interrupts() {
    g_if.store(true);
    if (interrupt_pending.load() && may_dispatch()) dispatch();
}

void chain_interrupt(InterruptHandler handler) {
    if (handler != nullptr) handler();
}
