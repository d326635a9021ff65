// The process entry of the hosted build: choose the machine, start the shared
// services, run the program, and give everything back however the run ends.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/adapter/result_report.h"
#include "core/entry.h"
#include "machines/machine_choice.h"
#include "platform/hosted/control.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/terminal.h"

namespace {

std::atomic<Machine*> g_machine{nullptr};

// Fatal faults: stop what the machine's devices do by themselves and put the terminal
// back before the default action ends the process.
void fatal_signal(int sig) {
    if (Machine* m = g_machine.load()) m->emergency_stop();
    terminal::emergency_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT arrive here, on a thread of their own, and end the run
// with the terminal restored.
void termination_watch(sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) hosted::exit_process(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    // The usage needs no machine: a machine file that cannot be used does not stand
    // in its way.
    if (argc == 2 && std::strncmp(argv[1], "/h", 2) == 0) {
        int status = zntest_main(argc, argv);
        std::fflush(stdout);
        return status;
    }

    // Machine messages wait until the terminal is given back: from the start, so
    // that those of the machine's set-up are not drawn over.
    if (isatty(STDOUT_FILENO) && isatty(STDIN_FILENO)) terminal::hold_messages();
    std::string error;
    std::unique_ptr<Machine> machine = machine_from_environment(error);
    if (!machine) {
        terminal::release_messages();
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }

    // A file size limit makes a write fail (the report, c46.pkt) instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
    g_machine.store(machine.get());
    machine->end_run = [](int status, const std::string& message) { hosted::exit_process(status, message); };
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, fatal_signal);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    sigaddset(&term, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread(termination_watch, term).detach();

    hosted::interrupts_init();
    set_current_machine(machine.get());
    const char* kind = std::getenv("ZNTEST_MACHINE");
    hosted::set_host_machine(kind != nullptr && std::strcmp(kind, "host") == 0);
    machine->on_interrupt_request = [] { hosted::request_interrupt(); };
    machine->on_memory_written = [] { hosted::wake_idle_key_wait(); };
    // A control socket that was asked for and cannot be had ends the run before the
    // screen is touched.
    if (const char* path = std::getenv("ZNTEST_CONTROL"); path != nullptr && *path != 0) {
        if (!hosted::control_start(path, error)) {
            terminal::release_messages();
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    // So does a report that cannot be appended to: a station's records are not lost.
    if (const char* report = std::getenv("ZNTEST_REPORT"); report != nullptr && *report != 0) {
        if (!start_records(report, error)) {
            hosted::control_stop();
            terminal::release_messages();
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    hosted::set_terminal_mode(isatty(STDOUT_FILENO) && isatty(STDIN_FILENO));
    machine->start();
    hosted::tick_start();

    int status = zntest_main(argc, argv);
    hosted::exit_process(status);
}
