// The simulated PC's time: one clock and the events that fall due on it. Every
// time-driven thing of the machine (the timer tick, the cards' timers, wire time, link
// changes) is an event here, run under the machine lock, on the machine's own thread
// or on the program's thread when the program lets the machine catch up.
//
// The clock is one of three:
//   real     the host's monotonic clock;
//   virtual  the PC's own time: it moves only as the PC would spend it. A bus access
//            takes the time it took on the PC's bus; a wait of the program (a delay, a
//            wait on the tick) skips ahead to the next event or to the wait's end; a
//            wait for a person (a key wait with no key queued) takes the person's time,
//            at the host's pace. The program's own computing between takes none, so a
//            run does the same whatever the host's load;
//   manual   for tests without the machine thread: time stands still until advance()
//            moves it, each event running at its own due time on the way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class Scheduler {
public:
    enum class Clock { real, virtual_time, manual };
    static constexpr uint64_t NO_DEADLINE = ~uint64_t{0};

    // `lock` is the machine lock: events and posted work run with it held.
    explicit Scheduler(std::recursive_mutex& lock);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // ---- The clock (any thread) ----
    uint64_t now_ns() const;
    Clock clock() const { return clock_.load(std::memory_order_relaxed); }
    // Before start(): the clock the machine runs on.
    void use_virtual_clock();
    // For tests: from now on time stands still until advance() moves it.
    void use_manual_clock();

    // ---- Events (with the machine lock held) ----
    uint64_t schedule(uint64_t delay_ns, std::function<void()> fn);
    void cancel(uint64_t event_id);
    // Any thread, without the lock: runs fn with the lock held as soon as it can. Work
    // posted from one thread runs in the order posted.
    void post(std::function<void()> fn);
    // Posted work, then every event that has come due, each at its turn.
    void run_due_locked();
    // Lock-free: true when nothing is posted and no event is due by `now`.
    bool idle_at(uint64_t now) const {
        return !posted_.load() && next_due_.load(std::memory_order_relaxed) > now;
    }

    // ---- The virtual clock (with the machine lock held) ----
    // Skips ahead to the first event or to `deadline`, whichever comes first, and runs
    // what falls due there. On the other clocks only what is due now runs.
    void skip_idle_locked(uint64_t deadline);
    // Moves on by the time the PC spent on something (a bus access, ...) and runs what
    // fell due meanwhile.
    void charge_locked(uint64_t ns);
    // From the start of a wait for a person to its end the clock keeps the host's pace,
    // and the machine thread runs the events as they fall due on it.
    void follow_host_locked(bool on);

    // ---- Manual clock ----
    void advance(uint64_t ns);  // takes the lock

    // ---- The machine thread ----
    void start();
    void stop();
    // The program let the machine catch up just now: while it keeps doing so, it runs its
    // own events as they fall due, and the machine thread need not spin for them, nor be
    // woken for each event scheduled or work posted: it only looks in now and then.
    void program_caught_up();
    // The program's thread is about to sleep (on) or is back (off): the machine thread
    // then keeps the events going itself, at once.
    void program_sleeps(bool on);

private:
    struct Event {
        uint64_t due;
        std::function<void()> fn;
    };

    void loop();
    void run_posted_locked();
    void note_next_due();
    void kick();
    bool program_polling() const;
    void wake_thread(bool always);
    static uint64_t host_ns();

    std::recursive_mutex& lock_;
    std::atomic<Clock> clock_{Clock::real};
    // The time on the virtual and the manual clock. While the virtual clock follows the
    // host it is follow_base_ns_ plus the host time since follow_since_ns_; readers
    // without the lock take the three under follow_seq_ (odd while they change).
    std::atomic<uint64_t> now_ns_{0};
    std::atomic<bool> following_{false};
    std::atomic<uint64_t> follow_base_ns_{0};
    std::atomic<uint64_t> follow_since_ns_{0};
    std::atomic<uint64_t> follow_seq_{0};

    std::map<std::pair<uint64_t, uint64_t>, Event> events_;  // (due, id) -> event
    std::map<uint64_t, uint64_t> event_due_;                  // id -> due
    uint64_t next_event_id_ = 1;
    // The due time of the first event (all ones with none), for the lock-free look.
    std::atomic<uint64_t> next_due_{NO_DEADLINE};

    // The machine thread sleeps on wake_ with inbox_lock_ held, never with the machine
    // lock, so that threads which must not take that lock (a cable's receiver) can still
    // wake it.
    std::mutex inbox_lock_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> inbox_;  // posted work, under inbox_lock_
    bool kicked_ = false;                       // under inbox_lock_
    std::atomic<bool> work_waiting_{false};     // kicked_ or inbox_ not empty, for a spinning wait
    std::atomic<bool> posted_{false};           // inbox_ not empty, for the program's catch-up
    std::atomic<uint64_t> last_catch_up_ns_{0}; // host time of the program's last catch-up
    std::atomic<bool> program_asleep_{false};
    // The machine thread only looks in on a polling program (under inbox_lock_): it is
    // not woken for new events or work then, only when the program sleeps or stop().
    bool watching_ = false;
    bool running_ = false;                      // under the machine lock
    std::atomic<bool> running_flag_{false};     // running_, for the watching thread's wait
    std::thread thread_;
};

}  // namespace sim
