#include "machines/recording/recording_machine.h"

#include <cstdio>

std::string to_string(const Access& a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%d %04X %08X", a.kind, a.width * 8, a.port, a.value);
    return buf;
}

RecordingMachine::RecordingMachine(Machine& inner) : inner_(inner) {
    inner_.on_interrupt_request = [this] {
        if (on_interrupt_request) on_interrupt_request();
    };
}

uint32_t RecordingMachine::port_read(uint16_t port, int width) {
    uint32_t v = inner_.port_read(port, width);
    if (recording && port >= low && port <= high) trace.push_back({'R', width, port, v});
    return v;
}

void RecordingMachine::port_write(uint16_t port, uint32_t value, int width) {
    if (recording && port >= low && port <= high) trace.push_back({'W', width, port, value});
    inner_.port_write(port, value, width);
}

uint8_t RecordingMachine::pci_bios_write_word(uint8_t bus, uint8_t devfn, uint16_t offset, uint16_t value) {
    if (recording) trace.push_back({'C', 2, offset, static_cast<uint32_t>(bus) << 24 | devfn << 16 | value});
    return inner_.pci_bios_write_word(bus, devfn, offset, value);
}
