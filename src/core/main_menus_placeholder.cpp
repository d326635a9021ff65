// Placeholder front ends until the menus land: each returns at once.
#include "core/main_menus.h"

void draw_expert_screen() {}
void expert_menu() {}
void draw_port_panel() {}
void show_panel_link() {}
void dim_menu_box() {}
void draw_basic_screen() {}
void basic_menu() {}
void show_nic_information() {}
void show_nic_link() {}
