// The expert front end: title bar, the card's identity panel with the port and the
// live link, and the "Function Select" menu whose entries run the other screens.
#include <string>

#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "core/main_menus.h"
#include "eeprom/eeprom_access.h"
#include "functest/runner.h"
#include "media/port_select.h"
#include "netdiag/network_menu.h"
#include "platform/platform.h"
#include "wol/wol.h"

namespace {

constexpr uint8_t ATTR_TITLE = 0x47;

constexpr int16_t PANEL_COL = 4;
constexpr int PANEL_WIDTH = 36;
constexpr int16_t VALUE_COL = 21;
constexpr int16_t MENU_COL = 49;
constexpr int MENU_WIDTH = 25;
constexpr int16_t FIRST_ITEM_ROW = 11;
// The frame's side stands at MENU_COL, so the bar starts one cell further right and is two cells
// narrower than the box: columns 50 to 72. These numbers must change together.
constexpr int16_t BAR_COL = 50;
constexpr int16_t BAR_WIDTH = 23;

// Each text is exactly as wide as the bar, 23 characters, and has the index of its handler in
// ENTRIES, so the two tables must keep the same order.
const char* const ENTRY_TEXT[6] = {
    " F1. Network Diagnose  ", " F2. VOKT Diagnose     ", " F3. EEPROM Access     ",
    " F4. PORT Selection    ", " F5. Magic Packet Test ", " F6. Wakeup Frame Test ",
};

// The row is written over its full width, which blanks a value already printed at VALUE_COL. Rows
// therefore have to be drawn before their values.
void panel_row(int16_t row, const char* label) {
    put_string(frame_row(S_VERTICAL, label, ' ', PANEL_WIDTH, S_VERTICAL).c_str(), row, PANEL_COL, ATTR_BRIGHT);
}

void panel_bottom(int16_t row) {
    put_string(frame_row(S_BOTTOM_LEFT, "", S_HORIZONTAL, PANEL_WIDTH, S_BOTTOM_RIGHT).c_str(), row, PANEL_COL,
               ATTR_BRIGHT);
}

void print_station_address() {
    for (uint8_t b : adapter.station_address) console_printf("%02X ", b);
}

// The tick hook is held just while the network menu runs. It must be undone on the way out, so an
// early return added here would have to unhook as well.
void network_diagnose() {
    hook_rate_ticks();
    run_network_diagnose_menu();
    unhook_rate_ticks();
}

// F6 acts also on a five-entry menu, where it is not shown.
const MenuEntry ENTRIES[6] = {
    {SCAN_F1, network_diagnose}, {SCAN_F2, run_function_tests}, {SCAN_F3, eeprom_access_screen},
    {SCAN_F4, select_port},      {SCAN_F5, wol_magic_test_menu}, {SCAN_F6, wol_wakeup_test_menu},
};

// Rows 18 and 20 are labelled for speed and duplex just in the autosense form of the panel. With a
// fixed medium they are desktop shade, and link texts would be written across it.
void show_link_if_autosense() {
    if (adapter.media == MEDIA_AUTOSENSE) show_panel_link();
}

}  // namespace

int16_t expert_item_count() { return (adapter.is_532_class || has_wakeup_frames(revision_id())) ? 6 : 5; }

// Draws from back to front: the background clears the screen, then come the panel, the menu box
// and last the values, which the drawing of the rows would blank.
void draw_expert_screen() {
    draw_main_background(ATTR_TITLE);

    put_string(frame_row(S_TOP_LEFT, "", S_HORIZONTAL, PANEL_WIDTH, S_TOP_RIGHT).c_str(), 5, PANEL_COL, ATTR_BRIGHT);
    panel_row(6, " Vendor ID    :");
    panel_row(8, " Device ID    :");
    panel_row(10, " I/O Base     :");
    panel_row(12, " Interrupt    :");
    panel_row(14, " Net ID       :");
    panel_row(16, " Port         :");
    // The odd rows 7 to 15 are empty spacers between the labelled even rows. The panel is still
    // open below row 16; draw_port_panel closes it at row 17 or 21.
    for (int16_t row = 7; row <= 15; row += 2) panel_row(row, "");

    draw_port_panel();

    int16_t count = expert_item_count();
    put_string(titled_top_border(MENU_WIDTH, 3, " Function Select ").c_str(), 10, MENU_COL, ATTR_FRAME);
    for (int16_t i = 0; i < count; ++i)
        put_string(frame_row(D_VERTICAL, ENTRY_TEXT[i], ' ', MENU_WIDTH, D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), MENU_COL, ATTR_FRAME);
    // The border follows the last entry: row 16 with five entries, row 17 with six.
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_BOTTOM_RIGHT).c_str(),
               static_cast<int16_t>(FIRST_ITEM_ROW + count), MENU_COL, ATTR_FRAME);
    // Row 11 is left out because the first entry starts highlighted; the caller paints the bar
    // there after this function returns.
    for (int16_t row = 12; row <= 16; ++row)
        for (int16_t col = BAR_COL; col <= 72; ++col) set_attr(row, col, ATTR_MENU);

    show_version();

    set_cursor(6, VALUE_COL);
    console_printf("%04X", vendor_id());
    set_cursor(8, VALUE_COL);
    console_printf("%04X", device_id());
    set_cursor(10, VALUE_COL);
    // Bit 0 of a PCI base address register marks I/O space and is not part of the address: a value
    // of 0000E001h is shown as 0000E000.
    console_printf("%08lX", static_cast<unsigned long>(pci_shadow[PCI_BAR0].value & ~1u));
    set_cursor(12, VALUE_COL);
    console_printf("%02X", irq_line());
    set_cursor(14, VALUE_COL);
    print_station_address();
}

// Also handed to the menu as a callback, so it must be able to turn either form of the panel into
// the other without a redraw of the whole screen.
void draw_port_panel() {
    if (adapter.media == MEDIA_AUTOSENSE) {
        panel_row(17, "");
        panel_row(18, " Speed(Mbps)  :");
        panel_row(19, "");
        panel_row(20, " Duplex       :");
        panel_bottom(21);
    } else {
        // The shorter form ends at row 17. Rows 18 to 21 get the desktop shade back, or the speed
        // and duplex rows of an earlier autosense panel would stay visible.
        panel_bottom(17);
        const std::string shade(PANEL_WIDTH, SHADE);
        for (int16_t row = 18; row <= 21; ++row) put_string(shade.c_str(), row, PANEL_COL, ATTR_BODY);
    }
    // A code without a name leaves row 16 as it is. Names share one length, so a new one covers
    // the old one completely.
    if (const char* name = port_name(adapter.media)) put_string(name, 16, VALUE_COL, ATTR_BRIGHT);
}

void show_panel_link() {
    // The speed and duplex texts of each link code; any other code means no link.
    struct LinkText {
        uint32_t code;
        const char* speed;
        const char* duplex;
    };
    static const LinkText texts[] = {
        {LINK_10HD, "10 ", "Half"}, {LINK_10FD, "10 ", "Full"}, {LINK_100HD, "100", "Half"}, {LINK_100FD, "100", "Full"}};
    // The four codes are single bits, so 0 or a mixture such as 3 matches no entry and falls
    // through to the dots. A CSR20 of 40000000h shifts down to 8, which shows 100 and Full.
    uint32_t code = link_code(csr_read(CSR20));
    for (const LinkText& t : texts) {
        if (t.code == code) {
            put_string(t.speed, 18, VALUE_COL, ATTR_BRIGHT);
            put_string(t.duplex, 20, VALUE_COL, ATTR_BRIGHT);
            return;
        }
    }
    put_string("...", 18, VALUE_COL, ATTR_LINK_NONE);
    put_string("... ", 20, VALUE_COL, ATTR_LINK_NONE);
}

void dim_menu_box() {
    for (int16_t row = 10; row <= 16; ++row) set_attr_run(row, MENU_COL, MENU_WIDTH, ATTR_BODY);
}

void expert_menu() {
    // The table's full length and the number of drawn entries are passed separately, which is how
    // the sixth handler stays in reach of a five-entry menu. The drawn count is taken once, when
    // the menu starts.
    const Menu menu = {ENTRIES, 6, expert_item_count(), FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU,
                       show_link_if_autosense, dim_menu_box, draw_port_panel};
    run_menu(menu);
}
