// What stands behind the platform operations: a simulated PC or a real one.
// The hosted services (timer tick, interrupt dispatch, terminal) are shared by all
// machines; a machine supplies the port space, the interrupt controllers, DMA memory
// and the BIOS data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class Machine {
public:
    virtual ~Machine() = default;

    // Port space; width is 1, 2 or 4 bytes.
    virtual uint32_t port_read(uint16_t port, int width) = 0;
    virtual void port_write(uint16_t port, uint32_t value, int width) = 0;

    // A card's memory-mapped register window (its memory BAR); width is 1, 2 or 4
    // bytes. Nothing mapped reads as all ones.
    virtual uint32_t mem_read(uint32_t address, int width) { (void)address; (void)width; return 0xFFFFFFFFu; }
    virtual void mem_write(uint32_t address, uint32_t value, int width) { (void)address; (void)value; (void)width; }

    // PCI BIOS write configuration word; returns the BIOS status (0 = done).
    virtual uint8_t pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset,
                                        uint16_t value) = 0;

    // DMA memory.
    virtual void* dma_alloc(std::size_t bytes) = 0;
    virtual void dma_free(void* block) = 0;
    virtual uint32_t phys_addr(const void* p) = 0;

    // BIOS data bytes.
    virtual uint8_t video_mode() = 0;
    virtual uint8_t model_byte() = 0;

    // Interrupt controllers. raise_irq pulses an edge-triggered line (the timer);
    // interrupt_acknowledge is the processor's acknowledge cycle: the vector of the
    // highest-priority request, which becomes in service, or -1 when none is pending.
    virtual void raise_irq(int line) = 0;
    virtual int interrupt_acknowledge() = 0;

    // Called (from any thread) whenever the interrupt controllers' output may have
    // become active. The hosted layer turns it into an interrupt of the foreground.
    std::function<void()> on_interrupt_request;
    // Called whenever a device has written host memory by DMA (a frame received, a
    // descriptor closed): a program polling that memory may have something to see.
    std::function<void()> on_memory_written;

    // Runs the time-driven work that has come due (frames on the wire, timers), so that
    // a busy program thread keeps the devices going even when the machine's own
    // thread is slow to be scheduled.
    virtual void run_due() {}

    // The fine clock the program's waits are measured on. A machine with a clock of its
    // own answers with it; the default is the host's monotonic clock.
    virtual uint64_t clock_ns();
    // The program has nothing to do before deadline_ns (on clock_ns) but let the devices
    // and its handlers run. A machine that skips idle time moves its clock on to the
    // first thing that falls due there, or to the deadline; the others let their devices
    // catch up.
    virtual void idle_until(uint64_t deadline_ns) { (void)deadline_ns; run_due(); }
    // The processor spent `ns` on work the machine does not see (turns of a delay loop,
    // a BIOS service): a machine whose clock is its own moves it on by that.
    virtual void processor_time(uint64_t ns) { (void)ns; }
    // From the start of a wait for a person (a key wait with no key queued) to its end:
    // the program's thread sleeps, and a machine whose clock is its own keeps the host's
    // pace meanwhile.
    virtual void waiting_for_input(bool on) { (void)on; }
    // The periodic timer tick on IRQ 0: a machine whose clock is its own raises it on
    // that clock and answers true; otherwise the hosted layer's tick thread raises it.
    virtual bool start_tick(uint64_t period_ns) { (void)period_ns; return false; }
    virtual void stop_tick() {}

    // Start and stop the machine's own time-driven behaviour. stop() is also the end
    // of the run: a machine with real hardware leaves it quiet there.
    virtual void start() {}
    virtual void stop() {}
    // Called from the handler of a fatal signal, on any thread: stops what the
    // machine's devices do by themselves (DMA, interrupts) before the process goes,
    // with async-signal-safe calls only.
    virtual void emergency_stop() {}

    // A machine that cannot go on (the card it must reach is not to be had) ends the
    // run through this: the status and one message for the user. Unset, the access
    // that met the condition is refused and the run goes on.
    std::function<void(int status, const std::string& message)> end_run;

    // A line of the control interface ("cable none", ...); returns the answer, which
    // begins with "ok" or "error".
    virtual std::string control(const std::string& command) { (void)command; return "error: not supported"; }
};

// The host's monotonic clock, in nanoseconds: the one reading of it for every layer.
uint64_t host_monotonic_ns();

// Machines never print: a message for the user (a file that could not be saved, ...)
// goes to the sink. The hosted layer sets a sink that holds messages while the
// terminal is shown and prints them after it is restored; the default writes one
// line to standard error.
void machine_message(const std::string& text);
void set_machine_message_sink(std::function<void(const std::string&)> sink);
