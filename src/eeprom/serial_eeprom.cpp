#include "eeprom/serial_eeprom.h"
uint8_t eeprom_image[256];
uint16_t eeprom_size = 128;
uint16_t eeprom_addr_bits = 6;
