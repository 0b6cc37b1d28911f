/*
 * Checks country lookups against the database that Debian installs, then the answers when no
 * usable database is at hand. The fixture opens the system file before its test and closes it
 * afterwards, while the other tests build their own files in a temporary folder and remove it at
 * the end. Code and name lookups share one rule: an address without a country gives "-".
 */
#include "engine/core/geoip_interface.h"

#include <GeoIP.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zv {
namespace {

constexpr char kDebianDatabase[] = "/usr/share/GeoIP/GeoIP.dat";

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kDebianDatabase))
        << "Debian's geoip-database is not installed: scripts/install-deps.sh installs it";
    FDatabase = OpenGeoIPDatabase(kDebianDatabase);
    ASSERT_NE(FDatabase, nullptr);
  }
  // Runs even when an assertion in SetUp fails, so the close call may receive the initial nullptr.
  void TearDown() override { CloseGeoIPDatabase(FDatabase); }
  GeoIP* FDatabase = nullptr;
};

TEST_F(GeoIPTest, WellKnownAddresses) {
  const struct {
    const char* Address;
    const char* Code;
    const char* Name;
  } Cases[] = {
      {"8.8.8.8", "US", "United States"},
      {"193.0.6.139", "NL", "Netherlands"},   // RIPE NCC
      {"203.119.101.61", "AU", "Australia"},  // APNIC
      {"192.168.1.1", "-", "-"},
      {"10.0.0.1", "-", "-"},
      {"127.0.0.1", "-", "-"},
      {"not an address", "-", "-"},
      {"", "-", "-"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(LookupCountryCode(FDatabase, c.Address), c.Code);
    EXPECT_EQ(LookupCountryName(FDatabase, c.Address), c.Name);
  }
}

TEST(GeoIPMissing, MissingOrUnreadableDatabaseAnswersDash) {
  EXPECT_EQ(OpenGeoIPDatabase("/nonexistent/GeoIP.dat"), nullptr);
  char pattern[] = "/tmp/zv_core_geoip_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string garbage = folder + "/GeoIP.dat";
  std::ofstream(garbage) << "this is not a database";
  // The result is not asserted: whether or not a handle comes back for the garbage file, both
  // lookups must answer "-".
  GeoIP* database = OpenGeoIPDatabase(garbage);
  EXPECT_EQ(LookupCountryCode(database, "8.8.8.8"), "-");
  EXPECT_EQ(LookupCountryName(database, "8.8.8.8"), "-");
  CloseGeoIPDatabase(database);
  EXPECT_EQ(LookupCountryName(nullptr, "8.8.8.8"), "-");
  EXPECT_EQ(LookupCountryCode(nullptr, "8.8.8.8"), "-");

  // City and organisation databases are read from the current folder; Debian ships neither.
  char cwd[4096];
  // The working folder belongs to the whole process, so it is saved here and restored before the
  // temporary folder is deleted.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  EXPECT_EQ(LookupCity("8.8.8.8"), "-");
  EXPECT_EQ(LookupOrg("8.8.8.8"), "-");
  ASSERT_EQ(chdir(cwd), 0);
  std::filesystem::remove_all(folder);
}

TEST(GeoIPPath, ProgramFolderCopyFirstThenTheSystemDatabase) {
  char pattern[] = "/tmp/zv_core_geoip_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string system = folder + "/system.dat";
  // With neither file present the program folder's path is still returned, not an empty string.
  EXPECT_EQ(CountryDatabasePath(folder, system), folder + "/GeoIP.dat") << "neither exists";
  std::ofstream(system) << "x";
  EXPECT_EQ(CountryDatabasePath(folder, system), system);
  std::ofstream(folder + "/GeoIP.dat") << "x";
  EXPECT_EQ(CountryDatabasePath(folder, system), folder + "/GeoIP.dat");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zv
