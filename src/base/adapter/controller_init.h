// Bringing the selected controller up: start-up set-up and (re)initialization.
#pragma once

#include <cstdint>

void adapter_setup(uint16_t mode);
void adapter_init();
// The card's station address from its EEPROM image (eeprom_image).
void load_station_address();
// The network ID an EEPROM image gives the card, from where the card takes it: a maker's
// card from the offset at byte 70h, any other card from bytes 14h-19h.
void network_id_of_image(const uint8_t* image, uint8_t* id);
void pulse_csr16();
// Sets bus_mode, op_mode, media and csr14_value from the identity and the EEPROM.
void choose_defaults();
