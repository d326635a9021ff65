/*
 * Runs menus by polling the keyboard and repainting only attributes, so the item texts must
 * already be on the screen. Both loops read a key, let menu_move recolour the bar for an arrow,
 * and run an item between save_screen and restore_screen, so whatever the item draws disappears
 * afterwards. They differ in how items are reached and in where their hooks sit around the save.
 */
#include "base/ui/menu.h"

#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"

int16_t menu_move(uint16_t scan, int16_t current, int16_t count, int16_t first_row, int16_t col,
                  int16_t width, uint8_t normal_attr) {
    if (scan == SCAN_DOWN || scan == SCAN_RIGHT) {
        // The old row gets its normal colour back before current changes, because current is what
        // locates that row.
        set_attr_run(static_cast<int16_t>(first_row + current), col, width, normal_attr);
        ++current;
        if (current >= count) current = 0;
    } else if (scan == SCAN_UP || scan == SCAN_LEFT) {
        set_attr_run(static_cast<int16_t>(first_row + current), col, width, normal_attr);
        --current;
        // With three items, Up from item 0 gives -1 and wraps to 2; Down from item 2 gives 3 and
        // wraps to 0.
        if (current < 0) current = static_cast<int16_t>(count - 1);
    } else {
        return current;
    }
    set_attr_run(static_cast<int16_t>(first_row + current), col, width, MENU_HILITE_ATTR);
    return current;
}

void run_item_menu(const ItemMenu& menu) {
    int16_t current = 0;
    for (bool open = true; open;) {
        if (!key_waiting()) continue;
        read_key();
        // A zero character marks a key known only by its scan code, such as an arrow or function
        // key.
        if (key_ascii == 0) {
            if (key_scan == SCAN_UP || key_scan == SCAN_DOWN || key_scan == SCAN_LEFT || key_scan == SCAN_RIGHT) {
                current = menu_move(key_scan, current, menu.item_count, menu.first_row, menu.col, menu.width,
                                    menu.normal_attr);
            } else if (key_scan == SCAN_F1) {
                save_screen();
                menu.help();
                restore_screen();
            }
        } else if (key_ascii == CHAR_ENTER) {
            // Runs before the save, so anything it changes on the screen is still there after the
            // restore.
            if (menu.before_item) menu.before_item();
            save_screen();
            menu.run_item(current);
            restore_screen();
        } else if (key_ascii == CHAR_ESC) {
            open = false;
        }
        if (menu.after_key) menu.after_key();
    }
}

void run_menu(const Menu& menu) {
    bool running = true;
    int16_t current = 0;
    while (running) {
        if (menu.idle != nullptr) menu.idle();
        const MenuEntry* chosen = nullptr;
        if (key_waiting()) {
            read_key();
            if (key_ascii == 0) {
                if (key_scan == SCAN_UP || key_scan == SCAN_DOWN || key_scan == SCAN_LEFT || key_scan == SCAN_RIGHT) {
                    current = menu_move(key_scan, current, menu.item_count, menu.first_row, menu.col, menu.width,
                                        menu.normal_attr);
                } else {
                    // Searches all entry_count entries, so keys of entries beyond the bar's rows
                    // work too; if two share a scan code, the later one wins.
                    for (int16_t i = 0; i < menu.entry_count; ++i)
                        if (menu.entries[i].scan == key_scan) chosen = &menu.entries[i];
                }
            } else if (key_ascii == CHAR_ENTER) {
                // Entries and rows share one index, so the entries must stand in the order of the
                // rows.
                chosen = &menu.entries[current];
            } else if (key_ascii == CHAR_ESC) {
                running = false;
            }
        }
        if (chosen != nullptr) {
            save_screen();
            // Runs after the save, unlike before_item above, so the restore also undoes what this
            // hook draws.
            if (menu.before_entry != nullptr) menu.before_entry();
            if (chosen->run != nullptr) chosen->run();
            restore_screen();
            if (menu.after_entry != nullptr) menu.after_entry();
        }
    }
}
