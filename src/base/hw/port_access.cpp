/*
 * Moves values between the shadow entries and the hardware, using an entry's offset to find the
 * register. Reads store their result in the entry; writes leave entry.value alone, so it shows the
 * last value read.
 */
#include "base/hw/port_access.h"

#include "platform/platform.h"

// Bit 31 enables the access, and the function bits stay 0. Bus 0, device 11, offset 10h gives
// 80005810h.
uint32_t pci_config_address(uint16_t bus, uint16_t device, uint16_t offset) {
    uint32_t a = bus;
    a += 0x8000;
    a <<= 5;
    a += device;
    a <<= 11;
    return a + offset;
}

void pci_read_cfg(RegShadow& entry, uint16_t bus, uint16_t device) {
    outpd(PCI_CONFIG_ADDRESS_PORT, pci_config_address(bus, device, entry.offset));
    entry.value = inpd(PCI_CONFIG_DATA_PORT);
}

void pci_write_cfg(RegShadow& entry, uint16_t bus, uint16_t device, uint32_t value) {
    auto devfn = static_cast<uint8_t>(device * 8);  // function 0
    // The value goes out as two 16-bit words, low half first.
    pci_bios_write_config_word(static_cast<uint8_t>(bus), devfn, entry.offset,
                               static_cast<uint16_t>(value));
    pci_bios_write_config_word(static_cast<uint8_t>(bus), devfn,
                               static_cast<uint16_t>(entry.offset + 2),
                               static_cast<uint16_t>(value >> 16));
}

void csr_read(RegShadow& entry) {
    entry.value = inpd(static_cast<uint16_t>(adapter.io_base + entry.offset));
}

void csr_write(RegShadow& entry, uint32_t value) {
    outpd(static_cast<uint16_t>(adapter.io_base + entry.offset), value);
}
