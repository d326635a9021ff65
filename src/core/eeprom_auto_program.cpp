#include "core/eeprom_auto_program.h"

// The unattended run lands with the EEPROM image file; until then option eep sets the
// card up and ends.
void eeprom_auto_program() {}
