/*
 * Keeps the byte runs of a cached object, both those stored and those being written, on top of one
 * small list type. Runs are appended as they arrive and may overlap; lookups scan the list and hop
 * from the end of one run to whichever run holds the next byte, until Normalise merges the stored
 * ones. A change to the list can move its storage, so a span or pointer into it is good just until
 * the next change.
 */
#include "engine/cache/cache_ranges.h"

#include <algorithm>
#include <string>

#include "engine/cache/cache_types.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {
constexpr const char* AttributesSection = "Attributes";
}

// The run must have End >= Start: an inverted run kept in FOne would read as an empty list. Both
// callers in the range classes test this first.
void CacheRunList::Push(CacheByteRange run) {
  if (FMore) {
    FMore->push_back(run);
  } else if (FOne.End < FOne.Start) {
    FOne = run;
  } else {
    FMore = std::make_unique<std::vector<CacheByteRange>>(std::vector<CacheByteRange>{FOne, run});
    FOne = {0, -1};
  }
}

void CacheRunList::EraseAt(size_t index) {
  if (!FMore) {
    FOne = {0, -1};
    return;
  }
  // FMore holds two runs or more, so at least one is left after the erase; when it is exactly one,
  // it moves back into FOne and the heap block is freed.
  FMore->erase(FMore->begin() + static_cast<std::ptrdiff_t>(index));
  if (FMore->size() == 1) {
    FOne = FMore->front();
    FMore.reset();
  }
}

void CacheRunList::Assign(const std::vector<CacheByteRange>& runs) {
  Clear();
  for (const CacheByteRange& run : runs) Push(run);
}

// A run with a new start is appended even when it overlaps others. After 0-99, adding 0-49 changes
// nothing, while adding 50-149 gives a second entry.
void RAMFileCacheRanges::AddRange(int64_t end, int64_t start) {
  if (end < start) return;
  for (CacheByteRange& range : FRanges.Runs()) {
    if (range.Start == start) {
      range.End = std::max(range.End, end);
      return;
    }
  }
  FRanges.Push({start, end});
}

int64_t RAMFileCacheRanges::FindEndContaining(int64_t position) const {
  const auto runs = FRanges.Runs();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->Start <= position && position <= it->End) return it->End;
  }
  return -1;
}

bool RAMFileCacheRanges::GetContiguousEnd(int64_t& end, int64_t position) const {
  int64_t reach = FindEndContaining(position);
  if (reach < 0) {
    end = -1;
    return false;
  }
  int64_t contiguous = 0;
  // With runs 0-99 and 100-199 and position 50, reach goes 99, 199, then -1, which ends the loop
  // with end 199.
  while (contiguous < reach) {
    contiguous = reach;
    reach = FindEndContaining(reach + 1);
  }
  end = contiguous;
  return true;
}

bool RAMFileCacheRanges::IsComplete() const {
  if (FFullSize < 0) return false;
  int64_t reach = FindEndContaining(0);
  while (reach >= 0) {
    // For a full size of 200 the chain from byte 0 must reach 199; a gap makes the next lookup
    // return -1 and the answer false.
    if (FFullSize - 1 <= reach) return true;
    reach = FindEndContaining(reach + 1);
  }
  return false;
}

void RAMFileCacheRanges::Normalise() {
  const auto runs = FRanges.Runs();
  // A copy is needed because Assign clears the list that the span looks into.
  std::vector<CacheByteRange> rest(runs.begin(), runs.end());
  std::vector<CacheByteRange> merged;
  while (!rest.empty()) {
    auto lowest = std::min_element(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
      return a.Start < b.Start;
    });
    const int64_t start = lowest->Start;
    // Starting one byte before the run makes the first search look for the byte at start, which
    // the lowest run holds, so each outer pass removes at least one run.
    int64_t end = start - 1;
    // Follow the chain of runs from the start for as long as one holds the next byte.
    for (;;) {
      auto next = std::find_if(rest.begin(), rest.end(), [&](const CacheByteRange& r) {
        return r.Start <= end + 1 && end + 1 <= r.End;
      });
      if (next == rest.end()) break;
      end = next->End;
      rest.erase(next);
    }
    // Drops runs swallowed by the merged one. From 0-99, 20-30, 100-199 and 300-399 the first pass
    // yields 0-199 and leaves just 300-399.
    std::erase_if(rest, [&](const CacheByteRange& r) { return r.End <= end; });
    merged.push_back({start, end});
  }
  FRanges.Assign(merged);
}

void LoadRangesFromIni(DiskFileCacheRanges& ranges, const platform::TMemIniFile& ini,
                       int64_t dataSize) {
  const int32_t count = ini.ReadInteger(AttributesSection, "RangeCount", 0);
  for (int32_t i = 0; i < count; ++i) {
    const std::string value =
        ini.ReadString(AttributesSection, "Range-" + std::to_string(i), "");
    if (value.empty()) continue;
    const size_t dash = value.find('-');
    if (dash == std::string::npos) continue;
    const int64_t start = platform::StrToInt64Def(value.substr(0, dash), -1);
    int64_t end = platform::StrToInt64Def(value.substr(dash + 1), -1);
    if (start < 0 || end < 0) continue;
    // With a data size of 200, "100-299" becomes 100-199. With a size of 100 the end falls to 99,
    // below the start, and AddRange ignores the run.
    end = std::min(end, dataSize - 1);
    ranges.AddRange(end, start);
  }
}

void WriteRangesToIni(const DiskFileCacheRanges& ranges, platform::TMemIniFile& ini) {
  const auto& runs = ranges.Ranges();
  // The loader reads no index at or beyond this count, so it must match the entries written below.
  ini.WriteInteger(AttributesSection, "RangeCount", static_cast<int32_t>(runs.size()));
  for (size_t i = 0; i < runs.size(); ++i) {
    ini.WriteString(AttributesSection, "Range-" + std::to_string(i),
                    std::to_string(runs[i].Start) + "-" + std::to_string(runs[i].End));
  }
}

void RAMOrDiskFileRangesBeingAddedOrChecked::Register(int64_t end, int64_t start) {
  if (end < start) return;
  for (const CacheByteRange& range : FRanges.Runs()) {
    if (range.Start == start) return;
  }
  FRanges.Push({start, end});
}

// Both bounds must match, so a caller has to pass the same pair it registered.
void RAMOrDiskFileRangesBeingAddedOrChecked::Unregister(int64_t end, int64_t start) {
  const auto runs = FRanges.Runs();
  auto it = std::find_if(runs.begin(), runs.end(), [&](const CacheByteRange& r) {
    return r.Start == start && r.End == end;
  });
  if (it != runs.end()) FRanges.EraseAt(static_cast<size_t>(it - runs.begin()));
}

const CacheByteRange* RAMOrDiskFileRangesBeingAddedOrChecked::FindContaining(int64_t position) const {
  const auto runs = FRanges.Runs();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->Start <= position && position <= it->End) return &*it;
  }
  return nullptr;
}

bool RAMOrDiskFileRangesBeingAddedOrChecked::Covers(int64_t& reach, int64_t end, int64_t start) const {
  const CacheByteRange* first = FindContaining(start);
  if (first == nullptr) {
    reach = -1;
    return false;
  }
  int64_t runEnd = first->End;
  // Each step moves runEnd forward by at least one byte. With end -1 and non-negative positions
  // the loop is skipped, and the first run alone sets the reach.
  while (runEnd <= end) {
    const CacheByteRange* next = FindContaining(runEnd + 1);
    if (next == nullptr) return false;
    runEnd = next->End;
  }
  // The distance counts from the start of the run holding the first byte, not from later runs in
  // the chain. For run 0-999 and a request 100-499 it is 100, and reach becomes 499 if the window
  // allows that.
  if (start - first->Start <= CacheRangeWaitWindow) {
    reach = end == -1 ? runEnd : end;
    return true;
  }
  reach = -1;
  return false;
}

}  // namespace zv
