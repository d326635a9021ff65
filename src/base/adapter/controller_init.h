// Bringing the selected controller up: start-up set-up and (re)initialization.
#pragma once

#include <cstdint>

void adapter_setup(uint16_t mode);
void adapter_init();
void load_station_address();
void pulse_csr16();
// Sets bus_mode, op_mode, media and csr14_value from the identity and the EEPROM.
void choose_defaults();
