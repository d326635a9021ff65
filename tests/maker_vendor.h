// The controller maker's PCI vendor ID as this build has it (MAKER_VENDOR_ID), in the
// forms the tests write into machine files and expect on the screen.
#pragma once

#include <cstdio>
#include <string>

#ifndef MAKER_VENDOR_ID
#error "MAKER_VENDOR_ID comes from the build: link the zntest_maker_vendor target"
#endif

// "0x5A54": a machine file's `vendor` value.
inline std::string maker_vendor_literal() {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(MAKER_VENDOR_ID));
    return buf;
}

// "5A54": four hexadecimal digits, as the identity panels and the card list show it.
inline std::string maker_vendor_digits() {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(MAKER_VENDOR_ID));
    return buf;
}
