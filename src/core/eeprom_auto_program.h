// The unattended EEPROM programming run (option eep).
#pragma once

void eeprom_auto_program();
