// The shared model of the selected controller: register shadow tables, the adapter
// record, the test-frame template and the constants of the controller generations.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "base/model/register_bits.h"

#ifndef MAKER_VENDOR_ID
#error "MAKER_VENDOR_ID comes from the build: link the zntest_maker_vendor target"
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

// The selected port and speed, by its code letter. Media{} (no letter) is the record's
// start value, before the defaults are chosen.
enum class Media : char {
    autosense = 'A',
    full_100 = 'B',
    half_100 = 'C',
    full_10 = 'D',
    half_10 = 'E',
    mii = 'M',
    serial = 'S',
    sym = 'Y',
};
constexpr Media MEDIA_AUTOSENSE = Media::autosense;
constexpr Media MEDIA_100FD = Media::full_100;
constexpr Media MEDIA_100HD = Media::half_100;
constexpr Media MEDIA_10FD = Media::full_10;
constexpr Media MEDIA_10HD = Media::half_10;
constexpr Media MEDIA_MII = Media::mii;
constexpr Media MEDIA_SERIAL = Media::serial;
constexpr Media MEDIA_SYM = Media::sym;
constexpr char media_letter(Media m) { return static_cast<char>(m); }
std::ostream& operator<<(std::ostream& out, Media m);  // the letter, or "none"

struct Adapter {
    uint16_t pci_bus;
    uint16_t pci_device;
    uint16_t io_base;
    uint8_t station_address[6];
    Media media;
    uint32_t bus_mode;
    uint32_t op_mode;
    uint32_t csr14_value;
    uint32_t csr9_value;
    bool is_532_class;
    bool rev_x5_class;
    uint16_t rx_index;
};
extern Adapter adapter;

// Views of the PCI shadow entries.
inline uint16_t vendor_id() { return static_cast<uint16_t>(pci_shadow[PCI_ID].value); }
inline uint16_t device_id() { return static_cast<uint16_t>(pci_shadow[PCI_ID].value >> 16); }
inline uint8_t revision_id() { return static_cast<uint8_t>(pci_shadow[PCI_CLASS_REV].value); }
inline uint8_t irq_line() { return static_cast<uint8_t>(pci_shadow[PCI_INTERRUPT].value); }

// ---- Card identities -----------------------------------------------------------
// The family is sold under the maker's vendor ID and under a second one; the 532
// controller also under a vendor of its own; one other maker builds a compatible
// controller. Every test of a card's identity or generation is one of these.
constexpr uint16_t SECOND_VENDOR_ID = 0x1113;
constexpr uint16_t VENDOR_ID_532 = 0x10C9;
constexpr uint16_t DEVICE_ID_532 = 0x0532;
constexpr uint16_t OTHER_MAKER_VENDOR_ID = 0x1011;
constexpr uint16_t OTHER_MAKER_DEVICE_ID = 0x0019;  // its compatible controller

constexpr bool is_maker_card(uint16_t vendor) { return vendor == MAKER_VENDOR_ID; }
constexpr bool is_family_vendor(uint16_t vendor) { return vendor == MAKER_VENDOR_ID || vendor == SECOND_VENDOR_ID; }
constexpr bool is_532_card(uint16_t vendor, uint16_t device) {
    return vendor == VENDOR_ID_532 && device == DEVICE_ID_532;
}
constexpr bool is_other_maker_card(uint16_t vendor) { return vendor == OTHER_MAKER_VENDOR_ID; }
constexpr bool is_other_maker_compatible(uint16_t vendor, uint16_t device) {
    return vendor == OTHER_MAKER_VENDOR_ID && device == OTHER_MAKER_DEVICE_ID;
}
// The 532 class: the 532 controller under any vendor ID, and the other maker's compatible one.
constexpr bool in_532_class(uint16_t vendor, uint16_t device) {
    return device == DEVICE_ID_532 || is_other_maker_compatible(vendor, device);
}

// Generations by revision.
constexpr bool has_link_unit(uint8_t rev) { return rev >= 0x10; }  // CSR12, CSR14 and CSR20 in use
constexpr bool has_csr14_sequence(uint8_t rev) { return rev >= 0x10 && rev < 0x20; }
constexpr bool has_csr9_nibble(uint8_t rev) { return rev >= 0x20 && rev <= 0x28; }
// The EEPROM byte whose low nibble gives that CSR9 value: 77h on revision 20h, 76h after it.
constexpr int csr9_nibble_byte(uint8_t rev) { return rev == 0x20 ? 0x77 : 0x76; }
constexpr bool probes_csr20_bit22(uint8_t rev) { return rev == 0x25; }
constexpr bool has_wakeup_frames(uint8_t rev) { return rev >= 0x25; }
constexpr bool is_rev_x5(uint8_t rev) { return rev == 0x25 || rev == 0x35; }
// A 532-class controller of this revision has the small (128-byte) EEPROM.
constexpr bool has_small_eeprom_532(uint8_t rev) { return (rev & 0xF0) == 0x30; }

// Bytes 0..5: destination of test frames; bytes 6..11: wol_magic_id.
extern uint8_t frame_template[12];
inline uint8_t* wol_magic_id() { return frame_template + 6; }

// Puts the shadow tables, the adapter record and the template back to their start
// values (the program starts that way; tests start each case from it).
void register_model_reset();
