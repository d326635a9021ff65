// The status word the function tests expect in each situation they set up, judged as
// they judge it: (CSR5 OR FC005410h) against the expected value.
#include <functional>

#include "sim_card_bench.h"

using namespace simcard;

namespace {

struct Situation {
    const char* name;
    std::function<uint32_t(CardBench&)> provoke;  // returns the CSR5 value observed
    uint32_t expected;
};

uint32_t after_reset(CardBench& b) {
    b.bring_up();
    b.csr(0, 1);
    b.run_ms(100);
    return b.csr(5);
}

uint32_t idle_in_loopback(CardBench& b) {
    b.bring_up();
    b.csr(6, b.csr(6) | 0x4C8);
    b.run_ms(10);
    b.csr(5, 0xFFFFFFFF);
    return b.csr(5);
}

// A frame in internal loopback, interrupts as the loopback test enables them (all but
// the normal summary).
uint32_t looped_back(CardBench& b) {
    b.bring_up();
    b.csr(5, 0xFFFFFFFF);
    b.csr(6, b.csr(6) | 0x4C8);
    b.csr(7, 0xFFFEFFFF);
    b.run_ms(20);
    b.send(test_frame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, b.station, 256));
    return b.capture_at_interrupt();
}

// A frame to an address outside the filter: sent, not received.
uint32_t filtered_out(CardBench& b) {
    b.bring_up();
    b.csr(7, 0xFFFFFFFF);
    b.capture_at_interrupt();  // the setup frame's completion
    b.csr(6, b.csr(6) | 0x408);
    b.arm_test_frames(1);
    b.tx[0]->des1 -= 0x3FB;  // a 6-byte frame, padded on the way out
    b.csr(1, 0xFF);
    return b.capture_at_interrupt();
}

uint32_t both_stopped(CardBench& b) {
    b.bring_up();
    b.csr(7, 0xFFFFFFFF);
    b.capture_at_interrupt();
    b.csr(6, b.csr(6) & 0xFFFFDFFD);
    b.csr(1, 1);
    return b.capture_at_interrupt(10);
}

// One frame of 1281 + 1280 bytes whose second half is handed over later, with the
// short jabber limit: cut off.
uint32_t jabber(CardBench& b) {
    b.bring_up();
    b.arm_test_frames(2);
    b.csr(6, b.csr(6) | 0x200);
    b.tx[0]->des1 = 0xA1000501;
    b.tx[1]->des1 = 0xC1000500;
    b.tx[1]->des0 &= ~OWN;
    b.csr(1, 0xFF);
    b.run_ms(20);
    b.tx[1]->des0 |= OWN;
    b.csr(15, 4);
    b.csr(5, 0xFFFFFFFF);
    b.csr(7, 0xFFFFFFFF);
    b.csr(1, 1);
    uint32_t status = b.capture_at_interrupt(40);
    EXPECT_EQ(b.tx[0]->des0 & OWN, 0u);
    EXPECT_EQ(b.tx[1]->des0 & OWN, 0u);
    EXPECT_EQ(b.tx[1]->des0 & 0xB002, 0xB002u);
    return status;
}

uint32_t timer_expired(CardBench& b) {
    b.bring_up();
    b.csr(7, 0x8800);
    b.csr(5, 0xFFFFFFFF);
    b.csr(11, 0xFFFF0134);
    return b.capture_at_interrupt(100);
}

}  // namespace

TEST(SimCardStatus, ExpectedValuesOfTheFunctionTests) {
    const Situation situations[] = {
        {"software reset", after_reset, 0xFC005410},
        {"both processes running, nothing happened", idle_in_loopback, 0xFC665410},
        {"a frame sent and received in internal loopback", looped_back, 0xFC675455},
        {"a frame sent and not received", filtered_out, 0xFC675415},
        {"both processes stopped", both_stopped, 0xFC00D512},
        {"transmit jabber timeout", jabber, 0xFC07D41F},
        {"general-purpose timer expired", timer_expired, 0xFC66DC10},
    };
    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        CardBench bench;
        uint32_t status = s.provoke(bench);
        EXPECT_EQ(status | DONT_CARE, s.expected) << std::hex << "CSR5 read " << status;
    }
}

// The generations that skip the jabber part still answer the others alike.
TEST(SimCardStatus, SameValuesOnEveryGeneration) {
    const sim::CardConfig cards[] = {card_with(0x05), card_with(0x15), card_with(0x21), card_with(0x25),
                                     card_with(0x31, 0x0532), card_with(0x11, 0x0019, 0x1011)};
    for (const sim::CardConfig& c : cards) {
        SCOPED_TRACE(testing::Message() << "revision " << std::hex << int(c.revision) << " device " << c.device_id);
        using Provoke = uint32_t (*)(CardBench&);
        const std::pair<Provoke, uint32_t> checks[] = {
            {looped_back, 0xFC675455u}, {both_stopped, 0xFC00D512u}, {filtered_out, 0xFC675415u}};
        for (auto [provoke, expected] : checks) {
            CardBench bench(c);
            EXPECT_EQ(provoke(bench) | DONT_CARE, expected);
        }
    }
}

// A card whose processes never report stopped: stopping both sets no status bit, so
// nothing interrupts; the process states still read stopped.
TEST(SimCardStatus, StoppedNeverReportedLeavesBits1And8Clear) {
    sim::CardConfig card;
    card.faults = {sim::Fault::stopped_never_reported};
    CardBench b(card);
    EXPECT_EQ(both_stopped(b), 0u) << "no interrupt";
    uint32_t status = b.csr(5);
    EXPECT_EQ(status & 0x102, 0u) << std::hex << status;
    EXPECT_EQ((status >> 17) & 0x3F, 0u) << "both processes stopped";
}
