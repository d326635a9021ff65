// The receive process: a frame that passes the address filter is written into the
// buffers of the descriptors from CSR3 on, spread over as many as it needs; the
// first gets "first descriptor", the last the length (with the check sequence) and the
// status. It then looks at the next descriptor: one the host still owns suspends it
// with "receive buffer unavailable"; the next frame to arrive looks again, so
// descriptors handed back are taken up without a poll demand.
#include <algorithm>
#include <cstring>

#include "machines/sim/card/ethernet_crc.h"
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {

constexpr std::size_t MIN_FRAME = 64;   // with the check sequence
constexpr std::size_t MAX_FRAME = 1518;
constexpr uint16_t FIRST_ETHERNET_TYPE = 0x0600;  // below: an 802.3 length
constexpr std::size_t HEADER_BYTES = 14;          // two addresses and the type or length
constexpr int MAX_DESCRIPTORS_A_FRAME = 64;
constexpr uint32_t MISSED_COUNT_MASK = 0xFFFF;
constexpr uint32_t MISSED_OVERFLOW = 1u << 16;
constexpr uint32_t RX_ERRORS = RX_DESCRIPTOR_ERROR | RX_RUNT | RX_TOO_LONG | RX_CRC_ERROR | RX_FIFO_OVERFLOW;

}  // namespace

uint32_t Zt540::rx_state_code() const {
    switch (s_.rx.run) {
    case Run::stopped: return RX_STATE_STOPPED;
    case Run::running: return RX_STATE_WAITING;
    case Run::suspended: return RX_STATE_SUSPENDED;
    }
    return RX_STATE_STOPPED;
}

uint32_t Zt540::rx_next(uint32_t address, uint32_t control, uint32_t des3) const {
    if (control & DES1_END_OF_RING) return s_.rx.base;
    if (control & DES1_CHAINED) return des3;
    uint32_t skip = (s_.csr[CSR0] >> BUS_SKIP_LENGTH_SHIFT) & BUS_SKIP_LENGTH_MASK;
    return address + DESCRIPTOR_BYTES + 4 * skip;
}

bool Zt540::rx_descriptor_owned(uint32_t address) {
    uint32_t des0 = 0;
    return dma_read(address, &des0, sizeof des0) && (des0 & DES0_OWN);
}

void Zt540::rx_start() {
    if (s_.rx.run != Run::stopped) return;
    s_.rx.run = Run::running;
    if (!rx_descriptor_owned(s_.rx.current) && s_.rx.run == Run::running) {
        s_.rx.run = Run::suspended;
        raise_status(ST_RX_UNAVAILABLE);
    }
}

void Zt540::rx_stop() {
    if (s_.rx.run == Run::stopped) return;
    s_.rx.run = Run::stopped;
    raise_status(ST_RX_STOPPED);
}

void Zt540::rx_poll_demand() {
    if (s_.rx.run == Run::suspended && rx_descriptor_owned(s_.rx.current) && s_.rx.run == Run::suspended)
        s_.rx.run = Run::running;
}

// The bytes of a frame as the host handed them over: a frame looped back inside the card
// from one transmit descriptor may have been padded on the way.
std::size_t Zt540::rx_unpadded_bytes(std::size_t length, uint32_t data_type) const {
    std::size_t bytes = length >= FCS_BYTES ? length - FCS_BYTES : 0;
    uint32_t control = s_.tx.first_control;
    if (data_type != RX_DATA_TYPE_INTERNAL_LOOPBACK || !(control & TX_LAST_SEGMENT)) return bytes;
    std::size_t given = control & DES1_BUFFER1_MASK;
    if (!(control & DES1_CHAINED)) given += (control >> DES1_BUFFER2_SHIFT) & DES1_BUFFER2_MASK;
    return std::min(bytes, given);
}

bool Zt540::rx_address_accepted(const uint8_t* destination) const {
    uint32_t om = s_.csr[CSR6];
    if (om & OM_PROMISCUOUS) return true;
    if ((destination[0] & 1) && faults_.on(Fault::filter_passes_multicast)) return true;
    if ((om & OM_PASS_ALL_MULTICAST) && (destination[0] & 1)) return true;
    return s_.filter.accepts(destination, faults_);
}

// `length` counts the check sequence at the end of `frame`.
void Zt540::rx_frame(const uint8_t* frame, std::size_t length, uint32_t data_type) {
    RxProcess& rx = s_.rx;
    if (length >= FCS_BYTES) capture_frame(frame, length - FCS_BYTES);
    wake_check(frame, length);
    if (low_power() && !faults_.on(Fault::rx_in_low_power)) return;  // only the wake-up logic listens
    if (rx.run == Run::stopped || length < 6) return;
    if (faults_.on(Fault::short_frames_dropped) && rx_unpadded_bytes(length, data_type) < HEADER_BYTES) return;
    if (data_type == RX_DATA_TYPE_INTERNAL_LOOPBACK && faults_.on(Fault::loopback_unmarked)) data_type = RX_DATA_TYPE_WIRE;
    uint32_t flags = 0;
    if (length < MIN_FRAME) flags |= RX_RUNT;
    if (length > MAX_FRAME) flags |= RX_TOO_LONG;
    uint32_t fcs = 0;
    if (length >= FCS_BYTES) std::memcpy(&fcs, frame + length - FCS_BYTES, FCS_BYTES);
    if (length < FCS_BYTES || ethernet_fcs(frame, length - FCS_BYTES) != fcs) flags |= RX_CRC_ERROR;
    if ((flags & (RX_RUNT | RX_CRC_ERROR)) && !(s_.csr[CSR6] & OM_PASS_BAD_FRAMES)) return;
    if (!rx_address_accepted(frame)) return;
    if (frame[0] & 1) flags |= RX_MULTICAST;
    if (length >= 14 && (frame[12] << 8 | frame[13]) >= FIRST_ETHERNET_TYPE) flags |= RX_ETHERNET_TYPE;
    flags |= rx_fault_status();
    uint32_t burst = (s_.csr[CSR0] >> BUS_BURST_SHIFT) & BUS_BURST_MASK;
    if ((burst == 1 || burst == 2) && faults_.on(Fault::dma_short_burst_error)) flags |= RX_FIFO_OVERFLOW;

    if (rx.run == Run::suspended) {
        if (!rx_descriptor_owned(rx.current)) {
            if (rx.run == Run::suspended) {
                if ((rx.missed & MISSED_COUNT_MASK) == MISSED_COUNT_MASK) rx.missed |= MISSED_OVERFLOW;
                else ++rx.missed;
            }
            return;
        }
        rx.run = Run::running;
    }

    // The byte a defective receive FIFO spoils on its way to memory.
    std::size_t spoiled_at = faults_.on(Fault::rx_tail_spoiled) && length > FCS_BYTES ? length - FCS_BYTES - 1 : length;
    std::size_t written = 0;
    uint32_t at = rx.current;
    uint32_t pending = 0;       // the descriptor filled last, not yet closed
    bool pending_first = false;
    int used = 0;
    while (written < length && used < MAX_DESCRIPTORS_A_FRAME) {
        uint32_t d[4];
        if (!dma_read(at, d, sizeof d)) return;
        if (!(d[0] & DES0_OWN)) break;
        if (used > 0) {  // more to come: the one before is a first or middle descriptor
            uint32_t des0 = pending_first ? RX_FIRST_DESCRIPTOR : 0;
            if (!dma_write(pending, &des0, sizeof des0)) return;
        }
        std::size_t sizes[2] = {d[1] & DES1_BUFFER1_MASK, (d[1] >> DES1_BUFFER2_SHIFT) & DES1_BUFFER2_MASK};
        uint32_t buffers[2] = {d[2], d[3]};
        int count = (d[1] & DES1_CHAINED) ? 1 : 2;
        for (int b = 0; b < count && written < length; ++b) {
            std::size_t n = std::min(sizes[b], length - written);
            if (n == 0) continue;
            if (!dma_write(buffers[b], frame + written, n)) return;
            if (spoiled_at >= written && spoiled_at < written + n) {
                uint8_t spoiled = frame[spoiled_at] ^ 0x01;
                if (!dma_write(buffers[b] + static_cast<uint32_t>(spoiled_at - written), &spoiled, 1)) return;
            }
            written += n;
        }
        pending = at;
        pending_first = used == 0;
        ++used;
        at = rx_next(at, d[1], d[3]);
    }
    if (used == 0) {
        rx.run = Run::suspended;
        raise_status(ST_RX_UNAVAILABLE);
        return;
    }
    if (written < length) flags |= RX_DESCRIPTOR_ERROR;  // it did not fit the descriptors it had
    uint32_t des0 = (static_cast<uint32_t>(length) & RX_LENGTH_MASK) << RX_LENGTH_SHIFT | RX_LAST_DESCRIPTOR |
                    (pending_first ? RX_FIRST_DESCRIPTOR : 0) | data_type << RX_DATA_TYPE_SHIFT | flags;
    if (flags & RX_ERRORS) des0 |= RX_ERROR_SUMMARY;
    if (!dma_write(pending, &des0, sizeof des0)) return;
    rx.current = at;
    raise_status(ST_RX_INTERRUPT);
    if (!rx_descriptor_owned(at) && rx.run == Run::running) {
        rx.run = Run::suspended;
        raise_status(ST_RX_UNAVAILABLE);
    }
}

}  // namespace sim
