// The link: what the media registers select, what the cable and the far end allow,
// how CSR20 bits 30..27 and CSR12 bits 1 and 2 report it, and how long a change takes.
#include "card_names.h"
#include "sim_card_bench.h"

using namespace simcard;

namespace {

uint32_t link_code(CardBench& b) { return (b.csr(20) >> 27) & 0xF; }
uint32_t link_fail(CardBench& b) { return b.csr(12) & 6; }  // bit 1: 100 Mb/s, bit 2: 10 Mb/s

constexpr uint32_t NO_100 = 2, NO_10 = 4;

struct Media {
    const char* name;
    const char* cable;
    const char* partner;
    uint32_t csr6, csr14;  // the port selection's values
    uint32_t code;         // CSR20 bits 30..27
};

}  // namespace

TEST(SimCardLink, FollowsTheMediaChoiceTheCableAndTheFarEnd) {
    const Media cases[] = {
        {"AutoSense, loopback plug", "loopback", "auto", 0x01A8E202, 0xFFFFFFFF, 8},
        {"100 full, link probe", "loopback", "auto", 0x01A8E202, 0xFFFEFFFF, 8},
        {"100 full, no probe", "loopback", "auto", 0x01ACE202, 0xFFFEFF7F, 8},
        {"100 half, link probe", "loopback", "auto", 0x01A8E002, 0xFFFDFFFF, 4},
        {"100 half, no probe", "loopback", "auto", 0x01ACE002, 0xFFFDFF7F, 4},
        {"10 full", "loopback", "auto", 0x01A8E202, 0xFFFCFF7F, 2},
        {"10 half", "loopback", "auto", 0x01A8E002, 0xFFFCFFFF, 1},
        {"symbol port", "loopback", "auto", 0x018CE002, 0xFFFFFFFF, 4},
        {"MII port", "loopback", "auto", 0x000CE002, 0xFFFFFFFF, 4},
        {"AutoSense, far end fixed at 10 half", "loopback", "10hd", 0x01A8E202, 0xFFFFFFFF, 1},
        {"AutoSense, far end fixed at 100 half", "loopback", "100hd", 0x01A8E202, 0xFFFFFFFF, 4},
        {"100 half against a fixed 100 full", "loopback", "100fd", 0x01A8E002, 0xFFFDFFFF, 4},
        {"100 full against a fixed 10 full", "loopback", "10fd", 0x01A8E202, 0xFFFEFFFF, 0},
        {"10 full against a fixed 100 half", "loopback", "100hd", 0x01A8E202, 0xFFFCFFFF, 0},
        {"AutoSense, unplugged", "none", "auto", 0x01A8E202, 0xFFFFFFFF, 0},
        {"100 full, unplugged", "none", "auto", 0x01ACE202, 0xFFFEFF7F, 0},
    };
    for (const Media& m : cases) {
        SCOPED_TRACE(m.name);
        sim::CardConfig card;
        card.cable = simcard::cable_named(m.cable);
        card.partner = simcard::offer_named(m.partner);
        CardBench b(card);
        b.csr(14, m.csr14);
        b.csr(6, m.csr6);
        b.run_ms(100);
        EXPECT_EQ(link_code(b), m.code);
        uint32_t fail = m.code == 8 || m.code == 4 ? NO_10 : m.code ? NO_100 : NO_100 | NO_10;
        EXPECT_EQ(link_fail(b), fail);
    }
}

// A link change takes tens of milliseconds: down at once, up again well within the
// program's 400 ms link wait.
TEST(SimCardLink, AChangeDropsTheLinkForTensOfMilliseconds) {
    CardBench b;
    EXPECT_EQ(link_code(b), 8u) << "the link is up when the machine starts";
    b.csr(14, 0xFFFCFFFF);  // forced 10 Mb/s, half duplex
    EXPECT_EQ(link_code(b), 0u);
    EXPECT_EQ(link_fail(b), NO_100 | NO_10);
    b.run_ms(5);
    EXPECT_EQ(link_code(b), 0u);
    b.run_ms(95);
    EXPECT_EQ(link_code(b), 1u);
    EXPECT_EQ(link_fail(b), NO_100);
}

// Rewriting the same choice, a software reset or the program's CSR12 write leave an
// established link alone.
TEST(SimCardLink, InitializationKeepsAnEstablishedLink) {
    CardBench b;
    b.csr(6, 0x01A8E202);
    b.csr(14, 0xFFFFFFFF);
    b.csr(12, 0x00001000);
    b.csr(20, b.csr(20) | 0x00011000);
    b.bring_up(0x01A8E202);
    EXPECT_EQ(link_code(b), 8u);
    EXPECT_EQ(b.csr(20) & 0x00011000, 0x00011000u) << "the bits the program sets read back";
    EXPECT_EQ(b.csr(12) & 0x1000, 0x1000u);
}

TEST(SimCardLink, CableAndFarEndChangeWhileRunning) {
    CardBench b;
    struct Step {
        std::vector<std::string> words;
        const char* answer;
        uint32_t code_at_once, code_later;
    } steps[] = {
        {{"cable", "none"}, "ok cable none", 0, 0},
        {{"partner", "10fd"}, "ok partner 10fd", 0, 0},
        {{"cable", "loopback"}, "ok cable loopback", 0, 2},
        {{"partner", "auto"}, "ok partner auto", 0, 8},
        {{"cable", "idle"}, "ok cable idle", 0, 8},  // a network where nobody answers
        {{"cable", "loopback"}, "ok cable loopback", 0, 8},
        {{"cable", "loopback"}, "ok cable loopback", 8, 8},  // no change: the link stays
        {{"cable", "crossover"}, "error: cable must be none, loopback, idle or udp LOCAL REMOTE, not crossover", 8, 8},
        // A udp cable needs its two ends: the plug stays as it was.
        {{"cable", "udp"}, "error: cable must be none, loopback, idle or udp LOCAL REMOTE, not udp", 8, 8},
        {{"partner", "1000fd"}, "error: partner must be auto, 100fd, 100hd, 10fd or 10hd, not 1000fd", 8, 8},
        {{"partner"}, "error: usage: cable none|loopback|idle, cable udp LOCAL REMOTE, or partner auto|100fd|100hd|10fd|10hd", 8, 8},
        {{"speed", "10"}, "error: unknown command speed", 8, 8},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.answer);
        EXPECT_EQ(b.pc.card(0)->control(s.words), s.answer);
        EXPECT_EQ(link_code(b), s.code_at_once);
        b.run_ms(100);
        EXPECT_EQ(link_code(b), s.code_later);
    }
    EXPECT_EQ(b.pc.control("status"), "ok cable loopback partner auto link 100fd");
}

// Part of the port selection: with a link, the probe never sees both link-fail bits
// set within its 800 ms; without one it sees them at once.
TEST(SimCardLink, LinkProbeOutcome) {
    for (const char* cable : {"loopback", "none"}) {
        SCOPED_TRACE(cable);
        sim::CardConfig card;
        card.cable = simcard::cable_named(cable);
        CardBench b(card);
        b.csr(6, 0x01A8E202);
        b.csr(14, 0xFFFFFFFF);
        b.csr(12, 0x00001000);
        bool both_failed = false;
        for (int ms = 0; ms <= 800 && !both_failed; ++ms) {
            both_failed = link_fail(b) == (NO_100 | NO_10);
            b.run_ms(1);
        }
        EXPECT_EQ(both_failed, std::string(cable) == "none");
    }
}

// Internal loopback does not need a link.
TEST(SimCardLink, InternalLoopbackRunsWithoutALink) {
    sim::CardConfig card;
    card.cable = sim::CableKind::none;
    CardBench b(card);
    b.bring_up(OP_MODE_TESTS | 0x400);
    b.send(test_frame(b.station, b.station, 500));
    b.run_ms(1);
    EXPECT_EQ(b.tx[0]->des0, 0u);
    EXPECT_EQ(b.rx[0]->des0 >> 16, 504u);
}
