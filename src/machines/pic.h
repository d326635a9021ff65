// The PC's two cascaded interrupt controllers: master at 20h/21h (IRQ 0-7, vectors
// 08h-0Fh), slave at A0h/A1h (IRQ 8-15, vectors 70h-77h) on the master's input 2.
// On an AT-class board (model byte FCh) the bus's line 2 is wired to the slave's
// input 1 and arrives as IRQ 9; on other boards it reaches the master's input 2
// beside the cascade and is taken as vector 0Ah when the slave asks for nothing.
#pragma once

#include <cstdint>

// Shared by the machines that keep their own interrupt controllers.
class Pic {
public:
    static constexpr uint8_t AT_MODEL_BYTE = 0xFC;  // the BIOS's model byte of an AT-class board
    Pic();
    void reset();
    // Whether bus line 2 is wired to the slave's input 1 (AT-class board).
    void set_line2_as_line9(bool on) { line2_as_line9_ = on; }
    // The controller input a bus line reaches.
    int input_of(int line) const { return (line == 2 && line2_as_line9_) ? 9 : line; }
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
    uint8_t own_requests(int chip) const;
    int best_request(int chip) const;
    bool line2_as_line9_ = true;
    uint8_t imr_[2];
    uint8_t isr_[2];
    uint8_t edge_[2];
    uint16_t level_;
    int init_step_[2];
};
