// The stack of saved screens: a window, a sub-screen or a message is drawn over a
// menu and taken away again without redrawing the menu.
#pragma once

#include <cstdint>

constexpr int SCREEN_STACK_DEPTH = 7;
extern uint32_t screen_stack_depth;

// Pushes a copy of the whole screen (characters and attributes).
void save_screen();
// Pops the top copy back onto the screen; the cursor is not part of it.
void restore_screen();
