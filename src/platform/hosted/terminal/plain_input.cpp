// Keys from a standard input that is not a terminal (a production script, a pipe):
// each byte is a key, a name in braces is the key it names, none is lost (the reader
// waits while the buffer is full), and the end of the input is the end of the keys.
// {wait MS} pauses the keys; {until "TEXT" SECONDS} holds them back until the screen
// shows the text, and ends the run when it does not come in time.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/key_script.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/hosted/terminal/terminal.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

// How often {until} looks at the screen, and how long one look may wait for the
// program's thread to hand over a copy.
constexpr auto UNTIL_POLL = std::chrono::milliseconds(50);
constexpr int UNTIL_COPY_WAIT_MS = 500;

std::atomic<bool> g_started{false};

[[noreturn]] void bad_item(const std::string& what) {
    hosted::exit_process(hosted::KEY_SCRIPT_STATUS, "zntest: the keys on standard input: " + what);
}

// An item that is not a key or a pause ends the run before it reaches the program.
void push_name(const keyscript::Token& t) {
    std::optional<PcKey> key = key_for_script_name(t.text);
    if (!key) bad_item(t.source + " names no key");
    hosted::key_push_waiting(key->ascii, key->scan);
}

void wait_until_shown(const keyscript::Token& t) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(t.number);
    for (;;) {
        if (screen_shows(t.text, UNTIL_COPY_WAIT_MS)) return;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(UNTIL_POLL);
    }
    hosted::exit_process(hosted::UNTIL_STATUS, "zntest: " + t.source + ": the screen did not show \"" + t.text +
                                                    "\" within " + std::to_string(t.number) + " s");
}

void read_keys() {
    bool after_cr = false;
    keyscript::Lexer lexer;
    unsigned char buf[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            std::optional<keyscript::Token> t = lexer.feed(buf[i]);
            if (!t) continue;
            unsigned char b = t->byte;
            bool cr = t->kind == keyscript::Token::Kind::byte && b == '\r';
            // A script's line ends are Enter, whether "\n", "\r" or "\r\n".
            bool skip = after_cr && t->kind == keyscript::Token::Kind::byte && b == '\n';
            after_cr = cr;
            if (skip) continue;
            switch (t->kind) {
            case keyscript::Token::Kind::byte: {
                std::optional<PcKey> key;
                if (b < 0x80) key = key_for_char(b);
                if (!key) key = PcKey{b, 0};
                hosted::key_push_waiting(key->ascii, key->scan);
                break;
            }
            case keyscript::Token::Kind::name: push_name(*t); break;
            case keyscript::Token::Kind::wait: std::this_thread::sleep_for(std::chrono::milliseconds(t->number)); break;
            case keyscript::Token::Kind::until: wait_until_shown(*t); break;
            case keyscript::Token::Kind::error: bad_item(t->text);
            }
        }
    }
    if (std::optional<keyscript::Token> t = lexer.finish()) bad_item(t->text);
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
