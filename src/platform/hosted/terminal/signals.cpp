#include "platform/hosted/terminal/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hosted/terminal/display.h"
#include "platform/hosted/terminal/terminal.h"

namespace terminal {

namespace {

// Signals whose default action ends the process and that nothing else in the
// program handles: each gives the terminal back first. Ctrl-C, SIGTERM, SIGHUP and
// SIGQUIT end the run in an orderly way elsewhere; the faults have a handler of
// their own; real-time signals are added at run time.
constexpr int ENDING_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM,   SIGPIPE, SIGXCPU,   SIGXFSZ, SIGTRAP,
                                  SIGSYS,  SIGVTALRM, SIGPROF, SIGIO,   SIGSTKFLT, SIGPWR};
constexpr int MAX_SIGNAL = 65;

struct Saved {
    struct sigaction interrupt, terminate, window_change, suspend, resume;
    struct sigaction ending[MAX_SIGNAL];
    bool ending_taken[MAX_SIGNAL] = {};
    bool saved = false;
};
Saved g_saved;

void on_window_change(int) {
    int saved = errno;
    wake(WAKE_RESIZE);
    errno = saved;
}

void on_suspend(int) {
    int saved = errno;
    wake(WAKE_SUSPEND);
    errno = saved;
}

void on_continue(int) {
    int saved = errno;
    wake(WAKE_CONTINUE);
    errno = saved;
}

// Installed with SA_RESETHAND | SA_NODEFER: the action is the default one again by
// the time this runs, so raising the signal ends the process with its usual status.
void on_ending_signal(int sig) {
    emergency_restore();
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of every such signal ends the process
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void take_ending_signal(int sig) {
    if (sig <= 0 || sig >= MAX_SIGNAL) return;
    struct sigaction current{};
    // Only signals left at their default: one that is ignored stays ignored, and one
    // the program has a handler for (its interrupt signal) keeps it.
    if (sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
        return;
    struct sigaction sa{};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    if (sigaction(sig, &sa, &g_saved.ending[sig]) == 0) g_saved.ending_taken[sig] = true;
}

void give_back_ending_signal(int sig) {
    if (!g_saved.ending_taken[sig]) return;
    g_saved.ending_taken[sig] = false;
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0) return;
    // Someone else may have installed a handler since: that one stays.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == on_ending_signal)
        sigaction(sig, &g_saved.ending[sig], nullptr);
}

}  // namespace

void take_signals() {
    sigaction(SIGINT, nullptr, &g_saved.interrupt);
    sigaction(SIGTERM, nullptr, &g_saved.terminate);
    sigaction(SIGWINCH, nullptr, &g_saved.window_change);
    sigaction(SIGTSTP, nullptr, &g_saved.suspend);
    sigaction(SIGCONT, nullptr, &g_saved.resume);
    g_saved.saved = true;
    install(SIGWINCH, on_window_change);
    install(SIGCONT, on_continue);
    // Ctrl-Z suspends, with the terminal given back meanwhile; where suspending has
    // been switched off (SIG_IGN) it stays off.
    if (g_saved.suspend.sa_handler == SIG_DFL) install(SIGTSTP, on_suspend);
    take_ending_signals();
}

void take_ending_signals() {
    for (int sig : ENDING_SIGNALS) take_ending_signal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_ending_signal(sig);
}

void restore_termination_signals() {
    sigaction(SIGINT, &g_saved.interrupt, nullptr);
    sigaction(SIGTERM, &g_saved.terminate, nullptr);
}

void give_back_signals() {
    for (int sig = 1; sig < MAX_SIGNAL; ++sig) give_back_ending_signal(sig);
    if (!g_saved.saved) return;
    restore_termination_signals();
    sigaction(SIGWINCH, &g_saved.window_change, nullptr);
    sigaction(SIGTSTP, &g_saved.suspend, nullptr);
    sigaction(SIGCONT, &g_saved.resume, nullptr);
    g_saved.saved = false;
}

void stop_as_by_default() {
    struct sigaction dfl{};
    struct sigaction mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
}

}  // namespace terminal
