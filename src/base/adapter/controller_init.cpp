// Start-up set-up of the selected controller and its (re)initialization: stop,
// software reset, ring bases, the generation's register set-up, operating mode,
// address filter and serial-ROM register.
#include "base/adapter/controller_init.h"

#include <cstring>

#include "base/adapter/adapter_discovery.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/model/run_state.h"
#include "base/netdiag/frames.h"
#include "platform/platform.h"

// The index wraps at 256, so the image must hold 256 bytes: an offset of FEh takes bytes FEh, FFh,
// 00h, 01h, 02h and 03h.
void network_id_of_image(const uint8_t* image, uint8_t* id) {
    std::size_t offset = is_maker_card(vendor_id()) ? image[NETID_OFFSET_BYTE] : OTHER_MAKER_ID_BYTE;
    for (std::size_t i = 0; i < 6; ++i) id[i] = image[(offset + i) & 0xFF];
}

void load_station_address() { network_id_of_image(eeprom_image, adapter.station_address); }

// The first match wins: a media hint other than 0 gives MII even on a 532-class card, and only
// with a zero hint does the identity decide. It reads eeprom_image, the PCI identity and
// is_532_class, so all three must be filled before the call.
void choose_defaults() {
    adapter.bus_mode = BUS_MODE_DEFAULT;
    if (eeprom_image[MEDIA_HINT_BYTE] != 0) {
        adapter.media = MEDIA_MII;
        adapter.op_mode = OP_MODE_MII;
    } else if ((has_link_unit(revision_id()) && is_family_vendor(vendor_id())) || is_other_maker_card(vendor_id()) ||
               adapter.is_532_class) {
        adapter.media = MEDIA_AUTOSENSE;
        adapter.op_mode = OP_MODE_AUTOSENSE;
    } else {
        adapter.media = MEDIA_SYM;
        adapter.op_mode = OP_MODE_SYM;
    }
    adapter.csr14_value = CSR14_AUTOSENSE;
}

// Clears the receive start bit and leaves it cleared; adapter_init() later writes the whole of
// CSR6. The CSR18 values are dropped: the ten reads only put bus accesses between one pulse and
// the next.
void pulse_csr16() {
    csr_write(CSR19, CSR19_PULSE_ON);
    csr_write(CSR6, csr_read(CSR6) & ~CSR6_RX_START);
    for (int i = 0; i < 4; ++i) {
        csr_write(CSR16, CSR16_PULSE_LOW);
        csr_write(CSR16, CSR16_PULSE_HIGH);
        for (int k = 0; k < 10; ++k) csr_read(CSR18);
    }
    csr_write(CSR16, CSR16_PULSE_LOW);
    csr_write(CSR19, CSR19_PULSE_OFF);
}

// The order matters: the PCI header gives the I/O base and the identity, the identity and the
// EEPROM image give the station address and the defaults, and adapter_init() writes those to the
// card.
void adapter_setup(uint16_t mode) {
    rings_reset(mode);
    pci_read_all(adapter.pci_bus, adapter.pci_device);
    // Bit 0 of an I/O base register marks I/O space and is no part of the address: E001h gives
    // port E000h.
    adapter.io_base = static_cast<uint16_t>(pci_shadow[PCI_BAR0].value & 0xFFFE);
    adapter.rev_x5_class = is_rev_x5(revision_id());
    adapter.is_532_class = in_532_class(vendor_id(), device_id());
    if (adapter.is_532_class) {
        csr_write(CSR15, CSR15_532_SETUP);
        pulse_csr16();
    }
    eeprom_read_all();
    if (has_csr9_nibble(revision_id())) {
        uint8_t source = eeprom_image[csr9_nibble_byte(revision_id())];
        adapter.csr9_value = csr9_from_nibble(source);
    }
    load_station_address();
    if (adapter.is_532_class) {
        // The two bytes of each 16-bit word change places: station address 00-5A-54-00-0A-01 gives
        // 5A-00-00-54-01-0A.
        static const int swapped[6] = {1, 0, 3, 2, 5, 4};
        for (int i = 0; i < 6; ++i) wol_magic_id()[i] = adapter.station_address[swapped[i]];
    } else {
        static const int bytes[6] = {0x1A, 0x1B, 0x1C, 0x1D, 0x3A, 0x3B};
        for (int i = 0; i < 6; ++i) wol_magic_id()[i] = eeprom_image[bytes[i]];
    }
    choose_defaults();
    adapter_init();
    pci_read_all(adapter.pci_bus, adapter.pci_device);
}

void adapter_init() {
    // With any other value the card is left untouched and the caller is not told.
    if (init_enabled != INIT_ENABLED_MAGIC) return;
    rings_reset(DES_MODE_CHAIN);
    // Matches the CSR3 write below, so that program and card both start at descriptor 0.
    adapter.rx_index = 0;

    csr_write(CSR6, csr_read(CSR6) & CSR6_STOP_MASK);
    delay_ms(10);

    csr_write(CSR0, CSR0_SOFTWARE_RESET);
    delay_ms(2);
    csr_write(CSR0, adapter.bus_mode);

    csr_write(CSR3, phys_addr(rx_desc[0]));
    csr_write(CSR4, phys_addr(tx_desc[0]));

    uint8_t rev = revision_id();
    if (has_link_unit(rev)) {
        if (has_csr14_sequence(rev)) {
            csr_read(CSR14);
            csr_write(CSR14, CSR14_SEQUENCE_START);
            delay_ms(100);
            csr_write(CSR14, CSR14_AUTOSENSE);
            csr_write(CSR14, adapter.csr14_value);
        }
        csr_write(CSR12, CSR12_LINK_RESTART);
        uint32_t csr20 = csr_read(CSR20);
        delay_ms(10);
        csr_write(CSR20, csr20 | CSR20_SETUP_BITS);
        if (probes_csr20_bit22(rev)) {
            uint32_t v = csr_read(CSR20);
            // Tests whether the bit can be set: if it reads back as 0, bit 16 is dropped from the
            // value. v was read before the test, so the last write also puts the tested bit back
            // as it was.
            csr_write(CSR20, v | CSR20_PROBE_BIT);
            if (!(csr_read(CSR20) & CSR20_PROBE_BIT)) v &= ~CSR20_BIT16;
            csr_write(CSR20, v);
        }
        csr_read(CSR20);
        delay_ms(10);
    }
    delay_ms(10);

    csr_write(CSR6, adapter.op_mode);
    csr_write(CSR5, CSR5_CLEAR_ALL);
    delay_ms(10);
    csr_read(CSR6);
    csr_write(CSR16, CSR16_IDLE);

    // Only the first six bytes of the table are replaced here. The card itself has to take the
    // setup frame from the transmit ring, so this follows the ring bases and the operating mode.
    std::memcpy(filter_table, adapter.station_address, 6);
    send_setup_frame(SETUP_CONTROL_PERFECT, filter_table);

    delay_ms(5);
    csr_write(CSR9, adapter.csr9_value);
    delay_ms(5);

    if (adapter.is_532_class) {
        csr_write(CSR15, CSR15_532_SETUP);
        csr_write(CSR20, csr_read(CSR20) | CSR20_532_BIT);
    }
}
