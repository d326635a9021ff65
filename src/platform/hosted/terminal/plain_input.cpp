// Keys from a standard input that is not a terminal (a production script, a pipe):
// each byte is a key, a name in braces is the key it names, none is lost (the reader
// waits while the buffer is full), and the end of the input is the end of the keys.
// {wait MS} pauses the keys; {until "TEXT" SECONDS} holds them back until the screen
// shows the text (or any of the texts of {until "A" | "B" SECONDS}), and ends the run
// when it does not come in time. A run that reads no
// key but its answers (keys_answers_only) is not ended by its keys: an item that cannot
// be used ends them there instead.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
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
std::atomic<bool> g_answers_only{false};
std::mutex g_unused_mutex;
std::string g_unused;  // why the keys ended early in an answers-only run

// A key item that cannot be used ends the run, or (answers only) the keys: false then.
bool bad_item(int status, const std::string& what) {
    if (!g_answers_only.load()) hosted::exit_process(status, what);
    {
        std::lock_guard<std::mutex> lock(g_unused_mutex);
        g_unused = what + "; the keys end there";
    }
    hosted::keys_end_of_input();
    return false;
}

bool bad_item(const std::string& what) {
    return bad_item(hosted::KEY_SCRIPT_STATUS, "zntest: the keys on standard input: " + what);
}

// An item that is not a key or a pause ends the run before it reaches the program.
bool push_name(const keyscript::Token& t) {
    std::optional<PcKey> key = key_for_script_name(t.text);
    if (!key) return bad_item(t.source + " names no key");
    hosted::key_push_waiting(key->ascii, key->scan);
    return true;
}

bool wait_until_shown(const keyscript::Token& t) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(t.number);
    for (;;) {
        if (screen_shows(t.texts, UNTIL_COPY_WAIT_MS)) return true;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(UNTIL_POLL);
    }
    return bad_item(hosted::UNTIL_STATUS, "zntest: " + t.source + ": the screen did not show " +
                                              keyscript::texts_named(t.texts) + " within " +
                                              std::to_string(t.number) + " s");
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
            bool go_on = true;
            switch (t->kind) {
            case keyscript::Token::Kind::byte: {
                std::optional<PcKey> key;
                if (b < 0x80) key = key_for_char(b);
                if (!key) key = PcKey{b, 0};
                hosted::key_push_waiting(key->ascii, key->scan);
                break;
            }
            case keyscript::Token::Kind::name: go_on = push_name(*t); break;
            case keyscript::Token::Kind::wait: std::this_thread::sleep_for(std::chrono::milliseconds(t->number)); break;
            case keyscript::Token::Kind::until: go_on = wait_until_shown(*t); break;
            case keyscript::Token::Kind::error: go_on = bad_item(t->text); break;
            }
            if (!go_on) return;
        }
    }
    if (std::optional<keyscript::Token> t = lexer.finish())
        if (!bad_item(t->text)) return;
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

std::string plain_input_end_message() {
    std::lock_guard<std::mutex> lock(g_unused_mutex);
    return g_unused;
}

}  // namespace terminal

void keys_answers_only() { terminal::g_answers_only.store(true); }
