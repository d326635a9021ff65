// The expert network diagnose menu: four runs and a help window. The controller
// settings the runs change are put back after every key.
#include "netdiag/network_menu.h"

#include <string>

#include "base/model/register_model.h"
#include "base/netdiag/frames.h"
#include "base/ui/frame.h"
#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "netdiag/master_runs.h"
#include "netdiag/responder.h"
#include "platform/platform.h"

namespace {

// Puts up the expert menu and starts one of its four tests, and supplies the help window that the
// basic menu uses too. run_network_diagnose_menu draws the screen by fixed rows and columns, then
// gives run_item_menu the geometry and the callbacks for help, for running an item and for
// restoring settings. The tests change the shared adapter settings, so these are copied before the
// menu starts and written back by the last callback.
constexpr int MENU_WIDTH = 29;
constexpr int16_t MENU_COL = 30;
constexpr int16_t FIRST_ITEM_ROW = 11;
constexpr int16_t ITEM_COUNT = 4;
constexpr int16_t BAR_COL = 31;
constexpr int16_t BAR_WIDTH = 27;
constexpr uint8_t ATTR_BLOCK = 0x20;

// The cases follow the order of ITEMS in run_network_diagnose_menu. Three of the four are the same
// echo test with another mode; LOOPBACK_NONE makes it the master that needs a second machine.
void run_item(int16_t current) {
    switch (current) {
    case 0: run_echo_test(LOOPBACK_NONE); break;
    case 1: run_responder(); break;
    case 2: run_echo_test(LOOPBACK_EXTERNAL); break;
    case 3: run_echo_test(LOOPBACK_INTERNAL); break;
    default: break;
    }
}

}  // namespace

// Blocks until a key is pressed and does not restore what it drew over; that is left to the
// caller.
void show_network_help() {
    static const char* const TEXT[19] = {
        " Ping-Pong Master Mode:",
        " This selection forces adapter to send out packets",
        " and wait for echo. After receiving the echo,",
        " compare them and accumulate the error status. To do",
        " this, a responcer is needed in the network.",
        "",
        " Ping-Pong Slave Mode:",
        " As a network responcer, it echoes all received",
        " packets.",
        "",
        " Exterrnal Loopback Mode:",
        " Use crossover line to test Network card.",
        " To send out packets and wait it from crossover line.",
        " After receiving packets, compare them and accumulate",
        " the error status.",
        "",
        " Internal Loopback Mode:",
        " Working like as external loopback mode but only loop",
        " at network card.",
    };
    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, 55, D_TOP_RIGHT).c_str(), 2, 14, ATTR_FRAME);
    // The 19 lines fill rows 3 to 21, between the borders at rows 2 and 22. Another line of text
    // needs a larger array, a higher loop limit and a lower border and prompt.
    for (int16_t i = 0; i < 19; ++i)
        put_string(frame_row(D_VERTICAL, TEXT[i], ' ', 55, D_VERTICAL).c_str(), static_cast<int16_t>(3 + i), 14, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, 55, D_BOTTOM_RIGHT).c_str(), 22, 14, ATTR_FRAME);
    std::string last = "Press any key to continue...";
    last.resize(55, ' ');
    put_string(last.c_str(), 23, 14, ATTR_FRAME);
    wait_key();
}

void run_network_diagnose_menu() {
    uint32_t saved_bus_mode = adapter.bus_mode;
    uint32_t saved_op_mode = adapter.op_mode;
    // Seeds from the low 16 bits of the running time, so the random frame lengths differ from one
    // visit to the next.
    seed_random(elapsed_ms() & 0xFFFF);
    explode_box(7, 29, 17, 59);
    const std::string block(33, ' ');
    // The backdrop must come before the box, which it surrounds: it fills rows 7 to 17 from column
    // 28, while the box begins at row 8 and column 30.
    for (int16_t row = 7; row <= 17; ++row) put_string(block.c_str(), row, 28, ATTR_BLOCK);

    static const char* const ITEMS[ITEM_COUNT] = {"Ping-Pong Master Mode", "Ping-Pong Slave  Mode", "External loopback",
                                                  "Internal loopback"};
    put_string(frame_row(D_TOP_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_TOP_RIGHT).c_str(), 8, MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_VERTICAL, "     Network    Diagnose", ' ', MENU_WIDTH, D_VERTICAL).c_str(), 9, MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_LEFT_TEE, "", D_HORIZONTAL, MENU_WIDTH, D_RIGHT_TEE).c_str(), 10, MENU_COL, ATTR_FRAME);
    for (int16_t i = 0; i < ITEM_COUNT; ++i)
        put_string(frame_row(D_VERTICAL, (std::string("  ") + ITEMS[i]).c_str(), ' ', MENU_WIDTH, D_VERTICAL).c_str(),
                   static_cast<int16_t>(FIRST_ITEM_ROW + i), MENU_COL, ATTR_FRAME);
    put_string(frame_row(D_BOTTOM_LEFT, "", D_HORIZONTAL, MENU_WIDTH, D_BOTTOM_RIGHT).c_str(), 15, MENU_COL, ATTR_FRAME);
    std::string help = "   <F1> Help";
    help.resize(MENU_WIDTH, ' ');
    put_string(help.c_str(), 16, MENU_COL, ATTR_FRAME);
    // Only the items below the first get the normal colour here, since the highlight on the next
    // line sets row 11 itself.
    for (int16_t row = 12; row <= 14; ++row) set_attr_run(row, BAR_COL, BAR_WIDTH, ATTR_MENU);
    set_attr_run(FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, MENU_HILITE_ATTR);

    // The geometry has to agree with the rows drawn above, as the bar is moved by these numbers
    // alone. The restoring callback holds copies of the saved values, so it writes back the same
    // settings however often it is called.
    run_item_menu({ITEM_COUNT, FIRST_ITEM_ROW, BAR_COL, BAR_WIDTH, ATTR_MENU, show_network_help, run_item, nullptr,
                   [saved_bus_mode, saved_op_mode] {
                       adapter.bus_mode = saved_bus_mode;
                       adapter.op_mode = saved_op_mode;
                   }});
    explode_box(7, 29, 17, 59);
}
