// The 16-bit check of the wake-up frame patterns: each selected byte fed in from its
// least significant bit, generator 8005h, start value FFFFh, the result bit-reversed
// (the same value as the reflected form with A001h; "123456789" gives 4B37h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class WakeupCrc {
public:
    void feed(uint8_t byte) {
        for (int bit = 0; bit < 8; ++bit) {
            bool in = (byte >> bit) & 1;
            bool top = (c_ >> 15) & 1;
            c_ = static_cast<uint16_t>(c_ << 1);
            if (in != top) c_ ^= GENERATOR;
        }
    }
    uint16_t value() const {
        uint16_t r = 0;
        for (int bit = 0; bit < 16; ++bit)
            if ((c_ >> bit) & 1) r = static_cast<uint16_t>(r | 1u << (15 - bit));
        return r;
    }

private:
    static constexpr uint16_t GENERATOR = 0x8005;
    uint16_t c_ = 0xFFFF;
};

inline uint16_t wakeup_crc(const uint8_t* data, std::size_t n) {
    WakeupCrc c;
    for (std::size_t i = 0; i < n; ++i) c.feed(data[i]);
    return c.value();
}

}  // namespace sim
