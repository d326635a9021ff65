// Copies of the screen for other threads (the control socket's "screen") are whole
// screens: never half of one and half of the next.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/hosted/hosted.h"
#include "platform/platform.h"

namespace {

// Every cell of the copy holds the same character and attribute.
bool one_screen(const hosted::ScreenCopy& c) {
    for (std::size_t i = 2; i < sizeof c.cells; i += 2)
        if (c.cells[i] != c.cells[0] || c.cells[i + 1] != c.cells[1]) return false;
    return true;
}

}  // namespace

TEST(ScreenCopy, ACopyIsAlwaysOneWholeScreen) {
    uint8_t* cells = video_memory(0xB800);
    hosted::screen().mono.store(false);
    constexpr int COPIES = 40;
    std::atomic<int> mixed{0};
    std::atomic<int> made{0};
    std::atomic<bool> seen[2] = {false, false};
    std::thread reader([&] {
        for (int i = 0; i < COPIES; ++i) {
            hosted::ScreenCopy copy;
            // The program's thread keeps coming to key checks: a generous bound that
            // it always meets, so that every copy is one it made.
            hosted::screen_copy(copy, 60000);
            if (!one_screen(copy)) ++mixed;
            if (copy.cells[0] == 'A') seen[0] = true;
            if (copy.cells[0] == 'B') seen[1] = true;
            ++made;
        }
    });
    // The program: draws a whole screen of A, asks for a key, a whole screen of B,
    // asks for a key, and so on, cell by cell as a menu is drawn.
    for (int round = 0; made.load() < COPIES; ++round) {
        uint8_t ch = round % 2 == 0 ? 'A' : 'B';
        for (std::size_t i = 0; i < VIDEO_BYTES; i += 2) {
            cells[i] = ch;
            cells[i + 1] = static_cast<uint8_t>(0x10 + round % 2);
        }
        hosted::screen_copy_point();
        if (round % 64 == 0) std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_TRUE(seen[0].load() || seen[1].load());
}

// The display thread never reads the cells itself: the program's thread copies them
// for it at the end of a platform operation, as they stand there, once per request.
TEST(DisplayFrame, TakenAtTheProgramsNextSafePointAsTheScreenStandsThere) {
    hosted::interrupts_init();  // this thread is the program's
    uint8_t* cells = video_memory(0xB800);
    hosted::screen().mono.store(false);
    hosted::ScreenCopy frame;
    hosted::take_display_frame(frame);  // asks; an earlier copy may be there
    cells[0] = 'A';
    { hosted::OpGuard op; }
    cells[0] = 'B';  // after the safe point: not in the copy
    std::thread display([&] { EXPECT_TRUE(hosted::take_display_frame(frame)); });
    display.join();
    EXPECT_EQ(frame.cells[0], 'A');
    std::thread again([&] { EXPECT_FALSE(hosted::take_display_frame(frame)) << "no safe point since"; });
    again.join();
    { hosted::OpGuard outer; { hosted::OpGuard inner; } }  // the outermost end is the point
    cells[0] = 'C';
    std::thread last([&] { EXPECT_TRUE(hosted::take_display_frame(frame)); });
    last.join();
    EXPECT_EQ(frame.cells[0], 'B');
}
