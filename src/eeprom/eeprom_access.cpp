// The EEPROM access menu, its dump and its help window.
#include "eeprom/eeprom_access.h"

#include <string>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "eeprom/image_file.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t ATTR_BACKGROUND = 0x20;
constexpr uint8_t ATTR_NETWORK_ID = 0x3E;
constexpr uint8_t ATTR_MAGIC_ID = 0x2D;

constexpr int16_t MENU_ROW = 10;
constexpr int16_t MENU_TEXT_COL = 26;
constexpr int FRAME_INSIDE = 28;  // cells between the frame's two sides
constexpr int16_t FIRST_ITEM_ROW = 13;
constexpr int16_t ITEM_COUNT = 4;
// A menu line starts at column 26 with a blank and the frame's side is at 27, so the 28 inside
// cells are columns 28 to 55, exactly the bar.
constexpr int16_t BAR_COL = 28;
constexpr int16_t BAR_WIDTH = 28;

constexpr int16_t HELP_COL = 18;
constexpr int HELP_INSIDE = 46;

const char* const ITEMS[ITEM_COUNT] = {"Dump EEPROM", "Edit C46.PKT", "Upload C46.PKT to EEPROM",
                                       "Download EEPROM to C46.PKT"};

// Fills up with blanks, but also cuts a text longer than the width, so a framed line keeps its
// right side in place.
std::string padded(const std::string& text, int width) {
    std::string s = text;
    s.resize(static_cast<std::size_t>(width), ' ');
    return s;
}

// The text must fit the width, since the blanks before it are counted by subtraction. An odd
// remainder goes to the right: 13 characters in 28 cells get 7 blanks before and 8 after.
std::string centred(const char* text, int width) {
    std::string t(text);
    int before = (width - static_cast<int>(t.size())) / 2;
    return padded(std::string(static_cast<std::size_t>(before), ' ') + t, width);
}

std::string rule(char left, char right, int inside) {
    return left + std::string(static_cast<std::size_t>(inside), D_HORIZONTAL) + right;
}

// One of the menu's nine lines: a blank on each side of the frame's 30 columns.
void menu_line(int16_t row, const std::string& framed) {
    put_string((" " + framed + " ").c_str(), row, MENU_TEXT_COL, ATTR_FRAME);
}

void draw_menu() {
    menu_line(MENU_ROW, rule(D_TOP_LEFT, D_TOP_RIGHT, FRAME_INSIDE));
    menu_line(11, D_VERTICAL + centred("EEPROM Access", FRAME_INSIDE) + D_VERTICAL);
    menu_line(12, rule(D_LEFT_TEE, D_RIGHT_TEE, FRAME_INSIDE));
    for (int16_t i = 0; i < ITEM_COUNT; ++i)
        menu_line(static_cast<int16_t>(FIRST_ITEM_ROW + i), D_VERTICAL + padded(std::string(" ") + ITEMS[i], FRAME_INSIDE) + D_VERTICAL);
    menu_line(17, rule(D_BOTTOM_LEFT, D_BOTTOM_RIGHT, FRAME_INSIDE));
    // This line has no frame sides, so it is padded two cells wider to end in the same column as
    // the others.
    menu_line(18, padded("  <F1> Help", FRAME_INSIDE + 2));
}

void help_line(int16_t row, const std::string& inside) {
    put_string((D_VERTICAL + padded(inside, HELP_INSIDE) + D_VERTICAL).c_str(), row, HELP_COL, ATTR_FRAME);
}

void run_item(int16_t item) {
    switch (item) {
    case 0:
        clear_window(0, 0, 24, 79);
        dump_eeprom();
        wait_key();
        break;
    case 1:
        edit_image_file();
        set_cursor_shape('E');
        break;
    case 2: {
        record_started();
        EepromResult record{};
        record.old_id = image_network_id(eeprom_image);
        record.exit_status = -1;
        ProgramResult result;
        std::string outcome = upload_image_file(result);
        if (outcome == "programmed" || outcome == "write failed" || outcome == "verify failed")
            note_programming(record, result);
        report_result("eeprom_upload", outcome.c_str(), record);
        break;
    }
    case 3: {
        record_started();
        // The EEPROM was read at the Enter: the file receives its current contents.
        std::string problem;
        bool saved = save_image_file(problem);
        EepromResult record{};
        record.old_id = record.new_id = image_network_id(eeprom_image);
        record.exit_status = -1;
        record.problem = saved ? "" : problem;
        report_result("eeprom_download", saved ? "saved" : "not saved", record);
        break;
    }
    default:
        break;
    }
}

}  // namespace

int hex_digit_value(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// A byte takes three cells, two digits and a blank, with 16 bytes to a row from row 6 on. Byte 23h
// (35) is thus at row 8, columns 9 and 10. The dump's separator in mid-row is not allowed for, so
// this fits the editor's rows and not the second half of the dump's.
void mark_dump_byte(int i, uint8_t attr) {
    auto row = static_cast<int16_t>(6 + i / 16);
    auto col = static_cast<int16_t>(3 * (i % 16));
    set_attr(row, col, attr);
    set_attr(row, static_cast<int16_t>(col + 1), attr);
}

void dump_eeprom() {
    // The loop below begins with a newline, so byte 0 lands on row 6, where the coloured fields
    // expect it.
    set_cursor(5, 0);
    eeprom_read_all();
    // The coloured fields are laid down as blanks before the digits are printed; done afterwards,
    // they would erase them.
    put_string("Network ID", 4, 0, ATTR_NETWORK_ID);
    const std::string twenty(20, ' ');
    if (adapter.is_532_class) {
        // The six bytes from 14h: row 7, column 12. The 20 cells are four bytes of three cells,
        // the three-cell separator and two more bytes without the last blank.
        put_string(twenty.c_str(), 7, 12, ATTR_NETWORK_ID);
    } else {
        // Here the image itself says where the ID begins. An offset of 14h (20) gives row 7,
        // column 12, the same place as above.
        int k = eeprom_image[NETID_OFFSET_BYTE];
        put_string(twenty.c_str(), static_cast<int16_t>(6 + k / 16), static_cast<int16_t>(3 * (k % 16)), ATTR_NETWORK_ID);
    }
    if (vendor_id() == MAKER_VENDOR_ID || adapter.is_532_class) {
        put_string("Magic ID", 4, 27, ATTR_MAGIC_ID);
        // Past the separator, byte 10 of a row starts at column 3 * 10 + 3 = 33. The 11 cells
        // cover bytes 1Ah to 1Dh, and the 6 cells two rows down cover 3Ah and 3Bh.
        put_string(std::string(11, ' ').c_str(), 7, 33, ATTR_MAGIC_ID);
        put_string(std::string(6, ' ').c_str(), 9, 33, ATTR_MAGIC_ID);
    }
    for (int i = 0; i < eeprom_size; ++i) {
        if (i % 16 == 0) console_printf("\n");
        if (i % 16 == 8) console_printf(" - ");
        console_printf("%02X ", eeprom_image[i]);
    }
}

void show_eeprom_help() {
    put_string(rule(D_TOP_LEFT, D_TOP_RIGHT, HELP_INSIDE).c_str(), 7, HELP_COL, ATTR_FRAME);
    help_line(8, centred("EEPROM Access Help Description", HELP_INSIDE));
    put_string(rule(D_LEFT_TEE, D_RIGHT_TEE, HELP_INSIDE).c_str(), 9, HELP_COL, ATTR_FRAME);
    help_line(10, "");
    help_line(11, "  Dump EEPROM:");
    help_line(12, "      Dump the content of EEPROM.");
    help_line(13, "");
    help_line(14, "  Download EEPROM to C46.PKT:");
    help_line(15, "      Write file c46.pkt by EEPROM value.");
    help_line(16, "");
    put_string(rule(D_BOTTOM_LEFT, D_BOTTOM_RIGHT, HELP_INSIDE).c_str(), 17, HELP_COL, ATTR_FRAME);
    put_string(" Press any key to continue...", 18, HELP_COL, ATTR_FRAME);
    while (!key_waiting()) {
    }
    // Takes the key that ended the wait, so that it does not reach the menu as a choice.
    read_key();
}

void eeprom_access_screen() {
    eeprom_read_all();
    load_station_address();
    explode_box(9, 24, 15, 59);
    const std::string background(36, ' ');
    for (int16_t row = 9; row <= 19; ++row) put_string(background.c_str(), row, 24, ATTR_BACKGROUND);
    draw_menu();
    // Starts at the second item, as the first one gets the highlight instead.
    for (int16_t row = FIRST_ITEM_ROW + 1; row < FIRST_ITEM_ROW + ITEM_COUNT; ++row)
        set_attr_run(row, BAR_COL, BAR_WIDTH, ATTR_MENU);
    set_attr_run(FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, MENU_HILITE_ATTR);

    // Every item starts from the chip's contents as they are now.
    run_item_menu({ITEM_COUNT, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU, show_eeprom_help, run_item,
                   eeprom_read_all, nullptr});
    // An upload may have changed the chip, so the image and the station address are loaded again
    // before the caller goes on.
    eeprom_read_all();
    load_station_address();
    explode_box(9, 24, 19, 60);
}
