// The register file: what each CSR reads and what writing it sets going.
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

// Reads return the stored word in s_.csr, except for registers whose value is wholly or partly
// worked out from live state at the time of the read. Writes store the word first and then act on
// it, so handlers that look at s_.csr already see the new value. Neither checks n, so the caller
// must keep it within the register array.
uint32_t Zt540::csr_read(int n) {
    auto& r = s_.csr;
    switch (n) {
    case CSR0: return r[CSR0];
    case CSR3:
    case CSR4:
        return faults_.on(Fault::list_base_low_bits_lost) ? r[static_cast<std::size_t>(n)] & ~3u
                                                      : r[static_cast<std::size_t>(n)];
    case CSR5: return status_value();
    case CSR6: return op_mode_value();
    case CSR8: {  // reading the missed-frame counter clears it
        uint32_t v = s_.rx.missed;
        s_.rx.missed = 0;
        return v;
    }
    case CSR9: return srom_read();
    case CSR11: return timer_read();
    case CSR12: return (r[CSR12] & ~(GP_LINK_FAIL_100 | GP_LINK_FAIL_10)) | link_fail_bits();
    case CSR20: {
        // The stored code bits give way to the live link: 100 Mb/s full duplex, code 8, reads as
        // 0x40000000.
        uint32_t v = r[CSR20] & ~(LINK_CODE_MASK << LINK_CODE_SHIFT);
        if (!gen_.has_csr20_bit22) v &= ~CSR20_BIT22;
        return v | link_code() << LINK_CODE_SHIFT;
    }
    default: return r[static_cast<std::size_t>(n)];
    }
}

void Zt540::csr_write(int n, uint32_t value) {
    auto& r = s_.csr;
    // Kept because the CSR0 and CSR6 handlers act on which bits changed.
    uint32_t old = r[static_cast<std::size_t>(n)];
    r[static_cast<std::size_t>(n)] = value;
    switch (n) {
    case CSR0: write_bus_mode(old, value); break;
    case CSR1: tx_poll_demand(); break;
    case CSR2: rx_poll_demand(); break;
    case CSR3:  // the list bases move the processes only while they are stopped
        s_.rx.base = value;
        // Otherwise the new base takes effect when the receive ring next wraps, since rx_next()
        // returns it at end of ring.
        if (s_.rx.run == Run::stopped) s_.rx.current = value;
        break;
    case CSR4:
        s_.tx.base = value;
        if (s_.tx.run == Run::stopped) s_.tx.current = value;
        break;
    case CSR5:
        r[CSR5] = 0;
        ack_status(value);
        break;
    case CSR6: write_op_mode(old, value); break;
    case CSR7: update_irq(); break;
    case CSR8: r[CSR8] = 0; break;  // read-only
    case CSR9: srom_write(value); break;
    case CSR11: timer_write(value); break;
    case CSR14: link_follow_selection(); break;
    default: break;
    }
}

void Zt540::write_bus_mode(uint32_t old, uint32_t value) {
    if (value & BUS_SOFTWARE_RESET) {
        reset();
        return;
    }
    uint32_t poll_bits = BUS_AUTO_POLL_MASK << BUS_AUTO_POLL_SHIFT;
    // Rewriting the same interval leaves a pending poll on its schedule.
    if ((old ^ value) & poll_bits) {
        if (s_.tx.auto_poll_event) bus_.cancel(s_.tx.auto_poll_event);
        s_.tx.auto_poll_event = 0;
        if (s_.tx.run == Run::suspended) tx_schedule_auto_poll();
    }
}

void Zt540::write_op_mode(uint32_t old, uint32_t value) {
    // Software that writes back what it read would otherwise leave stale filter bits set.
    s_.csr[CSR6] = value & ~OM_FILTER_MODE_BITS;  // those two report the filter
    // Only an edge starts or stops a process, so changing other bits while it runs does not
    // disturb it.
    if (!(old & OM_START_RX) && (value & OM_START_RX)) rx_start();
    else if ((old & OM_START_RX) && !(value & OM_START_RX)) rx_stop();
    if (!(old & OM_START_TX) && (value & OM_START_TX)) tx_start();
    else if ((old & OM_START_TX) && !(value & OM_START_TX)) tx_stop();
    // Port select and duplex live in this register; an unchanged selection leaves the link up.
    link_follow_selection();
}

uint32_t Zt540::op_mode_value() const {
    uint32_t v = s_.csr[CSR6];
    AddressFilter::Mode filtering = s_.filter.mode(faults_);
    if (filtering == AddressFilter::Mode::hash) v |= OM_HASH_FILTERING;
    if (filtering == AddressFilter::Mode::inverse) v |= OM_INVERSE_FILTERING;
    if (faults_.on(Fault::bad_frames_bit_reads_zero)) v &= ~OM_PASS_BAD_FRAMES;
    return v;
}

}  // namespace sim
