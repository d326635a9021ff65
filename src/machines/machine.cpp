#include "machines/machine.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_sink_lock;
std::function<void(const std::string&)> g_sink;
}  // namespace

void machine_message(const std::string& text) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    if (g_sink) {
        g_sink(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void set_machine_message_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    g_sink = std::move(sink);
}
