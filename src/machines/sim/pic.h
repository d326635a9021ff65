// The PC's two cascaded interrupt controllers: master at 20h/21h (IRQ 0-7, vectors
// 08h-0Fh), slave at A0h/A1h (IRQ 8-15, vectors 70h-77h) on the master's input 2.
#pragma once

#include <cstdint>

namespace sim {

class Pic {
public:
    Pic();
    void reset();
    // Edge-triggered request (the timer): latched until acknowledged.
    void pulse(int line);
    // Level-triggered source (a PCI card): requests while asserted.
    void set_level(int line, bool asserted);
    // Acknowledge cycle: the vector of the request now in service, or -1.
    int acknowledge();
    // True when a request would be taken by the processor now.
    bool output_active() const;

    uint8_t read_port(uint16_t port) const;
    void write_port(uint16_t port, uint8_t value);

    uint8_t mask(int chip) const { return imr_[chip]; }
    uint8_t in_service(int chip) const { return isr_[chip]; }

private:
    uint8_t requests(int chip) const;
    int best_request(int chip) const;
    uint8_t imr_[2];
    uint8_t isr_[2];
    uint8_t edge_[2];
    uint16_t level_;
    int init_step_[2];
};

}  // namespace sim
