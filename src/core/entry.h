// The program's entry: command line, run flow and teardown.
#pragma once

#include <cstdint>

constexpr uint16_t DES_MODE_CHAIN = 0x21;
constexpr uint16_t DES_MODE_RING = 0x2C;
constexpr uint16_t INIT_ENABLED_MAGIC = 0x16;

extern uint16_t desc_mode;
extern uint16_t init_enabled;

int zntest_main(int argc, char** argv);
