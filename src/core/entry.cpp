// Program entry: the command line picks one of four run modes; then the screen, the
// card, the delay loop, the rings and the controller are prepared, a front end runs,
// and the controller, the memory and the screen are put back.
#include "core/entry.h"
#include "base/model/run_state.h"

#include <cstring>

#include "base/adapter/adapter_discovery.h"
#include "base/adapter/controller_init.h"
#include "base/hw/port_access.h"
#include "base/hw/timer_tick.h"
#include "base/model/descriptor_rings.h"
#include "base/model/register_model.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "core/eeprom_auto_program.h"
#include "core/main_menus.h"
#include "platform/platform.h"


namespace {

constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xB800;
constexpr uint16_t MONO_TEXT_SEGMENT = 0xB000;
constexpr uint8_t MONO_VIDEO_MODE = 7;

bool option_is(int argc, char** argv, const char* prefix) {
    return argc == 2 && std::strncmp(argv[1], prefix, std::strlen(prefix)) == 0;
}

void print_usage() {
    console_printf("  Usage:  zntest [options]\n");
    console_printf("\n  u            Execute program without initialize");
    console_printf("\n  eep          Auto Programing Eeprom");
    console_printf("\n  /v           Expert mode\n");
}

}  // namespace

int zntest_main(int argc, char** argv) {
    desc_mode = DES_MODE_CHAIN;
    if (option_is(argc, argv, "/h")) {
        print_usage();
        return 0;
    }
    const bool eep = option_is(argc, argv, "eep");
    // The unattended run never waits for an answer, reads no key but its answers, and
    // a run that programs no card must not look like one that did.
    if (eep) {
        keys_answers_only();
        card_refused_status = EEP_NO_CARD;
        log_eep_run_ends();
    }
    video_base = video_memory(bios_video_mode() == MONO_VIDEO_MODE ? MONO_TEXT_SEGMENT
                                                                   : COLOUR_TEXT_SEGMENT);
    clear_window(0, 0, 24, 79);
    if (find_adapter() == 0) {
        if (!eep) return 0;
        eep_no_card();
        return EEP_NO_CARD;
    }
    if (eep) eep_card_chosen();
    if (option_is(argc, argv, "u")) init_enabled = 0;
    set_cursor_shape('E');
    calibrate_delay();
    rings_alloc(desc_mode);
    if (!rings_ready()) {
        // Nothing can be done without the descriptor memory; leave cleanly.
        rings_free();
        clear_window(0, 0, 24, 79);
        set_cursor(0, 0);
        console_printf("Not enough memory for the descriptor rings\n");
        set_cursor_shape('N');
        return 3;
    }
    adapter_setup(desc_mode);

    if (eep) {
        int status = eeprom_auto_program();
        set_cursor_shape('N');
        return status;
    }
    if (option_is(argc, argv, "/v") || option_is(argc, argv, "u")) {
        draw_expert_screen();
        set_attr_run(11, 50, 23, MENU_HILITE_ATTR);
        expert_menu();
    } else {
        draw_basic_screen();
        set_attr_run(6, 21, 40, MENU_HILITE_ATTR);
        basic_menu();
    }

    if (init_enabled == INIT_ENABLED_MAGIC) {
        // Stop both DMA processes before their memory goes back to the allocator.
        csr_write(CSR6, csr_read(CSR6) & CSR6_STOP_MASK);
        csr_write(CSR16, CSR16_IDLE);
        csr_write(CSR9, adapter.csr9_value);
    }
    rings_free();
    clear_window(0, 0, 24, 79);
    set_cursor_shape('N');
    return 0;
}
