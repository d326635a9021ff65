/*
 * Builds a machine file as text, one "key = value" line at a time, leaving out keys that still
 * hold their "not written" value. MachineText puts its own keys first and then appends the text of
 * each card in order.
 */
#include "machine_text.h"

#include <cstdio>

namespace {

std::string hex(unsigned long v, int digits) {
    char buf[24];
    // The digits are a minimum width: hex(2, 2) gives 0x02.
    std::snprintf(buf, sizeof buf, "0x%0*lX", digits, v);
    return buf;
}

// Nothing is escaped, so s must hold no quote or backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string CardText::text() const {
    std::string t = "[[card]]\nbus = " + std::to_string(bus) + "\ndevice = " + std::to_string(device) + "\n";
    // 0 is a real function number, hence -1 for "not written".
    if (function >= 0) t += "function = " + std::to_string(function) + "\n";
    t += "vendor = " + hex(vendor, 4) + "\ndevice_id = " + hex(device_id, 4) + "\n";
    if (revision >= 0) t += "revision = " + hex(static_cast<unsigned>(revision), 2) + "\n";
    if (class_code >= 0) t += "class = " + hex(static_cast<unsigned long>(class_code), 6) + "\n";
    if (irq >= 0) t += "irq = " + std::to_string(irq) + "\n";
    if (!station.empty()) t += "station = " + quoted(station) + "\n";
    if (!cable.empty()) t += "cable = " + quoted(cable) + "\n";
    if (!local.empty()) t += "local = " + quoted(local) + "\n";
    if (!remote.empty()) t += "remote = " + quoted(remote) + "\n";
    if (!capture.empty()) t += "capture = " + quoted(capture) + "\n";
    if (!eeprom.empty()) t += "eeprom = " + quoted(eeprom) + "\n";
    if (eeprom_words != 0) t += "eeprom_words = " + std::to_string(eeprom_words) + "\n";
    if (!faults.empty()) {
        t += "faults = [";
        for (std::size_t i = 0; i < faults.size(); ++i) t += (i != 0 ? ", " : "") + quoted(faults[i]);
        t += "]\n";
    }
    return t + more;
}

std::string MachineText::text() const {
    std::string t;
    // These keys must precede the first [[card]], or they would belong to that card's table.
    if (!clock.empty()) t += "clock = " + quoted(clock) + "\n";
    if (video_mode >= 0) t += "video_mode = " + std::to_string(video_mode) + "\n";
    for (const CardText& c : cards) t += c.text();
    return t;
}
