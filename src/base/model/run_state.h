// What the whole run shares: the descriptor mode chosen at the start and whether the
// controller may be initialized (option u turns it off).
#pragma once

#include <cstdint>

constexpr uint16_t DES_MODE_CHAIN = 0x21;
constexpr uint16_t DES_MODE_RING = 0x2C;
constexpr uint16_t INIT_ENABLED_MAGIC = 0x16;

extern uint16_t desc_mode;
extern uint16_t init_enabled;
