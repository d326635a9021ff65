/*
 * Keeps the terminal's saved modes and a ready-made byte sequence, so that a signal handler can
 * restore both with plain system calls. tty_save() must succeed before tty_arm(), which does not
 * check for it; g_armed says whether the sequence is complete and still to be sent.
 */
#include "platform/hosted/terminal/tty_restore.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/hosted/terminal/messages.h"
#include "platform/hosted/terminal/terminal.h"

namespace terminal {

namespace {

constexpr std::size_t SEQUENCE_CAPACITY = 256;

int g_fd = -1;
termios g_saved{};
bool g_have_saved = false;
char g_sequence[SEQUENCE_CAPACITY];
std::size_t g_sequence_len = 0;
std::atomic<bool> g_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Appends `s` without its "$<...>" padding marks; false when it does not fit.
bool append_unpadded(const char* s) {
    for (const char* p = s; *p != 0; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* close = std::strchr(p, '>');
            if (close != nullptr) {
                // The loop's ++p then steps past the '>'; a "$<" that is never closed is copied as
                // it stands.
                p = close;
                continue;
            }
        }
        if (g_sequence_len >= SEQUENCE_CAPACITY) return false;
        g_sequence[g_sequence_len++] = *p;
    }
    return true;
}

}  // namespace

bool tty_save(int fd) {
    if (tcgetattr(fd, &g_saved) != 0) return false;
    g_fd = fd;
    g_have_saved = true;
    return true;
}

void tty_arm(const char* const* strings, int count) {
    // Disarmed during the rebuild, so a signal arriving now cannot send half a sequence.
    g_armed.store(false);
    g_sequence_len = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t before = g_sequence_len;
        // A string that does not fit is dropped whole, never cut inside a control sequence.
        if (strings[i] != nullptr && !append_unpadded(strings[i])) g_sequence_len = before;
    }
    g_armed.store(true);
}

void tty_disarm() { g_armed.store(false); }

void tty_restore_modes() {
    if (g_have_saved) tcsetattr(g_fd, TCSADRAIN, &g_saved);
}

// Only write(), tcsetattr() and lock-free atomics: callable from a signal handler.
void emergency_restore() {
    // The exchange lets one caller restore; later ones only write the messages.
    if (!g_armed.exchange(false)) {
        write_held_messages();
        return;
    }
    std::size_t off = 0;
    while (off < g_sequence_len) {
        ssize_t n = write(g_fd, g_sequence + off, g_sequence_len - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    tcsetattr(g_fd, TCSANOW, &g_saved);
    write_held_messages();
}

}  // namespace terminal
