/*
 * Checks the memory layout of the transmit and receive rings, their chain links, and that freeing
 * them leaves no DMA memory in use. Each test boots a simulated card, calls rings_alloc itself and
 * ends with rings_free, and the count of bytes is read from the simulated PC. One test puts a
 * wrapper in front of that PC to hand out misaligned blocks.
 */
#include <gtest/gtest.h>

#include "base/model/descriptor_rings.h"
#include "base/model/run_state.h"
#include "platform/hosted/hosted.h"
#include "platform/platform.h"
#include "program_fixture.h"

namespace {

// An allocator whose blocks start 2 bytes past a multiple of 4. It lives for one test
// step: the simulated PC's interrupt requests stay with the fixture's recorder.
class OddAllocator : public RecordingMachine {
public:
    explicit OddAllocator(Machine& inner) : RecordingMachine(inner, false) {}
    void* dma_alloc(std::size_t bytes) override {
        auto* p = static_cast<uint8_t*>(RecordingMachine::dma_alloc(bytes + 4));
        return p == nullptr ? nullptr : p + 2;
    }
    // Takes back the 2 bytes added in dma_alloc, since the inner machine must get the address it
    // gave out.
    void dma_free(void* block) override {
        if (block != nullptr) RecordingMachine::dma_free(static_cast<uint8_t*>(block) - 2);
    }
};

}  // namespace

class RingsTest : public ProgramTest {
protected:
    // Only boots the card: start_program would already allocate the rings.
    void SetUp() override { boot_card(maker_card(0x31)); }
};

TEST_F(RingsTest, LayoutAndLinks) {
    rings_alloc(DES_MODE_CHAIN);
    ASSERT_TRUE(rings_ready());
    auto base = reinterpret_cast<uintptr_t>(tx_desc[0]);
    EXPECT_EQ(base % 4, 0u);
    for (int i = 0; i < RING_SIZE; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tx_desc[i]), base + 16 * i);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rx_desc[i]), base + 96 + 16 * i);
        EXPECT_EQ(tx_buf[i], tx_buf[0] + 1600 * i);
        EXPECT_EQ(rx_buf[i], tx_buf[0] + 9600 + 1600 * i);
        EXPECT_EQ(tx_desc[i]->des2, phys_addr(tx_buf[i]));
        EXPECT_EQ(rx_desc[i]->des2, phys_addr(rx_buf[i]));
        // The modulo links the last entry back to the first, closing the ring.
        EXPECT_EQ(tx_desc[i]->des3, phys_addr(tx_desc[(i + 1) % RING_SIZE]));
        EXPECT_EQ(rx_desc[i]->des3, phys_addr(rx_desc[(i + 1) % RING_SIZE]));
    }
    rings_reset(DES_MODE_CHAIN);
    for (int i = 0; i < RING_SIZE; ++i) {
        EXPECT_EQ(tx_desc[i]->des0, 0u);
        EXPECT_EQ(rx_desc[i]->des0, 0x80000000u);
        // The low part, 0x640, is 1600, the distance between two buffers.
        EXPECT_EQ(rx_desc[i]->des1, 0x01000640u);
    }
    std::size_t in_use = pc->dma_bytes_in_use();
    // Two rings of 96 bytes and two buffer areas of 9600, with 4 spare bytes for each block.
    EXPECT_GE(in_use, 196u + 19204u);
    rings_free();
    EXPECT_EQ(pc->dma_bytes_in_use(), 0u);
}

TEST_F(RingsTest, MisalignedBlocksStartTwoBytesLater) {
    OddAllocator odd(*pc);
    set_current_machine(&odd);
    rings_alloc(DES_MODE_CHAIN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tx_desc[0]) % 4, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tx_buf[0]) % 4, 0u);
    EXPECT_EQ(rx_buf[0] - tx_buf[0], 9600);
    // Must run while odd is still the current machine, so that its 2-byte shift is undone.
    rings_free();
    EXPECT_EQ(pc->dma_bytes_in_use(), 0u);
    // odd dies with this test, so the fixture's recorder has to be current again before then.
    set_current_machine(recorder.get());
}

TEST_F(RingsTest, UnknownModeLinksNothingAndIsNotReady) {
    rings_alloc(0x99);
    EXPECT_FALSE(rings_ready());
    // Freeing must also work on rings that never became ready.
    rings_free();
    EXPECT_EQ(pc->dma_bytes_in_use(), 0u);
}
