/*
 * All functions here have empty bodies, so calling them changes nothing.
 */
#include "core/controller_init.h"
void adapter_setup(uint16_t) {}
void adapter_init() {}
void load_station_address() {}
void pulse_csr16() {}
