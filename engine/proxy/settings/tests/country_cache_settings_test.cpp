/*
 * Checks country look-ups, the addresses left out of logging, and how often a cached file of a
 * given type is verified, with the cache settings that go with them. The family works on top of
 * the identity, firewall, access-list and compression families, so the test site joins them all in
 * one object. Every test first opens a GeoIP database copied into its own program folder. Time
 * comes from a counter shared by the compression memo and the verify-frequency memo.
 */
#include "engine/proxy/settings/country_cache_settings.h"

#include <gtest/gtest.h>

#include "engine/proxy/settings/tests/family_test_util.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {
namespace {

// The country and cache family with the families it stands on, composed as a store does. It
// comes first, so that the store's callbacks may take the helper's address as theirs.
class Site : public CountryCacheSettings,
             public SiteIdentity,
             public FirewallSettings,
             public ClientAccessLists,
             public CompressionSettings {
 public:
  // Bases are built in the order of the class head, so CountryCacheSettings receives references to
  // families that do not exist yet. Its constructor may keep them but must not use them.
  Site()
      : CountryCacheSettings(*this, *this, *this),
        SiteIdentity("Cache"),
        FirewallSettings(static_cast<SiteIdentity&>(*this)),
        ClientAccessLists(*this, *this),
        CompressionSettings(static_cast<SiteIdentity&>(*this)) {
    SetCompressionTickSource([this] { return Ticks; });
    SetVerifyFrequencyTickSource([this] { return Ticks; });
  }
  size_t MemoSize() { return FCacheBehaviour.MemoSize(); }
  uint32_t Ticks = 500;
};

class CountryCacheSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must come before the open. It needs the system's GeoIP.dat, and copy_file throws if
    // that is absent, which fails the test in its set-up.
    folder.CopyGeoIPDatabase();
    site.OpenGeoIPDatabase();
  }
  zv::testing::ProgramFolder folder;
  Site site;
};

TEST_F(CountryCacheSettingsTest, CountryLookupsAndHeaderModes) {
  // "-" stands for an unknown country. Until resolving is forced, this call gives it even for an
  // address the database knows.
  EXPECT_EQ(site.LookupClientCountryNameIfForced("8.8.8.8"), "-");
  site.SetForceResolveIP2Country(true);
  EXPECT_EQ(site.LookupClientCountryNameIfForced("8.8.8.8"), "United States");
  std::string country = "-";
  EXPECT_EQ(site.LookupAndStoreClientCountryName("81.169.145.105", country), "Germany");
  EXPECT_EQ(country, "Germany");

  struct Case {
    int mode;
    std::string before, value, after;
  };
  // Mode 0 gives nothing, mode 1 gives the country code and leaves the variable alone, and mode 2
  // gives the name and stores it. In the "France" row the address belongs to the United States, so
  // a look-up would show.
  const Case cases[] = {
      {0, "-", "-", "-"},
      {1, "-", "US", "-"},
      {2, "France", "France", "France"},  // known: no lookup
      {2, "-", "United States", "United States"},
  };
  for (const Case& c : cases) {
    site.SetXClientCountryHeaderMode(c.mode);
    std::string variable = c.before;
    EXPECT_EQ(site.GetXClientCountryHeaderValue("8.8.8.8", variable), c.value) << c.mode;
    EXPECT_EQ(variable, c.after);
  }
  std::string lan = "-";
  site.SetXClientCountryHeaderMode(1);
  // A private address has no country and is reported as "LAN".
  EXPECT_EQ(site.GetXClientCountryHeaderValue("192.168.0.1", lan), "LAN");
}

TEST_F(CountryCacheSettingsTest, LoggingExclusions) {
  std::string message;
  // The list is stored sorted and without duplicates, so three entries become two.
  EXPECT_TRUE(site.SetLoggingExcludedIPs("10.0.0.2,10.0.0.1,10.0.0.1", message));
  EXPECT_EQ(site.GetLoggingExcludedIPs(), "10.0.0.1,10.0.0.2");
  EXPECT_TRUE(site.IsLoggingExcludedIP("10.0.0.2"));
  EXPECT_FALSE(site.IsLoggingExcludedIP("10.0.0.3"));
  // One bad entry refuses the whole text: the message gives its position counted from 1, and the
  // earlier list stays in force.
  EXPECT_FALSE(site.SetLoggingExcludedIPs("10.0.0.1,10.0.0.300", message));
  EXPECT_EQ(message, "IP address invalid in line: 2");
  EXPECT_EQ(site.GetLoggingExcludedIPs(), "10.0.0.1,10.0.0.2");
  // Emptied, and filled again from the stored keys: every look-up follows the list.
  EXPECT_TRUE(site.SetLoggingExcludedIPs("", message));
  EXPECT_FALSE(site.IsLoggingExcludedIP("10.0.0.2"));
  platform::TMemIniFile ini("");
  // The keys are set in memory and read directly, so this path needs no site file. The new value
  // replaces the list, and an empty one clears it.
  ini.WriteString(site.GetSiteSectionName(), "Logging Excluded IPs", "10.0.0.7");
  site.ReadGeneralKeys(ini);
  EXPECT_TRUE(site.IsLoggingExcludedIP("10.0.0.7"));
  EXPECT_FALSE(site.IsLoggingExcludedIP("10.0.0.2"));
  ini.WriteString(site.GetSiteSectionName(), "Logging Excluded IPs", "");
  site.ReadGeneralKeys(ini);
  EXPECT_FALSE(site.IsLoggingExcludedIP("10.0.0.7"));
}

TEST_F(CountryCacheSettingsTest, VerifyFrequencyByType) {
  site.LoadCacheSettings();
  // With the override off, -1 says that no frequency is set for the type.
  EXPECT_EQ(site.GetVerifyFrequencyForType("image/png", false), -1);
  site.SetVerifyFrequencyOverride(true, true, false);
  // application/pdf is not covered by the list and gets the general 2 seconds, as do the made-up
  // types in the memo test below.
  const std::pair<const char*, int> cases[] = {{"image/png", 3600},
                                               {"text/css", 10},
                                               {"application/pdf", 2},
                                               {"application/x-shockwave-flash", 60}};
  for (const auto& [type, seconds] : cases) {
    EXPECT_EQ(site.GetVerifyFrequencyForType(type, false), seconds) << type;
  }
  // The static callback gets the site as a pointer and must give the same answer as the direct
  // call.
  EXPECT_EQ(Site::VerifyFrequencyCallback(&site, "text/html", false), 10);
  bool override = false, noExpires = false;
  std::vector<std::string> types, seconds;
  site.GetVerifyFrequencySettings(override, noExpires, types, seconds);
  EXPECT_TRUE(override);
  EXPECT_TRUE(noExpires);
  // Types and seconds are parallel lists, so the last of the three entries pairs with the 3600
  // seconds seen above for images.
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(seconds[2], "3600");
  // The third argument keeps the stored value, so the false passed for the no-expires switch is
  // ignored and it remains true.
  site.SetVerifyFrequencyOverride(false, false, true);  // keeps NoExpiresHeaderOverride
  EXPECT_TRUE(site.GetCacheSettings().NoExpiresHeaderOverride);
}

TEST_F(CountryCacheSettingsTest, VerifyFrequencyMemoStaysBounded) {
  site.LoadCacheSettings();
  site.SetVerifyFrequencyOverride(true, false, false);
  // The steps of 10 ticks keep the memo fresh throughout, so its size is limited by capacity and
  // not by expiry.
  for (size_t i = 0; i < 3 * MimeTypeMemoCapacity; ++i) {
    EXPECT_EQ(site.GetVerifyFrequencyForType("x/t" + std::to_string(i), false), 2);
    site.Ticks += 10;
  }
  EXPECT_LE(site.MemoSize(), MimeTypeMemoCapacity);
  EXPECT_EQ(site.GetVerifyFrequencyForType("text/css", false), 10);
}

TEST_F(CountryCacheSettingsTest, CacheSettingsRoundTrip) {
  // The wait timeout is not a number and falls back to 2000. The disk cache key is absent and
  // stays on.
  folder.WriteSiteFile("Cache",
                       "[HTTPServerData]\r\nRAMCacheEnabled=0\r\nCache Wait Timeout=abc\r\n"
                       "VerifyFrequencyTypes=\"text/html*5\"\r\n"
                       "Cache Exception Exceptions=PHP asp\r\n");
  site.LoadCacheSettings();
  SiteCacheSettings cache = site.GetCacheSettings();
  EXPECT_FALSE(cache.RAMCacheEnabled);
  EXPECT_TRUE(cache.DiskCacheEnabled);
  EXPECT_EQ(cache.CacheWaitTimeout, 2000);
  EXPECT_TRUE(site.IsCacheExceptionExtension("php"));
  site.SetVerifyFrequencyOverride(true, false, false);
  // The stored list replaces the built-in one, which would give 10 for text/html.
  EXPECT_EQ(site.GetVerifyFrequencyForType("text/html", false), 5);
  site.SetCacheWaitTimeout(900);
  site.SaveCacheSettings();

  // A second site under the same name sees only what was saved, so the 900 and the override must
  // have reached the file.
  Site again;
  again.LoadCacheSettings();
  EXPECT_EQ(again.GetCacheWaitTimeout(), 900);
  EXPECT_TRUE(again.GetCacheSettings().VerifyFrequencyOverride);
  EXPECT_EQ(again.GetCacheExceptionExtensions(), "php asp ");
  EXPECT_EQ(again.GetVerifyFrequencyForType("text/html", false), 5);
}

}  // namespace
}  // namespace zv
