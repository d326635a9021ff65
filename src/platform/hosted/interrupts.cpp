// Interrupt dispatch: requests from the machine reach the program's thread as a
// real-time signal, whose handler runs the installed vector the way the processor
// would, honouring the interrupt flag and holding requests that arrive while a
// platform operation is in progress.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

const int INTERRUPT_SIGNAL = SIGRTMIN + 1;

std::atomic<bool> g_ready{false};
pthread_t g_cpu_thread;
std::atomic<bool> g_if{true};          // the processor's interrupt flag
std::atomic<bool> g_pending{false};    // a request waits for dispatch
thread_local int t_in_op = 0;          // depth of platform operations on this thread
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
        g_pending.store(false);
        ++t_in_op;
        int vector = m->interrupt_acknowledge();
        --t_in_op;
        if (vector < 0) return;
        g_if.store(false);  // the processor clears IF when it takes an interrupt
        InterruptHandler h = g_vectors[vector].load();
        if (h != nullptr) h();
        g_if.store(true);   // and the return from interrupt restores it
    }
}

void signal_handler(int) {
    int saved_errno = errno;
    if (t_in_op > 0 || !g_if.load()) {
        g_pending.store(true);
    } else {
        dispatch();
    }
    errno = saved_errno;
}

}  // namespace

namespace hosted {

void interrupts_init() {
    for (int v = 0; v < 256; ++v) g_vectors[v].store(nullptr);
    g_vectors[8].store(&default_tick_handler);
    for (int v = 9; v <= 0x0F; ++v) g_vectors[v].store(&default_irq_handler_master);
    for (int v = 0x70; v <= 0x77; ++v) g_vectors[v].store(&default_irq_handler_slave);

    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(INTERRUPT_SIGNAL, &sa, nullptr);
    g_cpu_thread = pthread_self();
    g_ready.store(true);
}

OpGuard::OpGuard() { ++t_in_op; }

OpGuard::~OpGuard() {
    if (--t_in_op == 0 && g_pending.load() && g_if.load() && on_cpu_thread()) dispatch();
}

void request_interrupt() {
    if (!g_ready.load()) return;
    g_pending.store(true);
    if (!on_cpu_thread()) pthread_kill(g_cpu_thread, INTERRUPT_SIGNAL);
}

bool interrupts_enabled() { return g_if.load(); }

}  // namespace hosted

InterruptHandler get_vector(uint8_t vector) { return g_vectors[vector].load(); }

void set_vector(uint8_t vector, InterruptHandler handler) { g_vectors[vector].store(handler); }

void disable_interrupts() { g_if.store(false); }

void enable_interrupts() {
    g_if.store(true);
    if (t_in_op == 0 && g_pending.load() && on_cpu_thread()) dispatch();
}

void chain_interrupt(InterruptHandler handler) {
    if (handler != nullptr) handler();
}
