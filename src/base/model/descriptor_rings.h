// The transmit and receive descriptor rings and their frame buffers.
#pragma once

#include <cstdint>

#include "base/model/register_bits.h"

constexpr int RING_SIZE = 6;
constexpr int BUF_SIZE = 1600;

// A descriptor as the controller reads it: four little-endian words in DMA memory.
// The controller changes them behind the program's back, hence volatile.
struct Descriptor {
    volatile uint32_t des0;
    volatile uint32_t des1;
    volatile uint32_t des2;
    volatile uint32_t des3;
};

// OWN set by writing 80h into the top byte of word 0: bits 30..24 cleared, the status
// below kept.
inline void give_to_controller(Descriptor* d) { d->des0 = (d->des0 & DES0_BELOW_TOP_BYTE) | OWN; }

extern Descriptor* tx_desc[RING_SIZE];
extern Descriptor* rx_desc[RING_SIZE];
extern uint8_t* tx_buf[RING_SIZE];
extern uint8_t* rx_buf[RING_SIZE];

void rings_alloc(uint16_t mode);
void rings_reset(uint16_t mode);
void rings_free();
// True when both blocks were allocated and the rings can be used.
bool rings_ready();
