// The two front ends: the expert menu with its status panel and the basic menu.
#pragma once

#include <cstdint>

#include "base/adapter/program_version.h"
#include "base/model/register_model.h"

void draw_expert_screen();
void expert_menu();
void draw_port_panel();
void show_panel_link();
void dim_menu_box();

void draw_basic_screen();
void basic_menu();
void show_nic_information();
void show_nic_link();

// Shared by both front ends.
constexpr uint8_t ATTR_KEY_LINE = 0x31;
constexpr uint8_t ATTR_LINK_NONE = 0x9F;  // blinking white on blue: no link


// The common background: blank screen, opening animation, the title bar in
// title_attr, the shaded desktop and the key line.
void draw_main_background(uint8_t title_attr);
// The version and date in the title bar, printed at the cursor.
void show_version();
// The 15-character name of a media code, or nullptr for a code without one.
const char* port_name(Media media);
// The number of entries of the expert menu for the selected card (5 or 6).
int16_t expert_item_count();
