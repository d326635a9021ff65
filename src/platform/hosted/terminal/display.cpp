// The terminal front end: one thread owns the terminal library. It shows the text
// screen at most about 60 times a second, writing only the cells that changed since
// the last frame, and turns the keys the terminal sends into PC key pairs. Between
// frames it sleeps in poll() on the terminal and on a wake-up pipe.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/attributes.h"
#include "platform/hosted/terminal/cp437.h"
#include "platform/hosted/terminal/keymap.h"
#include "platform/hosted/terminal/terminal.h"
#include "platform/hosted/terminal/tty_restore.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROWS = 25;
constexpr int COLS = 80;
constexpr int CELL_BYTES = ROWS * COLS * 2;
constexpr auto FRAME_PERIOD = std::chrono::milliseconds(16);
// How long a lone Esc byte waits for the rest of an escape sequence.
constexpr int ESC_DELAY_MS = 25;
// How long stop() waits for the display thread before restoring the terminal itself.
constexpr auto STOP_TIMEOUT = std::chrono::seconds(2);
constexpr uint8_t CURSOR_OFF_BIT = 0x20;

// Bytes written to the wake-up pipe.
constexpr char WAKE_STOP = 'q';
constexpr char WAKE_RESIZE = 'w';
constexpr char WAKE_SUSPEND = 'z';
constexpr char WAKE_CONTINUE = 'c';

int g_wake_read = -1;
int g_wake_write = -1;
std::atomic<bool> g_quit{false};

void wake(char why) {
    if (g_wake_write >= 0) (void)!write(g_wake_write, &why, 1);
}

// Both run on whatever thread the kernel picks: they only write to the pipe.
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

// Signal dispositions the front end changes while it runs. The terminal library
// catches Ctrl-C and SIGTERM for itself when their action is the default one; the
// program handles those on a thread of its own, so theirs are put back as found.
struct SignalDispositions {
    struct sigaction interrupt, terminate, window_change, suspend, resume;
    bool saved = false;
};
SignalDispositions g_signals;

void install(int sig, void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void take_signals() {
    sigaction(SIGINT, nullptr, &g_signals.interrupt);
    sigaction(SIGTERM, nullptr, &g_signals.terminate);
    sigaction(SIGWINCH, nullptr, &g_signals.window_change);
    sigaction(SIGTSTP, nullptr, &g_signals.suspend);
    sigaction(SIGCONT, nullptr, &g_signals.resume);
    g_signals.saved = true;
    install(SIGWINCH, on_window_change);
    install(SIGCONT, on_continue);
    // Ctrl-Z suspends, with the terminal given back meanwhile; where suspending has
    // been switched off (SIG_IGN) it stays off.
    if (g_signals.suspend.sa_handler == SIG_DFL) install(SIGTSTP, on_suspend);
}

void restore_termination_signals() {
    sigaction(SIGINT, &g_signals.interrupt, nullptr);
    sigaction(SIGTERM, &g_signals.terminate, nullptr);
}

void give_back_signals() {
    if (!g_signals.saved) return;
    restore_termination_signals();
    sigaction(SIGWINCH, &g_signals.window_change, nullptr);
    sigaction(SIGTSTP, &g_signals.suspend, nullptr);
    sigaction(SIGCONT, &g_signals.resume, nullptr);
    g_signals.saved = false;
}

bool locale_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

attr_t video_attributes(const CellStyle& s) {
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.blink) a |= A_BLINK;
    if (s.reverse) a |= A_REVERSE;
    if (s.underline) a |= A_UNDERLINE;
    return a;
}

class Display {
public:
    bool open();
    void run();
    void close();

private:
    void setup_palette();
    void arm_emergency_restore();
    void read_keys();
    void input_closed();
    void apply_size();
    void show_size_notice();
    void frame();
    void put_cell(int row, int col, uint8_t ch, uint8_t attr, Palette palette);
    void show_cursor(uint8_t start, uint8_t end);
    void suspend();
    void resume();
    bool in_foreground() const;

    SCREEN* screen_ = nullptr;
    int out_fd_ = STDOUT_FILENO;
    int in_fd_ = STDIN_FILENO;
    bool utf8_ = false;
    Palette colour_palette_ = Palette::mono;
    Palette shown_palette_ = Palette::mono;
    int term_rows_ = 0;
    int term_cols_ = 0;
    bool too_small_ = false;
    bool shown_valid_ = false;  // shown_ is what the terminal has
    uint8_t shown_[CELL_BYTES] = {};
    int shown_row_ = -1;
    int shown_col_ = -1;
    int cursor_visibility_ = -1;  // the last curs_set() level
    bool resize_pending_ = false;
    bool suspend_pending_ = false;
    bool continue_pending_ = false;
    bool background_ = false;  // another process group has the terminal
};

bool Display::open() {
    screen_ = newterm(nullptr, stdout, stdin);
    restore_termination_signals();
    if (screen_ == nullptr) return false;
    set_term(screen_);
    arm_emergency_restore();  // from here on the terminal's modes are changed
    out_fd_ = fileno(stdout);
    in_fd_ = fileno(stdin);
    utf8_ = locale_is_utf8();

    cbreak();  // keeps ISIG: Ctrl-C still interrupts
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    set_escdelay(ESC_DELAY_MS);
    // Ctrl-S and Ctrl-Q are keys, not flow control that would freeze the display, and
    // Ctrl-\ is a key rather than a quit that would leave the terminal in this state.
    termios t{};
    if (tcgetattr(out_fd_, &t) == 0) {
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        t.c_cc[VQUIT] = _POSIX_VDISABLE;
        tcsetattr(out_fd_, TCSADRAIN, &t);
    }
    def_prog_mode();

    setup_palette();
    apply_size();
    return true;
}

void Display::setup_palette() {
    colour_palette_ = Palette::mono;
    if (!has_colors() || start_color() != OK) return;
    colour_palette_ = choose_palette(true, COLORS, COLOR_PAIRS);
    if (colour_palette_ == Palette::mono) return;
    // Pair 0 is light grey on black, so that the screen's usual colours are also the
    // terminal's own idea of "normal".
    assume_default_colors(curses_colour(7), curses_colour(0));
    for (int pair = 1; pair < pair_count(colour_palette_); ++pair) {
        int fg = 0;
        int bg = 0;
        pair_colours(pair, colour_palette_, fg, bg);
        init_pair(static_cast<short>(pair), static_cast<short>(curses_colour(fg)),
                  static_cast<short>(curses_colour(bg)));
    }
}

void Display::arm_emergency_restore() {
    const char* strings[4];
    const char* names[4] = {"sgr0", "cnorm", "rmkx", "rmcup"};
    for (int i = 0; i < 4; ++i) {
        char* s = tigetstr(names[i]);
        strings[i] = (s == nullptr || s == reinterpret_cast<char*>(-1)) ? nullptr : s;
    }
    tty_arm(strings, 4);
}

void Display::run() {
    Clock::time_point next_frame = Clock::now();
    while (!g_quit.load()) {
        Clock::time_point now = Clock::now();
        int timeout_ms = 0;
        if (next_frame > now)
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(next_frame - now).count());
        // Continued in the background (Ctrl-Z, then "bg"): neither draw nor read
        // until the terminal is ours again.
        bool foreground = in_foreground();
        if (!foreground) background_ = true;
        pollfd fds[2] = {{foreground ? in_fd_ : -1, POLLIN, 0}, {g_wake_read, POLLIN, 0}};
        int n = poll(fds, 2, timeout_ms);
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            char why[64];
            ssize_t got = read(g_wake_read, why, sizeof why);
            for (ssize_t i = 0; i < got; ++i) {
                if (why[i] == WAKE_RESIZE) resize_pending_ = true;
                if (why[i] == WAKE_SUSPEND) suspend_pending_ = true;
                if (why[i] == WAKE_CONTINUE) continue_pending_ = true;
            }
        }
        if (g_quit.load()) break;
        if (!foreground) {
            next_frame = Clock::now() + FRAME_PERIOD;
            continue;
        }
        if (background_ || continue_pending_) resume();
        if (n > 0 && in_fd_ >= 0) {
            if ((fds[0].revents & POLLIN) != 0)
                read_keys();
            else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                input_closed();
        }
        if (suspend_pending_) suspend();
        if (resize_pending_) apply_size();
        now = Clock::now();
        if (now >= next_frame) {
            frame();
            next_frame = now + FRAME_PERIOD;
        }
    }
}

void Display::close() {
    curs_set(1);
    endwin();
    tty_restore_modes();
    tty_disarm();
    delscreen(screen_);
    screen_ = nullptr;
}

void Display::read_keys() {
    for (;;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) break;
        std::optional<PcKey> key;
        if (kind == KEY_CODE_YES) {
            int code = static_cast<int>(ch);
            if (code == KEY_RESIZE) {
                resize_pending_ = true;
                continue;
            }
            key = key_for_code(code);
            if (!key) {
                const char* name = keyname(code);
                if (name != nullptr) key = key_for_name(name);
            }
        } else {
            key = key_for_char(static_cast<char32_t>(ch));
        }
        if (key) hosted::key_push(key->ascii, key->scan);
    }
}

void Display::input_closed() {
    // The terminal is gone (a hang-up usually ends the run as well): no more keys.
    in_fd_ = -1;
    hosted::keys_end_of_input();
}

void Display::apply_size() {
    resize_pending_ = false;
    winsize ws{};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        (ws.ws_row != getmaxy(stdscr) || ws.ws_col != getmaxx(stdscr)))
        resize_term(ws.ws_row, ws.ws_col);
    term_rows_ = getmaxy(stdscr);
    term_cols_ = getmaxx(stdscr);
    too_small_ = term_rows_ < ROWS || term_cols_ < COLS;
    // Whatever the terminal showed is gone: the next frame draws every cell.
    wclear(stdscr);
    shown_valid_ = false;
    shown_row_ = shown_col_ = -1;
    cursor_visibility_ = -1;
    if (too_small_)
        show_size_notice();
    else
        frame();
}

void Display::show_size_notice() {
    char text[96];
    std::snprintf(text, sizeof text, "zntest needs a terminal of at least %d x %d (now %dx%d)", COLS, ROWS,
                  term_cols_, term_rows_);
    werase(stdscr);
    wattrset(stdscr, A_NORMAL);
    mvwaddnstr(stdscr, 0, 0, text, term_cols_);
    if (curs_set(0) != ERR) cursor_visibility_ = 0;
    wnoutrefresh(stdscr);
    doupdate();
}

void Display::frame() {
    if (too_small_) return;
    const hosted::ScreenState& s = hosted::screen();
    uint8_t cells[CELL_BYTES];
    std::memcpy(cells, hosted::visible_cells(), sizeof cells);
    int row = s.cursor_row.load();
    int col = s.cursor_col.load();
    uint8_t start = s.cursor_start.load();
    uint8_t end = s.cursor_end.load();
    Palette palette = s.mono.load() ? Palette::mono : colour_palette_;
    if (palette != shown_palette_) shown_valid_ = false;

    bool changed = false;
    for (int i = 0; i < CELL_BYTES; i += 2) {
        if (shown_valid_ && cells[i] == shown_[i] && cells[i + 1] == shown_[i + 1]) continue;
        put_cell(i / 2 / COLS, i / 2 % COLS, cells[i], cells[i + 1], palette);
        changed = true;
    }
    std::memcpy(shown_, cells, sizeof cells);
    shown_valid_ = true;
    shown_palette_ = palette;

    row = row < ROWS ? row : ROWS - 1;
    col = col < COLS ? col : COLS - 1;
    int visibility = cursor_visibility_;
    show_cursor(start, end);
    if (!changed && row == shown_row_ && col == shown_col_ && visibility == cursor_visibility_) return;
    wmove(stdscr, row, col);
    shown_row_ = row;
    shown_col_ = col;
    wnoutrefresh(stdscr);
    doupdate();
}

void Display::put_cell(int row, int col, uint8_t ch, uint8_t attr, Palette palette) {
    CellStyle style = cell_style(attr, palette);
    attr_t a = video_attributes(style);
    uint8_t code = style.hidden ? ' ' : ch;
    if (utf8_) {
        wchar_t text[2] = {static_cast<wchar_t>(cp437_glyph(code)), 0};
        cchar_t cell;
        setcchar(&cell, text, a, static_cast<short>(style.pair), nullptr);
        mvwadd_wch(stdscr, row, col, &cell);  // ERR at the last cell only: it is written
    } else {
        Fallback f = cp437_fallback(code);
        chtype glyph = f.acs != 0 ? NCURSES_ACS(f.acs) : static_cast<unsigned char>(f.ascii);
        mvwaddch(stdscr, row, col, glyph | a | static_cast<chtype>(COLOR_PAIR(style.pair)));
    }
}

void Display::show_cursor(uint8_t start, uint8_t end) {
    // Bit 5 of the start line switches the cursor off; a cursor of three or more scan
    // lines is a block, shown as the terminal's "very visible" cursor.
    int want = 1;
    if ((start & CURSOR_OFF_BIT) != 0)
        want = 0;
    else if ((start & 0x1F) <= (end & 0x1F) && (end & 0x1F) - (start & 0x1F) >= 3)
        want = 2;
    if (want == cursor_visibility_) return;
    if (curs_set(want) == ERR && want == 2) curs_set(1);
    cursor_visibility_ = want;
}

bool Display::in_foreground() const {
    pid_t owner = tcgetpgrp(out_fd_);
    return owner < 0 || owner == getpgrp();
}

void Display::resume() {
    // Whoever had the terminal meanwhile may have changed its modes and its screen.
    background_ = false;
    continue_pending_ = false;
    reset_prog_mode();
    apply_size();
}

void Display::suspend() {
    suspend_pending_ = false;
    endwin();
    // Stop the way the default action would: not at all when the process group is
    // orphaned (no shell could ever continue it).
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
    // Continued (or never stopped): the SIGCONT handler asks for a full redraw, which
    // waits until the process has the terminal in the foreground.
    continue_pending_ = true;
}

// ---- The thread and its life ---------------------------------------------------------

enum class Phase { idle, starting, running, failed, finished };

std::mutex g_life_mutex;  // start() and stop()
bool g_up = false;
std::thread g_thread;
std::mutex g_phase_mutex;
std::condition_variable g_phase_cv;
Phase g_phase = Phase::idle;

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
    display.run();
    display.close();
    set_phase(Phase::finished);
}

void close_wake_pipe() {
    if (g_wake_read >= 0) ::close(g_wake_read);
    if (g_wake_write >= 0) ::close(g_wake_write);
    g_wake_read = g_wake_write = -1;
}

}  // namespace

bool start() {
    std::lock_guard<std::mutex> life(g_life_mutex);
    if (g_up) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    // Only the character type: numbers keep printing the way the program expects.
    std::setlocale(LC_CTYPE, "");
    if (!tty_save(STDOUT_FILENO)) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_read = fds[0];
    g_wake_write = fds[1];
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
        close_wake_pipe();
        tty_restore_modes();
        return false;
    }
    g_up = true;
    return true;
}

void stop() {
    std::lock_guard<std::mutex> life(g_life_mutex);
    if (!g_up) return;
    g_up = false;
    g_quit.store(true);
    wake(WAKE_STOP);
    std::unique_lock<std::mutex> lock(g_phase_mutex);
    bool finished = g_phase_cv.wait_for(lock, STOP_TIMEOUT, [] { return g_phase == Phase::finished; });
    lock.unlock();
    give_back_signals();
    if (finished) {
        g_thread.join();
        close_wake_pipe();
    } else {
        // The thread is stuck (a terminal that takes no more output): give the
        // terminal back without it. The pipe stays open for it.
        g_thread.detach();
        emergency_restore();
    }
}

}  // namespace terminal
