// The transmit process: it walks the transmit list from CSR4, gathers each frame from
// the buffers of its descriptors (first to last segment), pads it and appends the
// check sequence, keeps it on the wire for its time at the link speed, then closes the
// descriptors (OWN cleared in all, the status in the last) and goes on with the next.
// A descriptor the host owns suspends it with "transmit buffer unavailable" until a
// poll demand, or the automatic poll of CSR0, finds it handed over.
#include <algorithm>

#include "machines/sim/card/ethernet_crc.h"
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {

constexpr std::size_t MIN_FRAME = 60;       // without the check sequence
constexpr std::size_t PREAMBLE_BYTES = 8;
constexpr std::size_t GAP_BYTES = 12;       // the interframe gap
constexpr std::size_t JABBER_SHORT_BYTES = 2560;
constexpr uint64_t SETUP_FRAME_NS = 10'000; // reading 192 bytes and loading the filter
// Automatic poll intervals by CSR0 bits 19..17; 0 polls never.
constexpr uint64_t AUTO_POLL_NS[8] = {0, 200'000, 800'000, 1'600'000, 12'800, 25'600, 51'200, 102'400};

}  // namespace

uint32_t Zt540::tx_state_code() const {
    const TxProcess& tx = s_.tx;
    if (tx.busy) return tx.setup ? TX_STATE_SETUP : TX_STATE_SENDING;
    switch (tx.run) {
    case Run::stopped: return TX_STATE_STOPPED;
    case Run::suspended: return TX_STATE_SUSPENDED;
    case Run::running: return TX_STATE_FETCHING;
    }
    return TX_STATE_STOPPED;
}

uint64_t Zt540::wire_time_ns(std::size_t bytes) const {
    uint64_t bits = (PREAMBLE_BYTES + bytes + GAP_BYTES) * 8;
    return bits * 1000 / static_cast<uint64_t>(wire_mbps());
}

void Zt540::tx_start() {
    if (s_.tx.run != Run::stopped) {  // started again before the last frame was out
        s_.tx.stop_after = false;
        return;
    }
    s_.tx.run = Run::running;
    tx_run(true);
}

// The process stops once the frame on the wire is out.
void Zt540::tx_stop() {
    if (s_.tx.run == Run::stopped) return;
    if (s_.tx.busy) {
        s_.tx.stop_after = true;
        return;
    }
    tx_halt();
}

void Zt540::tx_halt() {
    if (s_.tx.auto_poll_event) bus_.cancel(s_.tx.auto_poll_event);
    s_.tx.auto_poll_event = 0;
    s_.tx.stop_after = false;
    s_.tx.run = Run::stopped;
    raise_status(ST_TX_STOPPED);
}

void Zt540::tx_poll_demand() {
    if (s_.tx.run != Run::suspended) return;  // stopped: ignored; running: it looks anyway
    s_.tx.run = Run::running;
    tx_run(!faults_.on(Fault::poll_no_unavailable));
}

void Zt540::tx_suspend(bool report) {
    s_.tx.run = Run::suspended;
    if (report) raise_status(ST_TX_UNAVAILABLE);
    tx_schedule_auto_poll();
}

// A look that finds the host still owning the descriptor stays suspended in silence.
void Zt540::tx_schedule_auto_poll() {
    uint64_t interval = AUTO_POLL_NS[(s_.csr[CSR0] >> BUS_AUTO_POLL_SHIFT) & BUS_AUTO_POLL_MASK];
    if (interval == 0 || s_.tx.auto_poll_event || faults_.on(Fault::auto_poll_missing)) return;
    s_.tx.auto_poll_event = bus_.schedule(interval, [this] {
        s_.tx.auto_poll_event = 0;
        if (s_.tx.run != Run::suspended) return;
        s_.tx.run = Run::running;
        tx_run(false);
    });
}

uint32_t Zt540::tx_next(uint32_t address, uint32_t control, uint32_t des3) const {
    if (control & DES1_END_OF_RING) return s_.tx.base;
    if (control & DES1_CHAINED) return des3;
    uint32_t skip = (s_.csr[CSR0] >> BUS_SKIP_LENGTH_SHIFT) & BUS_SKIP_LENGTH_MASK;
    return address + DESCRIPTOR_BYTES + 4 * skip;
}

void Zt540::tx_begin_frame() {
    s_.tx.open = true;
    s_.tx.frame.clear();
    s_.tx.segment_count = 0;
}

// report: whether finding no descriptor at the first look is worth a status bit.
void Zt540::tx_run(bool report) {
    TxProcess& tx = s_.tx;
    uint64_t looked_ns = bus_.now_ns();
    if (low_power() && !faults_.on(Fault::tx_in_low_power)) {  // it looks again on a poll in D0
        if (tx.run == Run::running) tx.run = Run::suspended;
        return;
    }
    while (tx.run == Run::running && !tx.busy) {
        uint32_t here = tx.current;
        uint32_t d[4];
        if (!dma_read(here, d, sizeof d)) return;
        if (!(d[0] & DES0_OWN)) {
            tx_suspend(report);
            return;
        }
        report = true;
        uint32_t control = d[1];
        if (control & TX_SETUP_FRAME) {
            tx.current = tx_next(here, control, d[3]);
            tx_take_setup_frame(here, control, d[2]);
            return;
        }
        if ((control & TX_FIRST_SEGMENT) || !tx.open) {
            tx_begin_frame();
            tx.first_control = control;
        }
        std::size_t sizes[2] = {control & DES1_BUFFER1_MASK, (control >> DES1_BUFFER2_SHIFT) & DES1_BUFFER2_MASK};
        uint32_t buffers[2] = {d[2], d[3]};
        int count = (control & DES1_CHAINED) ? 1 : 2;  // a chained descriptor's word 3 is the link
        bool middle = !(control & (TX_FIRST_SEGMENT | TX_LAST_SEGMENT));
        if (middle && faults_.on(Fault::tx_middle_segment_skipped)) count = 0;
        for (int b = 0; b < count; ++b) {
            std::size_t at = tx.frame.size();
            std::size_t n = std::min(sizes[b], TxProcess::MAX_FRAME - at);
            if (n == 0) continue;
            tx.frame.resize(at + n);
            if (!dma_read(buffers[b], tx.frame.data() + at, n)) return;
        }
        if (tx.segment_count < TxProcess::MAX_SEGMENTS) {
            tx.segments[static_cast<std::size_t>(tx.segment_count++)] = here;
        } else {  // no room to remember it: hand it back now
            uint32_t des0 = d[0] & ~DES0_OWN;
            if (!dma_write(here, &des0, sizeof des0)) return;
        }
        tx.current = tx_next(here, control, d[3]);
        if (control & TX_LAST_SEGMENT) tx_transmit(control, looked_ns);
    }
}

// The frame is complete: padded, its check sequence appended, out on the wire. The
// fetch and the check sequence take no time of their own: the wire time counts from
// the look at the descriptors (looked_ns), however long the simulation took over them.
void Zt540::tx_transmit(uint32_t last_control, uint64_t looked_ns) {
    TxProcess& tx = s_.tx;
    std::vector<uint8_t>& f = tx.frame;
    if (!(tx.first_control & TX_NO_PADDING) && f.size() < MIN_FRAME) f.resize(MIN_FRAME, 0);
    tx_fault_data(f);
    if (!(tx.first_control & TX_NO_CRC)) {
        uint32_t fcs = ethernet_fcs(f.data(), f.size());
        for (std::size_t i = 0; i < FCS_BYTES; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    }
    uint32_t watchdog = s_.csr[CSR15];
    tx.jabbered = !(watchdog & WD_JABBER_DISABLE) && (watchdog & WD_JABBER_SHORT) && f.size() > JABBER_SHORT_BYTES;
    uint32_t status = 0;
    if (tx.jabbered) {
        // Cut off mid-frame: the rest of it never leaves the FIFO.
        f.resize(JABBER_SHORT_BYTES);
        status |= TX_ERROR_SUMMARY | TX_JABBER_TIMEOUT | TX_CUT_OFF | TX_UNDERFLOW;
    }
    if (!(s_.csr[CSR6] & OM_INTERNAL_LOOPBACK) && !s_.link.mode) status |= TX_ERROR_SUMMARY | TX_NO_CARRIER;
    status |= tx_fault_status();
    tx.completion_status = status;
    tx.completion_interrupt = last_control & TX_INTERRUPT_ON_COMPLETION;
    tx.busy = true;
    tx.setup = false;
    if (faults_.on(Fault::tx_stalls)) return;  // the frame never leaves; the card keeps the descriptor
    uint64_t spent = bus_.now_ns() - looked_ns;
    uint64_t wire = wire_time_ns(f.size());
    tx.completion_event = bus_.schedule(wire > spent ? wire - spent : 0, [this] { tx_complete(); });
}

// A transmitter that hung on a frame goes on with it once the fault is gone: the frame
// leaves now, taking its wire time, and the descriptor completes.
void Zt540::tx_unstall() {
    TxProcess& tx = s_.tx;
    if (!tx.busy || tx.setup || tx.completion_event || faults_.on(Fault::tx_stalls)) return;
    tx.completion_event = bus_.schedule(wire_time_ns(tx.frame.size()), [this] { tx_complete(); });
}

// A setup frame loads the address filter; it never reaches the wire.
void Zt540::tx_take_setup_frame(uint32_t address, uint32_t control, uint32_t buffer) {
    TxProcess& tx = s_.tx;
    uint8_t frame[AddressFilter::SETUP_FRAME_BYTES];
    std::size_t n = std::min<std::size_t>(control & DES1_BUFFER1_MASK, sizeof frame);
    if (!dma_read(buffer, frame, n)) return;
    AddressFilter::Mode mode = AddressFilter::Mode::perfect;
    if (control & TX_FILTER_TYPE0) mode = AddressFilter::Mode::hash;
    else if (control & TX_FILTER_TYPE1) mode = AddressFilter::Mode::inverse;
    s_.filter.load(frame, n, mode);
    tx.open = false;
    tx.segments[0] = address;
    tx.segment_count = 1;
    tx.completion_status = 0;
    tx.completion_interrupt = control & TX_INTERRUPT_ON_COMPLETION;
    tx.jabbered = false;
    tx.busy = true;
    tx.setup = true;
    tx.completion_event = bus_.schedule(SETUP_FRAME_NS, [this] { tx_complete(); });
}

void Zt540::tx_complete() {
    TxProcess& tx = s_.tx;
    tx.completion_event = 0;
    for (int i = 0; i < tx.segment_count; ++i) {
        uint32_t at = tx.segments[static_cast<std::size_t>(i)];
        uint32_t des0 = tx.completion_status;
        if (i + 1 < tx.segment_count) {
            if (!dma_read(at, &des0, sizeof des0)) return;
            des0 &= ~DES0_OWN;
        }
        if (!dma_write(at, &des0, sizeof des0)) return;
    }
    tx.segment_count = 0;
    tx.open = false;
    tx.busy = false;
    if (tx.completion_interrupt) raise_status(ST_TX_INTERRUPT);

    if (!tx.setup) {
        uint32_t loopback = s_.csr[CSR6] & OM_LOOPBACK_MASK;
        // Looped back inside the chip, the frame never meets the transceiver.
        bool internal = loopback & OM_INTERNAL_LOOPBACK;
        bool sent = internal || tx_fault_wire(tx.frame);
        if (sent && tx.frame.size() >= FCS_BYTES) capture_frame(tx.frame.data(), tx.frame.size() - FCS_BYTES);
        if (internal) {
            rx_frame(tx.frame.data(), tx.frame.size(), RX_DATA_TYPE_INTERNAL_LOOPBACK);
        } else if (sent && s_.link.mode && cable_.kind() == Cable::Kind::loopback_plug) {
            uint32_t type = loopback == OM_EXTERNAL_LOOPBACK ? RX_DATA_TYPE_EXTERNAL_LOOPBACK : RX_DATA_TYPE_WIRE;
            rx_frame(tx.frame.data(), tx.frame.size(), type);
        } else if (sent && s_.link.mode && cable_.kind() == Cable::Kind::udp) {
            wire_send(tx.frame);
        }
    }
    if (tx.run != Run::running) return;  // a bus error on the way
    if (tx.jabbered) {
        // The frame is closed and the next descriptor looked at as always; then the
        // jabber timer halts the transmitter.
        uint32_t des0 = 0;
        if (!dma_read(tx.current, &des0, sizeof des0)) return;
        if (!(des0 & DES0_OWN)) raise_status(ST_TX_UNAVAILABLE);
        tx_halt();
        raise_status(ST_TX_JABBER);
        return;
    }
    if (tx.stop_after) {
        tx_halt();
        return;
    }
    tx_run(true);
}

}  // namespace sim
