// The cache commands through a running engine: the disk cache a previous run left is listed,
// purged by regular expression and by site, moved to another folder (which keeps every file
// that is not the cache's), and the new limits and folder survive a restart.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/cache/disk_file_cache.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// Runs one scenario against a real engine process, where each step starts from the state the one
// before it left. The helpers write cache files by hand, send an administration command and check
// its reply, and build the body of the cache options command. The objects, their index and the
// folder setting must be on disk before the first start, because the engine is expected to know
// them from its first reply. The disk count then tells the story: 4 planted, 3 after the
// expression, 1 after the site's purge, 0 after the move.
class CacheCommandsTest : public EngineProcessTest {
 protected:
  // Leaves a disk object of `key` in `folder` as a stopped engine would, and returns its path
  // without extension.
  static std::string PlantObject(const std::string& folder, const std::string& key) {
    const std::string digest = DiskCacheDigest(key);
    const std::string objectFolder = DiskCacheObjectFolder(folder, digest);
    // An ofstream does not create missing folders, and its failure would go unnoticed here.
    fs::create_directories(objectFolder);
    const std::string path = objectFolder + "/" + digest;
    // The temporary stream closes at the end of the statement, so the body is on disk before any
    // engine starts.
    std::ofstream(path + ".zvcache") << "body of " << key;
    std::ofstream(path + ".ini") << "[Attributes]\r\n";
    return path;
  }
  // The checks are non-fatal, so the output comes back even after a failure and the caller's own
  // checks still run.
  std::string Reply(const std::string& type, const std::string& data = "") {
    const ProcessResult r = AdminCommand(type, data);
    EXPECT_EQ(r.ExitCode, 0) << type;
    EXPECT_EQ(Field(r.Output, "responseType"), type) << r.Output;
    return r.Output;
  }
  std::string CacheOptions(const std::string& ram, const std::string& disk,
                           const std::string& folder) {
    // The values go in unescaped, so a folder must not hold markup characters. The fixed 20 and
    // 300 are read back after the restart.
    return "<cacheMaxObjectSize>20</cacheMaxObjectSize><cacheSize>" + ram +
           "</cacheSize><diskCacheMaxObjectSize>300</diskCacheMaxObjectSize><diskCacheSize>" +
           disk + "</diskCacheSize><diskCacheFolder>" + folder + "</diskCacheFolder>";
  }
};

TEST_F(CacheCommandsTest, ListPurgeMoveAndRestart) {
  WriteAdminSection();
  WriteShopSite("");
  const std::string first = Home + "/first cache";
  const std::string second = Home + "/second cache";
  // Two entries of Shop, one of them with the *CMP mark, one that alone ends in .gif, and one of
  // another site that must outlive Shop's purge.
  const std::vector<std::string> keys = {"<RProxy:Shop>/a", "<RProxy:Shop*CMP>/a",
                                         "<RProxy:Shop>/c.gif", "<RProxy:Blog>/b"};
  std::string index = "[DiskCacheObjects]\r\nDiskCacheLastSize=0\r\nObjectsCount=4\r\n";
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    paths.push_back(PlantObject(first, keys[i]));
    // Numbering starts at 0, and ObjectsCount above must equal the number of keys.
    index += "ObjectURI-" + std::to_string(i) + "=" + keys[i] + "\r\n";
  }
  std::ofstream(first + "/index.ini") << index;
  // What is not the cache's: a file beside the index and one in an object folder.
  std::ofstream(first + "/foreign.txt") << "keep";
  fs::create_directories(first + "/0/0");
  std::ofstream(first + "/0/0/notes") << "keep";
  {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.WriteString("ServerData", "DiskCacheFolder", first);
    // WriteString changes only the copy in memory; this puts it in the file the engine reads.
    ini.UpdateFile();
  }

  auto engine = StartReadyEngine();
  std::string data = Reply("GET_CACHE_DATA");
  EXPECT_EQ(Field(data, "totalDiskFileCount"), "4") << data;
  EXPECT_EQ(Field(data, "totalRAMFileCount"), "0");
  EXPECT_EQ(Field(data, "ramCacheHitRate"), "0%");
  // Field returns the text still escaped, hence the entities in the search.
  EXPECT_NE(Field(data, "cacheData").find("&lt;RProxy:Blog&gt;/b,"), std::string::npos) << data;

  // The upper-case pattern has to match "/c.gif", so this also checks that case is ignored.
  EXPECT_EQ(
      Field(Reply("DELETE_CACHE_WITH_REGEX", "<regexList>\\.GIF$</regexList>"), "deletedCount"),
      "1");
  EXPECT_FALSE(fs::exists(paths[2] + ".zvcache"));
  // A site option that changes the answers drops the site's objects, compressed ones too.
  std::string siteOptions = "<serverName>Shop</serverName><enableRAMCache>true</enableRAMCache>";
  for (const char* field : {"serveStaleCache", "GoogleAdwordsMode", "cacheExceptionsExtensions",
                            "overrideServerFrequency", "verifyFrequencyExtensions",
                            "frequencyLevels", "cachePreserveExpiresHeader", "enableDiskCache",
                            "ignoreRequestNoCache", "cacheWaitTimeout"}) {
    siteOptions += "<" + std::string(field) + "/>";
  }
  Reply("SET_RPROXY_CACHE_OPTIONS", siteOptions);
  data = Reply("GET_CACHE_DATA");
  EXPECT_EQ(Field(data, "totalDiskFileCount"), "1") << data;
  EXPECT_NE(Field(data, "cacheData").find("Blog"), std::string::npos);
  for (int i : {0, 1}) EXPECT_FALSE(fs::exists(paths[i] + ".zvcache")) << keys[i];

  // Only the RAM size of -1 is unacceptable here; the folder is a usable one, so a partial update
  // would show in the next reply.
  EXPECT_EQ(Field(Reply("SET_CACHE_OPTIONS", CacheOptions("-1", "5000", second)), "result"),
            "false");
  EXPECT_EQ(Field(Reply("GET_CACHE_OPTIONS"), "diskCacheFolder"), first) << "refused whole";
  EXPECT_EQ(Field(Reply("SET_CACHE_OPTIONS", CacheOptions("3000", "5000", second)), "result"),
            "true");
  std::vector<std::string> left;
  // Only regular files are collected, so folders left empty by the move do not count.
  for (const auto& entry : fs::recursive_directory_iterator(first)) {
    if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), first).string());
  }
  // Directory iteration has no defined order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0/0/notes", "foreign.txt"}));
  // The Blog object was not carried over to the new folder.
  EXPECT_EQ(Field(Reply("GET_CACHE_DATA"), "totalDiskFileCount"), "0");
  // Fatal, since what follows reads the settings file and starts a second engine on the same home.
  ASSERT_TRUE(StopEngine(engine)) << Stderr();

  platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "3000");
  EXPECT_EQ(ini.ReadString("ServerData", "DiskCacheFolder", ""), second);
  engine = StartReadyEngine();
  const std::string options = Reply("GET_CACHE_OPTIONS");
  EXPECT_EQ(Field(options, "cacheSize"), "3000");
  EXPECT_EQ(Field(options, "diskCacheSize"), "5000");
  EXPECT_EQ(Field(options, "cacheMaxObjectSize"), "20");
  EXPECT_EQ(Field(options, "diskCacheMaxObjectSize"), "300");
  EXPECT_EQ(Field(options, "diskCacheFolder"), second);
  EXPECT_TRUE(StopEngine(engine)) << Stderr();
}

}  // namespace
}  // namespace zv::e2e
