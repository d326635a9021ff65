// The address filter as the filter tests load it: one frame to each address of their
// table, received exactly when the filter mode says so.
#include <span>

#include "sim_card_bench.h"

using namespace simcard;

namespace {

struct Entry {
    char type;  // p: in the perfect list, h: its hash bit set, m: another multicast, o: other
    Address address;
};

// The filter tests' address table.
const Entry TABLE[] = {
    {'h', {0x7D, 0x48, 0x4D, 0xFD, 0xCC, 0x0A}}, {'o', {0x27, 0x21, 0x02, 0x03, 0xAD, 0xD2}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA2, 0x22}}, {'h', {0x6B, 0x46, 0x0A, 0x55, 0x2D, 0x7E}},
    {'o', {0x00, 0xE1, 0x42, 0x03, 0xAB, 0xCB}}, {'o', {0x00, 0xFE, 0x25, 0x00, 0x27, 0x00}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCB}}, {'h', {0xE7, 0xC1, 0x96, 0x36, 0x89, 0xDD}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCC}}, {'o', {0x20, 0x21, 0x02, 0x03, 0xA5, 0x52}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCB}}, {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCF}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA1, 0x12}}, {'o', {0x20, 0x21, 0x02, 0x03, 0xA4, 0x42}},
    {'m', {0x23, 0x21, 0x02, 0x03, 0xAA, 0xA2}}, {'m', {0x25, 0x21, 0x02, 0x03, 0xAB, 0xB2}},
    {'h', {0x61, 0xCC, 0x28, 0x55, 0xD3, 0xC7}}, {'m', {0x25, 0x21, 0x02, 0x03, 0xAC, 0xC2}},
    {'p', {0x00, 0x01, 0x02, 0x03, 0xAB, 0xCA}}, {'m', {0x27, 0x21, 0x02, 0x03, 0xAE, 0xE2}},
    {'o', {0x20, 0x21, 0x02, 0x03, 0xA3, 0x36}}, {'o', {0x42, 0x20, 0xF6, 0xA8, 0xAB, 0xED}},
};

// The hash index as the program computes it: the CRC register shifted left, no final
// complement, index bit j = register bit 31 - j.
unsigned hash_index(const Address& a, int bits) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : a) {
        for (int b = 0; b < 8; ++b) {
            bool top = c >> 31;
            c <<= 1;
            if (((byte >> b) & 1) != top) c ^= 0x04C11DB7u;
        }
    }
    unsigned index = 0;
    for (int j = 0; j < bits; ++j) index |= ((c >> (31 - j)) & 1u) << j;
    return index;
}

// Sends a frame to `to` in internal loopback; true when it was received.
bool received(CardBench& b, const Address& to) {
    b.send(test_frame(to, b.station, 128));
    b.run_ms(1);
    bool got = (b.rx[0]->des0 & OWN) == 0;
    b.reset_rings();
    b.csr(6, b.csr(6) & ~2u);  // back to the first receive descriptor
    b.csr(3, b.phys(b.rx[0]));
    b.csr(6, b.csr(6) | 2u);
    return got;
}

struct Mode {
    const char* name;
    uint32_t setup_control;
    uint32_t filter_bits;  // CSR6 bits 4 and 0 after the setup frame
    const char* receives;  // the entry types received
};

const Mode MODES[] = {
    {"perfect", SETUP_PERFECT, 0x00, "p"},
    {"inverse", SETUP_INVERSE, 0x10, "hmo"},
    {"hash", SETUP_HASH, 0x01, "h"},
};

// A card that ignores the setup frame's filter type takes every table as a perfect list.
const Mode MODES_TYPE_IGNORED[] = {
    {"perfect", SETUP_PERFECT, 0x00, "p"},
    {"inverse", SETUP_INVERSE, 0x00, "p"},
    {"hash", SETUP_HASH, 0x00, ""},
};

void check_modes(const sim::CardConfig& card, int hash_bits, std::span<const Mode> modes = MODES) {
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        CardBench b(card);
        b.bring_up();
        uint32_t before = b.csr(6);
        std::array<uint8_t, 96> table{};
        if (m.setup_control == SETUP_HASH) {
            // As the program sends it: the station address over the table's first six
            // bytes, whose bits no entry indexes with this bench's station.
            std::memcpy(table.data(), b.station.data(), 6);
            for (const Entry& e : TABLE) {
                if (e.type != 'h') continue;
                unsigned k = hash_index(e.address, hash_bits);
                table[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
            }
        } else {
            table = filter_table(b.station);
        }
        b.send_setup(m.setup_control, table.data());
        b.csr(6, b.csr(6) | 0x400);
        EXPECT_EQ(b.csr(6) - before, 0x400u + m.filter_bits);
        for (std::size_t i = 0; i < std::size(TABLE); ++i) {
            const Entry& e = TABLE[i];
            bool expected = std::string(m.receives).find(e.type) != std::string::npos;
            EXPECT_EQ(received(b, e.address), expected) << "entry " << i + 1 << " type " << e.type;
        }
    }
}

}  // namespace

TEST(SimCardFilter, EachModeAcceptsAndRefusesTheTestAddresses) { check_modes(sim::CardConfig{}, 9); }

TEST(SimCardFilter, ACardIgnoringTheFilterTypeFiltersPerfectlyAndShowsNoMode) {
    sim::CardConfig card;
    card.faults = {sim::Fault::filter_type_ignored};
    check_modes(card, 9, MODES_TYPE_IGNORED);
}

// Revisions 25h and 35h index the table with 7 bits.
TEST(SimCardFilter, SevenBitHashOnRevisions25And35) {
    for (uint8_t rev : {0x25, 0x35}) {
        SCOPED_TRACE(testing::Message() << "revision " << std::hex << int(rev));
        check_modes(card_with(rev), 7);
    }
    // A 9-bit index above 127 set alone is not seen by a 7-bit card.
    CardBench b(card_with(0x25));
    b.bring_up();
    Address a = TABLE[0].address;  // index 244 in 9 bits, 116 in 7
    std::array<uint8_t, 96> table{};
    table[244 / 8] |= 1u << (244 % 8);
    b.send_setup(SETUP_HASH, table.data());
    b.csr(6, b.csr(6) | 0x400);
    EXPECT_FALSE(received(b, a));
}

TEST(SimCardFilter, PromiscuousAndPassAllMulticastOverrideTheFilter) {
    struct Case {
        const char* name;
        uint32_t bits;
        bool unicast_stranger, multicast_stranger;
    } cases[] = {
        {"filter alone", 0, false, false},
        {"pass all multicast", 0x80, false, true},
        {"promiscuous", 0x40, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench b;
        b.bring_up();
        b.csr(6, b.csr(6) | 0x400 | c.bits);
        EXPECT_EQ(received(b, TABLE[2].address), c.unicast_stranger);    // 20-21-...: unicast
        EXPECT_EQ(received(b, TABLE[14].address), c.multicast_stranger); // 23-21-...: multicast
        EXPECT_TRUE(received(b, b.station));
        EXPECT_TRUE(received(b, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
}

// A software reset returns to perfect filtering (CSR6 bits 0 and 4 clear) and keeps
// the addresses the filter holds.
TEST(SimCardFilter, ResetReturnsToPerfectFilteringOfTheAddressesHeld) {
    CardBench b;
    b.bring_up();
    std::array<uint8_t, 96> table = filter_table(b.station);
    b.send_setup(SETUP_INVERSE, table.data());
    EXPECT_EQ(b.csr(6) & 0x11, 0x10u);
    b.csr(0, 1);
    EXPECT_EQ(b.csr(6) & 0x11, 0u);
    b.csr(0, BUS_MODE);
    b.csr(3, b.phys(b.rx[0]));
    b.csr(4, b.phys(b.tx[0]));
    b.csr(6, OP_MODE_TESTS | 0x400);  // no setup frame this time
    EXPECT_TRUE(received(b, b.station));
    EXPECT_FALSE(received(b, TABLE[2].address));
}
