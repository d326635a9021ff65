// The text screen: the cell arrays at B800h and B000h, the hardware cursor, and the
// video BIOS services the program uses (set cursor type and position, scroll up,
// teletype output).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "machines/machine.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

constexpr int ROWS = 25;
constexpr int COLS = 80;

hosted::ScreenState& state() {
    static hosted::ScreenState s;
    return s;
}

uint8_t* active() { return state().mono.load() ? state().mono_cells : state().cells; }

// The screen as the teletype output and the scrolls alone would have left it: what the
// plain text on standard output has shown already. The program's thread only.
uint8_t g_teletype_cells[4000];

void scroll_cells(uint8_t* cells, uint8_t lines, uint8_t attr, int top, int left, int bottom, int right) {
    if (bottom >= ROWS) bottom = ROWS - 1;
    if (right >= COLS) right = COLS - 1;
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    if (lines == 0 || lines >= height) lines = 0;  // blank the whole window
    for (int r = top; r <= bottom; ++r) {
        int src = r + lines;
        for (int c = left; c <= right; ++c) {
            uint8_t* dst = cells + (r * COLS + c) * 2;
            if (lines != 0 && src <= bottom) {
                const uint8_t* from = cells + (src * COLS + c) * 2;
                dst[0] = from[0];
                dst[1] = from[1];
            } else {
                dst[0] = ' ';
                dst[1] = attr;
            }
        }
    }
}

void scroll_window(uint8_t lines, uint8_t attr, int top, int left, int bottom, int right) {
    scroll_cells(active(), lines, attr, top, left, bottom, right);
    scroll_cells(g_teletype_cells, lines, attr, top, left, bottom, right);
}

// Screen copies for other threads, taken on the program's thread between its draws.
std::mutex g_copy_mutex;
std::condition_variable g_copy_cv;
std::atomic<bool> g_copy_wanted{false};
std::atomic<bool> g_copy_cancelled{false};
uint64_t g_copies_made = 0;
hosted::ScreenCopy g_copy;
std::thread::id g_program_thread;

void read_screen(hosted::ScreenCopy& out) {
    hosted::ScreenState& s = state();
    std::memcpy(out.cells, active(), sizeof out.cells);
    out.cursor_row = s.cursor_row.load();
    out.cursor_col = s.cursor_col.load();
    out.cursor_start = s.cursor_start.load();
    out.cursor_end = s.cursor_end.load();
}

// Frames for the display thread, under g_frame_mutex.
std::mutex g_frame_mutex;
std::condition_variable g_frame_cv;  // a copy was taken
std::atomic<bool> g_frame_wanted{true};
bool g_frame_fresh = false;
hosted::ScreenCopy g_frame;  // the newest copy
// The screen as the run ends, once it has been taken (under g_frame_mutex).
std::atomic<bool> g_ended_on_program_thread{true};
bool g_final_taken = false;
hosted::ScreenCopy g_final;
// How long the end of a run from another thread waits for the program's next safe point.
constexpr auto FINAL_FRAME_WAIT = std::chrono::milliseconds(200);
// How long a copy for another thread waits for it when the program is not at a key check.
constexpr auto FALLBACK_FRAME_WAIT = std::chrono::milliseconds(200);

}  // namespace

namespace hosted {

ScreenState& screen() { return state(); }

const uint8_t* teletype_cells() { return g_teletype_cells; }

const uint8_t* visible_cells() { return active(); }

bool take_display_frame(ScreenCopy& out) {
    std::lock_guard<std::mutex> lock(g_frame_mutex);
    bool fresh = g_frame_fresh;
    if (fresh) out = g_frame;
    g_frame_fresh = false;
    g_frame_wanted.store(true, std::memory_order_relaxed);
    return fresh;
}

void display_frame_point() {
    if (!g_frame_wanted.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_frame_mutex);
    read_screen(g_frame);
    g_frame_fresh = true;
    g_frame_wanted.store(false, std::memory_order_relaxed);
    g_frame_cv.notify_all();
}

void screen_ending(bool on_program_thread) {
    std::lock_guard<std::mutex> lock(g_frame_mutex);
    g_ended_on_program_thread.store(on_program_thread);
    g_final_taken = false;
}

void final_screen(ScreenCopy& out) {
    std::unique_lock<std::mutex> lock(g_frame_mutex);
    if (!g_final_taken) {
        if (g_ended_on_program_thread.load()) {
            read_screen(g_final);
        } else {
            g_frame_fresh = false;
            g_frame_wanted.store(true, std::memory_order_relaxed);
            g_frame_cv.wait_for(lock, FINAL_FRAME_WAIT, [] { return g_frame_fresh; });
            g_final = g_frame;  // without a safe point meanwhile: the last one's copy
        }
        g_final_taken = true;
    }
    out = g_final;
}

void screen_copy_point() {
    if (!g_copy_wanted.load(std::memory_order_acquire)) {
        if (g_program_thread == std::thread::id()) {
            std::lock_guard<std::mutex> lock(g_copy_mutex);
            g_program_thread = std::this_thread::get_id();
        }
        return;
    }
    std::lock_guard<std::mutex> lock(g_copy_mutex);
    g_program_thread = std::this_thread::get_id();
    if (!g_copy_wanted.load()) return;
    read_screen(g_copy);
    ++g_copies_made;
    g_copy_wanted.store(false);
    g_copy_cv.notify_all();
}

void screen_copy_cancel() {
    g_copy_cancelled.store(true);
    std::lock_guard<std::mutex> lock(g_copy_mutex);
    g_copy_cv.notify_all();
}

void screen_copy(ScreenCopy& out, int timeout_ms) {
    {
        std::unique_lock<std::mutex> lock(g_copy_mutex);
        if (g_program_thread == std::this_thread::get_id()) {
            read_screen(out);
            return;
        }
        if (!g_copy_cancelled.load()) {
            uint64_t made = g_copies_made;
            g_copy_wanted.store(true, std::memory_order_release);
            bool served = g_copy_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
                return g_copies_made != made || g_copy_cancelled.load();
            });
            if (served && g_copies_made != made) {
                out = g_copy;
                return;
            }
        }
    }
    // The program is busy elsewhere (a test that runs for seconds): the copy it takes
    // at its next safe point, or without one meanwhile its last.
    std::unique_lock<std::mutex> lock(g_frame_mutex);
    g_frame_fresh = false;
    g_frame_wanted.store(true, std::memory_order_relaxed);
    g_frame_cv.wait_for(lock, FALLBACK_FRAME_WAIT, [] { return g_frame_fresh; });
    out = g_frame;  // left fresh for the display too
}

void teletype(const char* text, std::size_t n) {
    ScreenState& s = state();
    int row = s.cursor_row.load();
    int col = s.cursor_col.load();
    uint8_t* cells = active();
    for (std::size_t i = 0; i < n; ++i) {
        char ch = text[i];
        if (ch == '\n') {
            // The run-time library writes a carriage return before each line feed.
            col = 0;
            ++row;
        } else if (ch == '\r') {
            col = 0;
        } else if (ch == '\b') {
            if (col > 0) --col;
        } else if (ch == '\a') {
            continue;
        } else {
            cells[(row * COLS + col) * 2] = static_cast<uint8_t>(ch);
            g_teletype_cells[(row * COLS + col) * 2] = static_cast<uint8_t>(ch);
            if (++col >= COLS) {
                col = 0;
                ++row;
            }
        }
        if (row >= ROWS) {
            scroll_window(1, 0x07, 0, 0, ROWS - 1, COLS - 1);
            row = ROWS - 1;
        }
    }
    s.cursor_row.store(static_cast<uint8_t>(row));
    s.cursor_col.store(static_cast<uint8_t>(col));
}

}  // namespace hosted

uint8_t* video_memory(uint16_t segment) {
    hosted::display_start();
    return segment == 0xB000 ? state().mono_cells : state().cells;
}

void bios_set_cursor_type(uint8_t start_line, uint8_t end_line) {
    hosted::display_start();
    state().cursor_start.store(start_line);
    state().cursor_end.store(end_line);
}

void bios_set_cursor_position(uint8_t page, uint8_t row, uint8_t col) {
    hosted::display_start();
    if (page != 0) return;
    // Positions off the screen are kept off it, as the adapter would never show them.
    state().cursor_row.store(row < ROWS ? row : ROWS - 1);
    state().cursor_col.store(col < COLS ? col : COLS - 1);
}

void bios_scroll_up(uint8_t lines, uint8_t fill_attr, uint8_t top, uint8_t left, uint8_t bottom,
                    uint8_t right) {
    hosted::display_start();
    scroll_window(lines, fill_attr, top, left, bottom, right);
}

uint8_t bios_video_mode() {
    hosted::OpGuard g;
    return current_machine()->video_mode();
}

uint8_t bios_model_byte() {
    hosted::OpGuard g;
    return current_machine()->model_byte();
}
