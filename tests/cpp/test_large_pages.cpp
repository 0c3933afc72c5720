#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "engine/core/large_pages.h"

namespace {

using tessel::detail::LargeVector;

constexpr std::size_t kPageFloats = (std::size_t{2} << 20) / sizeof(float);

bool page_aligned(const float* p) { return reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20) == 0; }

// Growth across the 2 MiB threshold moves the contents between the two kinds
// of block; each block must go back the way it came (ASan checks the pairing).
TEST(LargePages, GrowthAcrossThresholdKeepsContents) {
    LargeVector<float> v;
    for (std::size_t i = 0; i < 3 * kPageFloats + 5; ++i) v.push_back(static_cast<float>(i % 1000));
    EXPECT_TRUE(page_aligned(v.data()));
    for (std::size_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], static_cast<float>(i % 1000));

    LargeVector<float> copy = v;
    EXPECT_EQ(copy, v);
    LargeVector<float> moved = std::move(copy);
    EXPECT_EQ(moved, v);
    moved.resize(10);
    moved.shrink_to_fit();
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved[9], 9.0f);
}

TEST(LargePages, SmallArraysUseThePlainHeap) {
    LargeVector<float> v(kPageFloats - 1, 1.0f);
    EXPECT_EQ(v.back(), 1.0f);
    LargeVector<float> w(kPageFloats, 2.0f);
    EXPECT_TRUE(page_aligned(w.data()));
}

TEST(LargePages, ImpossibleSizeThrows) {
    tessel::detail::LargePageAllocator<float> a;
    volatile std::size_t huge = SIZE_MAX / 2;  // kept opaque to the optimiser
    EXPECT_THROW((void)a.allocate(huge), std::bad_array_new_length);
}

}  // namespace
