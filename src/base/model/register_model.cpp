/*
 * Holds the shared register shadows, adapter record and frame template, and gives them their start
 * values at program start and on request.
 */
#include "base/model/register_model.h"

#include <cstring>
#include <ostream>

RegShadow pci_shadow[PCI_SHADOW_COUNT];
RegShadow csr_shadow[CSR_COUNT];
Adapter adapter;
uint8_t frame_template[12];

std::ostream& operator<<(std::ostream& out, Media m) {
    // Media{} is a zero character, which would otherwise be printed as a NUL.
    if (m == Media{}) return out << "none";
    return out << media_letter(m);
}

void register_model_reset() {
    for (int k = 0; k < PCI_SHADOW_COUNT; ++k) pci_shadow[k] = {static_cast<uint16_t>(4 * k), 0};
    // CSR5, for example, gets offset 28h.
    for (int n = 0; n < CSR_COUNT; ++n) csr_shadow[n] = {static_cast<uint16_t>(8 * n), 0};
    adapter = Adapter{};
    std::memset(frame_template, 0xFF, sizeof frame_template);
}

namespace {
// Static start values, as initialized data would have them.
struct ModelInit {
    ModelInit() { register_model_reset(); }
} model_init;
}  // namespace
