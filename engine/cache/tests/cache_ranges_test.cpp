/*
 * Checks the byte-range bookkeeping of the cache: the stored ranges of one body, the ranges still
 * being added, and the run list. Three table tests build a fresh object for each case, run a query
 * or a merge on it and compare the outcome with the row. The register test and the run list test
 * instead carry one object from step to step, so the order of their steps matters. Runs are
 * written as first and last byte, both inclusive: {0, 9} is ten bytes.
 */
#include "engine/cache/cache_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv {
namespace {

using Runs = std::vector<CacheByteRange>;

// AddRange takes the end before the start, the reverse of the order in CacheByteRange, so the two
// must stay swapped here.
RAMFileCacheRanges Stored(const Runs& runs, int64_t fullSize) {
  RAMFileCacheRanges ranges;
  for (const auto& run : runs) ranges.AddRange(run.End, run.Start);
  ranges.SetFullSize(fullSize);
  return ranges;
}

TEST(RAMFileCacheRangesTest, ContiguousEndAndCompleteness) {
  const struct {
    const char* Name;
    Runs Added;
    int64_t FullSize;
    int64_t Position;
    bool Found;
    int64_t End;
    // Judged from the runs and FullSize alone, whatever Position is: {0, 9} completes a body of 10
    // bytes although position 10 lies in no run.
    bool Complete;
  } Cases[] = {
      {"adjacent runs join", {{0, 9}, {10, 19}}, 20, 0, true, 19, true},
      {"one byte short of full size", {{0, 9}, {10, 19}}, 21, 0, true, 19, false},
      {"gap stops the chain", {{0, 9}, {11, 19}}, 20, 0, true, 9, false},
      {"overlapping runs join", {{0, 9}, {5, 30}}, 31, 3, true, 30, true},
      {"position in a later run", {{0, 9}, {20, 29}}, 30, 25, true, 29, false},
      {"position in no run", {{0, 9}}, 10, 10, false, -1, true},
      {"empty body is never complete", {}, 0, 0, false, -1, false},
      {"size 0 with byte 0 stored", {{0, 0}}, 0, 0, true, 0, true},
      {"unknown full size", {{0, 9}}, -1, 0, true, 9, false},
      {"end before start is ignored", {{10, 5}}, 6, 5, false, -1, false},
      {"same start keeps the larger end", {{0, 9}, {0, 5}}, 10, 0, true, 9, true},
      {"runs added out of order", {{20, 29}, {0, 9}, {10, 19}}, 30, 0, true, 29, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const RAMFileCacheRanges ranges = Stored(c.Added, c.FullSize);
    // A start value that no case expects, so a lookup that finds nothing must itself write -1 to
    // pass.
    int64_t end = 12345;
    EXPECT_EQ(ranges.GetContiguousEnd(end, c.Position), c.Found);
    EXPECT_EQ(end, c.End);
    EXPECT_EQ(ranges.IsComplete(), c.Complete);
  }
}

// Runs join when they overlap or touch: 0-9 and 10-19 become 0-19, which also swallows 5-12. A
// single missing byte keeps them apart, as byte 5 does between 0-4 and 6-9.
TEST(RAMFileCacheRangesTest, NormaliseMergesIntoAscendingDisjointRuns) {
  const struct {
    const char* Name;
    Runs Added;
    Runs Expected;
  } Cases[] = {
      {"overlap, adjacency and a separate run", {{10, 19}, {0, 9}, {5, 12}, {30, 39}}, {{0, 19}, {30, 39}}},
      {"run inside another", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"already normal", {{0, 4}, {6, 9}}, {{0, 4}, {6, 9}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // The full size plays no part in merging, so 0 serves for every case.
    RAMFileCacheRanges ranges = Stored(c.Added, 0);
    ranges.Normalise();
    ASSERT_EQ(ranges.Ranges().size(), c.Expected.size());
    for (size_t i = 0; i < c.Expected.size(); ++i) {
      EXPECT_EQ(ranges.Ranges()[i].Start, c.Expected[i].Start);
      EXPECT_EQ(ranges.Ranges()[i].End, c.Expected[i].End);
    }
  }
}

// The window is measured from the start of the run: 132072 - 1000 = 131072 bytes is still covered,
// one byte more is not.
TEST(RangesBeingAddedTest, CoversWithinTheWaitWindowOnly) {
  const struct {
    const char* Name;
    Runs Registered;
    int64_t Start;
    // With -1 no end is requested, and the reach is then the end of the run.
    int64_t End;
    bool Covered;
    int64_t Reach;  // 777: left unchanged
  } Cases[] = {
      {"start at the window's edge", {{1000, 500000}}, 132072, -1, true, 500000},
      {"start one byte past the window", {{1000, 500000}}, 132073, -1, false, -1},
      {"requested end inside the run", {{0, 999}}, 10, 500, true, 500},
      {"requested end equal to the run's last byte", {{0, 999}}, 10, 999, false, 777},
      {"chain through a second run", {{0, 999}, {1000, 1999}}, 10, 1500, true, 1500},
      {"start in no run", {{100, 200}}, 50, -1, false, -1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    RAMOrDiskFileRangesBeingAddedOrChecked adding;
    for (const auto& run : c.Registered) adding.Register(run.End, run.Start);
    int64_t reach = 777;
    // A requested end must lie before the last byte of the chain: 500 of 0-999 is covered, 999 is
    // not. That refusal leaves reach alone, while a start that no run covers sets it to -1.
    EXPECT_EQ(adding.Covers(reach, c.End, c.Start), c.Covered);
    EXPECT_EQ(reach, c.Reach);
  }
}

TEST(RangesBeingAddedTest, RegisterAndUnregisterMatchExactly) {
  RAMOrDiskFileRangesBeingAddedOrChecked adding;
  adding.Register(99, 0);
  adding.Register(50, 0);  // same start: ignored
  adding.Register(5, 10);  // end before start: ignored
  int64_t reach = -1;
  // Byte 80 lies inside 0-99 but beyond 50, so this fails if the second Register replaced the
  // first.
  EXPECT_TRUE(adding.Covers(reach, 80, 0));
  adding.Unregister(50, 0);  // another end: nothing
  EXPECT_TRUE(adding.Covers(reach, 80, 0));
  adding.Unregister(99, 0);
  // Also shows that the reversed run 10 to 5 left no entry behind.
  EXPECT_TRUE(adding.Empty());
}

TEST(CacheRunListTest, KeepsOrderThroughGrowingAndShrinking) {
  // Each step pushes a run (Push true) or erases the run at Index; Expected is the list after it.
  const struct {
    const char* Name;
    bool Push;
    CacheByteRange Run;
    // Read only by erasing steps; pushing steps use Run instead.
    size_t Index;
    Runs Expected;
  } Steps[] = {
      {"first run", true, {0, 9}, 0, {{0, 9}}},
      {"second run", true, {20, 29}, 0, {{0, 9}, {20, 29}}},
      {"third run", true, {40, 49}, 0, {{0, 9}, {20, 29}, {40, 49}}},
      {"erase the middle", false, {}, 1, {{0, 9}, {40, 49}}},
      {"erase the first, one left", false, {}, 0, {{40, 49}}},
      {"push after shrinking", true, {60, 69}, 0, {{40, 49}, {60, 69}}},
      {"erase the last", false, {}, 1, {{40, 49}}},
      {"erase the only run", false, {}, 0, {}},
      {"push into the emptied list", true, {5, 5}, 0, {{5, 5}}},
  };
  // One list lives through all the steps, so each Expected builds on the row before it, and a row
  // moved or removed changes what later rows must expect.
  CacheRunList list;
  EXPECT_TRUE(list.Empty());
  for (const auto& s : Steps) {
    SCOPED_TRACE(s.Name);
    if (s.Push) {
      list.Push(s.Run);
    } else {
      list.EraseAt(s.Index);
    }
    const auto runs = list.Runs();
    // Ends the test on a wrong size, before the loop below could index past either list.
    ASSERT_EQ(runs.size(), s.Expected.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].Start, s.Expected[i].Start);
      EXPECT_EQ(runs[i].End, s.Expected[i].End);
    }
  }
  list.Assign({{1, 2}, {4, 5}});
  EXPECT_EQ(list.Runs().size(), 2u);
  // A shorter list must replace the earlier two runs, not add to them.
  list.Assign({{7, 8}});
  ASSERT_EQ(list.Runs().size(), 1u);
  EXPECT_EQ(list.Runs()[0].Start, 7);
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

}  // namespace
}  // namespace zv
