// Menus: the highlight bar and the key-dispatch loop the main menus share.
#pragma once

#include <cstdint>
#include <functional>

// Moves the bar of a menu whose item i is the width cells from (first_row + i, col):
// Down and Right to the next item, Up and Left to the one before, both wrapping.
// Returns the new current item; any other scan code changes nothing.
int16_t menu_move(uint16_t scan, int16_t current, int16_t count, int16_t first_row, int16_t col,
                  int16_t width, uint8_t normal_attr);

// One entry of a menu: the function key that runs it and what it runs (nothing when
// run is null: the screen is still saved, handed to before_entry and restored).
struct MenuEntry {
    uint16_t scan;
    void (*run)();
};

struct Menu {
    const MenuEntry* entries;
    int16_t entry_count;  // entries whose function keys act
    int16_t item_count;   // the first item_count entries are the rows the bar moves over
    int16_t first_row;
    int16_t col;
    int16_t width;
    uint8_t normal_attr;
    void (*idle)();          // on every pass of the loop, key or not; may be null
    void (*before_entry)();  // after the screen is saved, before the entry runs; may be null
    void (*after_entry)();   // after the screen is restored; may be null
};

// The common polling loop: the arrows move the bar, an entry's function key or Enter
// on the current item runs that entry over the saved screen, Esc leaves. The current
// item starts at 0 and stays where it was across entries.
void run_menu(const Menu& menu);

// A pop-up menu of items with a help window.
struct ItemMenu {
    int16_t item_count;
    int16_t first_row;
    int16_t col;
    int16_t width;
    uint8_t normal_attr;
    void (*help)();                     // F1
    void (*run_item)(int16_t item);     // Enter on the current item
    std::function<void()> before_item;  // before the screen is saved for an item; may be empty
    std::function<void()> after_key;    // after every key read, Esc included; may be empty
};

// Its polling loop: the arrows move the bar, F1 shows the help and Enter runs the
// current item, each over the saved screen; Esc leaves. The current item starts at 0.
void run_item_menu(const ItemMenu& menu);
