// The common parts of the two front ends' main screens.
#include <string>

#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/screen.h"
#include "core/main_menus.h"
#include "platform/platform.h"

const char* port_name(Media media) {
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

// The shade is laid after the opening animation and covers what that leaves on rows 3 to 23; the
// title takes rows 0 to 2 and the key line row 24.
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

    // Codes 18h and 19h are the up and down arrows of the PC character set. A hexadecimal escape
    // swallows any hexadecimal digit after it, so the character that follows must not be one.
    std::string keys = "  <Esc> - Exit       <\x18\x19> - Scan        <Enter> - Select";
    keys.resize(80, ' ');
    put_string(keys.c_str(), 24, 0, ATTR_KEY_LINE);
}

// Goes into the gaps of the title line, so the background has to be drawn first. The minor number
// has two digits: 2 and 5 print as 2.05.
void show_version() {
    set_cursor(1, 63);
    console_printf("%d", PROGRAM_VERSION_MAJOR);
    console_printf(".%02d", PROGRAM_VERSION_MINOR);
    set_cursor(1, 69);
    console_printf("%d/%d/%d", PROGRAM_DATE_MONTH, PROGRAM_DATE_DAY, PROGRAM_DATE_YEAR);
}
