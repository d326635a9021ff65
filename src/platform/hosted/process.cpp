// The start and end of the display and of the process: the terminal front end (or
// plain keys from standard input) comes up at the program's first screen operation,
// and every end of the run gives the terminal back and stops the hosted services.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "fileio/replace_file.h"
#include "machines/machine.h"
#include "platform/hosted/console.h"
#include "platform/hosted/control.h"
#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/platform.h"

namespace {

bool g_terminal_mode = false;
std::atomic<bool> g_display_started{false};
std::atomic<bool> g_terminal_up{false};
// The display started without a terminal: the whole run is plain text.
std::atomic<bool> g_plain_run{false};
std::mutex g_display_mutex;
std::atomic<void (*)(int)> g_exit_handler{nullptr};

}  // namespace

namespace hosted {

bool terminal_mode() { return g_terminal_mode; }
void set_terminal_mode(bool on) { g_terminal_mode = on; }
bool display_started() { return g_display_started.load(); }
bool terminal_up() { return g_terminal_up.load(); }
bool plain_run() { return g_plain_run.load(); }

void display_start() {
    if (g_display_started.load()) return;
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display_started.load()) return;
    if (Machine* m = current_machine()) screen().mono.store(m->video_mode() == 7);
    std::string why;
    terminal::Start shown = g_terminal_mode ? terminal::start(&why) : terminal::Start::failed;
    if (shown == terminal::Start::shown) {
        g_terminal_up.store(true);
    } else {
        // Plain mode: machine messages and the reason go straight to the terminal.
        g_plain_run.store(true);
        terminal::release_messages();
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
        if (plain_output_on()) terminal::start_plain_input();
    }
    g_display_started.store(true);
}

void display_stop() {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    bool was_up = g_terminal_up.exchange(false);
    screen_ending(on_program_thread());
    // What the program left on its screen stays readable after the terminal is given
    // back: where the terminal goes back to the shell's screen, as text.
    if (!terminal::stop() && was_up) {
        ScreenCopy last;
        final_screen(last);
        std::string text = terminal::screen_text(last.cells, terminal::locale_is_utf8());
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
    terminal::release_messages();
}

void exit_process(int status, const std::string& message) {
    // A signal can end the run while the program's thread ends it too: one does it.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true))
        for (;;) pause();
    // The program's own end, a signal's or the key reader's: the run's hook and the
    // record of a function cut short are written by whichever thread ends it.
    if (void (*handler)(int) = g_exit_handler.exchange(nullptr)) handler(status);
    report_end_in_progress(status);
    display_stop();
    control_stop();
    if (!g_terminal_up.load()) plain_flush();
    tick_stop();
    if (Machine* m = current_machine()) m->stop();
    fflush(stdout);
    // Records that could not be written are told once, with the terminal given back.
    if (std::string lost = report_end_message(); !lost.empty()) std::fprintf(stderr, "%s\n", lost.c_str());
    if (std::string unused = terminal::plain_input_end_message(); !unused.empty())
        std::fprintf(stderr, "%s\n", unused.c_str());
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    fflush(stderr);
    // A file being replaced on another thread is finished first: no temporary stays.
    fileio::end_writes();
    _exit(status);
}

}  // namespace hosted

void process_exit(int status) { hosted::exit_process(status); }

void at_process_exit(void (*handler)(int status)) { g_exit_handler.store(handler); }
