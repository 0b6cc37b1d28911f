/*
 * Checks what the container takes from ZV.ini when it is made, how it treats missing, malformed
 * and out-of-range values, and what it writes back. A test writes the ini text, calls Make, which
 * loads it, and looks at the container or at the fakes that were handed the values. SaveSettings
 * followed by ReadIni then shows what reached the file. The text has to be written before Make,
 * and a test that loads twice drops the first container before it makes the next. The last test
 * covers a save that fails and a save with nothing to write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "engine/core/text_utils.h"
#include "engine/service/tests/fakes.h"
#include "platform/os/system.h"

namespace zv {
namespace {

using testing_fakes::ContainerFixture;

class EngineSettingsTest : public ContainerFixture {};

TEST_F(EngineSettingsTest, FirstStartTakesDefaultsAndSavesThem) {
  Make();
  EXPECT_EQ(Container->GetReverseProxyNames(), std::vector<std::string>{"Default"});
  EXPECT_EQ(Container->GetContentProxyNames(), std::vector<std::string>{"Default"});
  EXPECT_EQ(Log.Count("StartSite:Default"), 0) << "queued, not started";
  // The cache is given bytes while the file holds MiB: 256 << 20 is 268435456 bytes and is saved
  // below as "256".
  EXPECT_EQ(Cache->Ram, 256ull << 20);
  EXPECT_EQ(Cache->Disk, 4000ull << 20);
  EXPECT_EQ(Cache->RamMax, 32ull << 20);
  EXPECT_EQ(Cache->DiskMax, 1000ull << 20);
  EXPECT_EQ(Cache->Folder, Home + "/cache");
  EXPECT_EQ(Log.Count("LoadDiskCacheIndex"), 1);
  EXPECT_FALSE(Container->useProxyChain);

  Container->SaveSettings();
  const auto ini = ReadIni();
  // These keys have to be written even though no file set them, so a fresh installation ends up
  // with a file that shows its defaults.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } expected[] = {
      {"Web Listeners", "Count", "1"},        {"Web Listeners", "0", "Default"},
      {"Content Web Listeners", "Count", "1"}, {"Content Web Listeners", "0", "Default"},
      {"ServerData", "CacheSize", "256"},      {"ServerData", "DiskCacheSize", "4000"},
      {"ServerData", "CacheMaxFileSize", "32"}, {"ServerData", "DiskCacheMaxFileSize", "1000"},
      {"ServerData", "UseProxyChain", "0"},    {"ServerData", "VerifyFrequencyOverride", "-1"},
      {"ServerData", "OldCacheURLs7.4.6R", "0"}, {"ServerData", "IPGetterURLTime", "0"},
      {"HTTPServerData", "v66FirstRun", "0"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(e.section) + "/" + e.key);
    EXPECT_EQ(ini.ReadString(e.section, e.key, "<missing>"), e.value);
  }
  EXPECT_EQ(ini.ReadString("ServerData", "DiskCacheFolder", ""), Home + "/cache");
}

TEST_F(EngineSettingsTest, ListenerSectionsAreReadInOrder) {
  // A count sets how many numbered keys are read, and a missing key reads as the name "0". With
  // Count=3 and no key "2" a site "0" appears; with a count of two thousand million the many
  // missing keys still give a single "0", since a repeated name is skipped. A count that is no
  // number gives "Default", as if there were no list.
  const struct {
    const char* text;
    std::vector<std::string> sites;  // last created first
  } cases[] = {
      {"[Web Listeners]\nCount=0\n", {}},
      {"[Web Listeners]\nCount=2\n0=One\n1=Two\n", {"Two", "One"}},
      {"[Web Listeners]\nCount=3\n0=One\n1=Two\n", {"0", "Two", "One"}},  // missing key "2"
      {"[Web Listeners]\nCount=3\n0=One\n2=Three\n", {"Three", "0", "One"}},
      {"[Web Listeners]\nCount=2\n0=Site\n1=SITE\n", {"Site"}},  // names differ only in case
      {"[Web Listeners]\nCount=abc\n", {"Default"}},
      {"[Web Listeners]\nCount=2000000000\n0=A\n", {"0", "A"}},  // a damaged count costs nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteIni(c.text);
    const auto start = std::chrono::steady_clock::now();
    Make();
    // The time limit catches a load that would walk the damaged count entry by entry.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Container->GetReverseProxyNames(), c.sites);
    // Dropped at the end of each round, so the next text is loaded by a new container.
    Container.reset();
  }
}

// A list that names one entry twice (letter case aside) keeps the first and says so; an empty
// name is a name like any other.
TEST_F(EngineSettingsTest, AListNamingAnEntryTwiceKeepsTheFirstAndSaysSo) {
  // Of the five site entries, "Shop", the first empty name and "Blog" stay, while "SHOP" and the
  // second empty name are skipped. Of the three content proxies "Fwd" is skipped.
  WriteIni("[Web Listeners]\nCount=5\n0=Shop\n1=\n2=SHOP\n3=\n4=Blog\n"
           "[Content Web Listeners]\nCount=3\n0=fwd\n1=Fwd\n2=\n");
  // The messages are written during the load, so the capture has to enclose Make.
  testing::internal::CaptureStderr();
  Make();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Container->GetReverseProxyNames(), (std::vector<std::string>{"Blog", "", "Shop"}));
  EXPECT_EQ(Container->GetContentProxyNames(), (std::vector<std::string>{"", "fwd"}));
  const std::string list = " of " + Home + "/ZV.ini names it twice (letter case aside).";
  for (const std::string& line :
       {"Site \"SHOP\" skipped: [Web Listeners]" + list, "Site \"\" skipped: [Web Listeners]" + list,
        "Content proxy \"Fwd\" skipped: [Content Web Listeners]" + list}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << " in " << said;
  }
  // The searches above show that the three expected lines are there; counting the word shows that
  // there is no fourth.
  std::size_t skipped = 0;
  for (std::size_t at = said.find("skipped:"); at != std::string::npos; at = said.find("skipped:", at + 1))
    ++skipped;
  EXPECT_EQ(skipped, 3u) << said;
}

TEST_F(EngineSettingsTest, CacheSizesAre64BitAndNeverNegative) {
  constexpr std::uint64_t MiB = 1048576;
  // The first row keeps values above 32 bits, and keeps a 0 as 0 instead of taking the default. In
  // the second row 99999999999999 MiB would be about 1.05e20 bytes, more than 64 bits hold (about
  // 1.84e19), so multiplying first and checking afterwards would see a wrapped number.
  const struct {
    const char* text;
    std::uint64_t ram, disk, ramMax, diskMax;
  } cases[] = {
      {"CacheSize=3000\nDiskCacheSize=9000000\nCacheMaxFileSize=4096\nDiskCacheMaxFileSize=0\n",
       3000 * MiB, 9000000 * MiB, 4096 * MiB, 0},
      // Negative, or too large to count in bytes: the defaults.
      {"CacheSize=-5\nDiskCacheSize=99999999999999\nCacheMaxFileSize=-1\nDiskCacheMaxFileSize=-1000\n",
       256 * MiB, 4000 * MiB, 32 * MiB, 1000 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteIni(std::string("[ServerData]\n") + c.text);
    Make();
    EXPECT_EQ(Cache->Ram, c.ram);
    EXPECT_EQ(Cache->Disk, c.disk);
    EXPECT_EQ(Cache->RamMax, c.ramMax);
    EXPECT_EQ(Cache->DiskMax, c.diskMax);
    Container.reset();
  }
}

TEST_F(EngineSettingsTest, ValuesRoundTripThroughTheFile) {
  WriteIni("[ServerData]\nDiskCacheSize=8000\nCacheSize=64\nUseProxyChain=1\nProxyIP=10.1.1.1\n"
           "ProxyPort=3128\nProxyUsername=me\nIPGetterURLList=\"http://a/ b\",http://c/\n"
           "IPGetterURLTime=46368.5\n");
  Make();
  // 8000 MiB times 1048576 is 8388608000 bytes, which no longer fits 32 bits.
  EXPECT_EQ(Cache->Disk, 8388608000ull);
  // The first address holds a blank and is therefore quoted in the file; the quotes are not part
  // of the value, and the save below has to put them back.
  EXPECT_EQ(Container->ipGetterURLs, (std::vector<std::string>{"http://a/ b", "http://c/"}));
  EXPECT_DOUBLE_EQ(Container->ipGetterListTime, 46368.5);
  // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
  // "cret" would be read as one.
  Container->SetHttpClientProxyData(true, "10.1.1.1", "3128", "me", "s\xe9" "cret");
  Container->SaveSettings();
  {
    const auto ini = ReadIni();
    EXPECT_EQ(ini.ReadString("ServerData", "DiskCacheSize", ""), "8000");
    EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "64");
    EXPECT_EQ(ini.ReadString("ServerData", "ProxyPassword", ""), InvertTextBytes("s\xe9" "cret"));
    EXPECT_EQ(ini.ReadString("ServerData", "IPGetterURLList", ""), "\"http://a/ b\",http://c/");
  }
  // A new container has to read the values from the file, so the checks below cannot be met from
  // memory.
  Container.reset();
  Make();
  bool enabled = false;
  std::string address, port, user, password;
  Container->GetHttpClientProxyData(enabled, address, port, user, password);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(address, "10.1.1.1");
  EXPECT_EQ(port, "3128");
  EXPECT_EQ(user, "me");
  EXPECT_EQ(password, "s\xe9" "cret");

  // A password whose stored form would hold a line break keeps the stored value.
  Container->SetHttpClientProxyData(true, "10.1.1.1", "3128", "me", "\xf2\xf5");
  Container->SaveSettings();
  EXPECT_EQ(ReadIni().ReadString("ServerData", "ProxyPassword", ""), InvertTextBytes("s\xe9" "cret"));
  EXPECT_EQ(ReadIni().ReadString("ServerData", "ProxyIP", ""), "10.1.1.1") << "the rest is saved";
}

TEST_F(EngineSettingsTest, MalformedTimeEndsTheLoadButKeepsTheNames) {
  WriteIni("[Web Listeners]\nCount=1\n0=Shop\n[ServerData]\nIPGetterURLTime=soon\nUseProxyChain=1\n");
  Make();
  // The site names are loaded before the time that cannot be read, so the failure does not cost
  // the list.
  EXPECT_EQ(Container->GetReverseProxyNames(), std::vector<std::string>{"Shop"});
  EXPECT_FALSE(Container->useProxyChain) << "read after the failing key";
}

TEST_F(EngineSettingsTest, OlderVerifySettingsAreHandedOverOnce) {
  WriteIni("[ServerData]\nVerifyFrequencyOverride=0\nVerifyFrequencyStandard365=1\n");
  Make();
  Container->StartAll();
  // The flag for the standard types stands for three entries, which are expected as one comma text
  // with each entry in quotes.
  const std::string types = std::string("\"") + kStandardVerifyFrequencyTypes[0] + "\",\"" +
                            kStandardVerifyFrequencyTypes[1] + "\",\"" + kStandardVerifyFrequencyTypes[2] + "\"";
  EXPECT_EQ(Log.Count("VerifyOverride:0"), 1);
  EXPECT_EQ(Log.Count("VerifyTypes:" + types), 1);
  EXPECT_EQ(Log.Count("CPVerifyOverride:0"), 1);
  Container->SaveSettings();
  // Once handed over, the setting is saved as -1, the value a first start also writes when there
  // is nothing to hand over.
  EXPECT_EQ(ReadIni().ReadString("ServerData", "VerifyFrequencyOverride", ""), "-1");

  Container.reset();
  WriteIni("[ServerData]\nVerifyFrequencyOverride=1\nVerifyFrequencyStandard365=0\n"
           "VerifyFrequencyTypes=\"text/html*5\"\n");
  // The log outlives the container, so it is emptied to count the second start's calls alone.
  Log.calls.clear();
  Make();
  Container->StartAll();
  // With the flag for the standard types at 0, the file's own list is handed over instead.
  EXPECT_EQ(Log.Count("VerifyOverride:1"), 1);
  EXPECT_EQ(Log.Count("VerifyTypes:text/html*5"), 1);
}

TEST_F(EngineSettingsTest, WithoutSiteObjectsTheNamesSurviveASave) {
  WriteIni("[Web Listeners]\nCount=2\n0=A\n1=B\n[Content Web Listeners]\nCount=1\n0=C\n");
  // The container is made without the objects behind the names, so the save has to write the names
  // it read, having no site or proxy to ask.
  Make(false);
  Container->StartAll();
  Container->StopAllAndSave();
  const auto ini = ReadIni();
  EXPECT_EQ(ini.ReadString("Web Listeners", "Count", ""), "2");
  EXPECT_EQ(ini.ReadString("Web Listeners", "1", ""), "B");
  EXPECT_EQ(ini.ReadString("Content Web Listeners", "0", ""), "C");
  EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "256") << "kept without a cache object";
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

using EngineSettingsSaveTest = testing_fakes::ContainerFixture;

// A save that cannot write "ZV.ini" says so (logged, false to the caller) and leaves the file as
// it was; a save that changes nothing writes nothing.
TEST_F(EngineSettingsSaveTest, FailedSaveIsReportedAndUnchangedSettingsAreNotWritten) {
  Make();
  // Writes the defaults once, so that the next save really has nothing new to write.
  ASSERT_TRUE(Container->SaveSettings());
  std::vector<std::string> logged;
  // The sink fills a local list, so it has to be removed before the test ends; a later message
  // would otherwise write to a list that is gone.
  platform::SetErrorBoxSink(
      [&logged](const std::string&, const std::string& message) { logged.push_back(message); });
  const std::string saved = ReadIni().GetText();
  const std::string home = Home;
  struct stat before{}, after{};
  ASSERT_EQ(::stat((home + "/ZV.ini").c_str(), &before), 0);
  EXPECT_TRUE(Container->SaveSettings());
  ASSERT_EQ(::stat((home + "/ZV.ini").c_str(), &after), 0);
  // Replacing a file by a new one gives another inode number, so equal numbers show that the file
  // was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing changed: nothing written";

  // A save without changes succeeds without writing, so something has to differ before the failure
  // below can show.
  Container->SetCacheTotalLimits(1ull << 20, 2ull << 20);
  ::setenv("ZV_HOME", (home + "/missing").c_str(), 1);
  // The home folder now points to a place that does not exist, so the file cannot be created
  // there.
  EXPECT_FALSE(Container->SaveSettings());
  ::setenv("ZV_HOME", home.c_str(), 1);
  // One message in all: the failed save reports itself once, and the unchanged save before it
  // reported nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Engine settings not saved"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("No such file or directory"), std::string::npos) << logged[0];
  EXPECT_EQ(ReadIni().GetText(), saved);
  platform::SetErrorBoxSink(nullptr);
}

}  // namespace
}  // namespace zv
