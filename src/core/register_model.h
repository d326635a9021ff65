// The shared model of the selected controller: register shadow tables, the adapter
// record, the test-frame template and the constants of the controller generations.
#pragma once

#include <cstdint>

#ifndef MAKER_VENDOR_ID
#define MAKER_VENDOR_ID 0x5A54
#endif

struct RegShadow {
    uint16_t offset;
    uint32_t value;  // last value read; writes never change it
};

constexpr int PCI_SHADOW_COUNT = 20;
constexpr int CSR_COUNT = 32;
extern RegShadow pci_shadow[PCI_SHADOW_COUNT];  // offsets 00h, 04h .. 4Ch
extern RegShadow csr_shadow[CSR_COUNT];         // CSRn at io_base + 8n

// Indices into pci_shadow.
constexpr int PCI_ID = 0;         // 00h
constexpr int PCI_CLASS_REV = 2;  // 08h
constexpr int PCI_BAR0 = 4;       // 10h
constexpr int PCI_INTERRUPT = 15; // 3Ch
constexpr int PCI_PM = 18;        // 48h

// Indices into csr_shadow.
enum CsrIndex {
    CSR0, CSR1, CSR2, CSR3, CSR4, CSR5, CSR6, CSR7, CSR8, CSR9, CSR10, CSR11, CSR12, CSR13, CSR14,
    CSR15, CSR16, CSR17, CSR18, CSR19, CSR20, CSR21, CSR22, CSR23, CSR24, CSR25, CSR26, CSR27,
    CSR28, CSR29, CSR30, CSR31
};

constexpr char MEDIA_AUTOSENSE = 'A';
constexpr char MEDIA_100FD = 'B';
constexpr char MEDIA_100HD = 'C';
constexpr char MEDIA_10FD = 'D';
constexpr char MEDIA_10HD = 'E';
constexpr char MEDIA_MII = 'M';
constexpr char MEDIA_SERIAL = 'S';
constexpr char MEDIA_SYM = 'Y';

struct Adapter {
    uint16_t pci_bus;
    uint16_t pci_device;
    uint16_t io_base;
    uint8_t station_address[6];
    char media;
    uint32_t bus_mode;
    uint32_t op_mode;
    uint32_t csr14_value;
    uint32_t csr9_value;
    uint16_t is_532_class;
    uint16_t rev_x5_class;
    uint16_t rx_index;
};
extern Adapter adapter;

// Views of the PCI shadow entries.
inline uint16_t vendor_id() { return static_cast<uint16_t>(pci_shadow[PCI_ID].value); }
inline uint16_t device_id() { return static_cast<uint16_t>(pci_shadow[PCI_ID].value >> 16); }
inline uint8_t revision_id() { return static_cast<uint8_t>(pci_shadow[PCI_CLASS_REV].value); }
inline uint8_t irq_line() { return static_cast<uint8_t>(pci_shadow[PCI_INTERRUPT].value); }

// Bytes 0..5: destination of test frames; bytes 6..11: wol_magic_id.
extern uint8_t frame_template[12];
inline uint8_t* wol_magic_id() { return frame_template + 6; }

// CSR20 bits 30..27: the link the controller reports.
constexpr uint32_t LINK_10HD = 1;
constexpr uint32_t LINK_10FD = 2;
constexpr uint32_t LINK_100HD = 4;
constexpr uint32_t LINK_100FD = 8;
inline uint32_t link_code(uint32_t csr20) { return (csr20 >> 27) & 0xF; }

// Sets bus_mode, op_mode, media and csr14_value from the identity and the EEPROM.
void choose_defaults();
// Puts the shadow tables, the adapter record and the template back to their start
// values (the program starts that way; tests start each case from it).
void register_model_reset();
