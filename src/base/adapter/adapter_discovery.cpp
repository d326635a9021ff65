// Finding every PCI network controller (function 0 of each device on buses 0..31),
// letting the user pick one (or taking the one ZNTEST_CARD names by its location), and
// checking that it is a card the program knows.
#include "base/adapter/adapter_discovery.h"

#include <cstdlib>
#include <cstring>

#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t NETWORK_CONTROLLER_CLASS = 0x02;
constexpr int SCAN_BUSES = 32;
constexpr int SCAN_DEVICES = 32;
constexpr const char* CONTINUE_QUESTION = "Countinue to run this program?(Y/N)";

struct CardEntry {
    uint16_t bus;
    uint16_t device;
};

// The card a script chooses by its PCI location, without a question. The text of a
// mistake is shown no longer than this.
constexpr const char* CARD_VARIABLE = "ZNTEST_CARD";
constexpr int MAX_DEVICE = 0x1F;

struct CardChoice {
    bool given = false;
    bool valid = false;
    int bus = 0, device = 0, function = 0;
    const char* text = "";
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "BB:DD.F": bus and device in two hexadecimal digits each, the function in one (0..7).
CardChoice card_choice() {
    CardChoice c;
    const char* text = std::getenv(CARD_VARIABLE);
    if (text == nullptr || *text == 0) return c;
    c.given = true;
    c.text = text;
    if (std::strlen(text) != 7 || text[2] != ':' || text[5] != '.') return c;
    int d[5] = {hex_digit(text[0]), hex_digit(text[1]), hex_digit(text[3]), hex_digit(text[4]), hex_digit(text[6])};
    for (int v : d)
        if (v < 0) return c;
    c.bus = d[0] * 16 + d[1];
    c.device = d[2] * 16 + d[3];
    c.function = d[4];
    c.valid = c.device <= MAX_DEVICE && c.function <= 7;
    return c;
}

}  // namespace

// Exit status for a user who declines an unknown card. A nonzero value also makes Esc count as a
// refusal and has the question read keys through wait_key.
int card_refused_status = 0;

bool identity_accepted(uint16_t vendor, uint16_t device) {
    return is_family_vendor(vendor) || is_532_card(vendor, device) || is_other_maker_compatible(vendor, device);
}

// Refreshes every shadow entry from one card. After a scan this is needed, since the class entry
// still holds the last slot probed and the ID entry the last card listed.
void pci_read_all(uint16_t bus, uint16_t device) {
    for (auto& entry : pci_shadow) pci_read_cfg(entry, bus, device);
}

namespace {

// The chosen card's header, and the question when it is a card of another maker.
uint16_t accept_card() {
    pci_read_all(adapter.pci_bus, adapter.pci_device);
    if (identity_accepted(vendor_id(), device_id())) return 1;

    set_cursor(18, 0);
    console_printf("Your ethernet card is not ZTRV's ethernet card !\n");
    console_printf("This diagnostic program maybe not fit about it.\n");
    console_printf("%s", CONTINUE_QUESTION);
    for (;;) {
        // Where Esc does not answer this question, the end of the input cannot either.
        int ch = card_refused_status != 0 ? wait_key() : wait_answer(CONTINUE_QUESTION);
        set_cursor(20, 37);
        console_putc(static_cast<char>(ch));
        if (ch == 'n' || ch == 'N' || (card_refused_status != 0 && ch == CHAR_ESC)) {
            process_exit(card_refused_status);
        }
        if (ch == 'y' || ch == 'Y') break;
    }
    return 1;
}

}  // namespace

uint16_t find_adapter() {
    const CardChoice choice = card_choice();
    if (choice.given && !choice.valid) {
        console_printf("%s=%.20s: a card is chosen by its PCI location, BB:DD.F in hexadecimal (00:03.0)\n",
                       CARD_VARIABLE, choice.text);
        return 0;
    }
    CardEntry cards[CARD_LIST_SIZE];
    uint16_t card_count = 0;
    int cards_found = 0;
    bool choice_found = false;
    for (uint16_t bus = 0; bus < SCAN_BUSES; ++bus) {
        for (uint16_t device = 0; device < SCAN_DEVICES; ++device) {
            pci_read_cfg(pci_shadow[PCI_CLASS_REV], bus, device);
            if ((pci_shadow[PCI_CLASS_REV].value >> 24) != NETWORK_CONTROLLER_CLASS) continue;
            // Only function 0 of a device is looked at, so only it can be chosen.
            if (choice.given && choice.bus == bus && choice.device == device && choice.function == 0) {
                choice_found = true;
                adapter.pci_bus = bus;
                adapter.pci_device = device;
            }
            // The list holds eight cards; any further ones are counted, not offered.
            ++cards_found;
            if (card_count < CARD_LIST_SIZE) cards[card_count++] = {bus, device};
        }
    }
    if (card_count == 0) {
        console_printf("No any PCI Ethernet card in this system\n");
        return 0;
    }
    if (choice.given) {
        if (!choice_found) {
            console_printf("%s=%s: no PCI network card at %02X:%02X.%X\n", CARD_VARIABLE, choice.text, choice.bus,
                           choice.device, choice.function);
            return 0;
        }
        return accept_card();
    }

    int chosen = 0;
    if (card_count >= 2) {
        set_cursor(4, 0);
        if (cards_found > card_count)
            console_printf("There are %d PCI network cards on the system, the first %d are listed.\n\n",
                           cards_found, card_count);
        else
            console_printf("There are %d PCI network cards on the system.\n\n", card_count);
        console_printf("Card No.       VendorID      DeviceID\n");
        for (int i = 0; i < card_count; ++i) {
            pci_read_cfg(pci_shadow[PCI_ID], cards[i].bus, cards[i].device);
            uint32_t id = pci_shadow[PCI_ID].value;
            console_printf("%7d          %04lX   ----   %04lX\n", i + 1,
                           static_cast<unsigned long>(id & 0xFFFF), static_cast<unsigned long>(id >> 16));
        }
        console_printf("\nSelect a card to run diagnostic program.('Q' or ESC for quit)");
        for (;;) {
            set_cursor(static_cast<int16_t>(card_count + 9), 0);
            int ch = wait_key();
            console_putc(static_cast<char>(ch));
            if (ch > '0' && ch <= '0' + card_count) {
                chosen = ch - '1';
                break;
            }
            if (ch == 'q' || ch == 'Q' || ch == CHAR_ESC) process_exit(1);
        }
    }

    adapter.pci_bus = cards[chosen].bus;
    adapter.pci_device = cards[chosen].device;
    return accept_card();
}
