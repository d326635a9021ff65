// Port and speed selection: the speed menu or the port menu, and the register
// settings each choice leaves in the adapter record and the controller.
#include "media/port_select.h"

#include <cstdint>
#include <string>

#include "base/adapter/controller_init.h"
#include "base/adapter/result_report.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/hw/port_access.h"
#include "base/model/register_model.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "platform/platform.h"

namespace {

// Draws a menu of speeds or of ports, waits for Enter or Esc, and programs the controller with the
// entry taken. The adapter record carries the choice: its media, operating mode and CSR14 value
// are filled in first, and the register sequences then write them out. A forced speed is probed
// for a failing link beforehand, and the answer decides both the register values and the sequence;
// a port choice skips the probe and goes straight to adapter_init. Both menus end in a result
// report, with Esc recorded as an empty choice.
constexpr uint32_t LINK_PROBE_MS = 800;
constexpr uint32_t LINK_WAIT_MS = 400;

// The probe runs under these fixed values whatever entry was picked. They go straight to the
// registers and not into the adapter record, so the caller has to write CSR6 and CSR14 again
// afterwards.
constexpr uint32_t PROBE_OP_MODE = OP_MODE_AUTOSENSE;
constexpr uint32_t PROBE_CSR14 = CSR14_AUTOSENSE;

constexpr uint8_t ATTR_SHADOW = 0x0E;
constexpr int16_t FRAME_COL = 30;
constexpr int FRAME_WIDTH = 17;
constexpr int16_t FIRST_ITEM_ROW = 13;
// One column right of the frame's left border and two narrower than FRAME_WIDTH: columns 31 to 45,
// so moving the bar does not recolour that border.
constexpr int16_t BAR_COL = 31;
constexpr int16_t BAR_WIDTH = 15;

// One row of the speed menu with both register settings it can lead to; apply_speed picks a pair
// by the probe's result.
struct SpeedChoice {
    const char* text;
    Media media;
    // Values for a probe that found the link failing (1) and for one that did not (0).
    uint32_t op_mode_fail, csr14_fail;
    uint32_t op_mode_ok, csr14_ok;
    // Passed to wait_link, which knows 100 and 10. The 0 of AutoSense is not used, because that
    // entry returns before any wait.
    int wait_speed;
};

// The order here is the menu order, since the index from choose() is used on this table directly.
// A new row also means changing the 5s in select_port.
const SpeedChoice SPEED_CHOICES[5] = {
    {"AutoSense", MEDIA_AUTOSENSE, OP_MODE_AUTOSENSE, CSR14_AUTOSENSE, OP_MODE_AUTOSENSE, CSR14_AUTOSENSE, 0},
    {"100 Full_Dup", MEDIA_100FD, OP_MODE_AUTOSENSE, CSR14_100FD, OP_MODE_100_FULL, CSR14_100FD & ~CSR14_BIT7, 100},
    {"100 Half_Dup", MEDIA_100HD, OP_MODE_AUTOSENSE_HALF, CSR14_100HD, OP_MODE_100_HALF, CSR14_100HD & ~CSR14_BIT7,
     100},
    {"10  Full_Dup", MEDIA_10FD, OP_MODE_AUTOSENSE, CSR14_10, OP_MODE_AUTOSENSE, CSR14_10 & ~CSR14_BIT7, 10},
    // Bit 7 of CSR14 stays set here, unlike the other forced speeds.
    {"10  Half_Dup", MEDIA_10HD, OP_MODE_AUTOSENSE_HALF, CSR14_10, OP_MODE_AUTOSENSE_HALF, CSR14_10, 10},
};

struct PortChoice {
    const char* text;
    Media media;
    uint32_t op_mode;
};

const PortChoice PORT_CHOICES[3] = {
    {"SYMBOL PORT", MEDIA_SYM, OP_MODE_SYM_PORT},
    {"MII    PORT", MEDIA_MII, OP_MODE_MII},
    {"SERIAL PORT", MEDIA_SERIAL, OP_MODE_SERIAL},
};

std::string frame_line(char left, const char* text, char fill, char right) {
    return frame_row(left, text, fill, FRAME_WIDTH, right);
}

void draw_menu(int16_t count, const char* const* texts) {
    const std::string blanks(FRAME_WIDTH, ' ');
    // The shadow goes first so the frame overwrites all but its edge. With 5 entries it fills rows
    // 11 to 19, while the frame ends on row 18.
    for (int16_t row = 11; row <= count + 14; ++row) put_string(blanks.c_str(), row, 31, ATTR_SHADOW);

    put_string(frame_line(D_TOP_LEFT, "", D_HORIZONTAL, D_TOP_RIGHT).c_str(), 10, FRAME_COL, ATTR_FRAME);
    put_string(frame_line(D_VERTICAL, " PORT  SELECT", ' ', D_VERTICAL).c_str(), 11, FRAME_COL, ATTR_FRAME);
    put_string(frame_line(D_LEFT_TEE, "", D_HORIZONTAL, D_RIGHT_TEE).c_str(), 12, FRAME_COL, ATTR_FRAME);
    for (int16_t i = 0; i < count; ++i)
        put_string(frame_line(D_VERTICAL, (std::string(" ") + texts[i]).c_str(), ' ', D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), FRAME_COL, ATTR_FRAME);
    put_string(frame_line(D_BOTTOM_LEFT, "", D_HORIZONTAL, D_BOTTOM_RIGHT).c_str(), static_cast<int16_t>(FIRST_ITEM_ROW + count),
               FRAME_COL, ATTR_FRAME);

    for (int16_t row = FIRST_ITEM_ROW + 1; row <= 12 + count; ++row) set_attr_run(row, BAR_COL, BAR_WIDTH, ATTR_MENU);
    // The first row is lit because choose() starts at index 0; the two must agree.
    set_attr_run(FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, MENU_HILITE_ATTR);
}

// The menu loop: the chosen index on Enter, -1 on Esc.
int choose(int16_t count) {
    int16_t current = 0;
    for (;;) {
        if (!key_waiting()) continue;
        read_key();
        // A zero character marks a key known by its scan code, such as an arrow; other such keys
        // are read and dropped.
        if (key_ascii == 0) {
            if (key_scan == SCAN_UP || key_scan == SCAN_DOWN)
                current = menu_move(key_scan, current, count, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU);
        } else if (key_ascii == CHAR_ENTER) {
            return current;
        } else if (key_ascii == CHAR_ESC) {
            return -1;
        }
    }
}

// Unlike link_wait_sequence, this writes CSR6 before CSR14 and does not wait for a link before
// adapter_init.
void plain_sequence() {
    csr_write(CSR6, adapter.op_mode);
    csr_write(CSR14, adapter.csr14_value);
    adapter_init();
    csr_write(CSR12, CSR12_LINK_RESTART);
}

// The new settings get a chance to bring the link up before initialization. wait_link reports
// nothing, so adapter_init runs even if the wait ran out, and the restart value is then written a
// second time.
void link_wait_sequence(int speed) {
    csr_write(CSR14, adapter.csr14_value);
    csr_write(CSR6, adapter.op_mode);
    csr_write(CSR12, CSR12_LINK_RESTART);
    wait_link(speed);
    adapter_init();
    csr_write(CSR12, CSR12_LINK_RESTART);
}

void apply_speed(const SpeedChoice& c) {
    adapter.media = c.media;
    if (c.media == MEDIA_AUTOSENSE) {
        adapter.op_mode = c.op_mode_ok;
        adapter.csr14_value = c.csr14_ok;
        plain_sequence();
        return;
    }
    // Example: "100 Full_Dup" with a failing link gets OP_MODE_AUTOSENSE and CSR14_100FD, then
    // waits for the 100 link; otherwise it gets OP_MODE_100_FULL with bit 7 of CSR14 cleared and
    // no wait.
    if (probe_link_fail()) {
        adapter.op_mode = c.op_mode_fail;
        adapter.csr14_value = c.csr14_fail;
        link_wait_sequence(c.wait_speed);
    } else {
        adapter.op_mode = c.op_mode_ok;
        adapter.csr14_value = c.csr14_ok;
        plain_sequence();
    }
}

}  // namespace

bool speed_menu_offered() {
    // A nonzero hint byte rules out the speed menu before any ID is looked at.
    if (eeprom_image[MEDIA_HINT_BYTE] != 0) return false;
    return (has_link_unit(revision_id()) && is_family_vendor(vendor_id())) ||
           is_other_maker_compatible(vendor_id(), device_id());
}

namespace {

// The selection's record: the entry chosen and the link the card reports after it.
void report_choice(const char* chosen) {
    PortSelectResult r;
    r.choice = chosen != nullptr ? chosen : "";
    r.link = "none";
    // CSR20 is read only if something was chosen and records are kept; otherwise the link stays
    // "none".
    if (chosen != nullptr && result_records_kept()) {
        switch (link_code(csr_read(CSR20))) {
        case LINK_10HD: r.link = "10 Half"; break;
        case LINK_10FD: r.link = "10 Full"; break;
        case LINK_100HD: r.link = "100 Half"; break;
        case LINK_100FD: r.link = "100 Full"; break;
        default: break;
        }
    }
    report_result("port_selection", chosen != nullptr ? "chosen" : "esc", std::move(r));
}

}  // namespace

void select_port() {
    record_started();
    const char* chosen = nullptr;
    if (speed_menu_offered()) {
        const char* texts[5];
        for (int i = 0; i < 5; ++i) texts[i] = SPEED_CHOICES[i].text;
        draw_menu(5, texts);
        int choice = choose(5);
        // Esc gives -1, which leaves the adapter record and the registers as they were.
        if (choice >= 0) {
            apply_speed(SPEED_CHOICES[choice]);
            chosen = SPEED_CHOICES[choice].text;
        }
    } else {
        const char* texts[3];
        for (int i = 0; i < 3; ++i) texts[i] = PORT_CHOICES[i].text;
        draw_menu(3, texts);
        int choice = choose(3);
        if (choice >= 0) {
            adapter.media = PORT_CHOICES[choice].media;
            adapter.op_mode = PORT_CHOICES[choice].op_mode;
            adapter_init();
            chosen = PORT_CHOICES[choice].text;
        }
    }
    report_choice(chosen);
}

// Returns 1 as soon as one read shows both link-fail bits set, and 0 once more than 800 ms pass
// without that. One failing speed alone does not count, and a working link costs the full wait.
int probe_link_fail() {
    csr_write(CSR6, PROBE_OP_MODE);
    csr_write(CSR14, PROBE_CSR14);
    csr_write(CSR12, CSR12_LINK_RESTART);
    uint32_t t0 = elapsed_ms();
    for (;;) {
        if (elapsed_ms() - t0 > LINK_PROBE_MS) return 0;
        uint32_t csr12 = csr_read(CSR12);
        if ((csr12 & (CSR12_LINK_FAIL_100 | CSR12_LINK_FAIL_10)) == (CSR12_LINK_FAIL_100 | CSR12_LINK_FAIL_10)) {
            csr_read(CSR12);
            return 1;
        }
    }
}

// Returns when the fail bit of the given speed clears, or after 400 ms. Callers cannot tell which,
// and a speed other than 100 or 10 just waits out the time.
void wait_link(int speed) {
    uint32_t t0 = elapsed_ms();
    for (;;) {
        uint32_t csr12 = csr_read(CSR12);
        if (speed == 100 && !(csr12 & CSR12_LINK_FAIL_100)) return;
        if (speed == 10 && !(csr12 & CSR12_LINK_FAIL_10)) return;
        if (elapsed_ms() - t0 >= LINK_WAIT_MS) return;
    }
}
