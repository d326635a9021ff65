// Services shared by every machine: interrupt dispatch, the timer tick, the text
// screen state and the keyboard buffer. Internal to the hosted platform.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class Machine;

// The machine the platform operations reach; set once at start-up (and by tests).
Machine* current_machine();
void set_current_machine(Machine* m);

namespace hosted {

// ---- Interrupt dispatch ------------------------------------------------------
// Every platform operation runs inside an OpGuard: an interrupt that arrives while
// one is in progress is held until the outermost operation returns.
void interrupts_init();  // call on the thread that runs the program
struct OpGuard {
    OpGuard();
    ~OpGuard();
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;
};
void request_interrupt();  // any thread: the interrupt controllers want attention
bool interrupts_enabled();
// When the oldest request not yet taken was made (monotonic_ns), for latency figures.
uint64_t interrupt_request_ns();
// True on the thread that runs the program (or before interrupts_init names it).
bool on_program_thread();

// Port writes, waits on the clock and other hardware work done by the program so far;
// the key check uses it to tell an idle menu loop from one that delays or polls
// between its key checks, which keeps its own pace.
uint64_t activity_count();
void note_wait();

// ---- Timer tick --------------------------------------------------------------
constexpr double TICK_PERIOD_MS = 54.925;
void tick_start();  // a periodic IRQ 0 on the current machine
void tick_stop();
uint32_t tick_count();     // ticks seen by the default timer handler
void default_tick_handler();  // the "BIOS" handler of vector 8

// ---- Text screen ---------------------------------------------------------------
struct ScreenState {
    uint8_t cells[4000];          // the colour text buffer at B800h
    uint8_t mono_cells[4000];     // B000h: shown only in video mode 7
    std::atomic<uint8_t> cursor_row{0};
    std::atomic<uint8_t> cursor_col{0};
    std::atomic<uint8_t> cursor_start{0x0C};
    std::atomic<uint8_t> cursor_end{0x0D};
    std::atomic<bool> mono{false};
};
ScreenState& screen();
// Teletype output at the cursor (BIOS function 0Eh semantics).
void teletype(const char* text, std::size_t n);
// The program's thread: the cells of the screen shown (colour or mono), and the cells
// as the teletype output and the scrolls alone would have left them, without what the
// program drew into the video memory itself.
const uint8_t* visible_cells();
const uint8_t* teletype_cells();
// A copy of the visible screen and the cursor as the program has drawn them. The
// program's thread takes it where it next asks for a key (its screen is complete
// there); if it does not come there within timeout_ms, the copy it takes at its next
// safe point (see take_display_frame). Any thread; the program's own copies at once.
struct ScreenCopy {
    uint8_t cells[4000];
    uint8_t cursor_row, cursor_col, cursor_start, cursor_end;
};
void screen_copy(ScreenCopy& out, int timeout_ms);
// The program's thread, wherever it asks for or waits for a key: takes a copy asked for.
void screen_copy_point();
// Copies asked for from now on do not wait for the program's thread (the run ends).
void screen_copy_cancel();
// Frames for the display thread, which must not read the cells while the program
// writes them: the display asks, and the program's thread copies the screen at its
// next safe point (the end of a platform operation), as it stands there.
// take_display_frame: the display thread; true when a copy came since the last call,
// and asks for the next one. display_frame_point: the program's thread.
bool take_display_frame(ScreenCopy& out);
void display_frame_point();
// The end of the run: screen_ending says which thread ends it; final_screen is the
// screen left for the terminal and the text printed after it. Ended on the program's
// thread, which then waits for the display, the cells are read as they are; ended on
// another (a signal) while the program goes on, the copy of its next safe point, or
// of its last one.
void screen_ending(bool on_program_thread);
void final_screen(ScreenCopy& out);

// ---- Console mode ------------------------------------------------------------------
// True when standard output is a terminal: the screen is shown through the terminal
// front end. Otherwise console output goes to standard output as plain text.
bool terminal_mode();
void set_terminal_mode(bool on);
// Whether console output is also written to standard output when no terminal front
// end shows it (on by default; tests that read the screen turn it off).
void set_plain_output(bool on);

// ---- Keyboard buffer ---------------------------------------------------------------
// Each key is the (character, scan code) pair of a PC keyboard BIOS.
constexpr std::size_t KEY_BUFFER_SIZE = 64;
// A full buffer (KEY_BUFFER_SIZE keys) loses the key, as the PC's does for a typist.
void key_push(uint8_t ascii, uint8_t scan);
// Waits for room instead: keys from a script or a pipe are never lost.
void key_push_waiting(uint8_t ascii, uint8_t scan);
// Keys from the control socket, each a key word (platform/pc_keys.h): all of them go in,
// or none when the buffer has no room for them all; `room` gets the room there was.
bool key_push_all(const std::vector<uint16_t>& keys, std::size_t& room);
bool key_available();
// Takes one key; waits at most timeout_ms for it. Returns false when none came.
bool key_take(uint16_t& key, int timeout_ms);
// Ends an idle key check's wait early: the machine changed memory the program may be
// polling, so the loop should look again at once. Never waits for the key lock.
void wake_idle_key_wait();
// The key buffer's lock, which the program's thread holds for moments inside every key
// check (so, a check that nothing the machine does with its own lock held waits for it).
std::mutex& key_lock();
void keys_end_of_input();  // no more keys will ever come (standard input closed)
// Ends a key wait of the program's thread early, so that it takes a pending interrupt.
void key_wait_wakeup();

// ---- The report ---------------------------------------------------------------------
// The machine chosen at start is the real PC (machine_kind says "host"), not a simulated one.
void set_host_machine(bool host);
// The run ends with `status`: the records write the function under way's record so far,
// its outcome saying how the run ended (at_records_end's cut_short: a signal, the keys
// on standard input, or else the machine that ended it).
void report_end_in_progress(int status);
// The one line about records that could not be written, or "" when all were.
std::string report_end_message();

// ---- Start and end of the process ---------------------------------------------------
// Brings up the terminal front end if standard output is a terminal.
void display_start();
// Restores the terminal and prints what the program left on its screen.
void display_stop();
// Ends the run however it ends: the terminal is given back first, then `message`
// (when not empty) goes to standard error as one line. The first call ends the
// process; a call from another thread meanwhile waits for that.
[[noreturn]] void exit_process(int status, const std::string& message = "");
// The status of a run that ended at the end of the input, at a question or key wait
// that Esc does not answer (apart from every status the program itself returns).
constexpr int END_OF_INPUT_STATUS = 10;
// A key script's {until "TEXT" SECONDS} whose text the screen did not show in time.
constexpr int UNTIL_STATUS = 11;
// Keys on standard input with an item that is neither a key nor a pause ({F13}, a
// brace not closed).
constexpr int KEY_SCRIPT_STATUS = 12;

}  // namespace hosted
