// The expert front end: title bar, the card's identity panel with the port and the
// live link, and the "Function Select" menu whose entries run the other screens.
#include <string>

#include "core/main_menus.h"
#include "core/register_model.h"
#include "hw/port_access.h"
#include "hw/timer_tick.h"
#include "media/port_select.h"
#include "platform/platform.h"
#include "ui/keyboard.h"
#include "ui/screen.h"

namespace {

constexpr uint8_t ATTR_TITLE = 0x47;

// Single-line frame characters of the identity panel.
constexpr char S_TOP_LEFT = '\xDA';
constexpr char S_TOP_RIGHT = '\xBF';
constexpr char S_BOTTOM_LEFT = '\xC0';
constexpr char S_BOTTOM_RIGHT = '\xD9';
constexpr char S_HORIZONTAL = '\xC4';
constexpr char S_VERTICAL = '\xB3';

constexpr int16_t PANEL_COL = 4;
constexpr int PANEL_WIDTH = 36;
constexpr int16_t VALUE_COL = 21;
constexpr int16_t MENU_COL = 49;
constexpr int MENU_WIDTH = 25;
constexpr int16_t FIRST_ITEM_ROW = 11;
constexpr int16_t BAR_COL = 50;
constexpr int16_t BAR_WIDTH = 23;

const char* const ENTRY_TEXT[6] = {
    " F1. Network Diagnose  ", " F2. VOKT Diagnose     ", " F3. EEPROM Access     ",
    " F4. PORT Selection    ", " F5. Magic Packet Test ", " F6. Wakeup Frame Test ",
};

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

void run_entry(int action) {
    switch (action) {
    case 1:
        hook_rate_ticks();
        // The network diagnose menu runs here while the rate ticks are counted.
        unhook_rate_ticks();
        break;
    case 4:
        select_port();
        break;
    default:
        // The function test, the EEPROM access screen and the two wake-up test
        // menus: nothing runs here yet.
        break;
    }
}

}  // namespace

std::string frame_row(char left, const char* text, char fill, int width, char right) {
    std::string s(1, left);
    s += text;
    s.resize(static_cast<std::size_t>(width - 1), fill);
    s += right;
    return s;
}

std::string titled_top_border(int width, int before, const char* title) {
    std::string s = frame_row(D_TOP_LEFT, "", D_HORIZONTAL, width, D_TOP_RIGHT);
    std::string t(title);
    s.replace(static_cast<std::size_t>(1 + before), t.size(), t);
    return s;
}

int16_t expert_item_count() { return (adapter.is_532_class == 1 || has_wakeup_frames(revision_id())) ? 6 : 5; }

const char* port_name(char media) {
    switch (media) {
    case MEDIA_AUTOSENSE: return "AutoSense      ";
    case MEDIA_100FD: return "100 Full Duplex";
    case MEDIA_100HD: return "100 Half Duplex";
    case MEDIA_10FD: return "10 Full Duplex ";
    case MEDIA_10HD: return "10 Half Duplex ";
    case MEDIA_MII: return "MII            ";
    case MEDIA_SERIAL: return "SERIAL         ";
    case MEDIA_SYM: return "SYM            ";
    default: return nullptr;
    }
}

void draw_main_background(uint8_t title_attr) {
    clear_window(0, 0, 24, 79);
    explode_box(1, 3, 24, 77);

    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, 80, D_TOP_RIGHT).c_str(), 0, 0, title_attr);
    put_string(frame_row(D_VERTICAL, " Zentrova ZT540xx Family Fast Ethernet Diagnostic Program Ver", ' ', 80,
                      D_VERTICAL).c_str(),
               1, 0, title_attr);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, 80, D_BOTTOM_RIGHT).c_str(), 2, 0, title_attr);

    const std::string shade(80, SHADE);
    for (int16_t row = 3; row <= 23; ++row) put_string(shade.c_str(), row, 0, ATTR_BODY);

    std::string keys = "  <Esc> - Exit       <\x18\x19> - Scan        <Enter> - Select";
    keys.resize(80, ' ');
    put_string(keys.c_str(), 24, 0, ATTR_KEY_LINE);
}

void show_version() {
    set_cursor(1, 63);
    console_printf("%d", PROGRAM_VERSION_MAJOR);
    console_printf(".%02d", PROGRAM_VERSION_MINOR);
    set_cursor(1, 69);
    console_printf("%d/%d/%d", PROGRAM_DATE_MONTH, PROGRAM_DATE_DAY, PROGRAM_DATE_YEAR);
}

void draw_expert_screen() {
    draw_main_background(ATTR_TITLE);

    put_string(frame_row(S_TOP_LEFT, "", S_HORIZONTAL, PANEL_WIDTH, S_TOP_RIGHT).c_str(), 5, PANEL_COL, ATTR_BRIGHT);
    panel_row(6, " Vendor ID    :");
    panel_row(8, " Device ID    :");
    panel_row(10, " I/O Base     :");
    panel_row(12, " Interrupt    :");
    panel_row(14, " Net ID       :");
    panel_row(16, " Port         :");
    for (int16_t row = 7; row <= 15; row += 2) panel_row(row, "");

    draw_port_panel();

    int16_t count = expert_item_count();
    put_string(titled_top_border(MENU_WIDTH, 3, " Function Select ").c_str(), 10, MENU_COL, ATTR_FRAME);
    for (int16_t i = 0; i < count; ++i)
        put_string(frame_row(D_VERTICAL, ENTRY_TEXT[i], ' ', MENU_WIDTH, D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_BOTTOM_RIGHT).c_str(),
               static_cast<int16_t>(FIRST_ITEM_ROW + count), MENU_COL, ATTR_FRAME);
    for (int16_t row = 12; row <= 16; ++row)
        for (int16_t col = BAR_COL; col <= 72; ++col) set_attr(row, col, ATTR_MENU);

    show_version();

    set_cursor(6, VALUE_COL);
    console_printf("%04X", vendor_id());
    set_cursor(8, VALUE_COL);
    console_printf("%04X", device_id());
    set_cursor(10, VALUE_COL);
    console_printf("%08lX", static_cast<unsigned long>(pci_shadow[PCI_BAR0].value & ~1u));
    set_cursor(12, VALUE_COL);
    console_printf("%02X", irq_line());
    set_cursor(14, VALUE_COL);
    print_station_address();
}

void draw_port_panel() {
    if (adapter.media == MEDIA_AUTOSENSE) {
        panel_row(17, "");
        panel_row(18, " Speed(Mbps)  :");
        panel_row(19, "");
        panel_row(20, " Duplex       :");
        panel_bottom(21);
    } else {
        panel_bottom(17);
        const std::string shade(PANEL_WIDTH, SHADE);
        for (int16_t row = 18; row <= 21; ++row) put_string(shade.c_str(), row, PANEL_COL, ATTR_BODY);
    }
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
    const int16_t count = expert_item_count();
    bool running = true;
    int action = 0;
    int16_t current = 0;

    while (running) {
        if (adapter.media == MEDIA_AUTOSENSE) show_panel_link();
        if (key_waiting()) {
            read_key();
            if (key_ascii == 0) {
                if (key_scan >= SCAN_F1 && key_scan <= SCAN_F6) {
                    action = key_scan - SCAN_F1 + 1;
                } else if (key_scan == SCAN_UP || key_scan == SCAN_LEFT || key_scan == SCAN_RIGHT ||
                           key_scan == SCAN_DOWN) {
                    current = menu_move(key_scan, current, count, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU);
                }
            } else if (key_ascii == KEY_ENTER) {
                action = current + 1;
            } else if (key_ascii == KEY_ESC) {
                running = false;
            }
        }
        if (action != 0) {
            save_screen();
            dim_menu_box();
            run_entry(action);
            restore_screen();
            draw_port_panel();
            action = 0;
        }
    }
}
