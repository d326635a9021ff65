// The card's own interrupt, taken by the function test: the hook on its line's
// vector with the interrupt-controller masks, and the handler that captures CSR5.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

constexpr uint16_t ISR_MARK_HIT = 22;
constexpr uint8_t MASTER_PIC_COMMAND = 0x20;
constexpr uint8_t MASTER_PIC_MASK = 0x21;
constexpr uint8_t SLAVE_PIC_COMMAND = 0xA0;
constexpr uint8_t SLAVE_PIC_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20;
constexpr uint8_t AT_MODEL_BYTE = 0xFC;
// The lines a card's interrupt may use: 0 is the timer, 1 the keyboard, FFh none.
constexpr uint8_t FIRST_CARD_LINE = 2;
constexpr uint8_t LAST_CARD_LINE = 15;

// Written by the handler, preset and read by the tests.
extern std::atomic<uint32_t> interrupt_count;
extern std::atomic<uint16_t> isr_mark;
extern std::atomic<bool> isr_busy;  // the handler is running

struct AdapterIrqHook {
    bool hooked;                // false: the line was not usable and nothing was changed
    uint8_t line;               // the controller line used (9 for line 2 on an AT)
    uint8_t vector;
    InterruptHandler saved_vector;
    uint8_t saved_master_mask;
    uint8_t saved_slave_mask;
};
extern AdapterIrqHook adapter_irq_hook;

// The vector a line's interrupt arrives on, after the line 2 -> 9 rule; false for a
// line outside 2..15.
bool adapter_irq_vector(uint8_t line, uint8_t model_byte, uint8_t& used_line, uint8_t& vector);
void hook_adapter_irq(uint8_t line, InterruptHandler handler);
void unhook_adapter_irq();
void adapter_isr();
