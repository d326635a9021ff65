/*
 * Lets the function test take the card's interrupt and afterwards give the line back. Hooking
 * turns the line into a vector, keeps the old handler and controller masks in adapter_irq_hook and
 * unmasks the line; unhooking restores from that record. The handler leaves the status in
 * csr_shadow[CSR5] and reports through the atomics, or passes a foreign interrupt on to the saved
 * handler.
 */
#include "base/hw/adapter_irq.h"

#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"

std::atomic<uint32_t> interrupt_count{0};
std::atomic<uint16_t> isr_mark{0};
std::atomic<bool> isr_busy{false};
AdapterIrqHook adapter_irq_hook{};

namespace {

constexpr uint32_t NO_CARD_ANSWERS = 0xFFFFFFFFu;  // what a read finds where no card answers
constexpr int SLAVE_CASCADE_INPUT = 2;

void end_of_interrupt() {
    outp(SLAVE_PIC_COMMAND, PIC_EOI);
    outp(MASTER_PIC_COMMAND, PIC_EOI);
}

}  // namespace

bool adapter_irq_vector(uint8_t line, uint8_t model_byte, uint8_t& used_line, uint8_t& vector) {
    if (line < FIRST_CARD_LINE || line > LAST_CARD_LINE) return false;
    used_line = (line == 2 && model_byte == AT_MODEL_BYTE) ? 9 : line;
    vector = static_cast<uint8_t>(used_line < 8 ? used_line + 0x08 : used_line + 0x68);
    return true;
}

void hook_adapter_irq(uint8_t line, InterruptHandler handler) {
    AdapterIrqHook& h = adapter_irq_hook;
    // Cleared before the line check, so that after an early return unhook_adapter_irq does
    // nothing.
    h.hooked = false;
    uint8_t used = 0, vector = 0;
    // A card without a usable line keeps every vector and mask as it is.
    if (!adapter_irq_vector(line, bios_model_byte(), used, vector)) return;
    h.line = used;
    h.vector = vector;
    disable_interrupts();
    h.saved_vector = get_vector(vector);
    set_vector(vector, handler);
    h.saved_master_mask = inp(MASTER_PIC_MASK);
    int master_bit = used < 8 ? used : SLAVE_CASCADE_INPUT;
    outp(MASTER_PIC_MASK, static_cast<uint8_t>(h.saved_master_mask & ~(1u << master_bit)));
    if (used >= 8) {
        h.saved_slave_mask = inp(SLAVE_PIC_MASK);
        outp(SLAVE_PIC_MASK, static_cast<uint8_t>(h.saved_slave_mask & ~(1u << (used - 8))));
    }
    h.hooked = true;
    enable_interrupts();
}

void unhook_adapter_irq() {
    AdapterIrqHook& h = adapter_irq_hook;
    if (!h.hooked) return;
    disable_interrupts();
    set_vector(h.vector, h.saved_vector);
    if (h.line >= 8) outp(SLAVE_PIC_MASK, h.saved_slave_mask);
    outp(MASTER_PIC_MASK, h.saved_master_mask);
    h.hooked = false;
    enable_interrupts();
}

// Runs with interrupts disabled and never enables them.
void adapter_isr() {
    if (isr_busy.load()) return;
    isr_busy.store(true);
    uint32_t status = csr_read(CSR5);
    // All ones would pass the bit test, hence the separate comparison.
    if ((status & CSR5_INTERRUPT_BITS) == 0 || status == NO_CARD_ANSWERS) {
        // Another device on a shared line: its own handler ends the interrupt.
        isr_busy.store(false);
        if (adapter_irq_hook.saved_vector != nullptr) chain_interrupt(adapter_irq_hook.saved_vector);
        else end_of_interrupt();
        return;
    }
    interrupt_count.fetch_add(1);
    delay_ms(2);
    // Replaces the shadow's first reading with the status 2 ms later; it must precede the clearing
    // write, which leaves the shadow alone.
    csr_read(CSR5);
    isr_mark.store(ISR_MARK_HIT);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    end_of_interrupt();
    isr_busy.store(false);
}
