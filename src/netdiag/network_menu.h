// The network diagnose menus: the expert one with its four runs, the basic one with
// its three, and the help window they share.
#pragma once

void run_network_diagnose_menu();
void show_network_help();
void run_basic_network_menu();
