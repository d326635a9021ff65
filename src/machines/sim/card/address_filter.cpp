/*
 * Decides by destination address whether a frame is taken. load() packs a setup frame into table_,
 * whose bytes accepts() reads as sixteen six-byte addresses or as one hash bitmap, according to
 * the mode; faults switched on alter the result.
 */
#include "machines/sim/card/address_filter.h"

#include <cstring>

#include "machines/sim/card/ethernet_crc.h"

namespace sim {

void AddressFilter::load(const uint8_t* frame, std::size_t n, Mode mode) {
    for (std::size_t k = 0; k < table_.size() / 2; ++k) {
        // Both bytes of a pair must be there: 6 bytes load two pairs, and the rest of the table
        // keeps its old contents.
        if (4 * k + 1 >= n) break;
        table_[2 * k] = frame[4 * k];
        table_[2 * k + 1] = frame[4 * k + 1];
    }
    mode_ = mode;
}

bool AddressFilter::accepts(const uint8_t* destination, const Faults& faults) const {
    bool group = destination[0] & 1;
    Mode filtering = mode(faults);
    if (filtering == Mode::hash) {
        if (group && faults.on(Fault::hash_filter_passes_multicast)) return true;
        unsigned k = address_hash_index(destination, hash_bits_);
        return (table_[k / 8] >> (k % 8)) & 1;
    }
    if (filtering == Mode::perfect && group && faults.on(Fault::perfect_filter_passes_multicast)) return true;
    if (filtering == Mode::inverse && faults.on(Fault::inverse_filter_passes_listed)) return true;
    // With the fault on, addresses that differ only in their last two bytes count as equal.
    std::size_t compared = faults.on(Fault::perfect_filter_short_compare) ? 4 : 6;
    bool listed = false;
    for (int e = 0; e < ADDRESSES && !listed; ++e)
        listed = std::memcmp(&table_[static_cast<std::size_t>(e) * 6], destination, compared) == 0;
    return filtering == Mode::inverse ? !listed : listed;
}

}  // namespace sim
