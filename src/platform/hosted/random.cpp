// The pseudo-random generator of the run-time library: numbers 0..32767.
#include <cstdint>

#include "platform/platform.h"

namespace {

uint32_t g_random_state = 1;

}  // namespace

int random_int() {
    g_random_state = g_random_state * 214013u + 2531011u;
    return static_cast<int>((g_random_state >> 16) & 0x7FFF);
}

void seed_random(unsigned seed) { g_random_state = seed; }
