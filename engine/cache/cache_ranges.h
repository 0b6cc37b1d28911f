// Byte-range lists of one cached object: the runs its body already holds and the runs requests
// are writing right now. Positions are 0-based inclusive byte indexes.
//
// Not thread-safe: the cache uses them under its CacheLock only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zv::platform {
class TMemIniFile;
}

namespace zv {

struct CacheByteRange {
  int64_t Start;
  int64_t End;  // inclusive
};

// A list of runs that holds a single run without a heap block: most bodies are stored in one
// run, and an object idle in the cache then keeps no block for its list.
class CacheRunList {
 public:
  std::span<const CacheByteRange> Runs() const {
    if (FMore) return *FMore;
    return {&FOne, FOne.End < FOne.Start ? 0u : 1u};
  }
  std::span<CacheByteRange> Runs() {
    if (FMore) return *FMore;
    return {&FOne, FOne.End < FOne.Start ? 0u : 1u};
  }
  bool Empty() const { return Runs().empty(); }
  // Appends a run (End >= Start).
  void Push(CacheByteRange run);
  void EraseAt(size_t index);
  void Assign(const std::vector<CacheByteRange>& runs);
  void Clear() {
    FMore.reset();
    FOne = {0, -1};
  }

 private:
  CacheByteRange FOne{0, -1};  // the only run while FMore is null; End < Start: none
  std::unique_ptr<std::vector<CacheByteRange>> FMore;  // two runs or more
};

// The runs a body holds. Between merges the list is in insertion order; right after Normalise it
// is in ascending start order, disjoint and without adjacent runs.
class RAMFileCacheRanges {
 public:
  // Records a stored run; ignored when end < start. A run with the same start keeps the larger
  // end.
  void AddRange(int64_t end, int64_t start);
  // The end of the most recently added run that holds `position`, or -1.
  int64_t FindEndContaining(int64_t position) const;
  // Follows the runs from `position` as far as they join up; false (end -1) when no run holds it.
  bool GetContiguousEnd(int64_t& end, int64_t position) const;
  // True when the runs cover 0 .. FullSize - 1 without a gap. A body of full size 0 counts as
  // complete only when some run holds byte 0, so an empty body never does.
  bool IsComplete() const;
  // Merges overlapping and adjacent runs; run when the last writer ends.
  void Normalise();

  int64_t GetFullSize() const { return FFullSize; }
  void SetFullSize(int64_t size) { FFullSize = size; }
  std::span<const CacheByteRange> Ranges() const { return FRanges.Runs(); }
  void Clear() { FRanges.Clear(); }

 private:
  CacheRunList FRanges;
  int64_t FFullSize = 0;
};

// The disk tier keeps the same runs; they are also read from and written to the object's
// attribute file ("RangeCount" and "Range-i" = "start-end" in section "Attributes").
using DiskFileCacheRanges = RAMFileCacheRanges;

// Adds the runs the file lists; entries that do not convert or have a negative bound are
// skipped, and runs reaching past `dataSize` (the data file's length) are cut to it, so a copy
// left by an interrupted write never claims bytes its file lacks.
void LoadRangesFromIni(DiskFileCacheRanges& ranges, const platform::TMemIniFile& ini,
                       int64_t dataSize);
// Writes "RangeCount" and one "Range-i" per run.
void WriteRangesToIni(const DiskFileCacheRanges& ranges, platform::TMemIniFile& ini);

// Runs that requests are writing now.
class RAMOrDiskFileRangesBeingAddedOrChecked {
 public:
  // Ignored when end < start or when a run with the same start is registered.
  void Register(int64_t end, int64_t start);
  // Removes the first run with exactly this start and end.
  void Unregister(int64_t end, int64_t start);
  // Whether the bytes start .. end (end -1: to the end) are being added by another request whose
  // run begins at most CacheRangeWaitWindow before `start`. On true `reach` is the last byte the
  // joined runs provide (end, or the run's end for end -1); a start no run holds gives false with
  // reach -1, a run too far back gives false with reach -1, a chain that stops at or before the
  // end gives false and leaves reach unchanged.
  bool Covers(int64_t& reach, int64_t end, int64_t start) const;
  bool Empty() const { return FRanges.Empty(); }

 private:
  const CacheByteRange* FindContaining(int64_t position) const;
  CacheRunList FRanges;
};

}  // namespace zv
