// A machine that passes every access to another one and keeps a trace of them, so
// that a register sequence can be compared with the one it must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "machines/machine.h"

struct Access {
    char kind;      // 'R' port read, 'W' port write, 'C' PCI BIOS configuration word write
    int width;      // bytes (2 for 'C')
    uint16_t port;  // port, or the configuration offset for 'C'
    uint32_t value;
    uint64_t time = 0;  // the recorder's clock when the access reached the machine
    // Equal when they are the same access; the time is not compared.
    bool operator==(const Access& o) const {
        return kind == o.kind && width == o.width && port == o.port && value == o.value;
    }
};
std::string to_string(const Access& a);

class RecordingMachine : public Machine {
public:
    // The recorder takes the inner machine's interrupt requests and passes them on as
    // its own. A second recorder stacked over a machine whose requests already reach
    // the program (and that lives shorter than it) leaves them where they are.
    explicit RecordingMachine(Machine& inner, bool take_interrupt_requests = true);

    uint32_t port_read(uint16_t port, int width) override;
    void port_write(uint16_t port, uint32_t value, int width) override;
    uint8_t pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) override;
    uint32_t mem_read(uint32_t address, int width) override { return inner_.mem_read(address, width); }
    void mem_write(uint32_t address, uint32_t value, int width) override { inner_.mem_write(address, value, width); }
    void* dma_alloc(std::size_t bytes) override;
    void dma_free(void* block) override;
    uint32_t phys_addr(const void* p) override { return inner_.phys_addr(p); }
    uint8_t video_mode() override { return inner_.video_mode(); }
    uint8_t model_byte() override { return inner_.model_byte(); }
    void raise_irq(int line) override { inner_.raise_irq(line); }
    int interrupt_acknowledge() override { return inner_.interrupt_acknowledge(); }
    void run_due() override { inner_.run_due(); }
    uint64_t clock_ns() override { return inner_.clock_ns(); }
    void idle_until(uint64_t deadline_ns) override { inner_.idle_until(deadline_ns); }
    void processor_time(uint64_t ns) override { inner_.processor_time(ns); }
    void waiting_for_input(bool on) override { inner_.waiting_for_input(on); }
    bool start_tick(uint64_t period_ns) override { return inner_.start_tick(period_ns); }
    void stop_tick() override { inner_.stop_tick(); }
    void start() override { inner_.start(); }
    void stop() override { inner_.stop(); }
    std::string control(const std::string& c) override { return inner_.control(c); }

    // A copy of the trace, taken under the lock. The program's interrupt handlers
    // append to the trace from the program's thread: a caller on that thread holds
    // the interrupts back while it copies, or a handler would wait for the lock.
    std::vector<Access> trace() const;
    virtual void clear_trace();
    std::size_t trace_size() const;

    // Reads memory the program allocated for DMA by its 32-bit bus address, as a bus
    // master sees it; false when any byte lies outside the blocks allocated so far.
    bool bus_read(uint32_t phys, void* dst, std::size_t n) const;

    bool recording = true;
    // Only accesses to ports in [low, high] are kept (default: all).
    uint16_t low = 0, high = 0xFFFF;
    // Stamps each access; unset, every access has time 0.
    std::function<uint64_t()> clock;
    // Called for each write just before it reaches the inner machine (the state the
    // write meets), and for each access once the inner machine has taken it (reads
    // with the value read), whether or not the access is kept in the trace.
    std::function<void(const Access&)> before_write;
    std::function<void(const Access&)> after_access;

protected:
    void record(const Access& a);
    Access stamped(char kind, int width, uint16_t port, uint32_t value) const;
    Machine& inner_;

private:
    mutable std::mutex lock_;
    std::vector<Access> trace_;
    struct Block {
        uint32_t phys;
        std::size_t bytes;
    };
    std::map<void*, Block> blocks_;
};
