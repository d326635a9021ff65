/*
 * Holds the state of the selected controller that other code shares: the PCI and CSR shadow
 * tables, the adapter record and the test-frame template. A static object gives them their start
 * values before main runs. Later choose_defaults derives the medium and register settings from the
 * PCI shadow, is_532_class and the EEPROM image, so those must be filled in before it is called.
 */
#include "core/register_model.h"

#include <cstring>

#include "eeprom/serial_eeprom.h"

RegShadow pci_shadow[PCI_SHADOW_COUNT];
RegShadow csr_shadow[CSR_COUNT];
Adapter adapter;
uint8_t frame_template[12];

void register_model_reset() {
    for (int k = 0; k < PCI_SHADOW_COUNT; ++k) pci_shadow[k] = {static_cast<uint16_t>(4 * k), 0};
    for (int n = 0; n < CSR_COUNT; ++n) csr_shadow[n] = {static_cast<uint16_t>(8 * n), 0};
    adapter = Adapter{};
    // All FFh makes the destination in bytes 0 to 5 the broadcast address.
    std::memset(frame_template, 0xFF, sizeof frame_template);
}

namespace {
// Static start values, as initialized data would have them.
struct ModelInit {
    ModelInit() { register_model_reset(); }
} model_init;
}  // namespace

void choose_defaults() {
    adapter.bus_mode = 0x0000A000;
    // A non-zero byte 72h selects MII whatever the card's identity; the vendor and revision tests
    // count just when it is zero.
    if (eeprom_image[0x72] != 0) {
        adapter.media = MEDIA_MII;
        adapter.op_mode = 0x000CE002;
    } else if ((revision_id() >= 0x10 && (vendor_id() == MAKER_VENDOR_ID || vendor_id() == 0x1113)) ||
               vendor_id() == 0x1011 || adapter.is_532_class == 1) {
        adapter.media = MEDIA_AUTOSENSE;
        adapter.op_mode = 0x01A8E202;
    } else {
        adapter.media = MEDIA_SYM;
        adapter.op_mode = 0x01ACE002;
    }
    adapter.csr14_value = 0xFFFFFFFF;
}
