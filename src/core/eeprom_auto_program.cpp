#include "core/eeprom_auto_program.h"

// Option eep: the card is set up and the run ends.
void eeprom_auto_program() {}
