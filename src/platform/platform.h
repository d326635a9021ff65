// Which hosted file (src/platform/hosted/...) implements which group:
//   I/O ports, the register window, PCI BIOS, DMA memory, catch-up and idle (ops.cpp)
//   interrupt vectors, enabling, chaining, pending interrupts (interrupts.cpp)
//   BIOS data, video memory and the video BIOS (video.cpp)
//   keyboard BIOS and DOS console input (key_buffer.cpp; keys_answers_only in
//     terminal/plain_input.cpp)
//   formatted console output (console_output.cpp)
//   elapsed_ms and monotonic_ns (tick.cpp)
//   random_int and seed_random (random.cpp)
//   process_exit and at_process_exit (process.cpp)
//   the report: the time, the machine's kind, the station and run, the report file and
//     the line's database for the records (report_file.cpp, record_database.cpp)
//   the line's pool of network IDs, declared in line_pool.h (line_pool.cpp, line_db.cpp)
//
// The platform operations: the only services the program uses to reach the PC.
// On the original PC these were port instructions, BIOS interrupts and DOS calls;
// here they are answered by whichever machine was chosen at start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// ---- The report ------------------------------------------------------------------
// What only the PC gives the records a test station keeps (base/adapter/result_records.h):
// the time, the machine's kind, and the report file to append them to.
int64_t utc_time_ms();       // the wall clock, in milliseconds since 1970-01-01 UTC
const char* machine_kind();  // "host" (the real PC's cards) or "simulated"
std::string station_name();  // ZNTEST_STATION, else the host's name
std::string run_uuid();      // this program run's UUID (the kernel's random one), made once
// Opens the report file at `path` for appending, through the program's own file rules:
// made when missing, never through a symbolic link, never a FIFO, device or file of
// more than one link, and (for root too) never a file without any write permission bit.
// False with `problem` set (the path not included).
bool report_file_open(const std::string& path, std::string& problem);
// Appends `line` to the report file in one write, so that lines of two programs sharing
// the file never interleave: whole or not at all (the bytes of a write the file took
// only in part are cut off again). False with `problem` set.
bool report_file_append(std::string_view line, std::string& problem);
// A line's database in place of the report file: whether ZNTEST_REPORT's value is a
// connection string (a postgresql:// or postgres:// URI, or key=value starting with one
// of the client library's keywords); connecting to it, false with `problem` set (never
// the string itself, which may hold a password); and storing one record as one row.
bool is_database_name(const std::string& report);
bool report_database_open(const std::string& conninfo, std::string& problem);
struct ReportRow {
    std::string time;      // the record's time, as its line writes it
    std::string card;      // the card's network ID, "" when the record has no card
    std::string function;  // its function and outcome
    std::string outcome;
    std::string body;      // the record's line, without its line end
};
bool report_database_store(const ReportRow& record, std::string& problem);
// How a run ended before the function under way wrote its record: a signal, the keys on
// standard input, or the machine giving up the card.
enum class RunEnd { signal, keys_ended, machine };
// The records' part of the run's end, once, however it ends: `cut_short` is called after
// the exit hook (at_process_exit) and before the terminal is given back, to write the
// record of a function under way; `lost_line` after it is given back, for the one line
// about records that could not be written ("" when none), said on standard error.
struct RecordsEnd {
    void (*cut_short)(RunEnd how);
    std::string (*lost_line)();
};
void at_records_end(RecordsEnd hooks);
