// PCI configuration space as a PC reaches it: configuration mechanism #1 (an address
// written to CF8h, the dword it names read or written at CFCh-CFFh), the type 0 header
// registers the machines use, and the PCI BIOS return codes.
#pragma once

#include <cstdint>

namespace pci {

constexpr uint16_t CONFIG_ADDRESS = 0x0CF8;
constexpr uint16_t CONFIG_DATA = 0x0CFC;
constexpr uint32_t CONFIG_ENABLE = 0x80000000u;

// The address of a dword of a function's configuration space, as written to CF8h.
constexpr uint32_t config_address(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
    return CONFIG_ENABLE | static_cast<uint32_t>(bus) << 16 | static_cast<uint32_t>(device & 0x1F) << 11 |
           static_cast<uint32_t>(function & 7) << 8 | (offset & 0xFCu);
}

struct ConfigTarget {
    int bus, device, function;
    uint8_t reg;  // dword-aligned offset
};

// What an address written to CF8h names; the enable bit is the caller's to check.
constexpr ConfigTarget config_target(uint32_t address) {
    return {static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 11) & 0x1F),
            static_cast<int>((address >> 8) & 7), static_cast<uint8_t>(address & 0xFC)};
}

// Type 0 header.
constexpr uint16_t COMMAND = 0x04;
constexpr uint16_t COMMAND_IO = 1u << 0;
constexpr uint16_t COMMAND_MEMORY = 1u << 1;
constexpr uint16_t COMMAND_BUS_MASTER = 1u << 2;
constexpr uint16_t STATUS = 0x06;
constexpr uint16_t STATUS_CAPABILITIES = 1u << 4;
constexpr uint16_t CLASS_REVISION = 0x08;
constexpr uint16_t FIRST_BAR = 0x10;
constexpr uint16_t BARS_END = 0x28;
constexpr uint16_t ROM = 0x30;
constexpr uint16_t CAPABILITY_POINTER = 0x34;
constexpr uint16_t INTERRUPT_LINE = 0x3C;

// Power management capability.
constexpr uint8_t PM_CAPABILITY_ID = 0x01;
constexpr uint16_t PM_STATE_MASK = 0x0003;  // PMCSR
constexpr uint16_t PM_PME_STATUS = 1u << 15;  // write 1 to clear

// PCI BIOS return codes (AH).
constexpr uint8_t BIOS_SUCCESSFUL = 0x00;
constexpr uint8_t BIOS_DEVICE_NOT_FOUND = 0x86;
constexpr uint8_t BIOS_BAD_REGISTER_NUMBER = 0x87;
constexpr uint8_t BIOS_SET_FAILED = 0x88;

}  // namespace pci
