// The start and end of the display and of the process: the terminal front end (or
// plain keys from standard input) comes up at the program's first screen operation,
// and every end of the run gives the terminal back and stops the hosted services.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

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
std::mutex g_display_mutex;

}  // namespace

namespace hosted {

bool terminal_mode() { return g_terminal_mode; }
void set_terminal_mode(bool on) { g_terminal_mode = on; }
bool display_started() { return g_display_started.load(); }
bool terminal_up() { return g_terminal_up.load(); }

void display_start() {
    if (g_display_started.load()) return;
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (g_display_started.load()) return;
    if (Machine* m = current_machine()) screen().mono.store(m->video_mode() == 7);
    if (g_terminal_mode && terminal::start())
        g_terminal_up.store(true);
    else if (plain_output_on())
        terminal::start_plain_input();
    g_display_started.store(true);
}

void display_stop() {
    std::lock_guard<std::mutex> lock(g_display_mutex);
    if (!g_terminal_up.exchange(false)) return;
    terminal::stop();
    // What the program left on its screen stays readable after the terminal is given
    // back: its rows, up to the last one that is not blank, as plain text.
    const uint8_t* cells = visible_cells();
    int last = -1;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (cells[(r * 80 + c) * 2] != ' ' && cells[(r * 80 + c) * 2] != 0) last = r;
    std::string out;
    for (int r = 0; r <= last; ++r) {
        std::string line;
        for (int c = 0; c < 80; ++c) {
            uint8_t ch = cells[(r * 80 + c) * 2];
            line += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : ' ';
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        out += '\n';
    }
    plain_output(out.data(), out.size());
}

void exit_process(int status) {
    display_stop();
    control_stop();
    if (!g_terminal_up.load()) plain_flush();
    tick_stop();
    if (Machine* m = current_machine()) m->stop();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace hosted

void process_exit(int status) { hosted::exit_process(status); }
