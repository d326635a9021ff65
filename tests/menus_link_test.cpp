// The link display of both front ends for every code CSR20 can report.
#include <gtest/gtest.h>

#include "base/model/register_model.h"
#include "base/ui/screen.h"
#include "core/main_menus.h"
#include "link_script.h"

namespace {

// The code goes into bits 27 to 30 and is masked to four bits so it cannot reach bit 31, which is
// set here on purpose: code 8 gives 0xC0411000.
uint32_t csr20_with_code(uint32_t code) {
    // Other bits set around the field, which the display must ignore.
    return 0x80011000u | (code & 0xF) << 27 | 0x00400000u;
}

}  // namespace

class ExpertMenuLink : public LinkScriptTest {};
class BasicMenuLink : public LinkScriptTest {};

TEST_F(ExpertMenuLink, PanelShowsSpeedAndDuplexOrBlinkingDots) {
    struct Case {
        uint32_t code;
        const char* speed;
        const char* duplex;
        uint8_t attr;
    };
    // A code with exactly one bit set names a link; zero and codes with several bits set must give
    // dots. 0x9F is 0x1F plus the blink bit 0x80.
    const Case cases[] = {
        {1, "10 ", "Half", 0x1F}, {2, "10 ", "Full", 0x1F}, {4, "100", "Half", 0x1F}, {8, "100", "Full", 0x1F},
        {0, "...", "... ", 0x9F}, {3, "...", "... ", 0x9F}, {12, "...", "... ", 0x9F}, {15, "...", "... ", 0x9F},
    };
    start_scripted(maker_card(0x31));
    draw_port_panel();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        // Cells left over from another state must be overwritten in full.
        put_string("XXXX", 18, 21, 0x07);
        put_string("XXXX", 20, 21, 0x07);
        // The lambda outlives this pass, but c refers to an element of cases, which lasts until
        // the test ends.
        script->csr20 = [&c] { return csr20_with_code(c.code); };
        // Drops the accesses made by the setup and the panel drawing, so the count below covers
        // show_panel_link alone.
        clear_trace();
        show_panel_link();
        // Speed is three cells wide, so the fourth X at column 24 must survive: code 1 leaves "10
        // X".
        EXPECT_EQ(screen_text(18, 21, 4), std::string(c.speed) + "X");
        EXPECT_EQ(screen_text(20, 21, 4), c.duplex);
        for (int col = 21; col < 21 + 3; ++col) EXPECT_EQ(screen_attr(18, col), c.attr) << col;
        for (int col = 21; col < 21 + 4; ++col) EXPECT_EQ(screen_attr(20, col), c.attr) << col;
        EXPECT_EQ(screen_attr(18, 24), 0x07);
        // Must be fatal, because the next lines index entry 0.
        ASSERT_EQ(csr_trace().size(), 1u);  // one read of CSR20, nothing written
        EXPECT_EQ(csr_trace()[0].kind, 'R');
        EXPECT_EQ(csr_trace()[0].port, io_base + 0xA0);
    }
}

TEST_F(BasicMenuLink, PortFieldShowsNegotiatedLinkOrBlinkingDots) {
    struct Case {
        uint32_t code;
        const char* text;
        uint8_t attr;
    };
    // Each text is padded to 15 cells, so a short one also wipes the tail of a longer one.
    const Case cases[] = {
        {1, "10 Half Duplex ", 0x1B}, {2, "10 Full Duplex ", 0x1B}, {4, "100 Half Duplex", 0x1B},
        {8, "100 Full Duplex", 0x1B}, {0, "...            ", 0x9F}, {6, "...            ", 0x9F},
        {9, "...            ", 0x9F},
    };
    start_scripted(maker_card(0x31));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        // Sixteen cells are filled, one more than the field: column 65 is the guard that must keep
        // its X and 0x07.
        put_string("XXXXXXXXXXXXXXXX", 17, 50, 0x07);
        script->csr20 = [&c] { return csr20_with_code(c.code); };
        show_nic_link();
        EXPECT_EQ(screen_text(17, 50, 16), std::string(c.text) + "X");
        for (int col = 50; col < 65; ++col) EXPECT_EQ(screen_attr(17, col), c.attr) << col;
        EXPECT_EQ(screen_attr(17, 65), 0x07);
    }
}
