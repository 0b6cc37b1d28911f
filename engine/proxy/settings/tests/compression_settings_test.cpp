/*
 * Checks how a site chooses a compression level for a MIME type, how long that answer is memoised,
 * and what survives a save and a reload. Each test gets its own program folder, and a site created
 * later under the same name reads what an earlier one saved there. The test site takes its time
 * from a plain counter, so memo expiry is driven by adding ticks and not by waiting. The same
 * settings family also holds the cache exception extensions and the error pages, which are tested
 * here too.
 */
#include "engine/proxy/settings/compression_settings.h"

#include <gtest/gtest.h>

#include "engine/proxy/settings/tests/family_test_util.h"

namespace zv {
namespace {

class Site : public SiteIdentity, public CompressionSettings {
 public:
  // SiteIdentity is the first base, so it is complete before CompressionSettings receives it. The
  // cast is needed because a plain *this would match the copy constructor of CompressionSettings
  // equally well.
  Site() : SiteIdentity("Compress"), CompressionSettings(static_cast<SiteIdentity&>(*this)) {
    // The lambda reads Ticks through this at each call, so a test can move the clock at any time,
    // but the object must stay at its address.
    SetCompressionTickSource([this] { return Ticks; });
  }
  size_t MemoSize() const { return FCompressionMemo.size(); }
  uint32_t Ticks = 1000;
};

class CompressionSettingsTest : public ::testing::Test {
 protected:
  // Declared before the site, so that ZV_HOME and the settings-file globals exist when the site is
  // built and the folder is removed only after the site is gone.
  zv::testing::ProgramFolder folder;
  Site site;
};

TEST_F(CompressionSettingsTest, FreshSiteLevelsByType) {
  site.LoadCompressionSettings();
  // Matching ignores case but needs the whole name: "TEXT/CSS" gets 8, while "text" and "text/htm"
  // get "0", the answer for a type without compression.
  const std::pair<const char*, const char*> cases[] = {{"text/html", "8"},
                                                       {"TEXT/CSS", "8"},
                                                       {"application/msword", "6"},
                                                       {"image/png", "0"},
                                                       {"text", "0"},
                                                       {"text/htm", "0"},
                                                       {"application/x-shockwave-flash", "5"}};
  for (const auto& [type, level] : cases) {
    EXPECT_EQ(site.GetCompressionLevelForType(type), level) << type;
  }
  int64_t minimum = 0, maximum = 0;
  // Limits are handed out in bytes but stored in kB: 2097152 is 2048 * 1024, the "2048" that the
  // next test finds in the file.
  site.GetCompressionSizeLimits(minimum, maximum);
  EXPECT_EQ(minimum, 1024);
  EXPECT_EQ(maximum, 2097152);
}

TEST_F(CompressionSettingsTest, SavedLinesAreReadBackNumbered) {
  site.LoadCompressionSettings();
  site.SaveCompressionSettings();
  platform::TMemIniFile ini = folder.ReadSiteFile("Compress");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Compression Type Standard 2", ""), "0");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Compression Type Count", ""), "3");
  // Numbering starts at 0, so with a count of 3 this is the last line. Each line holds the type, a
  // star and the level.
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Compression Type 2", ""),
            "application/x-shockwave-flash*5");
  EXPECT_EQ(ini.ReadString("HTTPServerData", "Compression Max Size in kB", ""), "2048");

  // "text/html*" has a star but no level. The minimum of 4 kB must come back as 4 * 1024 = 4096
  // bytes.
  folder.WriteSiteFile("Compress",
                       "[HTTPServerData]\r\nCompression Type Standard 2=0\r\n"
                       "Compression Type Count=2\r\nCompression Type 0=text/html*\r\n"
                       "Compression Type 1=text/plain*9\r\nCompression Max Size in kB=0\r\n"
                       "Compression Min Size in kB=4\r\n");
  Site custom;
  custom.LoadCompressionSettings();
  // A maximum of 0 turns every type off.
  EXPECT_EQ(custom.GetCompressionLevelForType("text/plain"), "0");
  custom.SetCompressionMaxSize(1 << 20);
  // More than two seconds pass, so the "0" memoised under the maximum of 0 can no longer answer.
  custom.Ticks += 5000;
  EXPECT_EQ(custom.GetCompressionLevelForType("text/plain"), "9");
  // A listed type without a level yields an empty string, not the "0" of an unlisted type.
  EXPECT_EQ(custom.GetCompressionLevelForType("text/html"), "");
  std::vector<std::string> types, levels;
  custom.GetCompressionTypes(types, levels);
  EXPECT_EQ(types, (std::vector<std::string>{"text/html", "text/plain"}));
  EXPECT_EQ(levels, (std::vector<std::string>{"", "9"}));
  int64_t minimum = 0, maximum = 0;
  custom.GetCompressionSizeLimits(minimum, maximum);
  EXPECT_EQ(minimum, 4096);
}

TEST_F(CompressionSettingsTest, MemoServesForTwoSecondsAfterTheLastComputation) {
  site.LoadCompressionSettings();
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "8");
  // Changing the list does not drop the memo, so the old level is still served until the stamp is
  // too old.
  site.SetCompressionTypes({"text/html"}, {"3"});
  site.Ticks += 1500;
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "8");  // memoised
  EXPECT_EQ(site.GetCompressionLevelForType("text/css"), "0");   // computed: renews the stamp
  // The clock is now 4400. The stamp was renewed at 2500 by text/css, so it is 1900 ticks old and
  // the "8" computed at 1000 still holds. The next step makes it 6401, well past the limit, and
  // the new level 3 appears.
  site.Ticks += 1900;
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "8");
  site.Ticks += 2001;
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "3");
}

TEST_F(CompressionSettingsTest, MemoStaysBoundedWhateverTypesAreAskedFor) {
  // The types come from back-end answers: a stream of distinct ones must not grow the memo,
  // which every compressible response scans under the compression lock.
  site.LoadCompressionSettings();
  // Each new type is computed and so renews the stamp, and only 10 ticks pass between two of them.
  // Age therefore does not empty the memo here; the bound has to come from its capacity.
  for (size_t i = 0; i < 3 * MimeTypeMemoCapacity; ++i) {
    EXPECT_EQ(site.GetCompressionLevelForType("x/t" + std::to_string(i)), "0");
    site.Ticks += 10;
  }
  EXPECT_LE(site.MemoSize(), MimeTypeMemoCapacity);
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "8");
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "8");
}

TEST_F(CompressionSettingsTest, CacheExceptionsAndErrorPages) {
  site.SetCacheExceptionExtensions("PHP asp");
  EXPECT_TRUE(site.IsCacheExceptionExtension("php"));
  EXPECT_TRUE(site.IsCacheExceptionExtension("PHP"));
  EXPECT_FALSE(site.IsCacheExceptionExtension("html"));
  // The list is kept in lower case with a space after each extension, the last one included.
  EXPECT_EQ(site.GetCacheExceptionExtensions(), "php asp ");
  // An empty word ends the list, so the leading spaces hide "php" and nothing is stored.
  site.SetCacheExceptionExtensions("  php");
  EXPECT_EQ(site.GetCacheExceptionExtensions(), "");

  site.SetError401Page("/srv/401.htm");
  site.SetError501Page("/srv/501.htm");
  site.SaveErrorPages();
  Site again;
  again.LoadErrorPages();
  EXPECT_EQ(again.GetError401Page(), "/srv/401.htm");
  EXPECT_EQ(again.GetError403Page(), "");
  EXPECT_EQ(again.GetError501Page(), "/srv/501.htm");
}

TEST_F(CompressionSettingsTest, ALineWithALineBreakIsNotStoredAndCostsNoOtherLine) {
  site.LoadCompressionSettings();
  // The bad entry sits in the middle, so a neighbour that was lost, or paired with the wrong
  // level, would show after the reload.
  site.SetCompressionTypes({"text/html", "text/x\nevil", "text/plain"}, {"8", "1", "9"});
  site.SaveCompressionSettings();
  Site again;
  again.LoadCompressionSettings();
  std::vector<std::string> types, levels;
  again.GetCompressionTypes(types, levels);
  EXPECT_EQ(types, (std::vector<std::string>{"text/html", "text/plain"}));
  EXPECT_EQ(levels, (std::vector<std::string>{"8", "9"}));
}

TEST_F(CompressionSettingsTest, ACorruptCountReadsOnlyTheLinesPresent) {
  // The huge count is not taken at face value: the load ends with a type count of 2, and the one
  // type line present still gives its level.
  folder.WriteSiteFile("Compress",
                       "[HTTPServerData]\r\nCompression Type Standard 2=0\r\n"
                       "Compression Type Count=2000000000\r\nCompression Type 0=text/html*7\r\n");
  site.LoadCompressionSettings();
  EXPECT_EQ(site.GetCompressionTypeCount(), 2);
  EXPECT_EQ(site.GetCompressionLevelForType("text/html"), "7");
}

}  // namespace
}  // namespace zv
