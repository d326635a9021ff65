// A machine that passes every access to another one and keeps a trace of them, so
// that a register sequence can be compared with the one it must be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machines/machine.h"

struct Access {
    char kind;      // 'R' port read, 'W' port write, 'C' PCI BIOS configuration word write
    int width;      // bytes (2 for 'C')
    uint16_t port;  // port, or the configuration offset for 'C'
    uint32_t value;
    bool operator==(const Access& o) const {
        return kind == o.kind && width == o.width && port == o.port && value == o.value;
    }
};
std::string to_string(const Access& a);

class RecordingMachine : public Machine {
public:
    explicit RecordingMachine(Machine& inner);

    uint32_t port_read(uint16_t port, int width) override;
    void port_write(uint16_t port, uint32_t value, int width) override;
    uint8_t pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) override;
    void* dma_alloc(std::size_t bytes) override { return inner_.dma_alloc(bytes); }
    void dma_free(void* block) override { inner_.dma_free(block); }
    uint32_t phys_addr(const void* p) override { return inner_.phys_addr(p); }
    uint8_t video_mode() override { return inner_.video_mode(); }
    uint8_t model_byte() override { return inner_.model_byte(); }
    void raise_irq(int line) override { inner_.raise_irq(line); }
    int interrupt_acknowledge() override { return inner_.interrupt_acknowledge(); }
    void start() override { inner_.start(); }
    void stop() override { inner_.stop(); }
    std::string control(const std::string& c) override { return inner_.control(c); }

    std::vector<Access> trace;
    bool recording = true;
    // Only accesses to ports in [low, high] are kept (default: all).
    uint16_t low = 0, high = 0xFFFF;

private:
    Machine& inner_;
};
