// Media selection and the link.
//
// What the registers select:
//   - CSR6 bit 18 (port select) set: the 100 Mb/s port, a fixed 100 Mb/s link in the
//     duplex of CSR6 bit 9 (the SYM and MII choices, and the forced 100 Mb/s modes
//     written without a link probe);
//   - otherwise the twisted-pair transceiver, by CSR14 bits 17..16: 11 AutoSense
//     (CSR14 all ones), 10 fixed 100 Mb/s full duplex, 01 fixed 100 Mb/s half duplex,
//     00 fixed 10 Mb/s in the duplex of CSR6 bit 9.
// The link follows that choice, the cable and what the far end offers (see
// negotiate()). Only a change matters: the link drops at once and comes up again
// after LinkState::SETTLE_NS. The software reset leaves the link alone; the selection
// is read again on the next write of CSR6 or CSR14.
//
// CSR20 bits 30..27 report the link (1 10 Mb/s half, 2 10 full, 4 100 half, 8 100
// full duplex, 0 none); CSR12 bit 1 is set while there is no 100 Mb/s link, bit 2
// while there is no 10 Mb/s link.
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {
constexpr int FAST_MBPS = 100;
constexpr int SLOW_MBPS = 10;
}  // namespace

LinkOffer Zt540::media_selection() const {
    uint32_t om = s_.csr[CSR6];
    bool full = om & OM_FULL_DUPLEX;
    if (om & OM_PORT_SELECT) return LinkOffer{false, {FAST_MBPS, full}};
    switch ((s_.csr[CSR14] >> TP_MODE_SHIFT) & TP_MODE_MASK) {
    case TP_MODE_AUTOSENSE: return LinkOffer{};
    case TP_MODE_100FD: return LinkOffer{false, {FAST_MBPS, true}};
    case TP_MODE_100HD: return LinkOffer{false, {FAST_MBPS, false}};
    default: return LinkOffer{false, {SLOW_MBPS, full}};
    }
}

void Zt540::link_follow_selection() {
    LinkOffer now = media_selection();
    if (now == s_.link.selection) return;
    s_.link.selection = now;
    link_restart();
}

void Zt540::link_restart() {
    if (s_.link.event) bus_.cancel(s_.link.event);
    s_.link.event = 0;
    s_.link.mode.reset();
    if (cable_.plugged()) s_.link.event = bus_.schedule(LinkState::SETTLE_NS, [this] { link_came_up(); });
}

void Zt540::link_came_up() {
    s_.link.event = 0;
    if (cable_.plugged()) s_.link.mode = negotiate(s_.link.selection, cable_.partner());
}

uint32_t Zt540::link_fail_bits() const {
    uint32_t bits = GP_LINK_FAIL_100 | GP_LINK_FAIL_10;
    if (s_.link.mode) bits &= s_.link.mode->mbps == FAST_MBPS ? ~GP_LINK_FAIL_100 : ~GP_LINK_FAIL_10;
    return bits;
}

uint32_t Zt540::link_code() const {
    if (!s_.link.mode) return 0;
    if (s_.link.mode->mbps == FAST_MBPS) return s_.link.mode->full_duplex ? LINK_CODE_100FD : LINK_CODE_100HD;
    return s_.link.mode->full_duplex ? LINK_CODE_10FD : LINK_CODE_10HD;
}

// The bit rate frames go out at: the link's, or without one the selected speed
// (AutoSense starts at 100 Mb/s).
int Zt540::wire_mbps() const {
    if (s_.link.mode) return s_.link.mode->mbps;
    return s_.link.selection.negotiates ? FAST_MBPS : s_.link.selection.fixed.mbps;
}

}  // namespace sim
