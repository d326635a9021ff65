// CSR5 and CSR7: the status bits, their two summaries, the process states, and the
// card's interrupt line. A status bit interrupts while its own enable bit in CSR7 is
// set; the two summary enables stand for their whole group. The summaries themselves
// read as the OR of their group whatever CSR7 holds.
//
// These functions run inside the program's interrupt handler (its CSR5 read and
// write): they must not allocate.
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

void Zt540::raise_status(uint32_t bits) {
    if (faults_.on(Fault::stopped_never_reported)) bits &= ~(ST_TX_STOPPED | ST_RX_STOPPED);
    s_.status.bits |= bits & (ST_NORMAL_BITS | ST_ABNORMAL_BITS);
    update_irq();
}

void Zt540::ack_status(uint32_t bits) {
    s_.status.bits &= ~(bits & ST_CLEARABLE);
    if (bits & ST_BUS_ERROR) s_.status.error_bits = 0;
    update_irq();
}

uint32_t Zt540::status_value() const {
    uint32_t v = s_.status.bits;
    if (v & ST_NORMAL_BITS) v |= ST_NORMAL_SUMMARY;
    if (v & ST_ABNORMAL_BITS) v |= ST_ABNORMAL_SUMMARY;
    return v | rx_state_code() << ST_RX_STATE_SHIFT | tx_state_code() << ST_TX_STATE_SHIFT |
           s_.status.error_bits << ST_ERROR_BITS_SHIFT;
}

void Zt540::update_irq() {
    uint32_t status = status_value();
    uint32_t mask = s_.csr[CSR7];
    if (faults_.on(Fault::interrupt_mask_ignored)) mask = ST_CLEARABLE;
    if (faults_.on(Fault::normal_interrupt_needs_summary) && !(mask & ST_NORMAL_SUMMARY)) mask &= ~ST_NORMAL_BITS;
    uint32_t enabled = status & mask & ST_CLEARABLE;
    bool request = enabled != 0;
    int line = header_.irq_line();
    int want = request ? line : -1;
    if (want == s_.status.asserted_line) return;
    if (s_.status.asserted_line >= 0) bus_.set_irq_level(s_.status.asserted_line, false);
    if (want >= 0) bus_.set_irq_level(want, true);
    s_.status.asserted_line = want;
}

}  // namespace sim
