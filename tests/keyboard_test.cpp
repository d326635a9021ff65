#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "base/ui/keyboard.h"
#include "base/ui/menu.h"
#include "base/ui/screen.h"
#include "base/ui/screen_stack.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"

class KeyboardTest : public ProgramTest {
protected:
    void SetUp() override { boot_card(maker_card(0x31)); }
};

TEST_F(KeyboardTest, MenuMoveWrapsAndMovesOnlyTheBar) {
    struct Case { uint16_t scan; int16_t from, count, to; };
    const Case cases[] = {
        {SCAN_DOWN, 4, 5, 0}, {SCAN_UP, 0, 5, 4}, {SCAN_RIGHT, 1, 5, 2}, {SCAN_LEFT, 1, 5, 0},
        {SCAN_DOWN, 0, 1, 0}, {SCAN_UP, 0, 1, 0}, {SCAN_F1, 2, 5, 2}, {0x47, 3, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scan " << c.scan << " from " << c.from);
        for (int i = 0; i < 5; ++i) put_string("item", static_cast<int16_t>(10 + i), 20, 0x1B);
        set_attr_run(static_cast<int16_t>(10 + c.from), 20, 4, MENU_HILITE_ATTR);
        int16_t now = menu_move(c.scan, c.from, c.count, 10, 20, 4, 0x1B);
        EXPECT_EQ(now, c.to);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(screen_attr(10 + i, 20), i == c.to ? MENU_HILITE_ATTR : 0x1B) << "row " << i;
            EXPECT_EQ(screen_attr(10 + i, 23), i == c.to ? MENU_HILITE_ATTR : 0x1B) << "row " << i;
            EXPECT_EQ(screen_text(10 + i, 20, 4), "item");
        }
    }
}

TEST_F(KeyboardTest, KeysArriveAsCharacterAndScanCode) {
    hosted::key_push(0, 0x48);   // Up
    hosted::key_push(0x0D, 0x1C);  // Enter
    hosted::key_push(0, 0x3B);   // F1 through the DOS read: 0, then the scan code
    hosted::key_push('y', 0x15);
    ASSERT_TRUE(key_waiting());
    read_key();
    EXPECT_EQ(key_ascii, 0);
    EXPECT_EQ(key_scan, 0x48);
    read_key();
    EXPECT_EQ(key_ascii, 13);
    EXPECT_EQ(key_scan, 0x1C);
    EXPECT_EQ(wait_key(), 0);
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(wait_key(), 0x3B);
    EXPECT_EQ(wait_key(), 'y');
    EXPECT_FALSE(key_waiting());
}

TEST_F(KeyboardTest, RestoreReturnsTheScreenByteForByte) {
    put_string("menu", 5, 5, 0x1B);
    set_attr_run(5, 5, 2, MENU_HILITE_ATTR);
    std::vector<uint8_t> before(video_base, video_base + 4000);
    save_screen();
    draw_box(0, 0, 24, 79, 0x1E, 1);
    restore_screen();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), video_base));
    EXPECT_EQ(screen_stack_depth, 0u);
}

TEST_F(KeyboardTest, EighthSaveIsRefusedAndItsRestoreTakesNoOtherCopy) {
    for (int level = 0; level < SCREEN_STACK_DEPTH; ++level) {
        put_char(static_cast<uint8_t>('0' + level), 0, 0, 0x07);
        save_screen();
    }
    EXPECT_EQ(screen_stack_depth, 7u);
    set_cursor(2, 0);
    put_char('7', 0, 0, 0x07);
    hosted::key_push('x', 0x2D);  // the key the refusal waits for
    save_screen();
    EXPECT_EQ(screen_stack_depth, 7u);
    EXPECT_EQ(screen_text(2, 0, 14), "Buffer full!!!");
    EXPECT_EQ(screen_text(6, 2, 14), "Buffer full!!!");  // 24 copies: 336 cells, up to row 6
    EXPECT_EQ(screen_text(6, 16, 1), " ");
    EXPECT_FALSE(key_waiting());                          // the key was taken

    restore_screen();  // pairs with the refused save: nothing popped
    EXPECT_EQ(screen_stack_depth, 7u);
    EXPECT_EQ(screen_text(0, 0, 1), "7");
    for (int level = SCREEN_STACK_DEPTH - 1; level >= 0; --level) {
        restore_screen();
        EXPECT_EQ(screen_text(0, 0, 1), std::string(1, static_cast<char>('0' + level)));
    }
    EXPECT_EQ(screen_stack_depth, 0u);
}

// The machine wakes an idle key check with its own lock held; were the wake-up to wait
// for the key lock, a crash handler that came while the key lock was held, and now
// waits for the machine's lock, would never end.
TEST(KeyWakeUp, TheMachinesWakeUpNeverWaitsForTheKeyLock) {
    std::unique_lock<std::mutex> held(hosted::key_lock());
    std::future<void> woken = std::async(std::launch::async, [] { hosted::wake_idle_key_wait(); });
    EXPECT_EQ(woken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    held.unlock();
    woken.wait();
}
