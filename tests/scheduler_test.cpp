// The simulated PC's scheduler on the manual clock: events run in the order of their
// due times (and of their scheduling when they are due together), each at its own time;
// a cancelled event never runs, also when another event cancels it on its way; posted
// work runs before the events, in the order posted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machines/sim/scheduler.h"

namespace {

struct Step {
    char what;       // 's' schedule, 'c' cancel, 'p' post, 'a' advance the clock
    const char* name;
    uint64_t ns;     // delay for 's', advance for 'a'
    const char* other = "";  // for 's': an event this one cancels when it runs
};

struct Case {
    const char* title;
    std::vector<Step> steps;
    const char* order;  // the names as they ran, each with the clock when it ran
};

std::string run_case(const Case& c) {
    std::recursive_mutex lock;
    sim::Scheduler s(lock);
    s.use_manual_clock();
    uint64_t t0 = s.now_ns();
    std::string ran;
    std::map<std::string, uint64_t> ids;
    auto note = [&](const std::string& name) { ran += name + "@" + std::to_string(s.now_ns() - t0) + " "; };
    std::lock_guard<std::recursive_mutex> g(lock);
    for (const Step& st : c.steps) {
        std::string name = st.name, other = st.other;
        switch (st.what) {
        case 's':
            ids[name] = s.schedule(st.ns, [&, name, other] {
                note(name);
                if (!other.empty()) s.cancel(ids[other]);
            });
            break;
        case 'c': s.cancel(ids[name]); break;
        case 'p': s.post([&, name] { note(name); }); break;
        case 'a': s.advance(st.ns); break;
        }
    }
    if (!ran.empty()) ran.pop_back();
    return ran;
}

}  // namespace

TEST(Scheduler, EventsCancelsAndPostsRunInTheirOrderOnTheManualClock) {
    const Case cases[] = {
        {"due times, not scheduling order",
         {{'s', "b", 20}, {'s', "a", 10}, {'s', "c", 30}, {'a', "", 25}},
         "a@10 b@20"},
        {"the rest on the next advance, each at its time",
         {{'s', "a", 10}, {'s', "b", 40}, {'a', "", 15}, {'a', "", 30}},
         "a@10 b@40"},
        {"due together: in the order scheduled",
         {{'s', "x", 10}, {'s', "y", 10}, {'s', "z", 10}, {'a', "", 10}},
         "x@10 y@10 z@10"},
        {"a cancelled event never runs",
         {{'s', "a", 10}, {'s', "b", 20}, {'c', "a", 0}, {'a', "", 30}},
         "b@20"},
        {"cancelled by an event that runs before it",
         {{'s', "late", 20}, {'s', "early", 10, "late"}, {'a', "", 30}},
         "early@10"},
        {"cancelled by an event due at the same time, scheduled before it",
         {{'s', "first", 10, "second"}, {'s', "second", 10}, {'a', "", 10}},
         "first@10"},
        {"an event that cancels itself runs once",
         {{'s', "self", 10, "self"}, {'a', "", 30}},
         "self@10"},
        {"posted work before the events, in the order posted",
         {{'s', "e", 0}, {'p', "p1", 0}, {'p', "p2", 0}, {'a', "", 5}},
         "p1@0 p2@0 e@0"},
        {"nothing runs before its time",
         {{'s', "a", 100}, {'a', "", 99}},
         ""},
    };
    for (const Case& c : cases) EXPECT_EQ(run_case(c), c.order) << c.title;
}

// An event that schedules another inside the same advance: the new one runs in the same
// advance if it falls due within it, at its own time.
TEST(Scheduler, AnEventScheduledByAnEventRunsAtItsTimeWithinTheSameAdvance) {
    std::recursive_mutex lock;
    sim::Scheduler s(lock);
    s.use_manual_clock();
    uint64_t t0 = s.now_ns();
    std::vector<uint64_t> at;
    std::function<void()> tick = [&] {
        at.push_back(s.now_ns() - t0);
        if (at.size() < 5) s.schedule(7, tick);
    };
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        s.schedule(7, tick);
    }
    s.advance(30);
    EXPECT_EQ(at, (std::vector<uint64_t>{7, 14, 21, 28}));
    s.advance(100);
    EXPECT_EQ(at.size(), 5u);
    EXPECT_EQ(s.now_ns() - t0, 130u);
}

// On the virtual clock an event runs the moment the clock reaches its due time, however
// the clock gets there: by the time the PC spends, in steps or at once, or by a skipped
// wait; and the program's lock-free look sees it due then, not only once the clock has
// gone past it.
TEST(Scheduler, OnTheVirtualClockAnEventDueExactlyNowRuns) {
    struct Case {
        const char* how;
        std::vector<uint64_t> charges;  // time spent, in turn; 0: a skipped wait to the deadline
        bool runs;
    };
    const Case cases[] = {
        {"spent at once", {100}, true},
        {"spent in steps", {40, 60}, true},
        {"a skipped wait", {0}, true},
        {"short of it", {40, 59}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::recursive_mutex lock;
        sim::Scheduler s(lock);
        s.use_virtual_clock();
        std::lock_guard<std::recursive_mutex> g(lock);
        uint64_t t0 = s.now_ns();
        bool ran = false;
        s.schedule(100, [&] { ran = true; });
        EXPECT_FALSE(s.idle_at(t0 + 100)) << "due then";
        EXPECT_TRUE(s.idle_at(t0 + 99));
        for (uint64_t ns : c.charges) {
            if (ns == 0) s.skip_idle_locked(t0 + 100);
            else s.charge_locked(ns);
        }
        EXPECT_EQ(ran, c.runs);
        EXPECT_EQ(s.now_ns() - t0, c.runs ? 100u : 99u);
    }
}

// While the virtual clock stands still the machine thread sleeps with nothing due; when a
// wait for a person begins the clock keeps the host's pace, and the thread must wake to
// run the events as they fall due, with nobody else stirring it.
TEST(Scheduler, AWaitForAPersonWakesTheMachineThread) {
    constexpr int GENEROUS_MS = 20000;
    std::recursive_mutex lock;
    sim::Scheduler s(lock);
    s.use_virtual_clock();
    std::atomic<bool> settled{false}, ran{false};
    s.start();
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        s.schedule(20'000'000, [&] { ran = true; });  // 20 ms ahead, never reached while the clock stands
    }
    s.post([&] { settled = true; });
    auto wait_for = [&](std::atomic<bool>& flag) {
        for (int i = 0; i < GENEROUS_MS / 10 && !flag.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return flag.load();
    };
    ASSERT_TRUE(wait_for(settled));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread has gone to sleep
    EXPECT_FALSE(ran.load()) << "the clock stood still";
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        s.follow_host_locked(true);
    }
    EXPECT_TRUE(wait_for(ran)) << "the machine thread ran the event at the host's pace";
    s.stop();
}

// On the real clock the machine thread only looks in now and then on a program that
// polls (the program runs what falls due itself). A program that stops polling without
// saying so (it lost the processor, it computes) must still see its events run and its
// posted work done, and stop() must end the thread while it looks in.
TEST(Scheduler, WhatFallsDueRunsOnTheMachineThreadOnceAPollingProgramStopsPolling) {
    std::recursive_mutex lock;
    sim::Scheduler s(lock);
    s.start();
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    auto note = [&] {
        std::lock_guard<std::mutex> g(m);
        ++done;
        cv.notify_all();
    };
    auto poll_a_while = [&] {
        // Long enough for the thread to see a polling program, even on a busy machine.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until) {
            s.program_caught_up();
            std::lock_guard<std::recursive_mutex> g(lock);
            s.run_due_locked();
        }
    };
    for (int round = 0; round < 3; ++round) {
        poll_a_while();
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            s.program_caught_up();
            if (round == 1) s.post(note);
            else s.schedule(round == 0 ? 1'000'000 : 0, note);
        }
        // The program polls no more.
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return done == round + 1; }))
            << "round " << round << ": what fell due did not run";
    }
    poll_a_while();
    s.program_caught_up();
    s.stop();  // ends the thread (the test would hang otherwise)
    EXPECT_EQ(done, 3);
}
