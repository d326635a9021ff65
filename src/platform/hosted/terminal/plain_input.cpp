// Keys from a standard input that is not a terminal (a production script, a pipe):
// each byte is a key, none is lost (the reader waits while the buffer is full), and
// the end of the input is the end of the keys.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/hosted/terminal/terminal.h"

namespace terminal {

namespace {

std::atomic<bool> g_started{false};

void read_keys() {
    bool after_cr = false;
    unsigned char buf[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char b = buf[i];
            // A script's line ends are Enter, whether "\n", "\r" or "\r\n".
            bool skip = after_cr && b == '\n';
            after_cr = b == '\r';
            if (skip) continue;
            std::optional<PcKey> key;
            if (b < 0x80) key = key_for_char(b);
            if (!key) key = PcKey{b, 0};
            hosted::key_push_waiting(key->ascii, key->scan);
        }
    }
    hosted::keys_end_of_input();
}

}  // namespace

void start_plain_input() {
    if (g_started.exchange(true)) return;
    // The reader must never take the program's interrupt signal nor Ctrl-C.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(read_keys).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace terminal
