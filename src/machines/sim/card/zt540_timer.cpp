// The general-purpose timer (CSR11): bits 15..0 count down in units of the port's
// transmit clock, 204.8 us at 10 Mb/s and 81.92 us at 100 Mb/s; at 0 it reports "timer
// expired" and, in continuous mode (bit 16), starts over at the speed then in use. A
// read shows the bits written above the count and the count left.
#include <algorithm>

#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

void Zt540::timer_cancel() {
    if (s_.timer.event) bus_.cancel(s_.timer.event);
    s_.timer = GpTimer{};
}

uint64_t Zt540::timer_unit_ns() const {
    return wire_mbps() == 100 ? GpTimer::UNIT_100_NS : GpTimer::UNIT_10_NS;
}

void Zt540::timer_write(uint32_t value) {
    timer_cancel();
    uint64_t count = value & GPT_COUNT_MASK;
    if (count == 0) return;
    s_.timer.running = true;
    s_.timer.unit_ns = timer_unit_ns();
    s_.timer.deadline_ns = bus_.now_ns() + count * s_.timer.unit_ns;
    s_.timer.event = bus_.schedule(count * s_.timer.unit_ns, [this] { timer_expired(); });
}

uint32_t Zt540::timer_read() const {
    uint32_t control = s_.csr[CSR11];
    uint32_t left = 0;
    if (s_.timer.running) {
        uint64_t now = bus_.now_ns();
        uint64_t ns = s_.timer.deadline_ns > now ? s_.timer.deadline_ns - now : 0;
        left = static_cast<uint32_t>((ns + s_.timer.unit_ns - 1) / s_.timer.unit_ns);
        left = std::min(left, control & GPT_COUNT_MASK);
    }
    return (control & ~GPT_COUNT_MASK) | left;
}

void Zt540::timer_expired() {
    s_.timer.event = 0;
    uint32_t control = s_.csr[CSR11];
    if ((control & GPT_CONTINUOUS) && !faults_.on(Fault::timer_continuous_ignored)) {
        s_.timer.unit_ns = timer_unit_ns();
        uint64_t period = (control & GPT_COUNT_MASK) * s_.timer.unit_ns;
        s_.timer.deadline_ns = bus_.now_ns() + period;
        s_.timer.event = bus_.schedule(period, [this] { timer_expired(); });
    } else {
        s_.timer.running = false;
    }
    raise_status(ST_TIMER_EXPIRED);
}

}  // namespace sim
