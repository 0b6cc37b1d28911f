#include "engine/cache/proxy_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "engine/cache/cache_streams.h"
#include "engine/cache/tests/cache_test_support.h"

namespace zv {
namespace {

using testing::CacheTestBase;
using testing::ContinueStoreIn;
using Status = CacheTierStatus;

class ProxyCacheTest : public CacheTestBase {
 protected:
  void SetUp() override {
    CacheTestBase::SetUp();
    Cache->SetCacheSizes(300, 0);
    Cache->SetMaxFileSizes(100, 0);
  }
  bool InRAM(std::string_view key) const { return Cache->FindRAMObject(key) != nullptr; }
  std::string Body(char c, size_t n = 100) const { return std::string(n, c); }
};

// The index on its own: it holds no copy of a key, so each entry's key is its object's, and its
// links are the object's too.
struct KeyedThing : TCacheTreeEntry<KeyedThing> {
  explicit KeyedThing(std::string key) : Key(std::move(key)) {}
  const std::string& GetKey() const { return Key; }
  std::string Key;
};

TEST(CacheTreeTest, KeysAreTheObjectsAndTheOrderOfUseHolds) {
  TCacheTree<KeyedThing> tree;
  std::vector<std::unique_ptr<KeyedThing>> things;
  for (const char* key : {"<a>/1", "<a>/2", "<a>/3", "<b>/1"}) {
    things.push_back(std::make_unique<KeyedThing>(key));
    tree.Insert(things.back().get());
  }
  EXPECT_EQ(tree.Count(), 4u);
  EXPECT_EQ(tree.KeyBytes(), 20u);
  auto oldest = [&] {
    std::string key;
    KeyedThing* object = nullptr;
    return tree.Oldest(key, object) && object->GetKey() == key ? key : std::string("?");
  };
  EXPECT_EQ(oldest(), "<a>/1");
  EXPECT_TRUE(tree.Touch("<a>/1"));  // order of use: 2, 3, <b>/1, 1
  EXPECT_TRUE(tree.Touch("<a>/1"));  // the newest touched again: nothing moves
  EXPECT_EQ(oldest(), "<a>/2");
  EXPECT_FALSE(tree.Touch("<a>/9"));

  // A new object under a held key: the entry takes it and its key text, and becomes the newest
  // (order of use: 3, <b>/1, 1, 2).
  auto replacement = std::make_unique<KeyedThing>("<a>/2");
  tree.Insert(replacement.get());
  things[1].reset();  // the first object's text is gone; the entry no longer uses it
  EXPECT_EQ(tree.Find("<a>/2"), replacement.get());
  EXPECT_EQ(tree.Count(), 4u);
  EXPECT_EQ(oldest(), "<a>/3");

  std::vector<std::string> walked;
  tree.WalkPrefix("<a>", [&](std::string_view key, KeyedThing*) {
    walked.emplace_back(key);
    return true;
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"<a>/1", "<a>/2", "<a>/3"}));

  // Removal from the oldest end, the middle and the newest end keeps the chain whole.
  EXPECT_TRUE(tree.Remove("<b>/1"));  // the middle
  EXPECT_FALSE(tree.Remove("<b>/1"));
  EXPECT_TRUE(tree.Remove("<a>/3"));  // the oldest
  EXPECT_EQ(oldest(), "<a>/1");
  EXPECT_TRUE(tree.Remove("<a>/2"));  // the newest
  EXPECT_EQ(oldest(), "<a>/1");
  EXPECT_TRUE(tree.Touch("<a>/1"));
  auto again = std::make_unique<KeyedThing>("<b>/1");
  tree.Insert(again.get());
  EXPECT_EQ(oldest(), "<a>/1");
  EXPECT_TRUE(tree.Remove("<a>/1"));
  EXPECT_EQ(oldest(), "<b>/1");
  EXPECT_EQ(tree.KeyBytes(), 5u);
  EXPECT_TRUE(tree.Remove("<b>/1"));
  EXPECT_EQ(oldest(), "?");
  EXPECT_EQ(tree.Count(), 0u);
}

// Many keys in a shuffled order, removed in another: the tree keeps its key order, finds every
// key it holds and none it does not, walks prefixes, and keeps the order of use.
TEST(CacheTreeTest, ManyKeysKeepTheirOrderThroughInsertsAndRemovals) {
  TCacheTree<KeyedThing> tree;
  std::vector<std::unique_ptr<KeyedThing>> things;
  for (int i = 0; i < 3000; ++i) {
    // A fixed shuffle: 1999 is prime to 3000, so i * 1999 mod 3000 visits every number once.
    const int n = (i * 1999) % 3000;
    things.push_back(std::make_unique<KeyedThing>("<" + std::string(1, static_cast<char>('a' + n % 3)) + ">/" +
                                                  std::to_string(n)));
    tree.Insert(things.back().get());
  }
  std::set<std::string> expected;
  for (const auto& thing : things) expected.insert(thing->Key);
  auto walked = [&](std::string_view prefix) {
    std::vector<std::string> keys;
    tree.WalkPrefix(prefix, [&](std::string_view key, KeyedThing* object) {
      EXPECT_EQ(object->GetKey(), key);
      keys.emplace_back(key);
      return true;
    });
    return keys;
  };
  auto expectedWithPrefix = [&](std::string_view prefix) {
    std::vector<std::string> keys;
    for (const std::string& key : expected) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
    return keys;
  };
  // Every third thing leaves, in the order they came.
  for (size_t i = 0; i < things.size(); i += 3) {
    EXPECT_TRUE(tree.Remove(things[i]->Key));
    expected.erase(things[i]->Key);
  }
  EXPECT_EQ(tree.Count(), expected.size());
  for (size_t i = 0; i < things.size(); ++i) {
    EXPECT_EQ(tree.Find(things[i]->Key), i % 3 == 0 ? nullptr : things[i].get()) << things[i]->Key;
  }
  EXPECT_EQ(tree.Find("<b>/"), nullptr);
  for (std::string_view prefix : {"", "<a>", "<b>/1", "<c>/29", "<d>", "<b>/99999"}) {
    EXPECT_EQ(walked(prefix), expectedWithPrefix(prefix)) << prefix;
  }
  // A walk stops where its visitor says.
  int visits = 0;
  tree.Walk([&](std::string_view, KeyedThing*) { return ++visits < 10; });
  EXPECT_EQ(visits, 10);
  // The oldest left is the second thing inserted; touched, the third becomes the oldest.
  std::string key;
  KeyedThing* object = nullptr;
  ASSERT_TRUE(tree.Oldest(key, object));
  EXPECT_EQ(object, things[1].get());
  EXPECT_TRUE(tree.Touch(things[1]->Key));
  ASSERT_TRUE(tree.Oldest(key, object));
  EXPECT_EQ(object, things[2].get());
  // Emptied from the oldest end, the tree ends with nothing in it.
  size_t left = tree.Count();
  while (tree.Oldest(key, object)) {
    ASSERT_TRUE(tree.Remove(key));
    ASSERT_EQ(tree.Count(), --left);
  }
  EXPECT_EQ(tree.KeyBytes(), 0u);
  EXPECT_EQ(walked(""), std::vector<std::string>());
}

TEST_F(ProxyCacheTest, ConstructionLimits) {
  ProxyCache fresh;
  int64_t ram = 0, disk = -1, ramMax = -1, diskMax = -1;
  fresh.GetCacheSizes(ram, disk, ramMax, diskMax);
  EXPECT_EQ(ram, 268435456);
  EXPECT_EQ(disk, 0);
  EXPECT_EQ(ramMax, 0);
  EXPECT_EQ(diskMax, 0);
  // A zero per-object limit takes nothing.
  EXPECT_FALSE(fresh.FitsInRAM(false, 0, 1));
  EXPECT_FALSE(fresh.MakeRoomInRAM(true, 1));
}

TEST_F(ProxyCacheTest, StoredBodyIsServedAndCounted) {
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/x", Body('x')), Status::Fill);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/x"), Body('x'));
  EXPECT_EQ(Cache->FindRAMObject("<RProxy:a>/x")->GetHitCount(), 1);
  // Keys differing only in letter case are different objects.
  EXPECT_FALSE(InRAM("<RProxy:a>/X"));
}

TEST_F(ProxyCacheTest, LeastRecentlyUsedObjectsLeaveFirst) {
  for (const char* key : {"<RProxy:a>/1", "<RProxy:a>/2", "<RProxy:a>/3"}) {
    ASSERT_EQ(StoreBody<RAMFileCache>(key, Body('a')), Status::Fill);
  }
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/1"), Body('a'));  // 1 is now the newest
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/4", Body('b')), Status::Fill);
  EXPECT_FALSE(InRAM("<RProxy:a>/2"));
  EXPECT_TRUE(InRAM("<RProxy:a>/1"));
  EXPECT_TRUE(InRAM("<RProxy:a>/3"));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 300);

  // Lowering the limit and trimming with size 1 evicts oldest first: 3, then 1.
  Cache->SetCacheSizes(150, 0);
  EXPECT_TRUE(Cache->MakeRoomInRAM(true, 1));
  EXPECT_FALSE(InRAM("<RProxy:a>/3"));
  EXPECT_FALSE(InRAM("<RProxy:a>/1"));
  EXPECT_TRUE(InRAM("<RProxy:a>/4"));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);

  // Too large for the per-object limit: nothing is evicted.
  EXPECT_FALSE(Cache->MakeRoomInRAM(true, 101));
  EXPECT_TRUE(InRAM("<RProxy:a>/4"));

  // Size 0 empties the tier and zeroes the counters.
  Cache->AddRequests(5);
  Cache->AddRAMHits(2);
  EXPECT_TRUE(Cache->MakeRoomInRAM(true, 0));
  EXPECT_FALSE(InRAM("<RProxy:a>/4"));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
  int64_t requests = -1, ramHits = -1, diskHits = -1;
  Cache->GetCounters(requests, ramHits, diskHits);
  EXPECT_EQ(requests + ramHits + diskHits, 0);
}

TEST_F(ProxyCacheTest, EmptyBodiesUnderDistinctURLsStayWithinTheEntryBudget) {
  // Bodies of no bytes leave the total at 0; what their entries hold must still stop growing.
  const std::string padding(8000, 'p');
  const auto key = [&padding](int i) { return "<RProxy:a>/" + std::to_string(i) + padding; };
  const int64_t entryBytes = CacheEntryOverhead + 2 * static_cast<int64_t>(key(0).size());
  const int budgetEntries = static_cast<int>(CacheEntryBudgetFloor / entryBytes);
  const int stored = 2 * budgetEntries;
  for (int i = 0; i < stored; ++i) ASSERT_EQ(StoreBody<RAMFileCache>(key(i), ""), Status::Fill);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
  std::vector<std::string> rows;
  CacheStatistics statistics;
  Cache->GetCacheData(rows, statistics);
  EXPECT_LE(statistics.RAMObjectCount, budgetEntries);
  EXPECT_GE(statistics.RAMObjectCount, budgetEntries - 2);
  EXPECT_FALSE(InRAM(key(0)));          // the oldest left
  EXPECT_TRUE(InRAM(key(stored - 1)));  // the newest stays
}

TEST_F(ProxyCacheTest, RemovedWhileReadLeavesTotalsOnceAndIsFreedByTheLastEnd) {
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/r", Body('r')), Status::Fill);
  PendingRequest reader = Lookup("<RProxy:a>/r", Request(true, false));
  ASSERT_EQ(reader.Ram.Status, Status::Serve);

  EXPECT_TRUE(Cache->DeleteCacheEntry(reader.Key, false));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
  EXPECT_FALSE(Cache->DeleteCacheEntry(reader.Key, false));          // out of the index already
  EXPECT_EQ(ReadBody(reader.Ram.Stream, reader.Ram.Lock), Body('r'));  // still readable
  Cache->EndRAMRead(reader.Ram.Object, false);  // frees it (the sanitizer checks)
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
}

TEST_F(ProxyCacheTest, CreatingOverAnExistingKeyRemovesTheEarlierObject) {
  platform::TCriticalSection* lock = nullptr;
  RAMFileCache* first = nullptr;
  RAMFileCache* second = nullptr;
  {
    std::lock_guard<platform::TCriticalSection> hold(Cache->CacheLock());
    ASSERT_NE(Cache->CreateRAMObject("<RProxy:a>/c", lock, true, 0, first, 80), nullptr);
    ASSERT_NE(Cache->CreateRAMObject("<RProxy:a>/c", lock, true, 0, second, 60), nullptr);
  }
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 60);  // the first object's 80 bytes left the total
  EXPECT_EQ(Cache->FindRAMObject("<RProxy:a>/c"), second);
  Cache->EndRAMStore(first, false, false, 0, 0, -1);  // its writer ends: it is freed
  Cache->EndRAMStore(second, false, false, 0, 0, -1);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 60);
}

TEST_F(ProxyCacheTest, PartialStoresServeOnlyTheirOwnBytes) {
  // Bytes 50..99 of a 100-byte body, as a 206 answer delivers them.
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/p", Body('p', 50), 50, 100), Status::Fill);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);  // the full length is known
  std::string key = "<RProxy:a>/p";
  const struct {
    int64_t Start;
    Status Expected;
    int64_t Reach;
  } Cases[] = {{50, Status::Serve, 99}, {99, Status::Serve, 99}, {0, Status::Revalidate, -1}, {100, Status::Revalidate, -1}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Start);
    CacheLookupRequest request = Request(true, false);
    request.RangeStart = c.Start;
    PendingRequest lookup = Lookup(key, request);
    EXPECT_EQ(lookup.Ram.Status, c.Expected);
    EXPECT_EQ(lookup.Ram.Reach, c.Reach);
    ReleaseAll(lookup);
  }
  // A suffix range whose position is unknown is never stored.
  RAMCacheSlot ram;
  uint64_t waitTick = 0;
  CacheStoreRequest store = StoreOf(-1, 50, 100, 40000.5);
  Cache->BeginRAMStore(key, store, waitTick, ram);
  EXPECT_EQ(ram.Status, Status::NotUsed);
  EXPECT_EQ(ram.Object, nullptr);
}

TEST_F(ProxyCacheTest, SecondRequestWaitsForTheFirstAndGivesUpAfterTheTimeout) {
  std::string key = "<RProxy:a>/w";
  RAMCacheSlot first, second;
  DiskCacheSlot firstDisk, secondDisk;
  uint64_t firstTick = 0, secondTick = 0;
  Cache->LookupObject(key, Request(true, false), firstTick, first, firstDisk);
  ASSERT_EQ(first.Status, Status::Miss);

  CacheLookupRequest request = Request(true, false);
  request.WaitTimeoutMs = 2000;
  Cache->LookupObject(key, request, secondTick, second, secondDisk);
  EXPECT_EQ(second.Status, Status::Wait);
  EXPECT_EQ(secondDisk.Status, Status::Wait);  // the disabled disk tier leaves the choice to RAM
  Tick += 1999;
  Cache->LookupObject(key, request, secondTick, second, secondDisk);
  EXPECT_EQ(second.Status, Status::Wait);
  Tick += 1;
  Cache->LookupObject(key, request, secondTick, second, secondDisk);
  EXPECT_EQ(second.Status, Status::NotUsed);  // fetches from the back end without the cache
  ReleaseAll(key, first, firstDisk);
}

TEST_F(ProxyCacheTest, StoreWaitsForAnotherStoreAtMostOneSecond) {
  std::string key = "<RProxy:a>/s";
  RAMCacheSlot a, b;
  DiskCacheSlot aDisk, bDisk;
  uint64_t aTick = 0, bTick = 0;
  Cache->LookupObject(key, Request(true, false), aTick, a, aDisk);
  Cache->LookupObject(key, Request(true, false), bTick, b, bDisk);
  const CacheStoreRequest store = StoreOf(0, 100, 100, 40000.5);
  Cache->BeginRAMStore(key, store, aTick, a);
  ASSERT_EQ(a.Status, Status::Fill);

  b.Status = Status::Miss;
  Cache->BeginRAMStore(key, store, bTick, b);
  EXPECT_EQ(b.Status, Status::Wait);
  Tick += 999;
  Cache->BeginRAMStore(key, store, bTick, b);
  EXPECT_EQ(b.Status, Status::Wait);
  Tick += 1;
  Cache->BeginRAMStore(key, store, bTick, b);
  EXPECT_EQ(b.Status, Status::NotUsed);

  Cache->EndRAMStore(a.Object, true, false, 0, 0, 99);
  Cache->ReleaseRAMKeyBeingAdded(key);
  EXPECT_FALSE(InRAM(key));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
}

TEST_F(ProxyCacheTest, AWholeAnswerReplacesTheCopyAndAPartOfTheSameVersionIsAdded) {
  const platform::TDateTime modified = 40000.5;
  const platform::TDateTime ms = 1.0 / platform::kMSecsPerDay;
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/v", Body('1'), 0, -1, modified), Status::Fill);
  // The same Last-Modified and length: the back end's answer still replaces the copy.
  EXPECT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/v", Body('2'), 0, -1, modified), Status::Fill);
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/v"), Body('2'));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);

  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/p", Body('a', 50), 0, 100, modified), Status::Fill);
  EXPECT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/p", Body('b', 50), 50, 100, modified + 9 * ms), Status::Fill);
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/p"), Body('a', 50) + Body('b', 50));
  // A part of another version starts a new copy.
  EXPECT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/p", Body('c', 50), 0, 100, modified + 20 * ms), Status::Fill);
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/p"), Body('c', 50));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 200);
}

TEST_F(ProxyCacheTest, TheContinuedRestCompletesThePartialCopy) {
  const platform::TDateTime modified = 40000.5;
  const platform::TDateTime ms = 1.0 / platform::kMSecsPerDay;
  const std::string body = Body('h', 40) + Body('r', 60);
  const struct {
    const char* Name;
    platform::TDateTime RestModified;
    size_t Written;      // of the 60 bytes of the rest
    bool Whole;          // a later request for the whole body is served from the copy
    int64_t Reach;       // the bytes the copy holds from byte 0
  } Cases[] = {
      {"whole rest", modified, 60, true, 99},
      {"rest broken off", modified, 25, false, 64},
      {"another version", modified + 20 * ms, 60, false, -1},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const std::string key = std::string("<CProxy:p>http://guest@h:80/") + c.Name;
    ASSERT_EQ(StoreBody<RAMFileCache>(key, body.substr(0, 40), 0, 100, modified), Status::Fill);
    RAMFileCache* head = Cache->FindRAMObject(key);
    Status lookup = Status::NotUsed;
    EXPECT_EQ(ContinueStoreIn<RAMFileCache>(*Cache, key, body.substr(40), 40, 100, c.RestModified,
                                            c.Written, lookup),
              Status::Fill);
    EXPECT_EQ(lookup, Status::Fill);
    PendingRequest whole = Lookup(key, Request(true, false));
    EXPECT_EQ(whole.Ram.Status == Status::Serve && Cache->FindRAMObject(key)->IsComplete(), c.Whole);
    EXPECT_EQ(whole.Ram.Reach, c.Reach);
    EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);
    if (c.Whole) {
      EXPECT_EQ(Cache->FindRAMObject(key), head);  // the rest went into the copy itself
      EXPECT_EQ(ReadBody(whole.Ram.Stream, whole.Ram.Lock), body);
    }
    ReleaseAll(whole);
    Cache->ClearCache(1);
  }
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
}

TEST_F(ProxyCacheTest, AStoreLeftWithoutWritingKeepsTheCopyAsItWas) {
  // A continuing lookup opens the fresh partial copy for its rest; the target never answers,
  // so the request leaves the store having written nothing. The copy must age from its own
  // write, not from the request that left it.
  const std::string key = "<CProxy:p>http://guest@h:80/left";
  ASSERT_EQ(StoreBody<RAMFileCache>(key, Body('h', 40), 0, 100), Status::Fill);
  RAMFileCache* copy = Cache->FindRAMObject(key);
  AdvanceSeconds(50);
  ASSERT_EQ(Cache->CheckRAMFreshness(copy, 60, false), 2);

  RAMCacheSlot ram;
  DiskCacheSlot disk;
  uint64_t waitTick = 0;
  std::string lookupKey = key;
  CacheLookupRequest rest = Request(true, false);
  rest.RangeEnd = 99;
  rest.Continuing = true;
  rest.LastByteSent = 39;
  rest.WaitTimeoutMs = 0;
  Cache->LookupObject(lookupKey, rest, waitTick, ram, disk);
  ASSERT_EQ(ram.Status, Status::Fill);
  ASSERT_EQ(ram.Object, copy);
  Cache->LeaveRAMStore(ram.Object);
  Cache->ReleaseRAMKeyBeingChecked(lookupKey);

  AdvanceSeconds(15);
  EXPECT_EQ(Cache->CheckRAMFreshness(copy, 60, false), 1);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 100);
  EXPECT_FALSE(copy->HasWriters());
  PendingRequest head = Lookup(key, Request(true, false));
  EXPECT_EQ(head.Ram.Reach, -1);  // stale: revalidated, not served
  EXPECT_EQ(head.Ram.Status, Status::Revalidate);
  ReleaseAll(head);

  // Left by its last user after its removal, the copy is freed (the sanitizer checks).
  Cache->LookupObject(lookupKey, rest, waitTick, ram, disk);
  ASSERT_EQ(ram.Status, Status::Fill);
  EXPECT_TRUE(Cache->DeleteCacheEntry(lookupKey, false));
  Cache->LeaveRAMStore(ram.Object);
  Cache->ReleaseRAMKeyBeingChecked(lookupKey);
  EXPECT_EQ(Cache->FindRAMObject(key), nullptr);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
}

TEST_F(ProxyCacheTest, CopiesOfOneURLAreRemovedInEveryVariant) {
  for (const char* key : {"<RProxy:a>http://@h:80/x", "<RProxy:a>http://bob@h:80/x",
                          "<RProxy:a>https://@h:443/x?q"}) {
    ASSERT_EQ(StoreBody<RAMFileCache>(key, Body('x', 10)), Status::Fill);
  }
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>http://@h:80/x", Body('z', 10), 0, -1, 40000.5, true), Status::Fill);
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:b>http://@h:80/x", Body('x', 10)), Status::Fill);
  auto endsWithX = [](std::string_view url) { return url.size() >= 2 && url.substr(url.size() - 2) == "/x"; };
  EXPECT_EQ(Cache->RemoveProxyURLs("<RProxy:a>", endsWithX), 3);
  EXPECT_FALSE(InRAM("<RProxy:a*CMP>http://@h:80/x"));
  EXPECT_FALSE(InRAM("<RProxy:a>http://bob@h:80/x"));
  EXPECT_TRUE(InRAM("<RProxy:a>https://@h:443/x?q"));
  EXPECT_TRUE(InRAM("<RProxy:b>http://@h:80/x"));  // another site
  EXPECT_EQ(Cache->RemoveStoredCopies("<RProxy:a>https://@h:443/x?q"), 1);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 10);
}

TEST_F(ProxyCacheTest, FreshnessByIntervalExpiryAndRevalidation) {
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/f", Body('f')), Status::Fill);
  RAMFileCache* object = Cache->FindRAMObject("<RProxy:a>/f");
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, false), 2);
  AdvanceSeconds(61);
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, false), 1);
  // Revalidation wanted: fresh only within 2 seconds of the last confirmation.
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, true), 1);
  EXPECT_EQ(Cache->CheckRAMFreshness(nullptr, 60, false), 0);

  // A stale copy is revalidated; the back end's confirmation stamps it fresh again.
  PendingRequest revalidation = Lookup("<RProxy:a>/f", Request(true, false));
  ASSERT_EQ(revalidation.Ram.Status, Status::Revalidate);
  Cache->EndRAMRead(revalidation.Ram.Object, true);
  Cache->ReleaseRAMKeyBeingChecked(revalidation.Key);
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, false), 2);
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, true), 2);
  AdvanceSeconds(3);
  EXPECT_EQ(Cache->CheckRAMFreshness(object, 60, true), 1);

  // A stale copy with the client's no-cache is a miss and leaves the cache.
  AdvanceSeconds(61);
  CacheLookupRequest request = Request(true, false);
  request.NoCache = true;
  PendingRequest noCache = Lookup("<RProxy:a>/f", request);
  EXPECT_EQ(noCache.Ram.Status, Status::Miss);
  EXPECT_FALSE(InRAM(noCache.Key));
  ReleaseAll(noCache);
}

TEST_F(ProxyCacheTest, CompressedVariantIsServedOnlyToGzipClients) {
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/z", Body('z', 40), 0, -1, 40000.5, true), Status::Fill);
  EXPECT_TRUE(InRAM("<RProxy:a*CMP>/z"));
  EXPECT_EQ(Serve<RAMFileCache>("<RProxy:a>/z", 0, true), Body('z', 40));

  CacheLookupRequest request = Request(true, false);
  request.ClientAcceptsGzip = true;
  PendingRequest gzip = Lookup("<RProxy:a>/z", request);
  EXPECT_EQ(gzip.Key, "<RProxy:a*CMP>/z");
  ReleaseAll(gzip);
  PendingRequest identity = Lookup("<RProxy:a>/z", Request(true, false));
  EXPECT_EQ(identity.Ram.Status, Status::Miss);
  ReleaseAll(identity);
}

TEST_F(ProxyCacheTest, PurgesBySiteKeyAndPattern) {
  Cache->SetCacheSizes(10000, 0);
  for (const char* key : {"<RProxy:a>/1", "<RProxy:ab>/1", "<CProxy:a>/1", "<RProxy:b>/IMAGE.PNG",
                          "<RProxy:b>/doc.html"}) {
    ASSERT_EQ(StoreBody<RAMFileCache>(key, Body('k', 10)), Status::Fill) << key;
  }
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/1", Body('k', 10), 0, -1, 40000.5, true), Status::Fill);
  ASSERT_TRUE(InRAM("<RProxy:a*CMP>/1"));
  Cache->PurgeReverseProxySite("a");
  EXPECT_FALSE(InRAM("<RProxy:a>/1"));
  EXPECT_FALSE(InRAM("<RProxy:a*CMP>/1"));
  EXPECT_TRUE(InRAM("<RProxy:ab>/1"));
  EXPECT_TRUE(InRAM("<CProxy:a>/1"));
  Cache->PurgeContentProxySite("a");
  EXPECT_FALSE(InRAM("<CProxy:a>/1"));

  EXPECT_EQ(Cache->DeleteCacheEntriesWithRegex({"\\.png$", "([unclosed"}), 1);
  EXPECT_FALSE(InRAM("<RProxy:b>/IMAGE.PNG"));
  EXPECT_FALSE(Cache->DeleteCacheEntry("<RProxy:b>/doc.html", true));  // not on disk
  EXPECT_TRUE(Cache->DeleteCacheEntry("<RProxy:b>/doc.html", false));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 10);

  Cache->AddRequests(3);
  Cache->ClearCache(1);
  EXPECT_FALSE(InRAM("<RProxy:ab>/1"));
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
  int64_t requests = -1, ramHits = -1, diskHits = -1;
  Cache->GetCounters(requests, ramHits, diskHits);
  EXPECT_EQ(requests, 0);
}

TEST_F(ProxyCacheTest, ListingAndStatistics) {
  Cache->SetCacheSizes(10000, 0);
  Cache->SetMaxFileSizes(10000, 0);
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/1", Body('1', 10)), Status::Fill);
  ASSERT_EQ(StoreBody<RAMFileCache>("<RProxy:a>/2", Body('2', 2048)), Status::Fill);
  std::vector<std::string> rows;
  CacheStatistics statistics;
  Cache->GetCacheData(rows, statistics);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "<RProxy:a>/2,2KB,1,0,0,RAM");  // last key first
  EXPECT_EQ(rows[1], "<RProxy:a>/1,1KB,1,0,0,RAM");
  EXPECT_EQ(statistics.RAMHitRate, "0%");
  EXPECT_EQ(statistics.RAMObjectCount, 2);
  EXPECT_EQ(statistics.DiskObjectCount, 0);

  Cache->AddRequests(81);
  Cache->AddRAMHits(10);
  rows.clear();
  Cache->GetCacheData(rows, statistics);
  EXPECT_EQ(statistics.RAMHitRate, "12.34%");
  EXPECT_EQ(statistics.TotalSize, statistics.RAMSize);
}

TEST(CacheKeysTest, CompressedMarker) {
  const struct {
    const char* Key;
    bool Compressed;
    const char* WithMarker;
    const char* Plain;
  } Cases[] = {
      {"<RProxy:site>/a", false, "<RProxy:site*CMP>/a", "<RProxy:site>/a"},
      {"<RProxy:site*CMP>/a", true, "<RProxy:site*CMP>/a", "<RProxy:site>/a"},
      {"<RProxy:s>/a>b", false, "<RProxy:s*CMP>/a>b", "<RProxy:s>/a>b"},
      {"*ab>", false, "*ab*CMP>", "*ab>"},
      {"no marker", false, "no marker", "no marker"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Key);
    EXPECT_EQ(IsCompressedCacheKey(c.Key), c.Compressed);
    EXPECT_EQ(CompressedCacheKey(c.Key), c.WithMarker);
    EXPECT_EQ(PlainCacheKey(c.Key), c.Plain);
  }
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST_F(ProxyCacheTest, AttributesSizeAndRevalidation) {
  platform::TCriticalSection* lock = nullptr;
  RAMFileCache* object = nullptr;
  {
    std::lock_guard<platform::TCriticalSection> index(Cache->CacheLock());
    ASSERT_NE(Cache->CreateRAMObject("<RProxy:a>/h", lock, false, 0, object, 0), nullptr);
  }
  {
    std::lock_guard<platform::TCriticalSection> hold(*lock);
    object->Stream()->WriteAt(0, std::string(40, 'h').data(), 40);
  }
  object->SetAttributes("A: 1\r\n", "/h", "200", "text/never", 40000.5, true, true, -1);
  object->SetAttributes("A: 2\r\n", "/h", "200", "text/never", 40000.5, false, true, -1);
  EXPECT_TRUE(object->IsHeaderOnly());  // raised once, lowered only by ClearHeaderOnly
  object->ClearHeaderOnly();
  EXPECT_FALSE(object->IsHeaderOnly());
  Cache->EndRAMStore(object, false, false, 0, -1, -1);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 40);  // size not known: the bytes written count
  object->SetFullSize(false, 90);
  EXPECT_EQ(Cache->GetRAMCurrentSize(), 90);

  // MustRevalidate: served within 2 seconds of the store, revalidated after.
  const struct {
    double After;
    Status Expected;
  } Cases[] = {{1, Status::Serve}, {2, Status::Revalidate}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.After);
    AdvanceSeconds(c.After);
    CacheLookupRequest request = Request(true, false);
    request.IsHead = true;
    PendingRequest head = Lookup("<RProxy:a>/h", request);
    EXPECT_EQ(head.Ram.Status, c.Expected);
    ReleaseAll(head);
  }
}

// A send from a RAM copy's bytes runs after the object lock is left: while one is under way a
// write that would move the bytes fails (the store is dropped) and an overwrite in place goes on.
TEST(MemoryBodyStreamTest, PinnedBytesDoNotMove) {
  MemoryBodyStream stream;
  const std::string body(1000, 'a');
  ASSERT_EQ(stream.WriteAt(0, body.data(), body.size()), 1000);
  const std::string_view pinned = stream.Pin();
  const std::string more(1 << 20, 'b');
  EXPECT_EQ(stream.WriteAt(1000, more.data(), more.size()), -1);
  EXPECT_EQ(stream.WriteAt(10, "zz", 2), 2);
  EXPECT_EQ(stream.Size(), 1000);
  EXPECT_EQ(pinned.data(), stream.Pin().data());
  EXPECT_EQ(pinned.substr(8, 4), "aazz");
  stream.Unpin();
  stream.Unpin();
  EXPECT_EQ(stream.WriteAt(1000, more.data(), more.size()), static_cast<int64_t>(more.size()));
  EXPECT_EQ(stream.Size(), 1000 + static_cast<int64_t>(more.size()));
}

}  // namespace
}  // namespace zv
