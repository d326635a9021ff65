// Finding the PCI network cards and choosing one.
#pragma once

#include <cstdint>

constexpr int CARD_LIST_SIZE = 8;

// The exit status when the user refuses a card of another maker. When it is not 0
// (the unattended run), Esc refuses too, which is what the keyboard answers once the
// input has ended.
extern int card_refused_status;

uint16_t find_adapter();
void pci_read_all(uint16_t bus, uint16_t device);
// True when the identity is one the program knows without asking.
bool identity_accepted(uint16_t vendor, uint16_t device);
