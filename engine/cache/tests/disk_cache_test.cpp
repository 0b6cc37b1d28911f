// The disk tier: file names, attribute files, the index across a clean restart and after a run
// that died, and wiping a folder that also holds other files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/cache/tests/cache_test_support.h"
#include "platform/os/files.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::CacheTestBase;
using testing::ContinueStoreIn;
using Status = CacheTierStatus;

class DiskCacheTest : public CacheTestBase {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zv_cache_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Folder = (fs::path(Root) / "cache").string();
    CacheTestBase::SetUp();
    Configure(*Cache, Folder);
  }
  void TearDown() override {
    CacheTestBase::TearDown();
    fs::remove_all(Root);
  }
  static void Configure(ProxyCache& cache, const std::string& folder) {
    cache.SetCacheSizes(0, 1 << 20);
    cache.SetMaxFileSizes(0, 1 << 16);
    cache.SetDiskCacheFolder(folder);
  }
  // A new cache over `folder`, as the next start of the engine makes it.
  void Restart(const std::string& folder) {
    Cache.reset();
    Cache = std::make_unique<ProxyCache>([this] { return Tick; });
    Configure(*Cache, folder);
    Cache->LoadDiskCacheIndex();
  }
  // The object files' last write times, by name relative to the folder (the index left out).
  std::map<std::string, fs::file_time_type> ObjectFileTimes(const std::string& folder) const {
    std::map<std::string, fs::file_time_type> times;
    for (const std::string& file : ObjectFiles(folder)) {
      if (file != "index.ini") times[file] = fs::last_write_time(fs::path(folder) / file);
    }
    return times;
  }
  // Object files below the folder, as names relative to it.
  std::vector<std::string> ObjectFiles(const std::string& folder) const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string Root;
  std::string Folder;
};

TEST_F(DiskCacheTest, ObjectFilesAreNamedByTheKeysDigest) {
  // SHA-1("abc") = a9993e364706816aba3e25717850c26c9cd0d89d
  ASSERT_EQ(StoreBody<DiskFileCache>("abc", "body"), Status::Fill);
  DiskFileCache* object = Cache->FindDiskObject("abc");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetName().substr(0, 40), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(object->GetName().size(), 48u);
  EXPECT_TRUE(IsDiskCacheFileName(object->GetName() + ".zvcache"));
  EXPECT_EQ(object->GetDataPath(), Folder + "/a/9/" + object->GetName() + ".zvcache");
  EXPECT_TRUE(platform::FileExists(object->GetDataPath()));

  // The attribute file as the minute's flush writes it.
  Cache->PeriodicMaintenance(60);
  platform::TMemIniFile ini(object->GetAttributePath());
  EXPECT_EQ(ini.ReadString("Attributes", "Size", ""), "4");
  EXPECT_EQ(ini.ReadString("Attributes", "FullSize", ""), "4");
  EXPECT_EQ(ini.ReadString("Attributes", "SureOfSize", ""), "1");
  EXPECT_EQ(ini.ReadString("Attributes", "ExpireTime", ""), "0");
  EXPECT_EQ(ini.ReadString("Attributes", "Header", ""), "\"Content-Type: text/plain\",\"X-Test: a, b\"");
  EXPECT_EQ(ini.ReadString("Attributes", "RangeCount", ""), "1");
  EXPECT_EQ(ini.ReadString("Attributes", "Range-0", ""), "0-3");
}

TEST_F(DiskCacheTest, IndexRoundTripAcrossACleanRestart) {
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/one", "first body"), Status::Fill);
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/two", std::string(300, 't')), Status::Fill);
  // Bytes 100..199 of a 1000-byte body: served from disk after the restart without a refill.
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/part", std::string(100, 'p'), 100, 1000), Status::Fill);
  const int64_t total = Cache->GetDiskCurrentSize();
  EXPECT_EQ(total, 10 + 300 + 1000);
  Cache->PeriodicMaintenance(60);  // the part's attributes; the whole bodies wrote theirs at once
  const std::string oneName = Cache->FindDiskObject("<RProxy:a>/one")->GetName();
  const std::map<std::string, fs::file_time_type> before = ObjectFileTimes(Folder);

  Cache.reset();  // clean shutdown: the index with the total; no object file is touched
  std::string index;
  ASSERT_TRUE(platform::ReadFileToString(Folder + "/index.ini", index));
  EXPECT_EQ(index,
            "[DiskCacheObjects]\r\nDiskCacheLastSize=1310\r\nObjectsCount=3\r\n"
            "ObjectURI-0=<RProxy:a>/one\r\nObjectURI-1=<RProxy:a>/part\r\nObjectURI-2=<RProxy:a>/two\r\n");
  EXPECT_EQ(ObjectFileTimes(Folder), before);

  Restart(Folder);
  EXPECT_EQ(Cache->GetDiskCurrentSize(), total);
  ASSERT_NE(Cache->FindDiskObject("<RProxy:a>/one"), nullptr);
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/one")->GetName(), oneName);  // adopted as it was
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/one"), "first body");
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/two"), std::string(300, 't'));
  const std::string part = Serve<DiskFileCache>("<RProxy:a>/part", 150);
  EXPECT_EQ(part.substr(100, 100), std::string(100, 'p'));
  CachedResponseAttributes attributes;
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/one")->GetAttributes(attributes),
            "Content-Type: text/plain\r\nX-Test: a, b\r\n");
  EXPECT_EQ(attributes.Status, "200");
  EXPECT_EQ(attributes.FullSize, 10);
  // New objects take identities above the adopted ones: no new file can take an adopted name.
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/three", "3"), Status::Fill);
  EXPECT_GT(DiskCacheNameIdentity(Cache->FindDiskObject("<RProxy:a>/three")->GetName()),
            DiskCacheNameIdentity(oneName));
}

TEST_F(DiskCacheTest, FilesOfARunThatDiedAreAdoptedWhenWholeElseDeleted) {
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/kept", "kept body"), Status::Fill);
  Cache->PeriodicMaintenance(60);  // attribute files and the index
  // After the last index save: a whole body, a part of one, and a whole one the crash cuts short.
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/late", "stored after the flush"), Status::Fill);
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/part", std::string(100, 'p'), 100, 1000), Status::Fill);
  Cache->FindDiskObject("<RProxy:a>/part")->FlushAttributes();
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/cut", std::string(500, 'c')), Status::Fill);
  const std::string cutPath = Cache->FindDiskObject("<RProxy:a>/cut")->GetDataPath();
  // The run "dies": its folder as it is now is what the next start finds.
  const std::string crashed = (fs::path(Root) / "crashed").string();
  fs::copy(Folder, crashed, fs::copy_options::recursive);
  fs::resize_file(crashed + "/" + fs::relative(cutPath, Folder).string(), 499);
  // A foreign file inside an object folder is not the cache's and stays.
  const std::string objectFolder = fs::path(Cache->FindDiskObject("<RProxy:a>/kept")->GetDataPath()).parent_path().string();
  const std::string foreign = crashed + "/" + fs::relative(objectFolder, Folder).string() + "/notes.txt";
  std::ofstream(foreign) << "mine";

  Restart(crashed);
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/kept"), "kept body");
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/late"), "stored after the flush");
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/part"), nullptr);
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/cut"), nullptr);
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 9 + 22);  // counted from the objects
  // Only the two adopted objects' files, the index and the foreign file remain.
  EXPECT_EQ(ObjectFiles(crashed).size(), 6u);
  EXPECT_TRUE(platform::FileExists(foreign));

  // Adopted objects are listed by the next index save, and a clean stop keeps them.
  Restart(crashed);
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/late"), "stored after the flush");
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 9 + 22);
}

TEST_F(DiskCacheTest, OpenDataFilesStayWithinTheBound) {
  Cache->SetMaxOpenDataFiles(4);
  auto openDataFiles = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).string().ends_with(".zvcache")) ++count;
    }
    return count;
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/" + std::to_string(i), "body " + std::to_string(i)),
              Status::Fill);
    ASSERT_LE(Cache->OpenDataFileCount(), 4u);
    ASSERT_LE(openDataFiles(), 4);
  }
  // Every object still answers: its file is opened again when read.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/" + std::to_string(i)), "body " + std::to_string(i));
  EXPECT_LE(openDataFiles(), 4);
  // A lower bound closes the surplus at once.
  Cache->SetMaxOpenDataFiles(1);
  EXPECT_LE(openDataFiles(), 1);
}

TEST_F(DiskCacheTest, WipeDeletesOnlyWhatTheCacheOwns) {
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/1", "one"), Status::Fill);
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/2", "two"), Status::Fill);
  Cache->SaveDiskCacheIndex();
  std::ofstream(Folder + "/foreign.txt") << "keep me";
  fs::create_directories(Folder + "/0/0");
  std::ofstream(Folder + "/0/0/own-notes") << "keep me too";

  Cache->ClearCache(0);
  Cache->WipeDiskCacheFolder();
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 0);
  EXPECT_EQ(ObjectFiles(Folder), (std::vector<std::string>{"0/0/own-notes", "foreign.txt"}));

  // A folder that held only the cache's files goes as a whole.
  fs::remove(Folder + "/foreign.txt");
  fs::remove_all(Folder + "/0");
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/3", "three"), Status::Fill);
  Cache->ClearCache(0);
  Cache->WipeDiskCacheFolder();
  EXPECT_FALSE(fs::exists(Folder));
}

TEST_F(DiskCacheTest, DisabledRAMTierWaitsAndDiskMisses) {
  PendingRequest lookup = Lookup("<RProxy:a>/m", Request(true, true));  // RAM limits are 0
  EXPECT_EQ(lookup.Ram.Status, Status::Wait);
  EXPECT_EQ(lookup.Disk.Status, Status::Miss);
  ReleaseAll(lookup);
}

TEST_F(DiskCacheTest, EmptyBodiesUnderDistinctURLsStayWithinTheEntryBudgetAndTheirFilesGo) {
  // The disk tier's entries live in memory too: bodies of no bytes must not grow the index (nor
  // the folder's files) without end.
  const std::string padding(8000, 'p');
  const auto key = [&padding](int i) { return "<RProxy:a>/" + std::to_string(i) + padding; };
  const int64_t entryBytes = CacheEntryOverhead + 2 * static_cast<int64_t>(key(0).size());
  const int budgetEntries = static_cast<int>(CacheEntryBudgetFloor / entryBytes);
  const int stored = budgetEntries + budgetEntries / 2;
  for (int i = 0; i < stored; ++i) ASSERT_EQ(StoreBody<DiskFileCache>(key(i), ""), Status::Fill);
  std::vector<std::string> rows;
  CacheStatistics statistics;
  Cache->GetCacheData(rows, statistics);
  EXPECT_LE(statistics.DiskObjectCount, budgetEntries);
  EXPECT_GE(statistics.DiskObjectCount, budgetEntries - 2);
  EXPECT_EQ(Cache->FindDiskObject(key(0)), nullptr);
  EXPECT_NE(Cache->FindDiskObject(key(stored - 1)), nullptr);
  // Two files per object at most, and the index.
  EXPECT_LE(ObjectFiles(Folder).size(), 2 * static_cast<size_t>(budgetEntries) + 1);
}

TEST_F(DiskCacheTest, PurgeAndEvictionDeleteTheFiles) {
  Cache->SetCacheSizes(0, 200);
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/1", std::string(100, '1')), Status::Fill);
  const std::string firstPath = Cache->FindDiskObject("<RProxy:a>/1")->GetDataPath();
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/2", std::string(100, '2')), Status::Fill);
  ASSERT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/3", std::string(100, '3')), Status::Fill);
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/1"), nullptr);  // the oldest made room
  EXPECT_FALSE(platform::FileExists(firstPath));
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 200);

  EXPECT_EQ(Cache->DeleteCacheEntriesWithRegex({"/2$"}), 1);
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 100);
  Cache->PurgeReverseProxySite("a");
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 0);
  std::vector<std::string> rows;
  CacheStatistics statistics;
  Cache->GetCacheData(rows, statistics);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(statistics.DiskObjectCount, 0);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST_F(DiskCacheTest, DiskCopyReachingAsFarAsARAMFillServesAndDropsTheRAMObject) {
  Cache->SetCacheSizes(10000, 1 << 20);
  Cache->SetMaxFileSizes(1000, 1 << 16);
  const struct {
    int64_t RAMFillLength;  // bytes another request is adding to the RAM copy
    Status RAMStatus;
  } Cases[] = {{100, Status::Miss}, {200, Status::Wait}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.RAMFillLength);
    const std::string key = "<RProxy:a>/both" + std::to_string(c.RAMFillLength);
    ASSERT_EQ(StoreBody<DiskFileCache>(key, std::string(100, 'd')), Status::Fill);

    // Request A starts filling the RAM tier.
    PendingRequest a = Lookup(key, Request(true, false));
    ASSERT_EQ(a.Ram.Status, Status::Miss);
    Cache->BeginRAMStore(a.Key, StoreOf(0, c.RAMFillLength, c.RAMFillLength, 40000.5), a.WaitTick, a.Ram);
    ASSERT_EQ(a.Ram.Status, Status::Fill);

    // Request B finds the disk copy fresh and complete.
    PendingRequest b = Lookup(key, Request(true, true));
    EXPECT_EQ(b.Disk.Status, Status::Serve);
    EXPECT_EQ(b.Disk.Reach, 99);
    EXPECT_EQ(b.Ram.Status, c.RAMStatus);
    EXPECT_EQ(Cache->FindRAMObject(key) == nullptr, c.RAMStatus == Status::Miss);
    ReleaseAll(b);

    Cache->EndRAMStore(a.Ram.Object, false, true, 0, -1, c.RAMFillLength - 1);
    Cache->ReleaseRAMKeyBeingAdded(a.Key);
    Cache->ClearCache(1);
    EXPECT_EQ(Cache->GetRAMCurrentSize(), 0);
  }
}

TEST_F(DiskCacheTest, TheContinuedRestCompletesThePartialCopyAcrossARestart) {
  const platform::TDateTime modified = 40000.5;
  const std::string body = std::string(4000, 'h') + std::string(6000, 'r');
  const struct {
    const char* Name;
    size_t Written;  // of the 6000 bytes of the rest
    bool Whole;      // after the restart a request for the whole body is served from the copy
    int64_t Reach;
  } Cases[] = {{"whole rest", 6000, true, 9999}, {"rest broken off", 2500, false, 6499}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const std::string key = std::string("<CProxy:p>http://guest@h:80/") + c.Name;
    ASSERT_EQ(StoreBody<DiskFileCache>(key, body.substr(0, 4000), 0, 10000, modified), Status::Fill);
    Status lookup = Status::NotUsed;
    EXPECT_EQ(ContinueStoreIn<DiskFileCache>(*Cache, key, body.substr(4000), 4000, 10000, modified,
                                             c.Written, lookup),
              Status::Fill);
    EXPECT_EQ(lookup, Status::Fill);
    EXPECT_EQ(Cache->GetDiskCurrentSize(), 10000);
    Cache->PeriodicMaintenance(60);
    Restart(Folder);
    PendingRequest whole = Lookup(key, Request(false, true));
    EXPECT_EQ(whole.Disk.Status == Status::Serve && Cache->FindDiskObject(key)->IsComplete(), c.Whole);
    EXPECT_EQ(whole.Disk.Reach, c.Reach);
    if (c.Whole) {
      EXPECT_EQ(ReadBody(whole.Disk.Stream, whole.Disk.Lock), body);
    }
    ReleaseAll(whole);
    Cache->ClearCache(2);
  }
}

TEST_F(DiskCacheTest, KeysAnIndexLineCannotHoldAreNotStoredOnDisk) {
  EXPECT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/x\r\ny", "body"), Status::NotUsed);
  Cache->SetDiskCacheFolder("");
  EXPECT_EQ(StoreBody<DiskFileCache>("<RProxy:a>/no-folder", "body"), Status::NotUsed);
  EXPECT_EQ(Cache->GetDiskCurrentSize(), 0);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

TEST_F(DiskCacheTest, IdleDataFilesCloseOnTheTwelveSecondPass) {
  for (const char* key : {"<RProxy:a>/1", "<RProxy:a>/2", "<RProxy:a>/3"}) {
    ASSERT_EQ(StoreBody<DiskFileCache>(key, "body"), Status::Fill);
  }
  Cache->PeriodicMaintenance(8);  // not a multiple of 12: nothing
  EXPECT_NE(Cache->FindDiskObject("<RProxy:a>/1")->Lock(), nullptr);
  // With fewer than 200 objects the pass visits only the first in key order.
  Cache->PeriodicMaintenance(12);
  EXPECT_EQ(Cache->FindDiskObject("<RProxy:a>/1")->Lock(), nullptr);
  EXPECT_NE(Cache->FindDiskObject("<RProxy:a>/2")->Lock(), nullptr);
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/1"), "body");  // reopened on demand
}

TEST_F(DiskCacheTest, TheMinutePassWritesEveryObjectAndTheIndexInKeyOrder) {
  // Eleven objects: the line numbers reach two digits. One of them changed and not yet written.
  std::string expected;
  for (int i = 0; i < 11; ++i) {
    const std::string key = "<RProxy:a>/k" + std::string(1, static_cast<char>('a' + i));
    ASSERT_EQ(StoreBody<DiskFileCache>(key, "body"), Status::Fill);
    expected += "ObjectURI-" + std::to_string(i) + "=" + key + "\r\n";
  }
  DiskFileCache* changed = Cache->FindDiskObject("<RProxy:a>/kc");
  {
    std::lock_guard<platform::TCriticalSection> hold(Cache->CacheLock());
    changed->SetAttributes("X-New: 1\r\n", "/new", "200", "text/new", 40000.5, false, false, -1);
  }
  EXPECT_TRUE(changed->HoldsTexts());
  Cache->PeriodicMaintenance(60);
  EXPECT_FALSE(changed->HoldsTexts());  // written, then let go
  platform::TMemIniFile attributes(changed->GetAttributePath());
  EXPECT_EQ(attributes.ReadString("Attributes", "ContentType", ""), "text/new");
  // The minute's index has no total: only a clean stop writes one.
  std::string index;
  ASSERT_TRUE(platform::ReadFileToString(Folder + "/index.ini", index));
  EXPECT_EQ(index, "[DiskCacheObjects]\r\nObjectsCount=11\r\n" + expected);
  // The same lines with the total at the stop.
  Cache.reset();
  ASSERT_TRUE(platform::ReadFileToString(Folder + "/index.ini", index));
  EXPECT_EQ(index, "[DiskCacheObjects]\r\nDiskCacheLastSize=44\r\nObjectsCount=11\r\n" + expected);
}

TEST_F(DiskCacheTest, ObjectsLoadedLaterKeepTheirAttributesAcrossRestarts) {
  // A folder as a clean shutdown leaves it, with one object more than the start reads at once.
  const int count = CacheIndexEagerLoads + 1;
  Cache.reset();
  std::string index = "[DiskCacheObjects]\r\nDiskCacheLastSize=" + std::to_string(count) +
                      "\r\nObjectsCount=" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "<RProxy:a>/%04d", i);
    index += "ObjectURI-" + std::to_string(i) + "=" + key + "\r\n";
    const std::string digest = DiskCacheDigest(key);
    const std::string folder = DiskCacheObjectFolder(Folder, digest);
    fs::create_directories(folder);
    std::ofstream(folder + "/" + digest + ".zvcache") << "x";
    std::ofstream(folder + "/" + digest + ".ini")
        << "[Attributes]\r\nSize=1\r\nFullSize=1\r\nModifiedTime=" << platform::FloatToStr(Now)
        << "\r\nContentType=text/plain\r\nSureOfSize=1\r\nRangeCount=1\r\nRange-0=0-0\r\n";
  }
  ASSERT_TRUE(platform::WriteFileAtomic(Folder + "/index.ini", index));

  Restart(Folder);
  EXPECT_EQ(Cache->GetDiskCurrentSize(), count);
  std::vector<std::string> rows;
  CacheStatistics statistics;
  Cache->GetCacheData(rows, statistics);
  EXPECT_EQ(statistics.DiskObjectCount, count);
  ASSERT_EQ(rows.size(), static_cast<size_t>(CacheListingMaxRows));
  EXPECT_EQ(rows.front(), "<RProxy:a>/0999,1KB,0,0,0,DISK");  // the first 1000 keys, last first

  Restart(Folder);  // the last object was never looked up
  EXPECT_EQ(Serve<DiskFileCache>("<RProxy:a>/1000"), "x");
  EXPECT_EQ(Cache->GetDiskCurrentSize(), count);
}

TEST_F(DiskCacheTest, AnIdleObjectKeepsItsTextsInItsFileAndReadsThemBackForEachUse) {
  const std::string key = "<RProxy:a>/texts";
  ASSERT_EQ(StoreBody<DiskFileCache>(key, "body"), Status::Fill);
  DiskFileCache* object = Cache->FindDiskObject(key);
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(object->HoldsTexts());  // stored whole and idle: the texts are in its file

  for (int use = 0; use < 2; ++use) {
    PendingRequest pending = Lookup(key, Request(false, true));
    ASSERT_EQ(pending.Disk.Status, Status::Serve);
    EXPECT_TRUE(object->HoldsTexts());  // read back for the use
    CachedResponseAttributes stored;
    EXPECT_EQ(object->GetAttributes(stored), "Content-Type: text/plain\r\nX-Test: a, b\r\n");
    EXPECT_EQ(stored.Status, "200");
    EXPECT_EQ(stored.RelativePath, "/path");
    EXPECT_EQ(stored.ContentType, "text/plain");
    EXPECT_EQ(ReadBody(pending.Disk.Stream, pending.Disk.Lock), "body");
    ReleaseAll(pending);
    EXPECT_FALSE(object->HoldsTexts());
  }

  // Texts changed and not yet written stay held whatever the use; the next write lets them go.
  {
    std::lock_guard<platform::TCriticalSection> hold(Cache->CacheLock());
    object->SetAttributes("X-New: 1\r\n", "/new", "200", "text/new", 40000.5, false, false, -1);
  }
  EXPECT_EQ(Serve<DiskFileCache>(key), "body");
  EXPECT_TRUE(object->HoldsTexts());
  Cache->PeriodicMaintenance(60);
  EXPECT_FALSE(object->HoldsTexts());
  CachedResponseAttributes stored;
  EXPECT_EQ(object->GetAttributes(stored), "X-New: 1\r\n");
  EXPECT_EQ(stored.ContentType, "text/new");

  // And across a restart, from the attribute file alone.
  Restart(Folder);
  PendingRequest pending = Lookup(key, Request(false, true));
  ASSERT_EQ(pending.Disk.Status, Status::Serve);
  EXPECT_EQ(pending.Disk.Object->GetAttributes(stored), "X-New: 1\r\n");
  EXPECT_EQ(stored.RelativePath, "/new");
  ReleaseAll(pending);
}

TEST_F(DiskCacheTest, AnIdleObjectFreesItsInUseBlockAndRemakesItForEachUse) {
  const std::string key = "<RProxy:a>/use";
  ASSERT_EQ(StoreBody<DiskFileCache>(key, "body"), Status::Fill);
  DiskFileCache* object = Cache->FindDiskObject(key);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->HoldsUseBlock());  // its data file is still open
  Cache->PeriodicMaintenance(12);
  EXPECT_FALSE(object->HoldsUseBlock());  // file closed, texts in the attribute file, no user

  // Two readers at once share the remade block; it stays while one of them still reads.
  PendingRequest first = Lookup(key, Request(false, true));
  ASSERT_EQ(first.Disk.Status, Status::Serve);
  PendingRequest second = Lookup(key, Request(false, true));
  ASSERT_EQ(second.Disk.Status, Status::Serve);
  EXPECT_EQ(first.Disk.Lock, second.Disk.Lock);
  ReleaseAll(first);
  Cache->PeriodicMaintenance(12);
  EXPECT_TRUE(object->HoldsUseBlock());
  EXPECT_EQ(ReadBody(second.Disk.Stream, second.Disk.Lock), "body");
  ReleaseAll(second);
  Cache->PeriodicMaintenance(12);
  EXPECT_FALSE(object->HoldsUseBlock());
  EXPECT_EQ(object->GetHitCount(), 2);  // the counters stay in the object

  // A store under way keeps its writer and its run being added across the pass: a second
  // request for the same bytes waits for it instead of filling beside it.
  const std::string other = "<RProxy:a>/use2";
  PendingRequest a = Lookup(other, Request(false, true));
  ASSERT_EQ(a.Disk.Status, Status::Miss);
  Cache->BeginDiskStore(a.Key, StoreOf(0, 4, 4, 40000.5), a.WaitTick, a.Disk);
  ASSERT_EQ(a.Disk.Status, Status::Fill);
  Cache->PeriodicMaintenance(12);
  EXPECT_TRUE(a.Disk.Object->HoldsUseBlock());
  PendingRequest b = Lookup(other, Request(false, true));
  EXPECT_EQ(b.Disk.Status, Status::Wait);
  ReleaseAll(b);
  {
    std::lock_guard<platform::TCriticalSection> hold(*a.Disk.Lock);
    a.Disk.Stream->WriteAt(0, "data", 4);
  }
  a.Disk.Object->SetAttributes("X-Test: 1\r\n", "/p", "200", "text/plain", 40000.5, false, false, -1);
  Cache->EndDiskStore(a.Disk.Object, false, true, 0, 4, 3);
  Cache->ReleaseDiskKeyBeingAdded(a.Key);
  EXPECT_FALSE(Cache->FindDiskObject(other)->HoldsTexts());
  EXPECT_EQ(Serve<DiskFileCache>(other), "data");
  EXPECT_EQ(Serve<DiskFileCache>(key), "body");
}

TEST_F(DiskCacheTest, AStoreClosesTheIdleFileOfTheStoreTwoHundredBeforeIt) {
  Cache->SetCacheSizes(0, 1 << 24);
  auto key = [](size_t i) { return "<RProxy:a>/" + std::to_string(i); };
  ASSERT_EQ(StoreBody<DiskFileCache>(key(0), "body"), Status::Fill);
  ASSERT_EQ(StoreBody<DiskFileCache>(key(1), "body"), Status::Fill);
  PendingRequest reader = Lookup(key(1), Request(false, true));  // holds /1 in use
  ASSERT_EQ(reader.Disk.Status, Status::Serve);
  for (size_t i = 2; i < CacheIdleFilesKeptOpen + 2; ++i) {
    ASSERT_EQ(StoreBody<DiskFileCache>(key(i), "body"), Status::Fill);
  }
  EXPECT_FALSE(Cache->FindDiskObject(key(0))->HoldsUseBlock());  // closed, block freed
  EXPECT_NE(Cache->FindDiskObject(key(1))->Lock(), nullptr);     // in use: stays open
  EXPECT_NE(Cache->FindDiskObject(key(2))->Lock(), nullptr);     // within the last 200
  EXPECT_EQ(ReadBody(reader.Disk.Stream, reader.Disk.Lock), "body");
  ReleaseAll(reader);
  EXPECT_EQ(Serve<DiskFileCache>(key(0)), "body");  // reopened on demand
}

// Reads count as uses as stores do: a pass that reads many objects once leaves only the last 200
// uses' files and in-use blocks, not one per object read since the 12-second pass (the heap
// would keep their room for good). An object read again keeps its file when its earlier use
// leaves the list.
TEST_F(DiskCacheTest, AReadClosesTheIdleFileOfTheObjectUsedTwoHundredUsesBeforeIt) {
  Cache->SetCacheSizes(0, 1 << 24);
  auto key = [](size_t i) { return "<RProxy:a>/" + std::to_string(i); };
  const size_t kept = CacheIdleFilesKeptOpen;
  for (size_t i = 0; i <= 2 * kept; ++i) {
    ASSERT_EQ(StoreBody<DiskFileCache>(key(i), "body"), Status::Fill);
  }
  ASSERT_FALSE(Cache->FindDiskObject(key(0))->HoldsUseBlock());  // closed by the later stores

  ASSERT_EQ(Serve<DiskFileCache>(key(0)), "body");
  EXPECT_TRUE(Cache->FindDiskObject(key(0))->HoldsUseBlock());  // among the last uses: open
  for (size_t i = 1; i <= kept; ++i) ASSERT_EQ(Serve<DiskFileCache>(key(i)), "body");
  // 200 reads later the first one read is idle, and holds neither its file nor its block.
  EXPECT_FALSE(Cache->FindDiskObject(key(0))->HoldsUseBlock());
  EXPECT_TRUE(Cache->FindDiskObject(key(1))->HoldsUseBlock());

  // /1 read again: its first use leaves the list and closes nothing; the next use closes /2.
  ASSERT_EQ(Serve<DiskFileCache>(key(1)), "body");
  EXPECT_TRUE(Cache->FindDiskObject(key(1))->HoldsUseBlock());
  EXPECT_TRUE(Cache->FindDiskObject(key(2))->HoldsUseBlock());
  ASSERT_EQ(Serve<DiskFileCache>(key(0)), "body");
  EXPECT_FALSE(Cache->FindDiskObject(key(2))->HoldsUseBlock());
  EXPECT_TRUE(Cache->FindDiskObject(key(1))->HoldsUseBlock());

  // A pass over every object leaves no more open than the last uses, without a 12-second pass.
  for (size_t i = 0; i <= 2 * kept; ++i) ASSERT_EQ(Serve<DiskFileCache>(key(i)), "body");
  size_t holding = 0;
  for (size_t i = 0; i <= 2 * kept; ++i) holding += Cache->FindDiskObject(key(i))->HoldsUseBlock() ? 1 : 0;
  EXPECT_EQ(holding, kept);
  EXPECT_LE(Cache->OpenDataFileCount(), kept);
  EXPECT_EQ(Serve<DiskFileCache>(key(0)), "body");  // reopened on demand
}

}  // namespace
}  // namespace zv
