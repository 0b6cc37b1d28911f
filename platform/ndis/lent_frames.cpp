#include "platform/ndis/lent_frames.h"

namespace zv::platform::ndis {

namespace {

struct Region {
  uintptr_t Begin;
  uintptr_t End;
  Lending Lasting;
};
// A thread lends a ring or a cut segment at a time, seldom both: a few slots are plenty. A
// region that finds no slot is not lent (its frames are copied as any other).
constexpr size_t kMaxRegions = 4;
thread_local Region tRegions[kMaxRegions];
thread_local size_t tRegionCount = 0;

}  // namespace

LentRegion::LentRegion(const uint8_t* data, size_t size, Lending lending)
    : FKept(tRegionCount < kMaxRegions) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (FKept) tRegions[tRegionCount++] = {begin, begin + size, lending};
}

LentRegion::~LentRegion() {
  if (FKept) --tRegionCount;
}

namespace {

const Region* RegionOf(std::span<const uint8_t> frame) {
  const auto begin = reinterpret_cast<uintptr_t>(frame.data());
  const uintptr_t end = begin + frame.size();
  // The innermost region first: the one lent last is the likeliest.
  for (size_t i = tRegionCount; i-- > 0;)
    if (begin >= tRegions[i].Begin && end <= tRegions[i].End) return &tRegions[i];
  return nullptr;
}

}  // namespace

bool IsLentFrame(std::span<const uint8_t> frame) { return RegionOf(frame) != nullptr; }

bool IsLentUntilFlush(std::span<const uint8_t> frame) {
  const Region* region = RegionOf(frame);
  return region && region->Lasting == Lending::UntilFlush;
}

}  // namespace zv::platform::ndis
