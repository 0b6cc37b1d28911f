/*
 * Checks that a LentRegion makes frames count as lent by address range, scope and thread; the
 * regions nest as stack objects, and lookups are made before, during and after their lifetimes.
 */
#include "platform/ndis/lent_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace zv::platform::ndis {
namespace {

TEST(LentFramesTest, AFrameIsLentOnlyWhollyInsideARegionOfItsThreadWhileTheRegionLasts) {
  uint8_t ring[64] = {}, other[16] = {};
  const std::span<const uint8_t> inside(ring + 8, 16), tail(ring + 48, 16);
  EXPECT_FALSE(IsLentFrame(inside));
  {
    const LentRegion lent(ring, 64);
    EXPECT_TRUE(IsLentFrame(inside));
    EXPECT_TRUE(IsLentFrame(tail));
    EXPECT_FALSE(IsLentFrame(std::span<const uint8_t>(ring + 56, 9)));  // one byte past the end
    EXPECT_FALSE(IsLentFrame(other));
    {
      const LentRegion nested(other, sizeof(other));
      EXPECT_TRUE(IsLentFrame(other));
      EXPECT_TRUE(IsLentFrame(inside));
    }
    EXPECT_FALSE(IsLentFrame(other));
    // Starts as true so the test fails if the thread never stores its answer; join() finishes
    // before the value is read.
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = IsLentFrame(inside); }).join();
    EXPECT_FALSE(seenElsewhere);
  }
  EXPECT_FALSE(IsLentFrame(inside));
}

}  // namespace
}  // namespace zv::platform::ndis
