// The basic front end: a three-entry menu for field use, and the NIC Information
// window with the card's identity and its live link.
#include <string>

#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "core/main_menus.h"
#include "media/port_select.h"
#include "netdiag/network_menu.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t ATTR_SHADOW = 0x0E;

// The box spans columns 20 to 61; the bar starts one column in and is two narrower, which keeps it
// off the borders.
constexpr int16_t MENU_COL = 20;
constexpr int MENU_WIDTH = 42;
constexpr int16_t FIRST_ITEM_ROW = 6;
constexpr int16_t ITEM_COUNT = 3;
constexpr int16_t BAR_COL = 21;
constexpr int16_t BAR_WIDTH = 40;

constexpr int16_t INFO_COL = 4;
constexpr int INFO_WIDTH = 68;
constexpr int16_t LEFT_VALUE_COL = 17;
constexpr int16_t RIGHT_VALUE_COL = 50;

// Each text fills the 40 cells between the borders.
const char* const ENTRY_TEXT[ITEM_COUNT] = {
    " F1. NIC Information                    ",
    " F2. Network Diagnostic                 ",
    " F3. Port Speed Select                  ",
};

// The tick hook is in place only while the network menu runs; the two calls must stay paired
// around it.
void network_diagnostic() {
    hook_rate_ticks();
    run_basic_network_menu();
    unhook_rate_ticks();
}

// The order must match ENTRY_TEXT, since Enter picks the entry by the bar's row.
const MenuEntry ENTRIES[ITEM_COUNT] = {
    {SCAN_F1, show_nic_information},
    {SCAN_F2, network_diagnostic},
    {SCAN_F3, select_port},
};

}  // namespace

void draw_basic_screen() {
    draw_main_background(ATTR_FRAME);

    const std::string shadow(MENU_WIDTH, ' ');
    // The shadow is painted first, one row down and one column right of the box. The box then
    // covers all but row 10 and column 62, which remain as its edge.
    for (int16_t row = 6; row <= 10; ++row) put_string(shadow.c_str(), row, 21, ATTR_SHADOW);

    put_string(titled_top_border(MENU_WIDTH, 12, " Function Select ").c_str(), 5, MENU_COL, ATTR_FRAME);
    for (int16_t i = 0; i < ITEM_COUNT; ++i)
        put_string(frame_row(D_VERTICAL, ENTRY_TEXT[i], ' ', MENU_WIDTH, D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_BOTTOM_RIGHT).c_str(), 9, MENU_COL, ATTR_FRAME);
    // Recolours the item rows without touching their characters.
    for (int16_t row = 6; row <= 8; ++row)
        for (int16_t col = 21; col <= 59; ++col) set_attr(row, col, ATTR_MENU);

    show_version();
}

void basic_menu() {
    // Both counts are equal, so every function key has a row under the bar. There is no idle hook,
    // and dim_menu_box runs once the screen has been saved, so its effect is undone on return.
    const Menu menu = {ENTRIES, ITEM_COUNT, ITEM_COUNT, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU,
                       nullptr, dim_menu_box, nullptr};
    run_menu(menu);
}

// Draws the window, fills in the values, then polls until Esc. It does not remove the window
// itself: when started from the menu, run_menu restores the screen beneath.
void show_nic_information() {
    const std::string shadow(INFO_WIDTH, ' ');
    // As in the main menu, the shadow goes down before the box, leaving row 19 and column 72
    // visible.
    for (int16_t row = 13; row <= 19; ++row) put_string(shadow.c_str(), row, 5, ATTR_SHADOW);

    put_string(titled_top_border(INFO_WIDTH, 24, " NIC Information ").c_str(), 12, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, " Vendor ID:                     Device ID :", ' ', INFO_WIDTH, D_VERTICAL).c_str(),
               13, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, "", ' ', INFO_WIDTH, D_VERTICAL).c_str(), 14, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, " I/O Base :                     Interrupt :", ' ', INFO_WIDTH, D_VERTICAL).c_str(),
               15, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, "", ' ', INFO_WIDTH, D_VERTICAL).c_str(), 16, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_VERTICAL, " Net ID   :                     Port      :", ' ', INFO_WIDTH, D_VERTICAL).c_str(),
               17, INFO_COL, ATTR_BRIGHT);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, INFO_WIDTH, D_BOTTOM_RIGHT).c_str(), 18, INFO_COL,
               ATTR_BRIGHT);
    // Colours the two 20-cell value fields, columns 17-36 and 50-69, after the frame rows, which
    // would otherwise paint over them.
    for (int16_t row = 13; row <= 17; ++row) {
        set_attr_run(row, LEFT_VALUE_COL, 20, ATTR_MENU);
        set_attr_run(row, RIGHT_VALUE_COL, 20, ATTR_MENU);
    }

    std::string keys = "  <Esc> - Exit";
    // Padding to 79 cells wipes older text from the key line but leaves the last cell of the
    // screen alone.
    keys.resize(79, ' ');
    put_string(keys.c_str(), 24, 0, ATTR_KEY_LINE);

    // A null name leaves the port field blank here; with autosense the loop below fills it.
    if (const char* name = port_name(adapter.media)) put_string(name, 17, RIGHT_VALUE_COL, ATTR_MENU);

    set_cursor(13, LEFT_VALUE_COL);
    console_printf("%04X", vendor_id());
    set_cursor(13, RIGHT_VALUE_COL);
    console_printf("%04X", device_id());
    set_cursor(15, LEFT_VALUE_COL);
    // Bit 0 of a PCI base address register flags I/O space and is not part of the address: E401 is
    // shown as 0000E400.
    console_printf("%08lX", static_cast<unsigned long>(pci_shadow[PCI_BAR0].value & ~1u));
    set_cursor(15, RIGHT_VALUE_COL);
    console_printf("%02d", irq_line());
    set_cursor(17, LEFT_VALUE_COL);
    // Each byte takes three cells, so a six-byte address uses 18 of the field's 20.
    for (uint8_t b : adapter.station_address) console_printf("%02X ", b);

    bool open = true;
    while (open) {
        if (key_waiting()) {
            read_key();
            if (key_ascii == CHAR_ESC) open = false;
        }
        // Only autosense needs its link read again on each pass; for a fixed medium the name
        // written above stands.
        if (adapter.media == MEDIA_AUTOSENSE) show_nic_link();
    }
}

void show_nic_link() {
    // Every text is padded to 15 characters so that a shorter one fully replaces a longer one, and
    // each write sets the colour again, which clears the no-link attribute once a link appears.
    switch (link_code(csr_read(CSR20))) {
    case LINK_10HD: put_string("10 Half Duplex ", 17, RIGHT_VALUE_COL, ATTR_MENU); break;
    case LINK_10FD: put_string("10 Full Duplex ", 17, RIGHT_VALUE_COL, ATTR_MENU); break;
    case LINK_100HD: put_string("100 Half Duplex", 17, RIGHT_VALUE_COL, ATTR_MENU); break;
    case LINK_100FD: put_string("100 Full Duplex", 17, RIGHT_VALUE_COL, ATTR_MENU); break;
    default: put_string("...            ", 17, RIGHT_VALUE_COL, ATTR_LINK_NONE); break;
    }
}
