// Machine files as the tests and benchmarks write them: a card of the maker at bus 0,
// device 3 unless told otherwise, and the keys a case sets. A key left at its "not
// written" value stays out of the file, so that the machine's own default holds.
#pragma once

#include <string>
#include <vector>

#include "maker_vendor.h"

struct CardText {
    int bus = 0;
    int device = 3;
    int function = -1;  // -1: not written
    unsigned vendor = MAKER_VENDOR_ID;
    unsigned device_id = 0x5402;
    int revision = -1;     // -1: not written
    long class_code = -1;  // -1: not written
    int irq = -1;          // -1: not written
    std::string station;   // the strings: not written when empty
    std::string cable, local, remote, capture;
    std::string eeprom;
    int eeprom_words = 0;  // 0: not written
    std::vector<std::string> faults;
    std::string more;  // further lines, written after the others as they stand

    // The [[card]] table: its identity on the lines 2 to 5 (bus, device, vendor,
    // device_id; function between device and vendor when written), then the rest.
    std::string text() const;
};

struct MachineText {
    std::string clock;    // "real" or "virtual"; not written when empty
    int video_mode = -1;  // -1: not written
    std::vector<CardText> cards;

    std::string text() const;
};
