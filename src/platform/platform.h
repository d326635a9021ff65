// The platform operations: the only services the program uses to reach the PC.
// On the original PC these were port instructions, BIOS interrupts and DOS calls;
// here they are answered by whichever machine was chosen at start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// ---- I/O ports -------------------------------------------------------------
uint8_t inp(uint16_t port);
void outp(uint16_t port, uint8_t value);
uint16_t inpw(uint16_t port);
void outpw(uint16_t port, uint16_t value);
uint32_t inpd(uint16_t port);
void outpd(uint16_t port, uint32_t value);

// ---- A card's memory-mapped register window --------------------------------
// 32-bit access at a bus address inside a card's memory BAR (on the original PC a
// far pointer into the mapped physical range).
uint32_t mem_read32(uint32_t address);
void mem_write32(uint32_t address, uint32_t value);

// ---- PCI BIOS (interrupt 1Ah, AX = B10Ch) ----------------------------------
// BH = bus, BL = device * 8 + function, DI = register offset, CX = value.
// Returns the BIOS status in AH (0 = successful).
uint8_t pci_bios_write_config_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value);

// ---- Memory the controller can reach by DMA --------------------------------
void* dma_alloc(std::size_t bytes);  // nullptr when none is left
void dma_free(void* block);
uint32_t phys_addr(const void* p);   // 32-bit bus address of a byte of DMA memory

// ---- Interrupt vectors ------------------------------------------------------
using InterruptHandler = void (*)();
InterruptHandler get_vector(uint8_t vector);
void set_vector(uint8_t vector, InterruptHandler handler);
void disable_interrupts();
void enable_interrupts();
// Calls a saved handler as if the interrupt had reached it.
void chain_interrupt(InterruptHandler handler);
// A point where a pending interrupt may be taken, as a processor takes one between two
// instructions. Every platform operation is one; busy loops call interrupt_point on
// every pass, so a handler can preempt them.
extern std::atomic<bool> interrupt_pending;
void take_pending_interrupts();
inline void interrupt_point() {
    if (interrupt_pending.load(std::memory_order_relaxed)) take_pending_interrupts();
}

// Lets the machine's time-driven devices catch up with the clock. Delay loops call it
// every few turns; on a real PC the devices run by themselves and it does nothing.
void hardware_catch_up();
// The program has nothing to do before deadline_ns (on monotonic_ns) but let the
// devices and the handlers run: a wait on the clock calls it on its passes. On a
// machine that skips idle time the clock moves on to the first thing that falls due,
// or to the deadline; elsewhere the devices catch up, as hardware_catch_up.
void idle_until(uint64_t deadline_ns);
constexpr uint64_t NO_DEADLINE_NS = ~uint64_t{0};

// ---- BIOS data --------------------------------------------------------------
uint8_t bios_video_mode();  // 0040h:0049h
uint8_t bios_model_byte();  // F000h:FFFEh

// ---- Video memory and video BIOS (interrupt 10h) ----------------------------
// The 4000-byte text cell array at the given segment (B800h colour, B000h mono).
uint8_t* video_memory(uint16_t segment);
constexpr std::size_t VIDEO_BYTES = 4000;
void bios_set_cursor_type(uint8_t start_line, uint8_t end_line);      // function 01h
void bios_set_cursor_position(uint8_t page, uint8_t row, uint8_t col); // function 02h
void bios_scroll_up(uint8_t lines, uint8_t fill_attr, uint8_t top, uint8_t left,
                    uint8_t bottom, uint8_t right);                    // function 06h

// ---- Keyboard BIOS (interrupt 16h) and DOS console input --------------------
uint16_t bios_read_key();  // function 00h: AH = scan code, AL = character
int dos_input_status();    // function 0Bh: nonzero when a key is waiting
int dos_read_char();       // function 08h: one character, no echo; extended keys as 0, then scan
// Function 08h for a question that Esc does not answer: when no key will ever come
// again, the run ends there as unanswered, with a line naming the question.
int dos_read_answer(const char* question);

// ---- Run-time library --------------------------------------------------------
// Formatted output to standard output (shown through the video BIOS teletype).
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_putc(char c);
// Milliseconds since start, in timer-tick steps. A loop that waits on it is a wait on
// the tick: on a machine that skips idle time each call moves the clock on to the
// first thing that falls due.
uint32_t elapsed_ms();
uint64_t monotonic_ns();        // a fine clock that never goes back, for lower bounds of waits
int random_int();               // 0 .. 32767
void seed_random(unsigned seed);
[[noreturn]] void process_exit(int status);
// The run-time library's exit hook: called once with the status however the run ends
// (process_exit, the end of the program, the machine ending a run it cannot go on
// with, a signal: status 128 + N), before anything is given back. It runs on the
// thread that ends the run, which need not be the program's own: the program's thread
// may go on meanwhile, so the hook takes a lock for what it shares with it.
void at_process_exit(void (*handler)(int status));
// Exit statuses above this one are those of a signal (128 + N) that ended the run.
constexpr int SIGNAL_STATUS_BASE = 128;
// The run reads no key but the answers to its questions (the unattended run): a key
// item on standard input that cannot be used (a name of no key, a brace not closed,
// an {until} whose text does not come) ends the keys there, as the end of the input
// would, instead of the run; one line on standard error says so at the end.
void keys_answers_only();

// ---- Result records ------------------------------------------------------------
// A finished function's result, for the records a test station keeps: the run-time
// library adds the time and the machine and appends it to the report file, when the
// run was given one. Texts are as the screen showed them.
struct ResultCard {
    uint8_t bus, device, function;
    uint16_t vendor_id, device_id;
    uint8_t revision;
    uint8_t network_id[6];
    uint32_t io_base;
    uint8_t interrupt_line;
};
// F2: a row of the function test's window, its PASS or FAIL, and the failure text the
// run showed for it ("" when it showed none).
struct FunctionTestRow {
    std::string name;
    bool passed;
    std::string message;
    // The EEPROM test's row only: whether the words it wrote over read back as before.
    std::optional<bool> words_restored = std::nullopt;
};
struct FunctionTestResult {
    std::vector<FunctionTestRow> rows;  // the rows that got a result, top to bottom
    bool stopped;                       // Esc at a failure ended the run early
};
// The production run and the EEPROM screen's upload and download.
struct EepromResult {
    std::string old_id, new_id, next_id;  // network IDs; "" where the function has none
    int words_written;                    // words the run wrote, checksum words included
    int words_failed;                     // writes whose cycle did not end in time
    std::string verify;                   // "ok", "mismatch at byte NNh: wrote XX, read YY", "" (none)
    int exit_status;                      // the process's exit status; -1 for the menu's functions
    std::string problem;                  // what stopped it, as the screen said
};
// A network run, either side, with every counter of its window by name.
struct NetworkRunResult {
    std::string mode;  // "ping-pong master", "ping-pong responder", "external loopback", ...
    std::string side;  // "master" or "responder"
    uint32_t run_time_ms;
    uint32_t frames_sent, frames_received;
    std::vector<std::pair<std::string, uint32_t>> counters;
    int tx_kbps, rx_kbps;  // the last figures shown, -1 when none was
};
// A Wake-on-LAN test, either side.
struct WakeUpResult {
    std::string side;  // "target" or "sender"
    std::string test;  // "magic packet" or "wake-up frame"
    int state;         // the state the run reached
    std::vector<std::string> rows;  // the window's rows as the run left them
    std::string final_row;
    std::string failure;  // the failure shown, "" when none
    std::optional<uint16_t> pmcsr;  // the target: its card's PMCSR as the run left it
};
struct PortSelectResult {
    std::string choice;  // the menu text chosen, "" on Esc
    std::string link;    // "100 Full", "10 Half", ... or "none", as the card reported it at the end
};
struct ResultRecord {
    std::string version;
    std::string function;  // "function_test", "production_run", ...
    std::string outcome;
    std::optional<ResultCard> card;  // none when the run ended before a card was chosen
    std::variant<std::monostate, FunctionTestResult, EepromResult, NetworkRunResult, WakeUpResult, PortSelectResult>
        details;
};
void record_result(const ResultRecord& record);
// The record of a function under way, as far as it has got: written with the outcome
// "interrupted" when a signal ends the run, or "keys ended" when the keys on standard
// input end it, before the function has its own; record_result replaces it.
void record_in_progress(const ResultRecord& record);
// Whether records are kept (a report file was given): what only a record needs from
// the card is read only then.
bool result_records_kept();
