#include "machines/sim/scheduler.h"

#include "machines/machine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>

namespace sim {

namespace {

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
// How often the machine thread looks in on a polling program: what falls due while the
// program stops polling without saying so (it lost the processor, or computes at
// length) is at most this late. Each look costs the program's processor a thread
// switch where the two share one.
constexpr uint64_t WATCH_NS = 2'000'000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

Scheduler::Scheduler(std::recursive_mutex& lock) : lock_(lock) {}

Scheduler::~Scheduler() { stop(); }

uint64_t Scheduler::host_ns() { return host_monotonic_ns(); }

uint64_t Scheduler::now_ns() const {
    switch (clock_.load(std::memory_order_relaxed)) {
    case Clock::manual: return now_ns_.load(std::memory_order_relaxed);
    case Clock::virtual_time:
        for (;;) {
            uint64_t seq = follow_seq_.load(std::memory_order_acquire);
            if (seq & 1) continue;
            uint64_t t = following_.load(std::memory_order_relaxed)
                             ? follow_base_ns_.load(std::memory_order_relaxed) + host_ns() -
                                   follow_since_ns_.load(std::memory_order_relaxed)
                             : now_ns_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (follow_seq_.load(std::memory_order_relaxed) == seq) return t;
        }
    case Clock::real: break;
    }
    return host_ns();
}

void Scheduler::use_virtual_clock() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    now_ns_.store(host_ns());
    clock_.store(Clock::virtual_time);
}

void Scheduler::use_manual_clock() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    now_ns_.store(now_ns());
    clock_.store(Clock::manual);
}

void Scheduler::follow_host_locked(bool on) {
    if (clock() != Clock::virtual_time || following_.load() == on) return;
    uint64_t now = now_ns();
    follow_seq_.fetch_add(1, std::memory_order_acq_rel);
    now_ns_.store(now, std::memory_order_relaxed);
    follow_base_ns_.store(now, std::memory_order_relaxed);
    follow_since_ns_.store(host_ns(), std::memory_order_relaxed);
    following_.store(on, std::memory_order_relaxed);
    follow_seq_.fetch_add(1, std::memory_order_release);
    if (on) kick();  // the machine thread keeps the events going meanwhile
}

void Scheduler::note_next_due() {
    next_due_.store(events_.empty() ? NO_DEADLINE : events_.begin()->first.first, std::memory_order_relaxed);
}

uint64_t Scheduler::schedule(uint64_t delay_ns, std::function<void()> fn) {
    uint64_t id = next_event_id_++;
    uint64_t due = now_ns() + delay_ns;
    events_.emplace(std::make_pair(due, id), Event{due, std::move(fn)});
    event_due_[id] = due;
    note_next_due();
    kick();
    return id;
}

void Scheduler::cancel(uint64_t event_id) {
    auto it = event_due_.find(event_id);
    if (it == event_due_.end()) return;
    events_.erase(std::make_pair(it->second, event_id));
    event_due_.erase(it);
    note_next_due();
}

void Scheduler::kick() { wake_thread(false); }

// A thread that only watches a polling program is left asleep unless `always`.
void Scheduler::wake_thread(bool always) {
    bool wake = true;
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        kicked_ = true;
        work_waiting_.store(true);
        wake = always || !watching_;
    }
    if (wake) wake_.notify_all();
}

void Scheduler::post(std::function<void()> fn) {
    bool wake = true;
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        inbox_.push_back(std::move(fn));
        work_waiting_.store(true);
        posted_.store(true);
        wake = !watching_;
    }
    if (wake) wake_.notify_all();
}

void Scheduler::run_posted_locked() {
    if (!posted_.load()) return;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        work.swap(inbox_);
        posted_.store(false);
        if (!kicked_) work_waiting_.store(false);
    }
    for (auto& fn : work) fn();
}

void Scheduler::run_due_locked() {
    run_posted_locked();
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

void Scheduler::skip_idle_locked(uint64_t deadline) {
    run_posted_locked();
    if (clock() == Clock::virtual_time && !following_.load()) {
        uint64_t target = std::min(deadline, next_due_.load(std::memory_order_relaxed));
        if (target != NO_DEADLINE && target > now_ns_.load()) now_ns_.store(target);
    }
    run_due_locked();
}

void Scheduler::charge_locked(uint64_t ns) {
    if (clock() != Clock::virtual_time || following_.load()) return;
    now_ns_.fetch_add(ns, std::memory_order_relaxed);
    if (next_due_.load(std::memory_order_relaxed) <= now_ns_.load(std::memory_order_relaxed)) run_due_locked();
}

void Scheduler::advance(uint64_t ns) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    run_posted_locked();
    uint64_t target = now_ns_.load() + ns;
    while (!events_.empty() && events_.begin()->first.first <= target) {
        now_ns_.store(std::max(now_ns_.load(), events_.begin()->first.first));
        run_due_locked();
    }
    now_ns_.store(target);
}

void Scheduler::program_caught_up() { last_catch_up_ns_.store(host_ns(), std::memory_order_relaxed); }

bool Scheduler::program_polling() const {
    return !program_asleep_.load() &&
           host_ns() - last_catch_up_ns_.load(std::memory_order_relaxed) < PROGRAM_POLLING_NS;
}

void Scheduler::program_sleeps(bool on) {
    if (program_asleep_.exchange(on) == on || !on) return;
    // Only a thread that watches the program needs waking: the others run the events
    // as they fall due anyway.
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        wake = watching_;
    }
    if (wake) wake_.notify_all();
}

void Scheduler::loop() {
    prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS);  // wire times are microseconds
    std::unique_lock<std::recursive_mutex> g(lock_);
    while (running_) {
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
        // While the program polls, it runs what falls due itself: the thread sleeps. On
        // the virtual clock nothing falls due while it stands still: only a wait for a
        // person, when it keeps the host's pace, is waited out here.
        bool frozen = clock() == Clock::virtual_time && !following_.load();
        if (frozen) timed = false;
        bool polled = !frozen && program_polling();
        if (polled) {
            // The program runs what falls due: look in on it now and then only.
            std::unique_lock<std::mutex> in(inbox_lock_);
            g.unlock();
            watching_ = true;
            wake_.wait_for(in, std::chrono::nanoseconds(WATCH_NS),
                           [this] { return program_asleep_.load() || !running_flag_.load(); });
            watching_ = false;
            kicked_ = false;
            work_waiting_.store(!inbox_.empty());
            in.unlock();
            g.lock();
            continue;
        }
        // Nor does it spin for a program asleep in a key wait: it would only burn the
        // processor at every key check of an idle menu.
        bool spin = !frozen && !program_asleep_.load();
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

void Scheduler::start() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (running_) return;
    running_ = true;
    running_flag_.store(true);
    // The machine thread leaves every signal to the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Scheduler::stop() {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!running_) return;
        running_ = false;
        running_flag_.store(false);
    }
    wake_thread(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace sim
