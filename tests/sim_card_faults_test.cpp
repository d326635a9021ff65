// The card's faults: the catalogue as the "faults" command lists it, each name
// switching its own fault alone, and names from outside taken exactly as written.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machines/sim/card/faults.h"
#include "sim_card_bench.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string listed(const sim::FaultInfo& f, bool on) {
    return std::string(on ? "on  " : "off ") + f.name + " (" + f.piece + "): " + f.what;
}

// Faults from the machine file and from the control command, one switched on and
// off again: the listing is the catalogue, line by line in its order, each marked
// as it stands now.
TEST(SimCardFaults, ListingIsTheCatalogueInOrderWithEachSwitch) {
    sim::CardConfig card;
    card.faults = {sim::Fault::eeprom_bad_word, sim::Fault::dead_card, sim::Fault::tx_jabber};
    sim::SimPc pc(simcard::one_card(card));
    pc.use_manual_clock();
    EXPECT_EQ(pc.control("fault rx-runt on"), "ok fault rx-runt on");
    EXPECT_EQ(pc.control("fault tx-jabber off"), "ok fault tx-jabber off");
    const std::set<std::string> on = {"eeprom-bad-word", "dead-card", "rx-runt"};

    std::vector<std::string> lines = lines_of(pc.control("faults"));
    auto catalogue = sim::fault_catalogue();
    ASSERT_EQ(lines.size(), catalogue.size() + 1);
    EXPECT_EQ(lines[0], "ok");
    std::vector<std::string> sections;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const sim::FaultInfo& f = catalogue[i];
        EXPECT_EQ(lines[i + 1], listed(f, on.count(f.name) != 0)) << "line " << i + 1;
        if (sections.empty() || sections.back() != f.piece) sections.emplace_back(f.piece);
    }
    // One section per piece of the card, each fault under its own.
    const std::vector<std::string> pieces = {"serial EEPROM chip", "status", "DMA", "filter",
                                             "timer", "power management", "cable", "transceiver"};
    EXPECT_EQ(sections, pieces);
    // The text as technicians and their scripts have it.
    EXPECT_EQ(lines[1], "off eeprom-write-protect (serial EEPROM chip): write-protect pin held active: writes are "
                        "ignored and the chip answers ready at once");
    const std::size_t dead_card = static_cast<std::size_t>(sim::find_fault("dead-card") - catalogue.data());
    EXPECT_EQ(lines[dead_card + 1], "on  dead-card (status): the controller does not answer: every register reads FFFFFFFFh, "
                        "nothing completes");
    EXPECT_EQ(lines.back(), "off filter-passes-multicast (transceiver): the address filter lets every group-address "
                            "frame in (a stuck filter bit)");
}

// Each name reaches its own fault and no other, switched on alone and switched off
// among all the others.
TEST(SimCardFaults, EachNameSwitchesItsOwnFaultAlone) {
    auto catalogue = sim::fault_catalogue();
    sim::Faults all_on;
    for (const sim::FaultInfo& f : catalogue) ASSERT_TRUE(all_on.set(f.name, true)) << f.name;
    for (const sim::FaultInfo& f : catalogue) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sim::find_fault(f.name), &f);
        sim::Faults alone;
        ASSERT_TRUE(alone.set(f.name, true));
        ASSERT_TRUE(all_on.set(f.name, false));
        for (const sim::FaultInfo& other : catalogue) {
            EXPECT_EQ(alone.on(other.fault), &other == &f) << other.name;
            EXPECT_EQ(all_on.on(other.fault), &other != &f) << other.name;
        }
        ASSERT_TRUE(alone.set(f.name, false));
        EXPECT_FALSE(alone.any());
        ASSERT_TRUE(all_on.set(f.name, true));
    }
}

// A name that is not the catalogue's, however near, switches nothing and leaves what
// was on; the control command says why.
TEST(SimCardFaults, NamesFromOutsideAreTakenExactly) {
    for (const char* name : {"", "dead_card", "Dead-card", "DEAD-CARD", "dead-card ", " dead-card", "dead-car",
                             "dead-cards", "dead-card\n", "dead", "rx-runt-"}) {
        SCOPED_TRACE(testing::Message() << '"' << name << '"');
        sim::Faults faults;
        ASSERT_TRUE(faults.set("rx-runt", true));
        EXPECT_FALSE(faults.set(name, true));
        EXPECT_FALSE(faults.set(name, false));
        EXPECT_EQ(sim::find_fault(name), nullptr);
        for (const sim::FaultInfo& f : sim::fault_catalogue())
            EXPECT_EQ(faults.on(f.fault), f.fault == sim::Fault::rx_runt) << f.name;
    }

    sim::SimPc pc(simcard::one_card(sim::CardConfig{}));
    pc.use_manual_clock();
    struct Command {
        const char* command;
        const char* answer;
    };
    const Command commands[] = {
        {"fault dead_card on", "error: no fault dead_card (\"faults\" lists them)"},
        {"fault Dead-card on", "error: no fault Dead-card (\"faults\" lists them)"},
        {"fault dead-card maybe", "error: usage: fault NAME on|off, or faults"},
        {"fault dead-card", "error: usage: fault NAME on|off, or faults"},
        {"fault dead-card on now", "error: usage: fault NAME on|off, or faults"},
        {"faults dead-card", "error: usage: fault NAME on|off, or faults"},
    };
    for (const Command& c : commands) EXPECT_EQ(pc.control(c.command), c.answer) << c.command;
    for (const std::string& line : lines_of(pc.control("faults")))
        EXPECT_NE(line.rfind("on ", 0), 0u) << "nothing was switched on: " << line;
}

}  // namespace
