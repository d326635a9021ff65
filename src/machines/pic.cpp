#include "machines/pic.h"

namespace {
constexpr uint8_t MASTER_VECTOR_BASE = 0x08;
constexpr uint8_t SLAVE_VECTOR_BASE = 0x70;
constexpr int CASCADE_LINE = 2;
constexpr uint8_t OCW2_NONSPECIFIC_EOI = 0x20;
}  // namespace

Pic::Pic() { reset(); }

void Pic::reset() {
    // As the BIOS leaves them: timer, keyboard, cascade and floppy unmasked.
    imr_[0] = 0xB8;
    imr_[1] = 0xFF;
    isr_[0] = isr_[1] = 0;
    edge_[0] = edge_[1] = 0;
    level_ = 0;
    init_step_[0] = init_step_[1] = 0;
}

void Pic::pulse(int line) {
    if (line < 0 || line > 15) return;
    int input = input_of(line);
    edge_[input >> 3] |= static_cast<uint8_t>(1u << (input & 7));
}

void Pic::set_level(int line, bool asserted) {
    if (line < 0 || line > 15) return;
    int input = input_of(line);
    if (asserted)
        level_ |= static_cast<uint16_t>(1u << input);
    else
        level_ &= static_cast<uint16_t>(~(1u << input));
}

// The requests of the chip's own inputs (for the master without the slave's output).
uint8_t Pic::own_requests(int chip) const {
    return static_cast<uint8_t>(edge_[chip] | (level_ >> (chip * 8)));
}

uint8_t Pic::requests(int chip) const {
    uint8_t irr = own_requests(chip);
    if (chip == 0 && best_request(1) >= 0) irr |= 1u << CASCADE_LINE;
    return irr;
}

// Highest-priority unmasked request not blocked by one in service, or -1.
int Pic::best_request(int chip) const {
    uint8_t pending = static_cast<uint8_t>(requests(chip) & ~imr_[chip]);
    for (int i = 0; i < 8; ++i) {
        if (isr_[chip] & (1u << i)) return -1;  // an equal or higher priority is in service
        if (pending & (1u << i)) return i;
    }
    return -1;
}

bool Pic::output_active() const { return best_request(0) >= 0; }

int Pic::acknowledge() {
    int m = best_request(0);
    if (m < 0) return -1;
    if (m == CASCADE_LINE) {
        int s = best_request(1);
        if (s >= 0) {
            isr_[0] |= static_cast<uint8_t>(1u << m);
            isr_[1] |= static_cast<uint8_t>(1u << s);
            edge_[1] &= static_cast<uint8_t>(~(1u << s));
            return SLAVE_VECTOR_BASE + s;
        }
        if (!(own_requests(0) & (1u << CASCADE_LINE))) return -1;
    }
    isr_[0] |= static_cast<uint8_t>(1u << m);
    edge_[0] &= static_cast<uint8_t>(~(1u << m));
    return MASTER_VECTOR_BASE + m;
}

uint8_t Pic::read_port(uint16_t port) const {
    int chip = (port & 0x80) ? 1 : 0;
    if (port & 1) return imr_[chip];
    return requests(chip);
}

void Pic::write_port(uint16_t port, uint8_t value) {
    int chip = (port & 0x80) ? 1 : 0;
    if ((port & 1) == 0) {
        if (value & 0x10) {  // ICW1 starts an initialization sequence
            init_step_[chip] = (value & 1) ? 3 : 2;  // ICW2, ICW3 and perhaps ICW4 follow
            imr_[chip] = 0;
            isr_[chip] = 0;
            return;
        }
        if ((value & 0x18) == 0 && (value & 0xE0) == OCW2_NONSPECIFIC_EOI) {
            for (int i = 0; i < 8; ++i) {
                if (isr_[chip] & (1u << i)) {
                    isr_[chip] &= static_cast<uint8_t>(~(1u << i));
                    break;
                }
            }
        } else if ((value & 0x18) == 0 && (value & 0xE0) == 0x60) {  // specific EOI
            isr_[chip] &= static_cast<uint8_t>(~(1u << (value & 7)));
        }
        return;
    }
    if (init_step_[chip] > 0) {  // the vector base and cascade words are fixed here
        --init_step_[chip];
        return;
    }
    imr_[chip] = value;
}
