// The hex editor over "c46.pkt": the file's bytes on screen, typed over two digits at
// a time, saved with W or dropped with Esc. The EEPROM is not touched.
#include <new>
#include <string>

#include "base/eeprom/serial_eeprom.h"
#include "base/hw/timer_tick.h"
#include "base/ui/keyboard.h"
#include "base/ui/screen.h"
#include "eeprom/eeprom_access.h"
#include "eeprom/image_file.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t ATTR_CURSOR = 0x4B;
constexpr uint8_t ATTR_PLAIN = 0x07;
constexpr int SAVE_ECHO_MS = 3;

// Must give the same cells as mark_dump_byte, which colours the digits that are put here.
int16_t digit_row(int i) { return static_cast<int16_t>(6 + i / 16); }
int16_t digit_col(int i) { return static_cast<int16_t>(3 * (i % 16)); }

void save(const uint8_t* buffer) {
    set_cursor(16, 0);
    for (int i = 0; i < eeprom_size; ++i) {
        if (i % 16 == 0) console_printf("\n");
        console_printf("%02x ", buffer[i]);
        delay_ms(SAVE_ECHO_MS);
    }
    std::string problem;
    fileio::FileInFolder file;
    open_image_file(IMAGE_FILE_NAME, file, problem);
    ImageFileLock lock;
    // The lock is made only in a folder whose file is to be replaced.
    if (file.replaceable(problem)) {
        if (!lock_for_screen(lock, file, LockFor::writing)) return;
        if (replace_image_file(file, buffer, eeprom_size, false, problem)) return;
    }
    console_printf("\nCan't write c46.pkt: %s!", problem.c_str());
    wait_key();
}

// digits tells which half of the byte under the cursor comes next: 0 for the high digit, 1 for the
// low one. The buffer is changed in place, so leaving with Esc simply means that it is never
// written.
void edit_loop(uint8_t* buffer) {
    int cursor = 0;
    int digits = 0;
    const int last = eeprom_size - 1;
    mark_dump_byte(0, ATTR_CURSOR);
    for (;;) {
        if (!key_waiting()) continue;
        read_key();
        // Keys without a character, such as the arrows, are told apart by scan code. Each of them
        // also ends a half-typed byte, so the next digit starts a new one.
        if (key_ascii == 0) {
            digits = 0;
            int moved = cursor;
            if (key_scan == SCAN_UP) moved -= 16;
            else if (key_scan == SCAN_DOWN) moved += 16;
            else if (key_scan == SCAN_LEFT) moved -= 1;
            else if (key_scan == SCAN_RIGHT) moved += 1;
            else continue;
            mark_dump_byte(cursor, ATTR_PLAIN);
            // Moves stop at the ends instead of wrapping: up from byte 5 would be -11 and goes to
            // byte 0, and down from the last row goes to the last byte.
            cursor = moved < 0 ? 0 : (moved > last ? last : moved);
            mark_dump_byte(cursor, ATTR_CURSOR);
            continue;
        }
        if (key_ascii == 'W' || key_ascii == 'w') {
            save(buffer);
            return;
        }
        if (key_ascii == CHAR_ESC) return;
        if (key_ascii == CHAR_TAB || key_ascii == CHAR_ENTER) continue;
        int value = hex_digit_value(key_ascii);
        if (value < 0) continue;
        auto typed = static_cast<uint8_t>(key_ascii);
        if (digits == 0) {
            put_char(typed, digit_row(cursor), digit_col(cursor), ATTR_CURSOR);
            // The first digit is stored as a complete value and the second one shifts it up: 7 and
            // then F give 07h and then 7 * 16 + 15 = 7Fh. If no second digit follows, 07h remains.
            buffer[cursor] = static_cast<uint8_t>(value);
            digits = 1;
        } else {
            put_char(typed, digit_row(cursor), static_cast<int16_t>(digit_col(cursor) + 1), ATTR_CURSOR);
            buffer[cursor] = static_cast<uint8_t>(buffer[cursor] * 16 + value);
            mark_dump_byte(cursor, ATTR_PLAIN);
            digits = 0;
            // On the last byte the cursor stays, and further digits type over that byte again.
            if (cursor < last) ++cursor;
            mark_dump_byte(cursor, ATTR_CURSOR);
        }
    }
}

}  // namespace

// Owns the buffer for the whole session, so each way out after the allocation has to delete it.
void edit_image_file() {
    uint8_t* buffer = new (std::nothrow) uint8_t[EDIT_BUFFER_SIZE];
    if (buffer == nullptr) {
        // Nothing can be edited without the buffer; the key lets the message be read.
        console_printf("Allocation Failed !\n");
        wait_key();
        return;
    }
    clear_window(0, 0, 24, 79);
    set_cursor(5, 0);
    // A byte the file does not reach is FFh.
    for (int i = 0; i < EDIT_BUFFER_SIZE; ++i) buffer[i] = 0xFF;
    ImageProblem problem;
    ImageRead got = read_image_file(IMAGE_FILE_NAME, eeprom_size, buffer, problem);
    if (got == ImageRead::missing) {
        console_printf("Can't find c46.pkt!");
        wait_key();
        delete[] buffer;
        return;
    }
    // A short file is accepted: the values it has are in the buffer and the rest keeps the FFh
    // fill. Saving then writes a file of full length.
    if (got != ImageRead::ok && got != ImageRead::short_file) {
        // A byte the file holds but that is not a value cannot be shown or saved.
        console_printf("%s!", image_problem_text(problem).c_str());
        wait_key();
        delete[] buffer;
        return;
    }
    // Printed without a separator in mid-row, unlike the dump, because the cursor's column is
    // computed as 3 * (i % 16) over the whole row.
    for (int i = 0; i < eeprom_size; ++i) {
        if (i % 16 == 0) console_printf("\n");
        console_printf("%02x ", buffer[i]);
    }
    set_cursor(1, 0);
    console_printf("\n Press 'W' to Save !!");
    console_printf("\n\n Press 'Esc' to Abort !!");
    edit_loop(buffer);
    delete[] buffer;
}
