// Bringing the selected controller up: start-up set-up and (re)initialization.
#pragma once

#include <cstdint>

void adapter_setup(uint16_t mode);
void adapter_init();
void load_station_address();
void pulse_csr16();
