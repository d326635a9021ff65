// The two front ends: the expert menu with its status panel and the basic menu.
#pragma once

void draw_expert_screen();
void expert_menu();
void draw_port_panel();
void show_panel_link();
void dim_menu_box();

void draw_basic_screen();
void basic_menu();
void show_nic_information();
void show_nic_link();
