// The cache commands and the site commands' purges through the administration protocol, against
// the engine's container with its real proxy cache, filled through the cache's own protocol.
#include "engine/service/cache_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/admin/admin_server.h"
#include "engine/admin/tests/admin_test_util.h"
#include "engine/cache/tests/cache_test_support.h"
#include "engine/core/settings_file.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/proxy_cache_part.h"
#include "engine/service/server_container.h"
#include "engine/service/site_commands.h"
#include "engine/service/tests/fakes.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/xml/xml_document.h"
#include "protocol/qb_type_list.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using Status = CacheTierStatus;
using testing::StoreBodyIn;
using Fields = std::map<std::string, std::string>;

constexpr std::uint64_t MiB = 1048576;

// Builds a container with the real cache part and an administration server on top of it. The tests
// change things through Send and check them in four places: the container, the cache itself, the
// saved ini file and the files on disk.
class CacheCommandsTest : public testing_fakes::ContainerFixture {
 protected:
  // The cache part has to be in `parts` before they are moved into the container, and both command
  // groups need the finished server and container. RealCache is taken last, from the cache the
  // container made.
  void SetUp() override {
    ContainerFixture::SetUp();
    EngineParts parts = MakeEngineParts();
    AddCacheParts(parts);
    Container = std::make_unique<serverContainer>(std::move(parts));
    Server = std::make_unique<AdminServer>(Container.get(), false);
    AddSiteCommands(*Server, *Container);
    AddCacheCommands(*Server, *Container);
    Connection.peerAddress = "127.0.0.1";  // no password set: loopback clients only
    RealCache = ProxyCacheOf(Container->Cache());
    ASSERT_NE(RealCache, nullptr);
  }
  void TearDown() override {
    // The server was given a bare pointer to the container, so it goes first, before the base
    // fixture's teardown.
    Server.reset();
    ContainerFixture::TearDown();
  }

  // Sends the command with every field of its type (those not given empty) and returns the
  // reply's fields by name ("responseType" included).
  Fields Send(const std::string& type, const Fields& given = {}) {
    // Walks the field names the type declares, so the request holds them all in the declared
    // order. A name in `given` that the type does not declare is silently not sent, and an unknown
    // type is not caught here: it would be a null pointer.
    std::string data;
    for (const std::string& field : Types.FindRequestType(type)->fieldNames) {
      const auto it = given.find(field);
      std::string value;
      for (const char c : it == given.end() ? std::string() : it->second) {
        // Cache keys hold angle brackets, so they would break the XML if sent raw:
        // "<RProxy:Shop>/a" travels as "&lt;RProxy:Shop&gt;/a".
        value += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
      }
      data += "<" + field + ">" + value + "</" + field + ">";
    }
    const std::string reply = admin_testing::ProcessNow(
        *Server,
        "<message><type>request</type><adminlogindata><username>u</username><password></password>"
        "</adminlogindata><requestType>" +
            type + "</requestType><data>" + data + "</data></message>",
        Connection);
    platform::XmlDocument document;
    EXPECT_EQ(document.Load(reply), platform::XmlLoadStatus::Ok) << reply;
    // A reply without a type gives "?", and a type the list does not know leaves that one field
    // alone in the map. A test that then asks for "result" with at() throws, while operator[]
    // gives an empty string.
    Fields fields{{"responseType", document.Root().Child("responseType").Text().value_or("?")}};
    if (const QBType* replyType = Types.FindResponseType(fields["responseType"])) {
      for (const std::string& field : replyType->fieldNames) {
        fields[field] = document.Root().Child("data").Child(field).Text().value_or("");
      }
    }
    return fields;
  }

  // Stores an object of `size` bytes under the key; a "*CMP" key stores the compressed variant
  // (before the plain one, which a lookup would otherwise serve).
  template <class T>
  void Store(const std::string& key, std::size_t size) {
    // The key is split into its plain form and a flag, which is how the cache's own protocol takes
    // a variant. The assertion below ends this helper alone, not the calling test; the test is
    // marked failed but runs on.
    const bool compressed = IsCompressedCacheKey(key);
    ASSERT_EQ(StoreBodyIn<T>(*RealCache, PlainCacheKey(key), std::string(size, 'x'), 0, -1, 40000.5,
                             compressed),
              Status::Fill)
        << key;
  }
  // Lists the cache's objects as "tier key", for example "RAM <RProxy:Shop>/a", from cells 5 and 0
  // of each row. Sorting makes the result independent of the cache's own order and puts the DISK
  // entries before the RAM ones.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    std::vector<std::string> rows;
    CacheStatistics statistics;
    RealCache->GetCacheData(rows, statistics);
    for (const std::string& row : rows) {
      const std::vector<std::string> cells = platform::ParseCommaText(row);
      keys.push_back(cells.at(5) + " " + cells.at(0));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Opens the file anew on each call, so it shows what was saved and not what the container holds
  // in memory. "<missing>" tells an absent key from an empty value.
  std::string Setting(const std::string& key) {
    return platform::TMemIniFile(Home + "/ZV.ini").ReadString("ServerData", key, "<missing>");
  }
  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> files;
    // The directory iterator throws on a folder that does not exist, so a missing folder counts as
    // one without files.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The protocol's message types; Send takes from them both the fields to send and the fields to
  // read back.
  QBTypeList Types;
  std::unique_ptr<AdminServer> Server;
  AdminServerConnectionData Connection;
  // Belongs to the container and is not to be used once the container is gone.
  ProxyCache* RealCache = nullptr;
};

TEST_F(CacheCommandsTest, ListsClearsAndDeletes) {
  Store<RAMFileCache>("<RProxy:Shop>/a", 2048);
  Store<RAMFileCache>("<RProxy:Shop>/b", 1024);
  Store<DiskFileCache>("<RProxy:Shop>/a", 4096);
  Store<DiskFileCache>("<RProxy:Blog>/c", 100);
  // Two RAM hits in four requests give the 50% below; no disk hit is counted, so that rate is 0%.
  RealCache->AddRequests(4);
  RealCache->AddRAMHits(2);

  Fields data = Send("GET_CACHE_DATA");
  EXPECT_EQ(data["totalRAMFileCount"], "2");
  EXPECT_EQ(data["totalDiskFileCount"], "2");
  // RAM holds 2048 + 1024 = 3072 bytes, exactly 3KB. The disk's 4096 + 100 = 4196 bytes show as
  // 4KB and the sum of 7268 bytes as 7KB, so the odd bytes do not show.
  EXPECT_EQ(data["ramCacheCurrentSize"], "3KB");
  EXPECT_EQ(data["diskCacheCurrentSize"], "4KB");
  EXPECT_EQ(data["totalCacheSize"], "7KB");
  EXPECT_EQ(data["ramCacheHitRate"], "50%");
  EXPECT_EQ(data["diskCacheHitRate"], "0%");
  // The field is a comma text whose items are rows of comma text themselves, so one parse gives
  // one item per object: two in RAM and two on disk.
  EXPECT_EQ(platform::ParseCommaText(data["cacheData"]).size(), 4u);
  EXPECT_NE(data["cacheData"].find("<RProxy:Shop>/a,2KB,"), std::string::npos) << data["cacheData"];

  const struct {
    const char* Key;
    const char* Tier;
    const char* Result;
  } deletes[] = {
      {"<RProxy:Shop>/b", "ram", "true"},   {"<RProxy:Shop>/b", "ram", "false"},  // gone already
      {"<RProxy:Blog>/c", "DISK", "false"},  // only "disk" exactly names the disk tier
      {"<RProxy:Blog>/c", "disk", "true"},  {"<RProxy:Shop>/A", "disk", "false"},  // exact key
  };
  // The rows run in order on the same cache and build on each other: the second "ram" row fails
  // because the first one deleted the object, and the refused "DISK" row must leave /c in place
  // for the "disk" row after it.
  for (const auto& d : deletes) {
    SCOPED_TRACE(std::string(d.Key) + " " + d.Tier);
    EXPECT_EQ(Send("DELETE_CACHE_ENTRY", {{"URL", d.Key}, {"ramOrDisk", d.Tier}})["result"],
              d.Result);
  }
  // Both /a objects are still there: the row with "/A" did not match the disk one, and no row
  // named the RAM one.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"DISK <RProxy:Shop>/a", "RAM <RProxy:Shop>/a"}));

  EXPECT_EQ(Send("CLEAR_CACHE")["result"], "true");
  data = Send("GET_CACHE_DATA");
  EXPECT_EQ(data["totalRAMFileCount"], "0");
  EXPECT_EQ(data["totalDiskFileCount"], "0");
  // The 2 hits in 4 requests counted earlier no longer show after the clearing, so the rate falls
  // from 50% to 0%.
  EXPECT_EQ(data["ramCacheHitRate"], "0%");
  EXPECT_EQ(data["cacheData"], "");
  EXPECT_EQ(Send("CLEAR_CACHE")["result"], "true") << "also on an empty cache";
}

TEST_F(CacheCommandsTest, DeletesByRegularExpressions) {
  // With the disk object stored after this loop the cache holds five objects, three of Shop and
  // two of Blog. The cases below use them up in order: 0, then 1, then the other 4, so the last
  // case finds nothing.
  for (const char* key : {"<RProxy:Shop*CMP>/a.gif", "<RProxy:Shop>/a.gif", "<RProxy:Shop>/b.html",
                          "<RProxy:Blog>/c.GIF"}) {
    Store<RAMFileCache>(key, 10);
  }
  Store<DiskFileCache>("<RProxy:Blog>/d.gif", 10);
  const struct {
    const char* List;
    const char* Count;
  } cases[] = {
      {"(", "0"},                       // does not compile: matches nothing
      {"\\.html$", "1"},                // one RAM object
      {"^<RProxy:Blog>,\\.gif$", "4"},  // RAM and disk, letter case ignored, both variants
      {"\\.gif$", "0"},
  };
  // The list is a comma text of expressions, and an object that matches two of them counts once:
  // "/c.GIF" fits both "^<RProxy:Blog>" and "\\.gif$", yet the third case deletes 4 objects and
  // not 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.List);
    EXPECT_EQ(Send("DELETE_CACHE_WITH_REGEX", {{"regexList", c.List}})["deletedCount"], c.Count);
  }
  EXPECT_TRUE(Keys().empty());
}

TEST_F(CacheCommandsTest, OptionsAreSetReadAndSavedAtOnce) {
  const std::string folder = Container->GetDiskCacheFolder();
  // Sizes are sent in MiB and expected in bytes. The second row passes the signed 32-bit limit in
  // each field: even its smallest value, 2048 MiB, is 2147483648 bytes, one more than such a
  // number holds. The third row leaves out both disk fields, which Send then sends empty, so an
  // empty RAM field becomes 256 or 16 MiB while an empty disk field becomes 0.
  const struct {
    const char* Name;
    Fields Given;  // the folder is the current one
    std::uint64_t Ram, Disk, RamLargest, DiskLargest;
  } cases[] = {
      {"plain",
       {{"cacheSize", "100"},
        {"diskCacheSize", "5000"},
        {"cacheMaxObjectSize", "20"},
        {"diskCacheMaxObjectSize", "300"}},
       100 * MiB,
       5000 * MiB,
       20 * MiB,
       300 * MiB},
      {"above 2047 MB",
       {{"cacheSize", "4096"},
        {"diskCacheSize", "9000000"},
        {"cacheMaxObjectSize", "3000"},
        {"diskCacheMaxObjectSize", "2048"}},
       4096 * MiB,
       9000000 * MiB,
       3000 * MiB,
       2048 * MiB},
      {"empty fields take the defaults",
       {{"cacheSize", ""}, {"cacheMaxObjectSize", ""}},
       256 * MiB,
       0,
       16 * MiB,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fields given = c.Given;
    // The folder stays the same, so that the rows test the sizes alone and no move of the disk
    // cache mixes in.
    given["diskCacheFolder"] = folder;
    EXPECT_EQ(Send("SET_CACHE_OPTIONS", given)["result"], "true");
    std::uint64_t ram = 0, disk = 0, ramLargest = 0, diskLargest = 0;
    // The same four values are checked in three places: in the container as bytes, then through
    // the read command and in the ini file as whole MiB.
    Container->GetCacheTotalLimits(ram, disk);
    Container->GetCacheObjectLimits(ramLargest, diskLargest);
    EXPECT_EQ(ram, c.Ram);
    EXPECT_EQ(disk, c.Disk);
    EXPECT_EQ(ramLargest, c.RamLargest);
    EXPECT_EQ(diskLargest, c.DiskLargest);
    const Fields read = Send("GET_CACHE_OPTIONS");
    EXPECT_EQ(read.at("cacheSize"), std::to_string(c.Ram / MiB));
    EXPECT_EQ(read.at("diskCacheSize"), std::to_string(c.Disk / MiB));
    EXPECT_EQ(read.at("cacheMaxObjectSize"), std::to_string(c.RamLargest / MiB));
    EXPECT_EQ(read.at("diskCacheMaxObjectSize"), std::to_string(c.DiskLargest / MiB));
    EXPECT_EQ(read.at("diskCacheFolder"), folder);
    EXPECT_EQ(Setting("CacheSize"), std::to_string(c.Ram / MiB));
    EXPECT_EQ(Setting("DiskCacheSize"), std::to_string(c.Disk / MiB));
    // The saved key is not named like the command's field: cacheMaxObjectSize is kept as
    // CacheMaxFileSize, and the disk's field likewise.
    EXPECT_EQ(Setting("CacheMaxFileSize"), std::to_string(c.RamLargest / MiB));
    EXPECT_EQ(Setting("DiskCacheMaxFileSize"), std::to_string(c.DiskLargest / MiB));
  }
}

TEST_F(CacheCommandsTest, ZeroLimitsEmptyTheTiersAtOnce) {
  const std::string folder = Container->GetDiskCacheFolder();
  Store<RAMFileCache>("<RProxy:Shop>/a", 10);
  Store<DiskFileCache>("<RProxy:Shop>/b", 10);
  // Shows that the disk object really has a file; without this the empty folder checked below
  // would prove nothing.
  ASSERT_FALSE(FilesIn(folder).empty());
  // An empty disk size reads as 0.
  EXPECT_EQ(Send("SET_CACHE_OPTIONS", {{"cacheSize", "0"}, {"diskCacheFolder", folder}})["result"],
            "true");
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(FilesIn(folder).empty());
  // The size counters have to fall along with the objects, or later stores would be measured
  // against space that is no longer used.
  EXPECT_EQ(RealCache->GetRAMCurrentSize(), 0);
  EXPECT_EQ(RealCache->GetDiskCurrentSize(), 0);
}

TEST_F(CacheCommandsTest, NegativeOrOversizedValuesAreRefusedWhole) {
  const std::string folder = Container->GetDiskCacheFolder();
  const Fields good{{"cacheSize", "100"},
                    {"diskCacheSize", "200"},
                    {"cacheMaxObjectSize", "10"},
                    {"diskCacheMaxObjectSize", "20"},
                    {"diskCacheFolder", folder}};
  // Sets known limits first, so that a refused command can be told from one that fell back to the
  // defaults.
  ASSERT_EQ(Send("SET_CACHE_OPTIONS", good)["result"], "true");
  Store<RAMFileCache>("<RProxy:Shop>/a", 10);
  Store<DiskFileCache>("<RProxy:Shop>/a", 10);
  // The whole text of the file is kept, so a change to any key shows, not just to the four sizes.
  const std::string saved = platform::TMemIniFile(Home + "/ZV.ini").GetText();
  // The last row is about 1.05e19 bytes. That still fits an unsigned 64-bit number (up to about
  // 1.84e19) but not a signed one (about 9.22e18), so a check for unsigned overflow alone would
  // let it through.
  const struct {
    const char* Field;
    const char* Value;
  } cases[] = {
      {"cacheSize", "-1"},
      {"diskCacheSize", "-5000"},
      {"cacheMaxObjectSize", "-16"},
      {"diskCacheMaxObjectSize", "-1"},
      {"diskCacheSize", "9999999999999"},  // more bytes than 63 bits count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + "=" + c.Value);
    // Each request has one bad value among three good ones and a new folder. A command that
    // applied its fields one by one would leave some of them changed.
    Fields given = good;
    given[c.Field] = c.Value;
    given["diskCacheFolder"] = Home + "/elsewhere";  // not moved either
    const Fields reply = Send("SET_CACHE_OPTIONS", given);
    // The refusal is an ordinary reply of the same type with "false" as its result, not an error
    // message of another type.
    EXPECT_EQ(reply.at("responseType"), "SET_CACHE_OPTIONS");
    EXPECT_EQ(reply.at("result"), "false");
    const Fields read = Send("GET_CACHE_OPTIONS");
    EXPECT_EQ(read.at("cacheSize"), "100");
    EXPECT_EQ(read.at("diskCacheSize"), "200");
    EXPECT_EQ(read.at("cacheMaxObjectSize"), "10");
    EXPECT_EQ(read.at("diskCacheMaxObjectSize"), "20");
    EXPECT_EQ(read.at("diskCacheFolder"), folder);
    EXPECT_EQ(platform::TMemIniFile(Home + "/ZV.ini").GetText(), saved);
  }
  // The objects stored before the refused requests are still there, so not one of the five emptied
  // or moved a tier.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"DISK <RProxy:Shop>/a", "RAM <RProxy:Shop>/a"}));
}

TEST_F(CacheCommandsTest, AFailedSaveLeavesTheLimitsAndFolderTheFileNames) {
  const Fields before = Send("GET_CACHE_OPTIONS");
  fs::remove(Home + "/ZV.ini");
  // A folder with the file's name makes the save fail whatever rights the test runs with.
  fs::create_directory(Home + "/ZV.ini");  // cannot be read or written
  const Fields reply = Send("SET_CACHE_OPTIONS", {{"cacheSize", "100"},
                                                  {"diskCacheSize", "200"},
                                                  {"cacheMaxObjectSize", "10"},
                                                  {"diskCacheMaxObjectSize", "20"},
                                                  {"diskCacheFolder", Home + "/moved"}});
  EXPECT_EQ(reply.at("result"), "false");
  // Compares the whole reply with the one from before the attempt, so the four sizes and the
  // folder must all be back at their old values.
  EXPECT_EQ(Send("GET_CACHE_OPTIONS"), before);
}

TEST_F(CacheCommandsTest, MovingTheFolderWipesOnlyWhatTheCacheOwns) {
  const std::string first = Home + "/Store";
  const std::string second = Home + "/other";
  Fields given{{"cacheSize", "10"},
               {"diskCacheSize", "10"},
               {"cacheMaxObjectSize", "1"},
               {"diskCacheMaxObjectSize", "1"},
               {"diskCacheFolder", first}};
  ASSERT_EQ(Send("SET_CACHE_OPTIONS", given)["result"], "true");
  Store<RAMFileCache>("<RProxy:Shop>/a", 10);
  Store<DiskFileCache>("<RProxy:Shop>/a", 10);
  Store<DiskFileCache>("<RProxy:Shop>/b", 10);
  // Writes the index now, so the move below has an index file to remove besides the objects'
  // files.
  RealCache->SaveDiskCacheIndex();
  std::ofstream(first + "/notes.txt") << "not the cache's";
  ASSERT_GE(FilesIn(first).size(), 4u);  // the notes, the index and the objects' files

  // The same folder in other letter case keeps everything.
  given["diskCacheFolder"] = Home + "/STORE";
  ASSERT_EQ(Send("SET_CACHE_OPTIONS", given)["result"], "true");
  // Three entries: /a in RAM, and /a and /b on disk.
  EXPECT_EQ(Keys().size(), 3u);
  // The first spelling "/Store" stays in force although the command was accepted with "/STORE".
  EXPECT_EQ(Container->GetDiskCacheFolder(), first);

  given["diskCacheFolder"] = second;
  ASSERT_EQ(Send("SET_CACHE_OPTIONS", given)["result"], "true");
  // A real move empties RAM as well, although just the disk folder changed.
  EXPECT_TRUE(Keys().empty());
  // The foreign file is the sole survivor, so a move must not simply delete the old folder with
  // its contents.
  EXPECT_EQ(FilesIn(first), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(Send("GET_CACHE_OPTIONS").at("diskCacheFolder"), second);
  EXPECT_EQ(Setting("DiskCacheFolder"), second);
  Store<DiskFileCache>("<RProxy:Shop>/c", 10);
  EXPECT_FALSE(FilesIn(second).empty()) << "new objects go to the new folder";
}

TEST_F(CacheCommandsTest, SiteCommandsPurgeBothVariantsOfTheSiteOnly) {
  const struct {
    const char* Type;
    Fields Given;
  } cases[] = {
      {"ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION", {{"translateContent", "true"}}},
      {"SET_RPROXY_CACHE_OPTIONS", {{"enableRAMCache", "true"}}},
      {"SET_URL_EXACT_MATCH", {{"URL", "*://*"}, {"exactMatch", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    // "Defaults" begins with the name of the purged site, which catches a purge that compares just
    // the start of the key. "Other" is a site with nothing in common.
    for (const char* key : {"<RProxy:Default*CMP>/a", "<RProxy:Default>/a", "<RProxy:Defaults>/a",
                            "<RProxy:Other>/a"}) {
      Store<RAMFileCache>(key, 10);
      Store<DiskFileCache>(key, 10);
    }
    Fields given = c.Given;
    given["serverName"] = "default";  // the site is "Default": letter case ignored
    const Fields reply = Send(c.Type, given);
    EXPECT_EQ(reply.at("responseType"), c.Type);
    // Of eight objects the four of "Default" are gone, two variants in each of two tiers, and the
    // four of the other sites remain.
    EXPECT_EQ(Keys(),
              (std::vector<std::string>{"DISK <RProxy:Defaults>/a", "DISK <RProxy:Other>/a",
                                        "RAM <RProxy:Defaults>/a", "RAM <RProxy:Other>/a"}));
    // The next case stores the same keys again and Store expects a fill each time, so the
    // remaining objects have to go first.
    RealCache->ClearCache(0);
  }
}

}  // namespace
}  // namespace zv
