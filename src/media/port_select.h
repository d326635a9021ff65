// Port and speed selection.
#pragma once

void select_port();
int probe_link_fail();
void wait_link(int speed);
// True when the card gets the five-item speed menu rather than the port menu.
bool speed_menu_offered();
