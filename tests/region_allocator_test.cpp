#include "machines/region_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(RegionAllocator, BlocksAreFirstFitAndAligned) {
    RegionAllocator a(16);
    a.reset(100);  // 96 usable
    EXPECT_EQ(a.alloc(1), 0u);
    EXPECT_EQ(a.alloc(17), 16u);
    EXPECT_EQ(a.alloc(0), 48u);  // an empty request still takes a block
    EXPECT_EQ(a.bytes_in_use(), 64u);
    EXPECT_EQ(a.alloc(32), 64u);
    EXPECT_FALSE(a.alloc(1).has_value());  // the rounded-off tail is never handed out
}

TEST(RegionAllocator, RequestsLargerThanTheRegionFail) {
    RegionAllocator a(8);
    a.reset(64);
    for (std::size_t bytes : {std::size_t{65}, std::numeric_limits<std::size_t>::max(),
                              std::numeric_limits<std::size_t>::max() - 3}) {
        EXPECT_FALSE(a.alloc(bytes).has_value()) << bytes;
    }
    EXPECT_EQ(a.bytes_in_use(), 0u);
    EXPECT_EQ(a.alloc(64), 0u);
}

TEST(RegionAllocator, FreedNeighboursMergeIntoOneRun) {
    // Freed in each order, the three blocks give back one run the size of the region.
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}};
    for (const auto& order : orders) {
        RegionAllocator a(8);
        a.reset(48);
        std::size_t blocks[3] = {*a.alloc(16), *a.alloc(16), *a.alloc(16)};
        for (int i : order) EXPECT_TRUE(a.free(blocks[i]));
        EXPECT_EQ(a.bytes_in_use(), 0u);
        EXPECT_EQ(a.alloc(48), 0u) << order[0] << order[1] << order[2];
    }
}

TEST(RegionAllocator, OffsetsOfNoBlockAreRefused) {
    RegionAllocator a(8);
    a.reset(64);
    std::size_t first = *a.alloc(8);
    std::size_t second = *a.alloc(8);
    EXPECT_FALSE(a.free(first + 1));
    EXPECT_FALSE(a.free(40));  // inside a free run
    EXPECT_TRUE(a.free(first));
    EXPECT_FALSE(a.free(first));  // twice
    EXPECT_EQ(a.bytes_in_use(), 8u);
    EXPECT_TRUE(a.free(second));
    a.reset(64);
    EXPECT_FALSE(a.free(second));  // a reset forgets every block
}

TEST(RegionAllocator, RegionOffsetTakesOnlyBytesOfTheRegion) {
    uint8_t bytes[32] = {};  // only its addresses are looked at
    EXPECT_EQ(region_offset(bytes, bytes, sizeof bytes), 0u);
    EXPECT_EQ(region_offset(bytes + 31, bytes, sizeof bytes), 31u);
    EXPECT_FALSE(region_offset(bytes + 32, bytes, sizeof bytes).has_value());
    EXPECT_FALSE(region_offset(nullptr, bytes, sizeof bytes).has_value());
    EXPECT_FALSE(region_offset(bytes, nullptr, sizeof bytes).has_value());
    EXPECT_FALSE(region_offset(bytes + 4, bytes + 8, 16).has_value());
}
