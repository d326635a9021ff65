// Runs parts of the program in this process against a simulated PC, with every port
// access recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machines/recording/recording_machine.h"
#include "machines/sim/sim_pc.h"

sim::CardConfig maker_card(uint8_t revision, uint16_t device_id = 0x5402);

class ProgramTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Builds the machine, resets the program's state and points the platform at it.
    void boot(const sim::MachineConfig& config);
    void boot_card(const sim::CardConfig& card);
    // find_adapter + rings_alloc + adapter_setup, as the start-up does.
    void start_program(const sim::CardConfig& card);
    // find_adapter with the card's I/O base known for the trace.
    uint16_t find_adapter_for_test();

    // The recorded accesses, copied with the program's interrupts held back (the
    // tick's handler appends to the trace on this thread).
    std::vector<Access> trace();
    // Without the interrupt controller accesses of the tick's handler.
    std::vector<Access> trace_without_ticks();
    // Only the accesses to the card's registers (offsets from its I/O base).
    std::vector<Access> csr_trace();
    void clear_trace();
    std::string screen_text(int row, int col, int len) const;
    uint8_t screen_attr(int row, int col) const;

    // The machines booted from now on keep the virtual clock (tests whose subject is
    // not real time: what they do is the same, without the waiting).
    bool on_virtual_clock = false;
    std::unique_ptr<sim::SimPc> pc;
    std::unique_ptr<RecordingMachine> recorder;
    uint16_t io_base = 0;
};

// The recorder's clock: milliseconds of the program's delays.
uint64_t delay_clock();

std::string format_trace(const std::vector<Access>& trace, uint16_t io_base);

// A case's description as the name of its test: letters and digits kept, apostrophes
// dropped, each run of anything else one underscore.
std::string case_name(std::string_view what);

// While it lives, the timer tick's handler is one that holds the processor in a delay
// of its own, as the adapter's handler does with its delay_ms (2), before it chains to
// the handler it replaced; it counts the ticks it took. One at a time.
class DelayingTickHandler {
public:
    explicit DelayingTickHandler(uint32_t ms);
    ~DelayingTickHandler();
    DelayingTickHandler(const DelayingTickHandler&) = delete;
    DelayingTickHandler& operator=(const DelayingTickHandler&) = delete;
    int ticks() const;
};

// Walks a recorded trace access by access: reads hand back the value the program
// saw, so that expected writes can be derived from them as the program derives them.
// Every access is 32 bits wide; CSRs are named by number, other ports by address.
class TraceWalker {
public:
    TraceWalker(const std::vector<Access>& trace, uint16_t io_base) : trace_(trace), base_(io_base) {}
    uint32_t read(int csr) { return read_port(static_cast<uint16_t>(base_ + 8 * csr)); }
    void write(int csr, uint32_t value) { write_port(static_cast<uint16_t>(base_ + 8 * csr), value); }
    uint32_t read_port(uint16_t port);
    void write_port(uint16_t port, uint32_t value);
    // Skips reads or writes of one register (polling loops), returns how many.
    int skip(int csr, char kind);
    // Whether the next access is of this kind to this register (nothing is consumed).
    bool next_is(char kind, int csr) const;
    // The next access comes at least ms milliseconds of delay after the last one
    // (pauses given one after the other add up).
    void pause(uint64_t ms) { pause_ += ms; }
    // Nothing follows; a pause still open must have passed by `now`.
    void done(uint64_t now = 0);
    bool ok() const { return ok_; }

private:
    bool expect(char kind, uint16_t port);
    std::string name(uint16_t port) const;
    void fail(const std::string& what);
    std::vector<Access> trace_;
    uint16_t base_;
    std::size_t i_ = 0;
    uint64_t pause_ = 0;
    bool ok_ = true;
};
