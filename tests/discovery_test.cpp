/*
 * Boots simulated machines with chosen PCI cards and checks which one find_adapter() settles on
 * and what it prints on the way. A fixture test describes its cards with card_at(), boots them
 * through machine(), queues any keystrokes the search will ask for, and only then calls
 * find_adapter(). The outcome is read from the return value, the shared adapter state and the
 * screen text. The identity table at the end needs no machine and calls identity_accepted()
 * directly.
 */
#include <gtest/gtest.h>

#include "base/adapter/adapter_discovery.h"
#include "base/model/register_model.h"
#include "base/ui/screen.h"
#include "maker_vendor.h"
#include "platform/hosted/hosted.h"
#include "program_fixture.h"

namespace {

// The defaults give a card that the search counts: function 0, with class code 020000h, which is
// base class 02h (network) and subclass 00h (Ethernet). Tests override only what they are about.
sim::CardConfig card_at(int bus, int device, uint16_t vendor = MAKER_VENDOR_ID, uint16_t id = 0x5402,
                        int function = 0, uint32_t class_code = 0x020000) {
    sim::CardConfig c;
    c.bus = bus;
    c.device = device;
    c.function = function;
    c.vendor = vendor;
    c.device_id = id;
    c.class_code = class_code;
    return c;
}

}  // namespace

class DiscoveryTest : public ProgramTest {
protected:
    void machine(std::vector<sim::CardConfig> cards) {
        sim::MachineConfig m;
        m.cards = std::move(cards);
        boot(m);
    }
};

TEST_F(DiscoveryTest, NoNetworkCardPrintsTheMessage) {
    // Each card is left out for a different reason: a display class (03h), a function other than
    // 0, and bus 32.
    machine({card_at(0, 2, 0x1B2C, 0x0101, 0, 0x030000), card_at(0, 4, MAKER_VENDOR_ID, 0x5402, 1),
             card_at(32, 1)});
    set_cursor(0, 0);
    EXPECT_EQ(find_adapter(), 0);
    EXPECT_EQ(screen_text(0, 0, 39), "No any PCI Ethernet card in this system");
}

TEST_F(DiscoveryTest, SingleCardIsTakenWithoutAListAndItsHeaderRead) {
    machine({card_at(2, 9)});
    EXPECT_NE(find_adapter(), 0);
    EXPECT_EQ(adapter.pci_bus, 2);
    EXPECT_EQ(adapter.pci_device, 9);
    EXPECT_EQ(vendor_id(), MAKER_VENDOR_ID);
    EXPECT_EQ(device_id(), 0x5402);
    // Bit 0 set in a PCI base address register marks an I/O space range.
    EXPECT_EQ(pci_shadow[PCI_BAR0].value & 1, 1u);
    EXPECT_EQ(irq_line(), 11);
    // Row 4 is where the list's heading would start, so blanks there show that no list was drawn.
    EXPECT_EQ(screen_text(4, 0, 9), "         ");
}

TEST_F(DiscoveryTest, ListInScanOrderAndTheChoiceByDigit) {
    // Listed out of order; a subclass other than Ethernet still counts.
    machine({card_at(1, 0, 0x1113, 0x1216), card_at(0, 7, 0x10C9, 0x0532), card_at(0, 3, MAKER_VENDOR_ID, 0x5402, 0, 0x028000)});
    // With three cards listed, 4 and 0 are out of range and the prompt keeps waiting; 3 then takes
    // the third in bus and device order, 01:00.
    hosted::key_push('4', 0x05);
    hosted::key_push('0', 0x0B);
    hosted::key_push('3', 0x04);
    EXPECT_NE(find_adapter(), 0);
    EXPECT_EQ(screen_text(4, 0, 46), "There are 3 PCI network cards on the system.  ");
    EXPECT_EQ(screen_text(6, 0, 37), "Card No.       VendorID      DeviceID");
    EXPECT_EQ(screen_text(7, 0, 35), "      1          " + maker_vendor_digits() + "   ----   5402");
    EXPECT_EQ(screen_text(8, 0, 35), std::string("      2          10C9   ----   0532"));
    EXPECT_EQ(screen_text(9, 0, 35), std::string("      3          1113   ----   1216"));
    EXPECT_EQ(screen_text(11, 0, 61), "Select a card to run diagnostic program.('Q' or ESC for quit)");
    EXPECT_EQ(screen_text(12, 0, 1), "3");  // each key echoed at row 12, column 0
    EXPECT_EQ(adapter.pci_bus, 1);
    EXPECT_EQ(adapter.pci_device, 0);
}

TEST_F(DiscoveryTest, MoreThanEightCardsListsTheFirstEight) {
    std::vector<sim::CardConfig> cards;
    for (int d = 0; d < 10; ++d) cards.push_back(card_at(0, d));
    machine(cards);
    hosted::key_push('8', 0x09);
    EXPECT_NE(find_adapter(), 0);
    EXPECT_EQ(screen_text(4, 0, 80),
              std::string("There are 10 PCI network cards on the system, the first 8 are listed.") +
                  std::string(11, ' '));
    // Entry n stands on row 6 + n, so the eighth is on row 14 and is device 7, as devices count
    // from 0.
    EXPECT_EQ(screen_text(14, 0, 8), "      8 ");
    EXPECT_EQ(screen_text(15, 0, 8), "        ");  // row 15 is the blank line before the prompt
    EXPECT_EQ(adapter.pci_device, 7);
}

TEST_F(DiscoveryTest, ForeignCardIsAskedAboutAndYesGoesOn) {
    machine({card_at(0, 3, 0x10C9, 0x0533)});
    // A key that is neither yes nor no leaves the question open until Y arrives.
    hosted::key_push('x', 0x2D);
    hosted::key_push('Y', 0x15);
    EXPECT_NE(find_adapter(), 0);
    EXPECT_EQ(screen_text(18, 0, 48), "Your ethernet card is not ZTRV's ethernet card !");
    EXPECT_EQ(screen_text(19, 0, 47), "This diagnostic program maybe not fit about it.");
    EXPECT_EQ(screen_text(20, 0, 35), "Countinue to run this program?(Y/N)");
    EXPECT_EQ(screen_text(20, 37, 1), "Y");
}

TEST(Discovery, AcceptedIdentities) {
    struct Case { uint16_t vendor, device; bool accepted; };
    // Vendors 10C9h and 1011h each appear with an accepted and a refused device, so the vendor
    // alone does not decide for them.
    const Case cases[] = {{MAKER_VENDOR_ID, 0x1234, true}, {0x1113, 0x0001, true}, {0x10C9, 0x0532, true},
                          {0x10C9, 0x0533, false},         {0x1011, 0x0019, true}, {0x1011, 0x0009, false},
                          {0x1B2C, 0x0101, false}};
    for (const Case& c : cases) EXPECT_EQ(identity_accepted(c.vendor, c.device), c.accepted) << std::hex << c.vendor;
}
