// The display thread and its life: start() checks that the terminal can show the
// screen and starts the thread; the thread draws at most about 60 frames a second
// and reads keys, sleeping in poll() on the terminal and a wake-up pipe between
// them; stop() has it draw the last frame and give the terminal back.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/hosted/terminal/display.h"
#include "platform/hosted/terminal/signals.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/hosted/terminal/terminal_type.h"
#include "platform/hosted/terminal/tty_restore.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto FRAME_PERIOD = std::chrono::milliseconds(16);
// How long stop() waits for the display thread before restoring the terminal itself.
constexpr auto STOP_TIMEOUT = std::chrono::seconds(2);

// Made once and kept open for the life of the process: a signal handler on any
// thread may write to it at any time, also while the display stops.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::atomic<bool> g_quit{false};

void run(Display& display) {
    Clock::time_point next_frame = Clock::now();
    while (!g_quit.load()) {
        Clock::time_point now = Clock::now();
        int timeout_ms = 0;
        if (next_frame > now)
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next_frame - now).count());
        // Continued in the background (Ctrl-Z, then "bg"): neither draw nor read
        // until the terminal is ours again.
        bool foreground = display.in_foreground();
        if (!foreground) display.background = true;
        int in_fd = display.in_fd();
        pollfd fds[2] = {{foreground ? in_fd : -1, POLLIN, 0}, {g_wake_read.load(), POLLIN, 0}};
        int n = poll(fds, 2, timeout_ms);
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            char why[64];
            ssize_t got = read(g_wake_read.load(), why, sizeof why);
            for (ssize_t i = 0; i < got; ++i) {
                if (why[i] == WAKE_RESIZE) display.resize_pending = true;
                if (why[i] == WAKE_SUSPEND) display.suspend_pending = true;
                if (why[i] == WAKE_CONTINUE) display.continue_pending = true;
            }
        }
        if (g_quit.load()) break;
        if (!foreground) {
            next_frame = Clock::now() + FRAME_PERIOD;
            continue;
        }
        if (display.background || display.continue_pending) display.resume();
        if (n > 0 && in_fd >= 0) {
            if ((fds[0].revents & POLLIN) != 0)
                display.read_keys();
            else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                display.input_closed();
        }
        if (display.suspend_pending) display.suspend();
        if (display.resize_pending) display.apply_size();
        now = Clock::now();
        if (now >= next_frame) {
            display.frame();
            next_frame = now + FRAME_PERIOD;
        }
    }
}

enum class Phase { idle, starting, running, failed, finished };

std::mutex g_life_mutex;  // start() and stop()
bool g_up = false;
bool g_plain_keys = false;  // the terminal's modes are set for plain keys
std::thread g_thread;
std::mutex g_phase_mutex;
std::condition_variable g_phase_cv;
Phase g_phase = Phase::idle;
bool g_screen_kept = false;  // the terminal still shows the last frame

void set_phase(Phase p) {
    {
        std::lock_guard<std::mutex> lock(g_phase_mutex);
        g_phase = p;
    }
    g_phase_cv.notify_all();
}

void display_thread() {
    Display display;
    if (!display.open()) {
        set_phase(Phase::failed);
        return;
    }
    set_phase(Phase::running);
    run(display);
    g_screen_kept = display.close();
    set_phase(Phase::finished);
}

// The wake-up pipe, empty: made on the first start, drained of an earlier display's
// wake-ups on a later one.
bool ready_wake_pipe() {
    if (g_wake_read.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_wake_read.store(fds[0]);
        g_wake_write.store(fds[1]);
        return true;
    }
    char old[64];
    while (read(g_wake_read.load(), old, sizeof old) > 0) {
    }
    return true;
}

// Plain keys from the terminal: each key as it is typed, without echo (the
// program echoes what it reads); Ctrl-C still interrupts.
void set_plain_keys() {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0 || !tty_save(STDIN_FILENO)) return;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tty_arm(nullptr, 0);
    take_ending_signals();
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &t) == 0) g_plain_keys = true;
}

}  // namespace

void wake(char why) {
    int fd = g_wake_write.load();
    if (fd >= 0) (void)!write(fd, &why, 1);
}

Start start(std::string* why) {
    std::lock_guard<std::mutex> life(g_life_mutex);
    if (g_up) return Start::shown;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return Start::failed;
    // Only the character type: numbers keep printing the way the program expects.
    std::setlocale(LC_CTYPE, "");
    std::string reason;
    if (!terminal_type_usable(reason)) {
        if (why != nullptr) *why = reason;
        set_plain_keys();
        return Start::unsuitable;
    }
    if (!tty_save(STDOUT_FILENO)) return Start::failed;
    if (!ready_wake_pipe()) return Start::failed;
    g_quit.store(false);
    take_signals();
    set_phase(Phase::starting);

    // The display thread takes no signal at all: the program's interrupt signal goes
    // to the program's thread, and window changes reach it through the pipe.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    g_thread = std::thread(display_thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::unique_lock<std::mutex> lock(g_phase_mutex);
    g_phase_cv.wait(lock, [] { return g_phase != Phase::starting; });
    bool ok = g_phase == Phase::running;
    lock.unlock();
    if (!ok) {
        g_thread.join();
        give_back_signals();
        tty_restore_modes();
        return Start::failed;
    }
    g_up = true;
    return Start::shown;
}

bool stop() {
    std::lock_guard<std::mutex> life(g_life_mutex);
    if (g_plain_keys) {
        g_plain_keys = false;
        give_back_signals();
        tty_restore_modes();
        tty_disarm();
    }
    if (!g_up) return false;
    g_up = false;
    g_quit.store(true);
    wake(WAKE_STOP);
    std::unique_lock<std::mutex> lock(g_phase_mutex);
    bool finished = g_phase_cv.wait_for(lock, STOP_TIMEOUT, [] { return g_phase == Phase::finished; });
    lock.unlock();
    give_back_signals();
    if (finished) {
        g_thread.join();
        return g_screen_kept;
    }
    // The thread is stuck (a terminal that takes no more output): give the terminal
    // back without it.
    g_thread.detach();
    emergency_restore();
    return false;
}

}  // namespace terminal
