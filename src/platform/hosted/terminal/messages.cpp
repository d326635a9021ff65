// Machine messages held while the terminal shows the screen: a message written to
// standard error then would land in the middle of the drawn screen. They are kept in
// a fixed buffer, so that a signal handler can write them out as well.
#include "platform/hosted/terminal/messages.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "machines/machine.h"
#include "platform/hosted/terminal/terminal.h"

namespace terminal {

namespace {

constexpr std::size_t HELD_CAPACITY = 8192;
constexpr std::size_t LONGEST_MESSAGE = 400;

char g_held[HELD_CAPACITY];
std::atomic<std::size_t> g_held_len{0};  // bytes of g_held complete for a reader
std::atomic<bool> g_written{false};
std::atomic<bool> g_holding{false};
unsigned g_dropped = 0;  // messages that did not fit
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Runs under the machine's message lock: one writer at a time.
void hold(const std::string& text) {
    std::string line;
    for (char c : text.substr(0, LONGEST_MESSAGE)) {
        auto b = static_cast<unsigned char>(c);
        line += (b < 0x20 || b == 0x7F) ? '?' : c;
    }
    line += '\n';
    std::size_t len = g_held_len.load(std::memory_order_relaxed);
    if (len + line.size() > HELD_CAPACITY) {
        ++g_dropped;
        return;
    }
    line.copy(g_held + len, line.size());
    g_held_len.store(len + line.size(), std::memory_order_release);
}

void write_all(const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

void hold_messages() {
    if (g_holding.exchange(true)) return;
    g_written.store(false);
    set_machine_message_sink(hold);
}

void release_messages() {
    if (!g_holding.exchange(false)) return;
    set_machine_message_sink(nullptr);
    write_held_messages();
    if (g_dropped > 0) {
        std::fprintf(stderr, "zntest: %u more machine messages did not fit and are lost\n", g_dropped);
        g_dropped = 0;
    }
    g_held_len.store(0);
}

void write_held_messages() {
    if (g_written.exchange(true)) return;
    write_all(g_held, g_held_len.load(std::memory_order_acquire));
}

}  // namespace terminal
