/*
 * Calls the text-screen drawing routines on a booted program and compares the cells they leave in
 * video memory, 25 rows of 80, each a character byte followed by an attribute byte. The fixture
 * boots a card before each of its tests, so every one begins on a fresh screen. The number
 * formatting check at the end needs neither card nor screen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/ui/screen.h"
#include "program_fixture.h"

class ScreenTest : public ProgramTest {
protected:
    void SetUp() override { boot_card(maker_card(0x31)); }
    // Unchecked offset: row 10, column 20 gives (10 * 80 + 20) * 2 = 1640, and the attribute is
    // the byte after it.
    uint8_t ch(int r, int c) const { return video_base[(r * 80 + c) * 2]; }
};

TEST_F(ScreenTest, PutStringWrapsToNextRowAndClipsAtEndOfScreen) {
    // Columns 75 to 79 take five letters, so the other three start row 4 and column 3 there keeps
    // its old attribute.
    put_string("ABCDEFGH", 3, 75, 0x1E);
    EXPECT_EQ(screen_text(3, 75, 5), "ABCDE");
    EXPECT_EQ(screen_text(4, 0, 3), "FGH");
    EXPECT_EQ(screen_attr(4, 2), 0x1E);
    EXPECT_EQ(screen_attr(4, 3), 0x07);
    // A text running past the last cell stops there; nothing beyond the array is touched.
    uint8_t guard = video_base[4000];
    // Z would land at offset 25 * 80 * 2 = 4000, the guard byte.
    put_string("XYZ", 24, 78, 0x17);
    EXPECT_EQ(screen_text(24, 78, 2), "XY");
    EXPECT_EQ(video_base[4000], guard);
    // Row 25, column 0 is that same offset 4000, so the character must be dropped.
    put_char('Q', 25, 0, 0x17);
    set_attr_run(24, 79, 5, 0x4B);
    EXPECT_EQ(screen_attr(24, 79), 0x4B);
    EXPECT_EQ(video_base[4000], guard);
}

TEST_F(ScreenTest, SetAttrRunChangesOnlyAttributesAndNothingForZeroCount) {
    put_string("MENU", 5, 10, 0x1B);
    set_attr_run(5, 10, 0, 0x4B);
    EXPECT_EQ(screen_attr(5, 10), 0x1B);
    set_attr_run(5, 11, 2, 0x4B);
    EXPECT_EQ(screen_text(5, 10, 4), "MENU");
    EXPECT_EQ(screen_attr(5, 10), 0x1B);
    EXPECT_EQ(screen_attr(5, 11), 0x4B);
    EXPECT_EQ(screen_attr(5, 12), 0x4B);
    EXPECT_EQ(screen_attr(5, 13), 0x1B);
}

TEST_F(ScreenTest, DrawBoxFrameFillAndNarrowBoxes) {
    put_string("xxxx", 11, 21, 0x20);
    draw_box(10, 20, 13, 25, 0x1E, 0);
    EXPECT_EQ(ch(10, 20), 0xC9);
    EXPECT_EQ(ch(10, 21), 0xCD);
    EXPECT_EQ(ch(10, 25), 0xBB);
    EXPECT_EQ(ch(12, 20), 0xBA);
    EXPECT_EQ(ch(13, 20), 0xC8);
    EXPECT_EQ(ch(13, 25), 0xBC);
    EXPECT_EQ(screen_text(11, 21, 4), "xxxx");  // fill 0 leaves the interior
    EXPECT_EQ(screen_attr(11, 21), 0x20);

    draw_box(10, 20, 13, 25, 0x1E, 1);
    EXPECT_EQ(screen_text(11, 21, 4), "    ");
    EXPECT_EQ(screen_attr(11, 21), 0x1E);

    // Width 1: the corners side by side, nothing between and nothing filled.
    put_string("y", 6, 40, 0x07);
    // The y at column 40 lies under the left edge, so the frame replaces it.
    draw_box(5, 40, 7, 41, 0x1E, 1);
    EXPECT_EQ(ch(5, 40), 0xC9);
    EXPECT_EQ(ch(5, 41), 0xBB);
    EXPECT_EQ(ch(6, 40), 0xBA);
    EXPECT_EQ(ch(6, 41), 0xBA);
    EXPECT_EQ(ch(7, 40), 0xC8);
    EXPECT_EQ(ch(7, 41), 0xBC);
    // Height 1: the bottom row follows the top row directly.
    draw_box(20, 0, 21, 3, 0x1E, 1);
    EXPECT_EQ(ch(20, 0), 0xC9);
    EXPECT_EQ(ch(21, 0), 0xC8);
    EXPECT_EQ(ch(21, 3), 0xBC);
}

TEST_F(ScreenTest, ExplodeBoxDrawsTheFramesFromTheCentre) {
    // The three frames of a 6-row window, drawn one over the other.
    draw_box(11, 37, 13, 47, 0x1E, 0);
    // Each frame grows by one row and six columns on every side: left edge 37, 31, 25.
    draw_box(10, 31, 14, 53, 0x1E, 0);
    draw_box(9, 25, 15, 59, 0x1E, 0);
    std::vector<uint8_t> expected(video_base, video_base + 4000);
    clear_window(0, 0, 24, 79);
    // The left argument is 24, yet the last frame stands at column 25.
    explode_box(9, 24, 15, 59);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), video_base));
}

TEST_F(ScreenTest, ExplodeBoxFullScreenEndsOnColumnsOneToSeventyNine) {
    explode_box(0, 0, 24, 79);
    EXPECT_EQ(ch(0, 1), 0xC9);
    EXPECT_EQ(ch(0, 79), 0xBB);
    EXPECT_EQ(ch(24, 1), 0xC8);
    EXPECT_EQ(ch(24, 79), 0xBC);
    EXPECT_EQ(ch(12, 0), ' ');
    EXPECT_EQ(screen_attr(12, 0), 0x07);
    // The first frame: rows 11-13 around column 40.
    EXPECT_EQ(ch(11, 40), 0xCD);
    // Later frames are drawn unfilled, so the first one's top edge and blank middle survive.
    EXPECT_EQ(ch(12, 40), ' ');
}

// Zero gives a blank field, not a 0 digit, while 65535 uses all five places.
TEST(FormatUint5, RightAlignedFiveCharacterField) {
    struct Case { uint16_t value; const char* text; };
    const Case cases[] = {{0, "     "}, {7, "    7"}, {10, "   10"}, {12345, "12345"}, {65535, "65535"}};
    for (const Case& c : cases) {
        // The x filler exposes a missing pad or terminator.
        char buf[8] = "xxxxxxx";
        EXPECT_STREQ(format_uint5(c.value, buf), c.text);
    }
}
