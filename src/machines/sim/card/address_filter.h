// The receive address filter, loaded by setup frames: sixteen addresses matched
// exactly or inversely, or a 512-bit hash table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machines/sim/card/faults.h"

namespace sim {

class AddressFilter {
public:
    enum class Mode { perfect, inverse, hash };
    static constexpr int ADDRESSES = 16;
    static constexpr std::size_t SETUP_FRAME_BYTES = 192;
    static constexpr int HASH_TABLE_BITS = 512;

    // hash_bits: width of the hash index, 9 or (on some revisions) 7.
    explicit AddressFilter(int hash_bits) : hash_bits_(hash_bits) {}

    // A setup frame of `n` bytes (192 expected; a shorter one loads what it holds).
    void load(const uint8_t* frame, std::size_t n, Mode mode);
    // Back to perfect filtering; the address memory keeps what it holds.
    void reset_mode() { mode_ = Mode::perfect; }

    bool accepts(const uint8_t* destination, const Faults& faults) const;
    // The mode it filters in: the last setup frame's, unless the card ignores it.
    Mode mode(const Faults& faults) const {
        return faults.on(Fault::filter_type_ignored) ? Mode::perfect : mode_;
    }

private:
    // The setup frame carries two table bytes in the low half of each longword.
    std::array<uint8_t, SETUP_FRAME_BYTES / 2> table_{};
    Mode mode_ = Mode::perfect;
    int hash_bits_;
};

}  // namespace sim
