#include "platform/ndis/lent_frames.h"

namespace zv::platform::ndis {

namespace {

struct Region {
  uintptr_t Begin;
  uintptr_t End;
};
// A thread lends a ring or a buffer, and a segment cut in it, at a time: a few slots are plenty. A
// region that finds no slot is not lent (its frames are copied as any other).
constexpr size_t kMaxRegions = 4;
thread_local Region tRegions[kMaxRegions];
thread_local size_t tRegionCount = 0;

}  // namespace

LentRegion::LentRegion(const uint8_t* data, size_t size) : FKept(tRegionCount < kMaxRegions) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (FKept) tRegions[tRegionCount++] = {begin, begin + size};
}

LentRegion::~LentRegion() {
  if (FKept) --tRegionCount;
}

bool IsLentFrame(std::span<const uint8_t> frame) {
  const auto begin = reinterpret_cast<uintptr_t>(frame.data());
  const uintptr_t end = begin + frame.size();
  for (size_t i = 0; i < tRegionCount; ++i)
    if (begin >= tRegions[i].Begin && end <= tRegions[i].End) return true;
  return false;
}

}  // namespace zv::platform::ndis
