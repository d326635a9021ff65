// Bringing the selected controller up: start-up set-up and (re)initialization.
#pragma once

#include <cstdint>

// CSR16 as every initialization and the end of the run leave it.
constexpr uint32_t CSR16_IDLE = 0x0B2C0000;

void adapter_setup(uint16_t mode);
void adapter_init();
void load_station_address();
void pulse_csr16();
// Sets bus_mode, op_mode, media and csr14_value from the identity and the EEPROM.
void choose_defaults();
