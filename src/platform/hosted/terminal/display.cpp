// The terminal library's session on the display thread: taking the terminal over
// and giving it back, the palette, the terminal's size, and Ctrl-Z.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#define NCURSES_NOMACROS
#include "platform/hosted/terminal/display.h"

#include <curses.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/hosted/hosted.h"
#include "platform/hosted/terminal/signals.h"
#include "platform/hosted/terminal/tty_restore.h"

namespace terminal {

namespace {

// How long a lone Esc byte waits for the rest of an escape sequence.
constexpr int ESC_DELAY_MS = 25;

// A capability string of the terminal, or nullptr when it has none.
const char* capability(const char* name) {
    char* s = tigetstr(name);
    return (s == nullptr || s == reinterpret_cast<char*>(-1) || *s == 0) ? nullptr : s;
}

// The cursor movement after the library has given the terminal back.
std::string g_move;
int add_to_move(int ch) {
    g_move += static_cast<char>(ch);
    return ch;
}

void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

bool locale_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

bool Display::open() {
    screen_ = newterm(nullptr, stdout, stdin);
    restore_termination_signals();
    if (screen_ == nullptr) return false;
    set_term(screen_);
    arm_emergency_restore();  // from here on the terminal's modes are changed
    out_fd_ = fileno(stdout);
    in_fd_ = fileno(stdin);
    utf8_ = locale_is_utf8();
    alternate_screen_ = capability("smcup") != nullptr;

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

bool Display::close() {
    // The program's last screen (after its final clear, as a rule) reaches the
    // terminal before it is given back: a terminal without an alternate screen
    // keeps showing it.
    int last_row = -1;
    if (too_small_) {
        werase(stdscr);
        wnoutrefresh(stdscr);
        doupdate();
    } else {
        hosted::final_screen(latest_);
        draw(latest_);
        for (int i = 0; i < CELL_BYTES; i += 2)
            if (shown_[i] != ' ' && shown_[i] != 0) last_row = i / 2 / COLS;
    }
    curs_set(1);
    endwin();
    if (!alternate_screen_) {
        // The library leaves the cursor on the bottom row; the shell's prompt belongs
        // on the row below the last text (the top row of a cleared screen).
        int row = last_row + 1;
        const char* cup = capability("cup");
        if (cup != nullptr && row < term_rows_) {
            g_move.clear();
            if (const char* move = tiparm(cup, row, 0)) tputs(move, 1, add_to_move);  // padding dropped
            write_all(out_fd_, g_move.data(), g_move.size());
        } else {
            write_all(out_fd_, "\r\n", 2);
        }
    }
    tty_restore_modes();
    tty_disarm();
    delscreen(screen_);
    screen_ = nullptr;
    return !alternate_screen_;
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
    // Out of the full-screen state: attributes, cursor, keypad, then the shell's
    // screen back; a terminal without an alternate screen is cleared instead. The
    // restore may cut into a sequence the display thread is writing: CAN ends that
    // sequence first.
    const char* strings[6] = {"\x18", capability("sgr0"), capability("cnorm"), capability("rmkx"),
                              capability("rmcup"), nullptr};
    if (strings[4] == nullptr) strings[5] = capability("clear");
    tty_arm(strings, 6);
}

void Display::apply_size() {
    resize_pending = false;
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

bool Display::in_foreground() const {
    pid_t owner = tcgetpgrp(out_fd_);
    return owner < 0 || owner == getpgrp();
}

void Display::resume() {
    // Whoever had the terminal meanwhile may have changed its modes and its screen.
    background = false;
    continue_pending = false;
    reset_prog_mode();
    apply_size();
}

void Display::suspend() {
    suspend_pending = false;
    endwin();
    stop_as_by_default();
    // Continued (or never stopped): the SIGCONT handler asks for a full redraw, which
    // waits until the process has the terminal in the foreground.
    continue_pending = true;
}

}  // namespace terminal
