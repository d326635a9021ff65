// The card's side of the cable: frames onto a udp cable and back, the capture, and
// the faults of the cable and the transceiver. A frame's wire time is spent by the
// sending card (the transmit process holds it for that long); the receiving card
// takes it the moment it arrives, so each hop is timed once.
#include <cstring>

#include "machines/machine.h"
#include "machines/sim/card/ethernet_crc.h"
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {

constexpr uint64_t CABLE_DELAY_NS = 500'000'000;  // longer than any wait of the program
constexpr unsigned LOSS_EVERY = 4;                 // one frame in four is lost
constexpr std::size_t TRUNCATED_BYTES = 40;        // what is left of a truncated frame
constexpr uint32_t COLLISIONS_PER_FRAME = 3;
constexpr uint32_t TX_COLLISION_COUNT_SHIFT = 3;

// What a transmit fault leaves of the frame on the wire.
enum class OnWire {
    whole,  // sent as it is
    lost,   // nothing of it leaves the card
    cut,    // cut off: a fragment without its check sequence
};

// Status bits the transceiver faults add to every frame, and what they do to it.
struct StatusFault {
    Fault fault;
    uint32_t bits;
    OnWire wire = OnWire::whole;
};

const StatusFault TX_FAULTS[] = {
    {Fault::tx_deferred, 1u << 0},
    {Fault::tx_underflow, TX_ERROR_SUMMARY | TX_UNDERFLOW, OnWire::cut},
    {Fault::tx_heartbeat_fail, 1u << 7},
    {Fault::tx_excess_collisions, TX_ERROR_SUMMARY | 1u << 8, OnWire::lost},
    {Fault::tx_late_collision, TX_ERROR_SUMMARY | 1u << 9, OnWire::cut},
    {Fault::tx_no_carrier, TX_ERROR_SUMMARY | TX_NO_CARRIER, OnWire::lost},
    {Fault::tx_loss_of_carrier, TX_ERROR_SUMMARY | 1u << 11, OnWire::cut},
    {Fault::tx_jabber, TX_ERROR_SUMMARY | TX_JABBER_TIMEOUT, OnWire::cut},
    {Fault::tx_collisions, COLLISIONS_PER_FRAME << TX_COLLISION_COUNT_SHIFT},
};

const StatusFault RX_FAULTS[] = {
    {Fault::rx_fifo_overflow, RX_ERROR_SUMMARY | 1u << 0},
    {Fault::rx_dribbling_bit, 1u << 2},
    {Fault::rx_watchdog, 1u << 4},
    {Fault::rx_collision_seen, RX_ERROR_SUMMARY | 1u << 6},
    {Fault::rx_too_long, RX_ERROR_SUMMARY | RX_TOO_LONG},
    {Fault::rx_runt, RX_ERROR_SUMMARY | RX_RUNT},
    {Fault::rx_descriptor_error, RX_ERROR_SUMMARY | RX_DESCRIPTOR_ERROR},
};

}  // namespace

void Zt540::wire_setup() {
    cable_.set_receiver([this](const uint8_t* frame, std::size_t length) {
        // On the cable's receiving thread: the frame is taken on the machine thread.
        std::vector<uint8_t> f(frame, frame + length);
        bus_.post([this, f] { wire_receive(f); });
    });
    bool local_end = true;
    std::string error = cable_.connect(&local_end);
    // The machine is not started with it: a run on a cable that is not there would only
    // show a dead link.
    if (!error.empty())
        setup_problem_ = {local_end ? config_.local_line : config_.remote_line, local_end ? "local" : "remote", error};
    // A capture that cannot be written stops the start the same way; after a problem
    // the run will not start, so the file is not touched.
    if (!config_.capture_path.empty() && setup_problem_.what.empty()) {
        capture_ = Capture::open(config_.capture_path, error);
        if (!capture_) setup_problem_ = {config_.capture_line, "capture", error};
    }
}

void Zt540::capture_frame(const uint8_t* frame, std::size_t length) {
    if (capture_) capture_->write(frame, length);
}

// `frame` carries its check sequence, which the datagram leaves out.
void Zt540::wire_send(const std::vector<uint8_t>& frame) {
    if (frame.size() < FCS_BYTES) return;
    cable_.send(frame.data(), frame.size() - FCS_BYTES);
}

void Zt540::wire_receive(const std::vector<uint8_t>& datagram) {
    if (cable_.kind() != Cable::Kind::udp || !s_.link.mode) return;  // unplugged since it was sent
    if (s_.csr[CSR6] & OM_INTERNAL_LOOPBACK) return;                  // the wire is cut off inside
    if (faults_.on(Fault::cable_loses_frames) && ++wire_.arrivals % LOSS_EVERY == 0) return;
    if (faults_.on(Fault::cable_delays_frames)) {
        // Every frame equally late, so they still arrive in order.
        wire_.late.push_back(datagram);
        wire_.late_events.push_back(bus_.schedule(CABLE_DELAY_NS, [this] {
            if (wire_.late.empty()) return;
            std::vector<uint8_t> f = std::move(wire_.late.front());
            wire_.late.pop_front();
            wire_.late_events.pop_front();
            wire_take(f);
        }));
        return;
    }
    wire_take(datagram);
    if (faults_.on(Fault::cable_duplicates_frames)) wire_take(datagram);
}

// Frames the cable still holds back arrive now, in order, once the fault is gone: the
// frames behind them must not overtake them.
void Zt540::wire_release_late() {
    if (faults_.on(Fault::cable_delays_frames) || wire_.late.empty()) return;
    for (uint64_t id : wire_.late_events) bus_.cancel(id);
    wire_.late_events.clear();
    std::deque<std::vector<uint8_t>> late;
    late.swap(wire_.late);
    for (const std::vector<uint8_t>& f : late) wire_take(f);
}

// The frame reaches the receive process with the check sequence this card computes:
// the right one, or, for a frame spoiled on the way, a wrong one.
void Zt540::wire_take(const std::vector<uint8_t>& datagram) {
    if (cable_.kind() != Cable::Kind::udp || !s_.link.mode) return;
    std::vector<uint8_t>& f = wire_.frame;
    f.assign(datagram.begin(), datagram.end());
    bool cut = faults_.on(Fault::cable_truncates_frames) && f.size() > TRUNCATED_BYTES;
    if (cut) f.resize(TRUNCATED_BYTES);
    uint32_t fcs = ethernet_fcs(f.data(), f.size());
    if (cut) fcs = ~fcs;  // the end of the frame, with its check sequence, never came
    // One bit flipped in the middle after the check sequence was made.
    if (faults_.on(Fault::cable_corrupts_frames) && !f.empty()) f[f.size() / 2] ^= 0x10;
    for (std::size_t i = 0; i < FCS_BYTES; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    rx_frame(f.data(), f.size(), RX_DATA_TYPE_WIRE);
}

uint32_t Zt540::tx_fault_status() const {
    if (!faults_.any()) return 0;
    uint32_t bits = 0;
    for (const StatusFault& f : TX_FAULTS)
        if (faults_.on(f.fault)) bits |= f.bits;
    return bits;
}

// A frame cut off on the wire keeps what left before the cut: TRUNCATED_BYTES, short of
// any frame, and four more that are no check sequence. A receiver takes it for the runt
// it is, also across a udp cable, whose datagrams carry no check sequence that could
// tell it.
bool Zt540::tx_fault_wire(std::vector<uint8_t>& frame) const {
    if (!faults_.any()) return true;
    bool cut = false;
    for (const StatusFault& f : TX_FAULTS) {
        if (f.wire == OnWire::whole || !faults_.on(f.fault)) continue;
        if (f.wire == OnWire::lost) return false;
        cut = true;
    }
    if (!cut) return true;
    if (frame.size() > TRUNCATED_BYTES + FCS_BYTES) frame.resize(TRUNCATED_BYTES + FCS_BYTES);
    else if (!frame.empty()) frame.back() ^= 0xFF;  // cut within its check sequence
    return true;
}

void Zt540::tx_fault_data(std::vector<uint8_t>& frame) const {
    if (faults_.on(Fault::tx_corrupts_data) && frame.size() > 15) frame[frame.size() / 2] ^= 0x10;
}

uint32_t Zt540::rx_fault_status() const {
    if (!faults_.any()) return 0;
    uint32_t bits = 0;
    for (const StatusFault& f : RX_FAULTS)
        if (faults_.on(f.fault)) bits |= f.bits;
    return bits;
}

}  // namespace sim
