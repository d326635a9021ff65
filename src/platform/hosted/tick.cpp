// The system timer: IRQ 0 every 54.925 ms (65536 counts of the 1.193182 MHz timer),
// and the default handler of vector 8 that keeps the time of day.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

constexpr long TICK_PERIOD_NS = 54925000L;

std::atomic<uint32_t> g_ticks{0};
std::atomic<bool> g_running{false};
std::atomic<Machine*> g_ticking_machine{nullptr};  // a machine that raises the tick itself
std::thread* g_thread = nullptr;  // never destroyed while running

// The thread sleeps to each tick's time on the monotonic clock, and wakes at once when
// the tick stops (the end of the run does not wait out a period).
std::mutex& g_sleep_lock = *new std::mutex;
std::condition_variable& g_stop = *new std::condition_variable;

void tick_loop() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(g_sleep_lock);
    while (g_running.load()) {
        next += std::chrono::nanoseconds(TICK_PERIOD_NS);
        if (g_stop.wait_until(lock, next, [] { return !g_running.load(); })) break;
        lock.unlock();
        if (Machine* m = current_machine()) m->raise_irq(0);
        lock.lock();
    }
}

}  // namespace

namespace hosted {

void tick_start() {
    if (g_running.exchange(true)) return;
    Machine* m = current_machine();
    if (m != nullptr && m->start_tick(TICK_PERIOD_NS)) {
        g_ticking_machine.store(m);
        return;
    }
    // The tick thread leaves every signal to the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    g_thread = new std::thread(tick_loop);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void tick_stop() {
    if (!g_running.exchange(false)) return;
    if (Machine* m = g_ticking_machine.exchange(nullptr)) {
        m->stop_tick();
        return;
    }
    { std::lock_guard<std::mutex> lock(g_sleep_lock); }  // the thread sleeps already or sees the flag
    g_stop.notify_all();
    if (g_thread != nullptr) {
        g_thread->join();
        delete g_thread;
        g_thread = nullptr;
    }
}

uint32_t tick_count() { return g_ticks.load(); }

void default_tick_handler() {
    g_ticks.fetch_add(1);
    outp(0x20, 0x20);  // end of interrupt to the master controller
}

}  // namespace hosted

uint32_t elapsed_ms() {
    hosted::OpGuard g;  // a loop that waits on the clock lets the tick in
    // and lets the machine's devices catch up, as the delay loop does
    hosted::note_wait();
    if (Machine* m = current_machine()) m->idle_until(NO_DEADLINE_NS);
    return static_cast<uint32_t>(static_cast<uint64_t>(hosted::tick_count()) * 54925u / 1000u);
}

uint64_t monotonic_ns() {
    if (Machine* m = current_machine()) return m->clock_ns();
    return host_monotonic_ns();
}
