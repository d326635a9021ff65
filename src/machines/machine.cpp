/*
 * Passes user messages to a replaceable sink under one mutex, and supplies the default machine
 * clock.
 */
#include "machines/machine.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_sink_lock;
std::function<void(const std::string&)> g_sink;
}  // namespace

void machine_message(const std::string& text) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    if (g_sink) {
        // Runs with the lock held, so a sink must not call either message function.
        g_sink(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void set_machine_message_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    g_sink = std::move(sink);
}

uint64_t host_monotonic_ns() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t Machine::clock_ns() { return host_monotonic_ns(); }
