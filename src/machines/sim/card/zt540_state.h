// Everything the controller holds: registers, the two DMA processes, the status and
// interrupt logic, the timer, the address filter and the link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "machines/sim/card/address_filter.h"
#include "machines/sim/card/cable.h"
#include "machines/sim/card/card_config.h"
#include "machines/sim/card/zt540_regs.h"

namespace sim {

// What the PCI identity makes of a card: its generation's differences.
struct Generation {
    bool is_532_class = false;
    int eeprom_words = 64;
    int eeprom_address_bits = 6;
    int hash_bits = 9;          // 7 on revisions 25h and 35h
    bool has_csr20_bit22 = true;  // revision 25h leaves it out

    static Generation of(const CardConfig& c);
};

enum class Run { stopped, running, suspended };

struct TxProcess {
    // Longest frame gathered; a jabber cut-off ends any frame long before.
    static constexpr std::size_t MAX_FRAME = 16384;
    static constexpr int MAX_SEGMENTS = 64;

    Run run = Run::stopped;
    uint32_t base = 0;     // CSR4
    uint32_t current = 0;  // next descriptor to look at
    // The frame being gathered from its descriptors.
    bool open = false;
    uint32_t first_control = 0;  // TDES1 of its first descriptor
    std::vector<uint8_t> frame;
    std::array<uint32_t, MAX_SEGMENTS> segments{};  // descriptor addresses
    int segment_count = 0;
    // A frame on the wire or a setup frame being taken in.
    bool busy = false;
    bool setup = false;
    bool stop_after = false;  // the start bit went off meanwhile
    uint32_t completion_status = 0;
    bool completion_interrupt = false;
    bool jabbered = false;
    uint64_t completion_event = 0;
    uint64_t auto_poll_event = 0;
};

struct RxProcess {
    Run run = Run::stopped;
    uint32_t base = 0;     // CSR3
    uint32_t current = 0;  // next descriptor to fill
    uint32_t missed = 0;   // CSR8
};

struct StatusLogic {
    uint32_t bits = 0;        // CSR5 bits 0..14
    uint32_t error_bits = 0;  // CSR5 bits 25..23
    int asserted_line = -1;   // the interrupt line while asserted
};

struct GpTimer {
    // One count is 2048 cycles of the port's transmit clock: 10 MHz at 10 Mb/s,
    // 25 MHz (a nibble a cycle) at 100 Mb/s.
    static constexpr uint64_t UNIT_10_NS = 204'800;
    static constexpr uint64_t UNIT_100_NS = 81'920;
    uint64_t unit_ns = UNIT_10_NS;  // of the count running
    uint64_t deadline_ns = 0;
    bool running = false;
    uint64_t event = 0;
};

struct LinkState {
    // Tens of milliseconds to find the far end once something changed.
    static constexpr uint64_t SETTLE_NS = 25'000'000;
    LinkOffer selection;           // what the registers select
    std::optional<LinkMode> mode;  // the link, while it is up
    uint64_t event = 0;
};

struct Zt540State {
    // Every register as last written; registers with behaviour of their own read
    // through the parts below.
    std::array<uint32_t, zt::CSR_COUNT> csr{};
    TxProcess tx;
    RxProcess rx;
    StatusLogic status;
    GpTimer timer;
    LinkState link;
    AddressFilter filter;

    explicit Zt540State(int hash_bits) : filter(hash_bits) {}
};

}  // namespace sim
