// PCI power management and wake-up. In D1, D2 and D3 the controller neither sends nor
// takes in frames, but keeps its registers, rings and filter; back in D0 it goes on
// where it was. While PME is enabled, in any state, a good frame that passes the
// address filter and is a magic packet or matches an armed wake-up pattern sets PME
// status.
//
// The wake-up frame filter: four patterns, each a 32-bit byte mask (CSR25..CSR28), an
// offset in the low 7 bits of its byte of CSR29 with the top bit arming it, and the
// 16-bit check of the masked bytes (CSR30, CSR31). Revisions 25h and later have it in
// the I/O registers; the 532 class has it in the memory window at BAR1, at the same
// offsets.
#include <cstring>

#include "machines/sim/card/ethernet_crc.h"
#include "machines/sim/card/wakeup_crc.h"
#include "machines/sim/card/zt540.h"

namespace sim {

using namespace zt;

namespace {

constexpr uint8_t MAGIC_SYNC = 0xFF;
constexpr std::size_t MAGIC_SYNC_BYTES = 6;
constexpr std::size_t MAGIC_COPIES = 16;
constexpr std::size_t MIN_GOOD_FRAME = 64;  // with the check sequence
constexpr int PATTERNS = 4;
constexpr uint32_t PATTERN_ARMED = 0x80;
constexpr uint32_t PATTERN_OFFSET_MASK = 0x7F;
constexpr uint32_t WINDOW_BYTES = 0x1000;
constexpr int FIRST_WAKE_REGISTER = CSR25;
constexpr int CSR_PATTERN_OFFSETS = 29;
constexpr int CSR_PATTERN_CRC_01 = 30;
constexpr int CSR_PATTERN_CRC_23 = 31;
constexpr std::size_t EE_NETWORK_ID_OTHER = 0x14;
constexpr std::size_t EE_NETID_OFFSET = 0x70;
constexpr std::size_t EE_MAGIC_ID_LOW = 0x1A;
constexpr std::size_t EE_MAGIC_ID_HIGH = 0x3A;
constexpr uint16_t MAKER_VENDOR = MAKER_VENDOR_ID;
constexpr uint8_t FIRST_IO_FILTER_REVISION = 0x25;

}  // namespace

bool Zt540::low_power() const { return header_.power_state() != 0 || faults_.on(Fault::stuck_in_low_power); }

bool Zt540::wake_filter_in_io() const {
    return !gen_.is_532_class && config_.revision >= FIRST_IO_FILTER_REVISION;
}

uint32_t Zt540::wake_register(int n) const {
    if (gen_.is_532_class) return wake_window_[static_cast<std::size_t>(n - FIRST_WAKE_REGISTER)];
    if (wake_filter_in_io()) return s_.csr[static_cast<std::size_t>(n)];
    return 0;  // no filter: nothing armed
}

// The memory window: the 532 class answers at BAR1 with its wake-up filter registers.
bool Zt540::decodes_mem(uint32_t address, uint32_t& offset) {
    if (!gen_.is_532_class || !header_.mem_enabled()) return false;
    uint32_t base = header_.mem_base();
    if (base == 0 || address < base || address - base >= WINDOW_BYTES) return false;
    offset = address - base;
    return true;
}

uint32_t Zt540::mem_read(uint32_t offset, int width) {
    int n = static_cast<int>(offset / CSR_SPACING);
    int lane = static_cast<int>(offset % CSR_SPACING);
    if (n < CSR25 || n > CSR31 || lane + width > 4) return 0xFFFFFFFFu;
    return wake_window_[static_cast<std::size_t>(n - FIRST_WAKE_REGISTER)] >> (lane * 8);
}

void Zt540::mem_write(uint32_t offset, uint32_t value, int width) {
    int n = static_cast<int>(offset / CSR_SPACING);
    int lane = static_cast<int>(offset % CSR_SPACING);
    if (n < CSR25 || n > CSR31 || lane + width > 4) return;
    uint32_t& r = wake_window_[static_cast<std::size_t>(n - FIRST_WAKE_REGISTER)];
    uint32_t lanes = (width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu) << (lane * 8);
    r = (r & ~lanes) | (value << (lane * 8) & lanes);
}

// The address the card wakes on, as its EEPROM gives it: on the 532 class the network
// ID with the bytes of each pair exchanged, otherwise bytes 1Ah..1Dh, 3Ah, 3Bh.
std::array<uint8_t, 6> Zt540::magic_id() const {
    std::vector<uint8_t> image = eeprom_.image();
    std::array<uint8_t, 6> id{};
    auto at = [&](std::size_t i) -> uint8_t { return i < image.size() ? image[i] : 0; };
    if (gen_.is_532_class) {
        std::size_t from = config_.vendor == MAKER_VENDOR ? at(EE_NETID_OFFSET) : EE_NETWORK_ID_OTHER;
        for (std::size_t i = 0; i < 6; ++i) id[i ^ 1] = at(from + i);
    } else {
        for (std::size_t i = 0; i < 4; ++i) id[i] = at(EE_MAGIC_ID_LOW + i);
        for (std::size_t i = 0; i < 2; ++i) id[4 + i] = at(EE_MAGIC_ID_HIGH + i);
    }
    return id;
}

bool Zt540::is_magic_packet(const uint8_t* frame, std::size_t n) const {
    const std::size_t need = MAGIC_SYNC_BYTES * (1 + MAGIC_COPIES);
    if (n < need) return false;
    std::array<uint8_t, 6> id = magic_id();
    for (std::size_t at = 0; at + need <= n; ++at) {
        bool match = true;
        for (std::size_t i = 0; i < MAGIC_SYNC_BYTES && match; ++i) match = frame[at + i] == MAGIC_SYNC;
        for (std::size_t c = 0; c < MAGIC_COPIES && match; ++c)
            match = std::memcmp(frame + at + MAGIC_SYNC_BYTES * (1 + c), id.data(), id.size()) == 0;
        if (match) return true;
    }
    return false;
}

bool Zt540::matches_wakeup_pattern(const uint8_t* frame, std::size_t n) const {
    uint32_t offsets = wake_register(CSR_PATTERN_OFFSETS);
    for (int p = 0; p < PATTERNS; ++p) {
        uint32_t control = offsets >> (8 * p) & 0xFF;
        if (!(control & PATTERN_ARMED)) continue;
        uint32_t mask = wake_register(CSR25 + p);
        if (mask == 0) continue;
        std::size_t offset = control & PATTERN_OFFSET_MASK;
        WakeupCrc crc;
        bool inside = true;
        for (std::size_t i = 0; i < 32 && inside; ++i) {
            if (!(mask >> i & 1)) continue;
            if (offset + i >= n) inside = false;
            else crc.feed(frame[offset + i]);
        }
        uint32_t crcs = wake_register(p < 2 ? CSR_PATTERN_CRC_01 : CSR_PATTERN_CRC_23);
        uint16_t expected = static_cast<uint16_t>(p % 2 ? crcs >> 16 : crcs & 0xFFFF);
        if (inside && crc.value() == expected) return true;
    }
    return false;
}

// `length` counts the check sequence.
void Zt540::wake_check(const uint8_t* frame, std::size_t length) {
    if (!header_.pme_enabled() || faults_.on(Fault::never_wakes)) return;
    if (length < MIN_GOOD_FRAME) return;
    std::size_t n = length - FCS_BYTES;
    uint32_t fcs = 0;
    std::memcpy(&fcs, frame + n, FCS_BYTES);
    if (ethernet_fcs(frame, n) != fcs || !rx_address_accepted(frame)) return;
    if (is_magic_packet(frame, n) || matches_wakeup_pattern(frame, n)) header_.signal_pme();
}

std::string Zt540::power_description() const {
    static const char* const STATES[] = {"D0", "D1", "D2", "D3"};
    return std::string("ok power ") + STATES[header_.power_state()] + " pme-enable " +
           (header_.pme_enabled() ? "on" : "off") + " pme-status " + (header_.pme_status() ? "on" : "off");
}

}  // namespace sim
