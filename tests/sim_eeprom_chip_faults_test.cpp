// The simulated EEPROM chip with each of its faults, driven line by line as the
// controller drives it.
#include <gtest/gtest.h>

#include "machines/sim/card/serial_eeprom.h"
#include "machines/sim/machine_file.h"

namespace {

constexpr int WORDS = 64;
constexpr int BITS = 6;
constexpr int POLL_LIMIT = 10000;

class Chip {
public:
    explicit Chip(const sim::Faults& f) : chip_(WORDS, BITS, sim::TYPICAL_EEPROM_WRITE_NS, f) {
        std::vector<uint8_t> image(WORDS * 2);
        for (int i = 0; i < WORDS * 2; ++i) image[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
        chip_.load_image(image);
    }
    uint16_t read(int address) {
        select();
        send(0b110, 3);
        send(static_cast<uint32_t>(address), BITS);
        uint16_t v = 0;
        for (int k = 0; k < 16; ++k) {
            line(true, true, false);
            if (chip_.data_out(now_)) v |= static_cast<uint16_t>(1u << (15 - k));
            line(true, false, false);
        }
        deselect();
        return v;
    }
    // Enable, write, poll, disable; the reads of data-out it took (POLL_LIMIT: never ready).
    int write(int address, uint16_t value) {
        select();
        send(0b10011, 5);  // start, 00, 11: write enable
        send(0, BITS - 2);
        deselect();
        select();
        send(0b101, 3);
        send(static_cast<uint32_t>(address), BITS);
        send(value, 16);
        deselect();
        return poll_and_disable();
    }
    // Enable (unless told not to), erase, poll, disable; the reads as for write.
    int erase(int address, bool enable = true) {
        if (enable) {
            select();
            send(0b10011, 5);
            send(0, BITS - 2);
            deselect();
        }
        select();
        send(0b111, 3);  // start, 11: erase
        send(static_cast<uint32_t>(address), BITS);
        deselect();
        return poll_and_disable();
    }

private:
    int poll_and_disable() {
        select();
        int reads = 0;
        while (reads < POLL_LIMIT) {
            ++reads;
            now_ += 1000;
            if (chip_.data_out(now_)) break;
        }
        deselect();
        select();
        send(0b100, 3);  // start, 00, 00: write disable
        send(0, BITS);
        deselect();
        return reads;
    }
    void line(bool cs, bool sk, bool di) {
        now_ += 500;
        chip_.drive(cs, sk, di, now_);
    }
    void select() { line(true, false, false); }
    void deselect() { line(false, false, false); }
    void send(uint32_t bits, int n) {
        for (int i = n - 1; i >= 0; --i) {
            bool b = (bits >> i) & 1;
            line(true, false, b);
            line(true, true, b);
            line(true, false, b);
        }
    }
    sim::SerialEeprom chip_;
    uint64_t now_ = 0;
};

struct FaultCase {
    const char* fault;
    bool ready;         // the write shows ready within the poll limit
    uint16_t word3;     // word 3 read back after writing 0xA5C3 to it
    uint16_t word10;    // word 10 read back after writing 0x1234 to it
    uint16_t word20;    // word 20, never written: 0x2928 when healthy
};

const FaultCase CASES[] = {
    {"", true, 0xA5C3, 0x1234, 0x2928},
    {"eeprom-write-protect", true, 0x0706, 0x1514, 0x2928},
    {"eeprom-bad-word", true, 0xA5C3, 0x1514, 0x2928},
    {"eeprom-data-out-low", false, 0x0000, 0x0000, 0x0000},
    {"eeprom-data-out-high", true, 0xFFFF, 0xFFFF, 0xFFFF},
    {"eeprom-data-bit-stuck", true, 0xA5C3, 0x1235, 0x2929},
    {"eeprom-worn-out", true, 0xA5C3, 0x1234, 0x2928},  // the first write of each word still takes
    {"eeprom-write-only-clears", true, 0x0502, 0x1014, 0x2928},  // 0706h AND A5C3h, 1514h AND 1234h
};

TEST(SimEepromChipFaults, WritesAndReadsUnderEachFault) {
    for (const FaultCase& c : CASES) {
        SCOPED_TRACE(*c.fault ? c.fault : "healthy");
        sim::Faults faults;
        if (*c.fault) {
            ASSERT_TRUE(faults.set(c.fault, true));
        }
        Chip chip(faults);
        int reads3 = chip.write(3, 0xA5C3);
        EXPECT_EQ(reads3 < POLL_LIMIT, c.ready);
        int reads10 = chip.write(10, 0x1234);
        if (std::string(c.fault) == "eeprom-bad-word") {
            EXPECT_EQ(reads10, POLL_LIMIT) << "the bad word never becomes ready";
        } else {
            EXPECT_EQ(reads10 < POLL_LIMIT, c.ready);
        }
        const std::string f = c.fault;
        if (f == "eeprom-write-protect" || f == "eeprom-data-out-high" || f == "eeprom-write-only-clears") {
            EXPECT_EQ(reads3, 1) << "ready at once";
        } else if (c.ready && f != "eeprom-bad-word") {
            EXPECT_GT(reads3, 1) << "the write takes its cycle";
        }
        EXPECT_EQ(chip.read(3), c.word3);
        EXPECT_EQ(chip.read(10), c.word10);
        EXPECT_EQ(chip.read(20), c.word20);
    }
}

TEST(SimEepromChipFaults, NeverReadyAfterAWriteTakesNoFurtherCommand) {
    sim::Faults faults;
    ASSERT_TRUE(faults.set("eeprom-never-ready", true));
    Chip chip(faults);
    EXPECT_EQ(chip.write(3, 0xA5C3), POLL_LIMIT);
    EXPECT_EQ(chip.write(4, 0x5A5A), POLL_LIMIT);
    EXPECT_EQ(chip.read(20), 0x0000) << "busy: the read command is not taken";
    // Switched off at run time, the cycle ends; the lost words were never stored.
    ASSERT_TRUE(faults.set("eeprom-never-ready", false));
    EXPECT_EQ(chip.read(3), 0x0706);
    EXPECT_EQ(chip.read(20), 0x2928);
    EXPECT_LT(chip.write(3, 0xA5C3), POLL_LIMIT);
    EXPECT_EQ(chip.read(3), 0xA5C3);
}

// Worn cells take one more write each, counted from when the fault comes on; after that
// a write runs its cycle and answers ready, but the word keeps what it held.
TEST(SimEepromChipFaults, WornOutCellsTakeOneMoreWriteThenKeepWhatTheyHold) {
    sim::Faults faults;
    Chip chip(faults);
    EXPECT_LT(chip.write(3, 0x1111), POLL_LIMIT);
    ASSERT_TRUE(faults.set("eeprom-worn-out", true));
    struct Step { int address; uint16_t value, reads_back; };
    const Step steps[] = {
        {3, 0xA5C3, 0xA5C3},  // a word written before the fault came on: one more write
        {3, 0x5A5A, 0xA5C3},
        {4, 0x1234, 0x1234},
        {4, 0x4321, 0x1234},
        {3, 0x0000, 0xA5C3},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "word " << st.address << " <- " << std::hex << st.value);
        EXPECT_LT(chip.write(st.address, st.value), POLL_LIMIT) << "the chip answers ready";
        EXPECT_EQ(chip.read(st.address), st.reads_back);
    }
    EXPECT_EQ(chip.read(20), 0x2928) << "other words as they were";
    ASSERT_TRUE(faults.set("eeprom-worn-out", false));
    EXPECT_LT(chip.write(3, 0x0F0F), POLL_LIMIT);
    EXPECT_EQ(chip.read(3), 0x0F0F) << "switched off, the cells take writes again";
}

// ERASE sets every bit of its word, in a cycle of its own, only while writes are
// enabled; a WRITE after it then takes the word whole, also on a chip whose WRITE only
// clears bits.
TEST(SimEepromChipFaults, EraseSetsEveryBitThenAWriteTakes) {
    struct Case {
        const char* fault;
        uint16_t erased;   // word 3 (0706h) read back after the erase
        uint16_t written;  // then after writing A5C3h to it
        bool cycle;        // the erase keeps the chip busy for its cycle
    };
    const Case cases[] = {
        {"", 0xFFFF, 0xA5C3, true},
        {"eeprom-write-only-clears", 0xFFFF, 0xA5C3, true},
        {"eeprom-write-protect", 0x0706, 0x0706, false},
        {"eeprom-worn-out", 0xFFFF, 0xFFFF, true},  // the erase was the cells' last write
        {"eeprom-data-bit-stuck", 0xFFFF, 0xA5C3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.fault ? c.fault : "healthy");
        sim::Faults faults;
        if (*c.fault) {
            ASSERT_TRUE(faults.set(c.fault, true));
        }
        Chip chip(faults);
        EXPECT_EQ(chip.erase(3, false), 1) << "not enabled: no cycle";
        EXPECT_EQ(chip.read(3), std::string(c.fault) == "eeprom-data-bit-stuck" ? 0x0707 : 0x0706);
        int reads = chip.erase(3);
        EXPECT_LT(reads, POLL_LIMIT);
        EXPECT_EQ(reads > 1, c.cycle);
        EXPECT_EQ(chip.read(3), c.erased);
        EXPECT_EQ(chip.read(2), std::string(c.fault) == "eeprom-data-bit-stuck" ? 0x0505 : 0x0504) << "its neighbours kept";
        EXPECT_EQ(chip.read(4), std::string(c.fault) == "eeprom-data-bit-stuck" ? 0x0909 : 0x0908);
        EXPECT_LT(chip.write(3, 0xA5C3), POLL_LIMIT);
        EXPECT_EQ(chip.read(3), c.written);
    }
}

TEST(SimEepromChipFaults, EachFaultIsInTheCatalogueUnderTheChip) {
    for (const char* name : {"eeprom-write-protect", "eeprom-never-ready", "eeprom-bad-word", "eeprom-data-out-low",
                             "eeprom-data-out-high", "eeprom-data-bit-stuck", "eeprom-worn-out",
                             "eeprom-write-only-clears"}) {
        const sim::FaultInfo* f = sim::find_fault(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(f->piece, "serial EEPROM chip");
    }
}

}  // namespace
