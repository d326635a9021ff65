// Finding the PCI network cards and choosing one.
#pragma once

#include <cstdint>

constexpr int CARD_LIST_SIZE = 8;

uint16_t find_adapter();
void pci_read_all(uint16_t bus, uint16_t device);
// True when the identity is one the program knows without asking.
bool identity_accepted(uint16_t vendor, uint16_t device);
