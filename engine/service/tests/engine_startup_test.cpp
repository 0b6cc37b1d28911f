// The engine's start-up set-up: stale save temporaries removed, damaged settings files kept
// aside before anything can overwrite them, the number format and the settings-file lock.
#include "engine/service/engine_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/core/settings_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Runs the start-up functions against a private folder under /tmp and judges them by what is left
// on disk. Tests seed files with Write, run the code, then look at the returned names, at Names or
// at single paths. Two tests pass the folder as an argument; the last builds EngineStartup, which
// finds it through ZV_HOME, so the variable has to be set before the constructor runs.
class EngineStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zv_startup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
  }
  void TearDown() override { fs::remove_all(Home); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Home / name, std::ios::binary) << text;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Home)) names.insert(e.path().filename().string());
    return names;
  }
  fs::path Home;
};

TEST_F(EngineStartupTest, StaleSaveTemporariesOfTheEnginesFilesAreRemoved) {
  for (const char* name : {"ZV.ini.tmp.a1B2c3", "ZV - Site one.ini.tmp.XyZ987", "ZV.ini",
                           "other.ini.tmp.a1B2c3", "ZV.ini.tmp.short", "notes.txt"}) {
    Write(name, "[S]\r\nK=v\r\n");
  }
  // Both removed names carry six characters after ".tmp."; "short" has five, and other.ini has a
  // foreign stem, so those two stay.
  const std::vector<std::string> removed = RemoveStaleSettingsTemporaries(Home.string());
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"ZV.ini.tmp.a1B2c3", "ZV - Site one.ini.tmp.XyZ987"}));
  EXPECT_EQ(Names(), (std::set<std::string>{"ZV.ini", "other.ini.tmp.a1B2c3", "ZV.ini.tmp.short",
                                            "notes.txt"}));
}

TEST_F(EngineStartupTest, DamagedSettingsFilesAreKeptAsideWithATimeStamp) {
  // The explicit length keeps the embedded zero bytes; without it the string would end after two
  // characters.
  const std::string noise("\x01\x7f\0\xff\xfe garbage\0\0\n\x13\x37", 18);
  Write("ZV.ini", noise);
  Write("ZV - Site.ini", "[General]\r\nKey=v\r\n");
  // Occupies the name that the fixed time below produces, which forces the "-2" suffix.
  Write("ZV.ini.damaged-20260102-030405", "an earlier copy");
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  when.tm_isdst = -1;
  const std::vector<std::string> aside = KeepDamagedSettingsAside(Home.string(), std::mktime(&when));
  ASSERT_EQ(aside, (std::vector<std::string>{"ZV.ini.damaged-20260102-030405-2"}));
  EXPECT_FALSE(fs::exists(Home / "ZV.ini")) << "the engine starts on defaults";
  std::ifstream in(Home / aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), noise) << "kept byte for byte";
  EXPECT_TRUE(fs::exists(Home / "ZV - Site.ini")) << "a sound file stays";
  EXPECT_TRUE(fs::exists(Home / "ZV.ini.damaged-20260102-030405")) << "never replaced";
  // The proxies of the damaged file start stopped, once.
  EXPECT_FALSE(TakeSettingsFileKeptAside("Site"));
  EXPECT_TRUE(TakeSettingsFileKeptAside("default"));
  EXPECT_FALSE(TakeSettingsFileKeptAside("Default"));
}

TEST_F(EngineStartupTest, OwnsTheSettingsLockAndNumberFormat) {
  Write("ZV.ini.tmp.a1B2c3", "x");
  ::setenv("ZV_HOME", Home.c_str(), 1);
  {
    // Takes the environment's number format first, which may use a decimal comma, so that
    // EngineStartup has something to override.
    std::setlocale(LC_NUMERIC, "");
    // The inner scope destroys this before the lock is checked for null again.
    EngineStartup startup;
    ASSERT_NE(IniFileLock, nullptr);
    EXPECT_EQ(platform::FloatToStr(1.5), "1.5");
    EXPECT_FALSE(fs::exists(Home / "ZV.ini.tmp.a1B2c3"));
  }
  EXPECT_EQ(IniFileLock, nullptr);
  ::unsetenv("ZV_HOME");
}

}  // namespace
}  // namespace zv
