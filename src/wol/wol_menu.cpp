// The "ACPI Magic Test" and "ACPI Wakeup Test" menus: the two roles of the two-station
// test, and the help window on F1.
#include <string>

#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "platform/platform.h"
#include "wol/wol.h"

// wol_menu copies adapter.op_mode here before a run. Either station then adds store and forward to
// it and writes the result to CSR6. On leaving, wol_menu copies it back, so after a run
// adapter.op_mode holds that bit too, while leaving with Esc puts back the value as it was.
uint32_t wol_saved_op_mode = 0;

namespace {

constexpr uint8_t ATTR_BACKGROUND = 0x20;
constexpr int16_t MENU_COL = 30;
constexpr int MENU_WIDTH = 27;
constexpr int16_t FIRST_ITEM_ROW = 11;
constexpr int16_t BAR_COL = 31;
constexpr int16_t BAR_WIDTH = 25;
constexpr int16_t ITEM_COUNT = 2;
constexpr int16_t HELP_COL = 15;
constexpr int HELP_WIDTH = 48;

// One entry for each row from 7 to 19, between the tee at row 6 and the bottom border at row 20.
// The count of 13 is repeated in the loop of show_wol_help, so a new line means changing both and
// moving the border.
const char* const HELP_LINES[13] = {
    "",
    "PC to be waked up",
    "   Test the ACPI function of PC.",
    "   PC have to support ACPI and Wake On Lan",
    "",
    "",
    "",
    "PC to send magic packet",
    "   Help another PC to test ACPI function",
    "   and send a magic packet to wake up the PC",
    "   if the PC's ACPI function can work",
    "",
    "",
};

std::string with_blank(const char* text) { return *text ? std::string(" ") + text : std::string(); }

// The source is the index into TEXT, so the texts must keep the order of WakeupConfigSource. Row
// 15 lies in the area draw_wol_menu blanks, so this has to be called after it.
void show_config_source(WakeupConfigSource source) {
    static const char* const TEXT[3] = {"Pattern: defaults", "Pattern: wakeup.cfg", "Pattern: defaults, bad wakeup.cfg"};
    put_string(TEXT[source], 15, 28, ATTR_BACKGROUND | 0x0F);
}

}  // namespace

void draw_wol_menu(int mode) {
    explode_box(9, 31, 15, 55);
    const std::string blanks(31, ' ');
    // Clears a wider area than the menu box, columns 28 to 58, and has to come before the frame is
    // drawn.
    for (int16_t row = 9; row <= 15; ++row) put_string(blanks.c_str(), row, 28, ATTR_BACKGROUND);
    std::string top = mode == 0 ? titled_top_border(MENU_WIDTH, 5, " ACPI Magic Test ")
                                : titled_top_border(MENU_WIDTH, 4, " ACPI Wakeup Test ");
    put_string(top.c_str(), 10, MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_VERTICAL, " PC to be waked up", ' ', MENU_WIDTH, D_VERTICAL).c_str(), 11, MENU_COL,
               ATTR_FRAME);
    put_string(frame_row(D_VERTICAL, mode == 0 ? " PC to send magic packet" : " PC to send wakeup packet", ' ',
                         MENU_WIDTH, D_VERTICAL)
                   .c_str(),
               12, MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_BOTTOM_RIGHT).c_str(), 13, MENU_COL,
               ATTR_FRAME);
    put_string("   <F1> - Help             ", 14, MENU_COL, ATTR_FRAME);
    // The bar starts on the first item to match current = 0 in wol_menu. The attributes go on
    // after the texts, which would otherwise overwrite them.
    set_attr_run(11, BAR_COL, BAR_WIDTH, MENU_HILITE_ATTR);
    set_attr_run(12, BAR_COL, BAR_WIDTH, ATTR_MENU);
}

// Draws straight over the menu, so the caller saves the screen before and restores it after.
void show_wol_help() {
    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, HELP_WIDTH, D_TOP_RIGHT).c_str(), 4, HELP_COL, ATTR_FRAME);
    put_string(frame_row(D_VERTICAL, "             ACPI Test Help Description", ' ', HELP_WIDTH, D_VERTICAL).c_str(), 5,
               HELP_COL, ATTR_FRAME);
    put_string(frame_row(D_LEFT_TEE, "", D_HORIZONTAL, HELP_WIDTH, D_RIGHT_TEE).c_str(), 6, HELP_COL, ATTR_FRAME);
    for (int i = 0; i < 13; ++i)
        put_string(frame_row(D_VERTICAL, with_blank(HELP_LINES[i]).c_str(), ' ', HELP_WIDTH, D_VERTICAL).c_str(),
                   static_cast<int16_t>(7 + i), HELP_COL, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, HELP_WIDTH, D_BOTTOM_RIGHT).c_str(), 20, HELP_COL,
               ATTR_FRAME);
    put_string(" Press any key to continue...                   ", 21, HELP_COL, ATTR_FRAME);
    while (!key_waiting()) {
    }
    // Takes the key out of the queue, so the menu loop does not act on it as a choice.
    read_key();
}

// Mode 0 is the magic packet test and mode 1 the wake-up frame test. One run closes the menu, so a
// second run means opening it again.
void wol_menu(int mode) {
    WakeupConfig cfg;
    WakeupConfigSource source = WAKEUP_CFG_DEFAULTS;
    if (mode == 1) {
        wakeup_config_defaults(&cfg);
        source = read_wakeup_config(&cfg);
    }
    // Has to come before the first pmcsr_write: without the capability at 44h, offset 48h is some
    // other register.
    if (!pmcsr_present()) {
        show_wol_notice("No power management register at 48h");
        return;
    }
    pmcsr_write(PMCSR_D0_PME);
    wol_saved_op_mode = adapter.op_mode;
    draw_wol_menu(mode);
    if (mode == 1) show_config_source(source);
    int16_t current = 0;
    bool open = true;
    while (open) {
        if (!key_waiting()) continue;
        read_key();
        // A zero character marks an extended key, and only then does key_scan say which one.
        if (key_ascii == 0) {
            if (key_scan == SCAN_F1) {
                save_screen();
                show_wol_help();
                restore_screen();
            } else if (key_scan == SCAN_UP || key_scan == SCAN_DOWN || key_scan == SCAN_LEFT ||
                       key_scan == SCAN_RIGHT) {
                current = menu_move(key_scan, current, ITEM_COUNT, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU);
            }
        } else if (key_ascii == CHAR_ENTER) {
            // The record is filled in mode 1 only, so in mode 0 the stations get a null pointer
            // instead of uninitialized bytes.
            const WakeupConfig* record = mode == 1 ? &cfg : nullptr;
            if (current == 0) run_wol_target(mode, record);
            else run_wol_sender(mode, record);
            explode_box(2, 18, 22, 58);
            open = false;
        } else if (key_ascii == CHAR_ESC) {
            open = false;
        }
    }
    adapter.op_mode = wol_saved_op_mode;
}

void wol_magic_test_menu() { wol_menu(0); }
void wol_wakeup_test_menu() { wol_menu(1); }
