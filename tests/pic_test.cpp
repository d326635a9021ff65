// The PC's two interrupt controllers as both machines model them: vectors, masks, end of
// interrupt, level-triggered lines, the cascade and the AT wiring of line 2.
#include <gtest/gtest.h>

#include "machines/pic.h"

namespace {

// Both controllers with every line unmasked.
Pic open_pic(bool at_board = true) {
    Pic p;
    p.set_line2_as_line9(at_board);
    p.write_port(0x21, 0x00);
    p.write_port(0xA1, 0x00);
    return p;
}

void eoi(Pic& p, bool slave) {
    if (slave) p.write_port(0xA0, 0x20);
    p.write_port(0x20, 0x20);
}

}  // namespace

TEST(SimPic, EveryLineArrivesOnItsVector) {
    for (int line = 0; line <= 15; ++line) {
        SCOPED_TRACE(line);
        Pic p = open_pic(false);
        p.set_level(line, true);
        EXPECT_TRUE(p.output_active());
        int expected = line < 8 ? 0x08 + line : 0x70 + line - 8;
        EXPECT_EQ(p.acknowledge(), expected);
        p.set_level(line, false);
        eoi(p, line >= 8);
        EXPECT_FALSE(p.output_active());
        EXPECT_EQ(p.in_service(0), 0);
        EXPECT_EQ(p.in_service(1), 0);
    }
}

TEST(SimPic, LineTwoIsLineNineOnAnAtBoardOnly) {
    Pic at = open_pic(true);
    at.set_level(2, true);
    EXPECT_EQ(at.acknowledge(), 0x71);
    EXPECT_EQ(at.in_service(1), 0x02);
    EXPECT_EQ(at.in_service(0), 0x04) << "the cascade input is in service on the master";

    Pic xt = open_pic(false);
    xt.set_level(2, true);
    EXPECT_EQ(xt.acknowledge(), 0x0A);
    EXPECT_EQ(xt.in_service(0), 0x04);
    EXPECT_EQ(xt.in_service(1), 0x00);
    // Beside the cascade: a slave request goes first, then line 2 itself.
    xt.set_level(2, false);
    xt.write_port(0x20, 0x20);
    xt.set_level(2, true);
    xt.set_level(11, true);
    EXPECT_EQ(xt.acknowledge(), 0x73);
    xt.set_level(11, false);
    eoi(xt, true);
    EXPECT_EQ(xt.acknowledge(), 0x0A);
}

TEST(SimPic, AMaskedRequestWaitsUntilUnmasked) {
    Pic p = open_pic();
    p.write_port(0xA1, 0x08);  // line 11 masked at the slave
    p.set_level(11, true);
    EXPECT_FALSE(p.output_active());
    EXPECT_EQ(p.acknowledge(), -1);
    p.write_port(0xA1, 0x00);
    EXPECT_TRUE(p.output_active());
    p.write_port(0x21, 0x04);  // now the cascade input is masked at the master
    EXPECT_FALSE(p.output_active());
    p.write_port(0x21, 0x00);
    EXPECT_EQ(p.acknowledge(), 0x73);

    // An edge (the timer) is latched while masked and taken once unmasked.
    Pic q = open_pic();
    q.write_port(0x21, 0x01);
    q.pulse(0);
    EXPECT_FALSE(q.output_active());
    q.write_port(0x21, 0x00);
    EXPECT_EQ(q.acknowledge(), 0x08);
    q.write_port(0x20, 0x20);
    EXPECT_FALSE(q.output_active()) << "an edge is taken once";
}

TEST(SimPic, ALevelLineStillAssertedAfterTheEndOfInterruptRequestsAgain) {
    Pic p = open_pic();
    p.set_level(5, true);
    EXPECT_EQ(p.acknowledge(), 0x0D);
    EXPECT_FALSE(p.output_active()) << "in service blocks the same line";
    p.write_port(0x20, 0x20);
    EXPECT_TRUE(p.output_active());
    EXPECT_EQ(p.acknowledge(), 0x0D);
    p.set_level(5, false);
    p.write_port(0x20, 0x20);
    EXPECT_FALSE(p.output_active());
}

TEST(SimPic, PriorityAndNesting) {
    Pic p = open_pic();
    p.set_level(5, true);
    p.set_level(3, true);
    EXPECT_EQ(p.acknowledge(), 0x0B) << "the lower line number first";
    EXPECT_EQ(p.acknowledge(), -1) << "line 5 waits for the end of line 3";
    p.pulse(0);
    EXPECT_EQ(p.acknowledge(), 0x08) << "the timer nests above line 3";
    p.write_port(0x20, 0x20);  // ends the timer (the highest in service)
    EXPECT_EQ(p.in_service(0), 0x08);
    p.set_level(3, false);
    p.write_port(0x20, 0x20);
    EXPECT_EQ(p.acknowledge(), 0x0D);
    // A slave line in service blocks the master's lower-priority lines too.
    Pic q = open_pic();
    q.set_level(9, true);
    q.set_level(4, true);
    EXPECT_EQ(q.acknowledge(), 0x71);
    EXPECT_EQ(q.acknowledge(), -1);
    q.set_level(9, false);
    eoi(q, true);
    EXPECT_EQ(q.acknowledge(), 0x0C);
}

TEST(SimPic, MasksReadBackAndTheBiosDefault) {
    Pic p;
    EXPECT_EQ(p.read_port(0x21), 0xB8);
    EXPECT_EQ(p.read_port(0xA1), 0xFF);
    p.write_port(0x21, 0x5A);
    p.write_port(0xA1, 0xA5);
    EXPECT_EQ(p.read_port(0x21), 0x5A);
    EXPECT_EQ(p.read_port(0xA1), 0xA5);
}
