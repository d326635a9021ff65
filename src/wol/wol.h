// The Wake-on-LAN tests: the two menus of the expert front end, and the two sides of
// the test between two stations.
#pragma once

#include <cstdint>

#include "wol/wol_frames.h"

// op_mode as it was when the menu opened; the test sides set store and forward in it,
// and the menu puts it back into op_mode when it closes.
extern uint32_t wol_saved_op_mode;

void wol_menu(int mode);
void draw_wol_menu(int mode);
void show_wol_help();
// The expert menu's F5 and F6 entries.
void wol_magic_test_menu();
void wol_wakeup_test_menu();

void run_wol_target(int mode, const WakeupConfig* cfg);
void run_wol_sender(int mode, const WakeupConfig* cfg);
bool pmcsr_test(int16_t row, int16_t col);
bool wake_event_test(int16_t row, int16_t col, int mode, const WakeupConfig* cfg);
