// Register access through shadow entries: PCI configuration space (mechanism #1 for
// reads, the PCI BIOS for writes) and the controller's CSRs in I/O space.
#pragma once

#include <cstdint>

#include "base/model/register_model.h"

constexpr uint16_t PCI_CONFIG_ADDRESS_PORT = 0x0CF8;
constexpr uint16_t PCI_CONFIG_DATA_PORT = 0x0CFC;

uint32_t pci_config_address(uint16_t bus, uint16_t device, uint16_t offset);
void pci_read_cfg(RegShadow& entry, uint16_t bus, uint16_t device);
void pci_write_cfg(RegShadow& entry, uint16_t bus, uint16_t device, uint32_t value);
void csr_read(RegShadow& entry);
void csr_write(RegShadow& entry, uint32_t value);

// By register index: csr_read (CSR6) stores into csr_shadow[CSR6] and returns the value.
inline uint32_t csr_read(int n) {
    csr_read(csr_shadow[n]);
    return csr_shadow[n].value;
}
inline void csr_write(int n, uint32_t value) { csr_write(csr_shadow[n], value); }
