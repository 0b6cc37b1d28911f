#include "engine/core/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/text_utils.h"
#include "platform/vcl/exceptions.h"

namespace zv {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_core_ini_XXXXXX";
    FHome = mkdtemp(pattern);
    setenv("ZV_HOME", FHome.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
    std::filesystem::remove_all(FHome);
  }
  std::string FHome;
};

TEST_F(SettingsFileTest, StoreNamesSelectFiles) {
  const struct {
    const char* Store;
    const char* File;
  } Cases[] = {
      {"Default", "ZV.ini"}, {"default", "ZV.ini"},
      {"DEFAULT", "ZV.ini"}, {"Default2", "ZV - Default2.ini"},
      {"", "ZV - .ini"},     {"My Site", "ZV - My Site.ini"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Store);
    EXPECT_EQ(SettingsFileName(c.Store), c.File);
    EXPECT_EQ(SettingsFilePath(c.Store), FHome + "/" + c.File);
  }
}

TEST_F(SettingsFileTest, MissingFileReadsDefaultsAndSaveCreatesIt) {
  platform::TMemIniFile* ini = OpenIniFile("Site");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(ini->ReadInteger("ServerData", "ClientsPerThread", 512), 512);
  ini->WriteString("ServerData", "Password", InvertTextBytes("secret"));
  ini->WriteString("ServerData", "Empty", InvertTextBytes(""));
  UpdateIniFile(ini);
  CloseIniFile(ini);
  ASSERT_TRUE(std::filesystem::exists(FHome + "/ZV - Site.ini"));
  struct stat st {};
  ASSERT_EQ(stat((FHome + "/ZV - Site.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ini = OpenIniFile("Site");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(InvertTextBytes(ini->ReadString("serverdata", "PASSWORD", "")), "secret");
  EXPECT_EQ(ini->ReadString("ServerData", "Empty", "x"), "");
  EXPECT_NE(ini->ReadString("ServerData", "Password", ""), "secret");
  CloseIniFile(ini);
  EXPECT_TRUE(OpenIniFileList->empty());
}

// A file that is there but would load as nothing (emptied, section lines only) or as a cut value
// (no line end after its last line) is said with its path; a missing file loads on defaults.
TEST_F(SettingsFileTest, FilesThatCannotLoadAreSaidWithTheirPath) {
  const std::string path = FHome + "/ZV - Site.ini";
  const std::string noSettings = path + " holds no settings (it is empty or has section lines only)";
  const std::string cutShort = path + ": no line end after the last line: the file may be cut "
                                      "short; add the line end, then restart";
  const struct {
    const char* Text;
    std::string Said;  // the start of what is said; empty when the file loads
  } Cases[] = {
      {"[ServerData]\r\nWebServerPort=8080\r\n", ""},
      {"[ServerData]\nWebServerPort=8080\n", ""},
      {"[A]\n[B]\nK=\n", ""},
      {"", noSettings},
      {"\r\n\n", noSettings},
      {"[ServerData]\r\n[HTTPServerData]\r\n", noSettings},
      {"; a comment only\n[ServerData]\n", noSettings},
      {"[ServerData]\r\nWebServerPort=3", cutShort},
      {"[ServerData]\r\nWebServerPort=3128\r", cutShort},
      {"[ServerData]", cutShort},
  };
  EXPECT_EQ(SettingsFileLoadProblem("Site"), "") << "a missing file";
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.Text;
    const std::string said = SettingsFileLoadProblem("Site");
    EXPECT_EQ(said.substr(0, c.Said.size()), c.Said);
    EXPECT_EQ(said.empty(), c.Said.empty()) << said;
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(SettingsFileLoadProblem("Site"), path + " cannot be read (Is a directory)");
  EXPECT_EQ(SettingsFileLoadProblem("Other"), "");
}

TEST_F(SettingsFileTest, UnreadableFileReleasesTheLockOnceAndCloseOfNullIsNoOp) {
  std::filesystem::create_directory(FHome + "/ZV - Broken.ini");  // exists, cannot be read
  platform::TMemIniFile* ini = OpenIniFile("Broken");
  EXPECT_EQ(ini, nullptr);
  CloseIniFile(ini);  // callers do this; it must not release the lock a second time
  EXPECT_TRUE(OpenIniFileList->empty());
  for (const std::string& name :
       {std::string("../escape"), std::string("a/b"), std::string("nul\0x", 5)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenIniFile(name), nullptr);
  }

  // The lock is free: another thread can take it at once.
  std::atomic<bool> opened{false};
  std::thread other([&] {
    platform::TMemIniFile* mine = OpenIniFile("Default");
    opened = mine != nullptr;
    CloseIniFile(mine);
  });
  other.join();
  EXPECT_TRUE(opened);
}

TEST_F(SettingsFileTest, SecondThreadWaitsUntilEveryFileOfTheFirstIsClosed) {
  platform::TMemIniFile* first = OpenIniFile("Default");
  platform::TMemIniFile* second = OpenIniFile("Other");  // same thread: no blocking
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OpenIniFileList->size(), 2u);

  std::atomic<int> stage{0};
  std::thread other([&] {
    stage = 1;
    platform::TMemIniFile* mine = OpenIniFile("Default");
    stage = 2;
    CloseIniFile(mine);
  });
  while (stage.load() == 0) std::this_thread::yield();
  // The other thread now waits in OpenIniFile; it may not pass while we hold a file open.
  CloseIniFile(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 1);
  CloseIniFile(second);
  other.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(SettingsFileTest, EraseSectionWritesAtOnceAndFreeOpenFilesWritesNothing) {
  platform::TMemIniFile* ini = OpenIniFile("Default");
  ini->WriteString("A", "k", "1");
  ini->WriteString("B", "k", "2");
  UpdateIniFile(ini);
  EraseIniSection("a", ini);
  CloseIniFile(ini);
  platform::TMemIniFile check(FHome + "/ZV.ini");
  EXPECT_FALSE(check.SectionExists("A"));
  EXPECT_TRUE(check.SectionExists("B"));

  ini = OpenIniFile("Default");
  ini->WriteString("B", "k", "changed");
  FreeOpenIniFiles();  // shutdown: unsaved changes are lost
  EXPECT_TRUE(OpenIniFileList->empty());
  IniFileLock->Leave();  // the hold of the freed object
  EXPECT_EQ(platform::TMemIniFile(FHome + "/ZV.ini").ReadString("B", "k", ""), "2");
}

// A batch: every open of its file shares one object, updates wait for the outer Commit, a
// joined batch's Commit writes nothing, other files are written at once, and what is not
// committed is dropped.
TEST_F(SettingsFileTest, BatchWritesItsFileOnceAtCommit) {
  const std::string site = FHome + "/ZV - Site.ini";
  const auto onDisk = [&site](const char* key) {
    return platform::TMemIniFile(site).ReadString("S", key, "-");
  };
  {
    SettingsFileBatch batch("Site");
    {
      IniHold first("Site");
      first->WriteString("S", "a", "1");
      UpdateIniFile(first);
      SettingsFileBatch joined("Site");
      IniHold second("Site");
      EXPECT_EQ(second.get(), first.get());
      EXPECT_EQ(second->ReadString("S", "a", ""), "1");
      second->WriteString("S", "b", "2");
      UpdateIniFile(second);
      joined.Commit();
      IniHold other("Default");
      other->WriteString("S", "c", "3");
      UpdateIniFile(other);
    }
    {
      // A part that stops halfway: what it did not keep is gone when its hold closes.
      IniHold half("Site");
      half->WriteString("S", "half", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(site));
    EXPECT_EQ(platform::TMemIniFile(FHome + "/ZV.ini").ReadString("S", "c", ""), "3");
    batch.Commit();
    EXPECT_EQ(onDisk("a"), "1");
    EXPECT_EQ(onDisk("b"), "2");
    EXPECT_EQ(onDisk("half"), "-");
    EXPECT_EQ(OpenIniFileList->size(), 1u);
  }
  EXPECT_TRUE(OpenIniFileList->empty());
  {
    SettingsFileBatch batch("Site");
    IniHold ini("Site");
    ini->WriteString("S", "a", "dropped");
    UpdateIniFile(ini);
  }
  EXPECT_EQ(onDisk("a"), "1");
  // A write that fails (the folder is gone) throws at Commit; the batch still ends cleanly.
  setenv("ZV_HOME", (FHome + "/gone").c_str(), 1);
  {
    SettingsFileBatch batch("Site");
    IniHold ini("Site");
    ini->WriteString("S", "a", "lost");
    UpdateIniFile(ini);
    EXPECT_THROW(batch.Commit(), platform::EIniFileException);
  }
  setenv("ZV_HOME", FHome.c_str(), 1);
  EXPECT_EQ(onDisk("a"), "1");
  EXPECT_TRUE(OpenIniFileList->empty());
  // The lock is free again.
  std::thread other([] { IniHold ini("Site"); });
  other.join();
}

TEST_F(SettingsFileTest, RefusedValueLeavesTheFileUnchanged) {
  platform::TMemIniFile* ini = OpenIniFile("Default");
  ini->WriteString("S", "k", "old");
  UpdateIniFile(ini);
  // Byte 0xF2 inverts to LF, which one ini line cannot hold: refused, reported to the caller.
  EXPECT_THROW(ini->WriteString("S", "k", InvertTextBytes("\xF2")), platform::Exception);
  UpdateIniFile(ini);
  CloseIniFile(ini);
  EXPECT_EQ(platform::TMemIniFile(FHome + "/ZV.ini").ReadString("S", "k", ""), "old");
}

// Whether another thread could take the lock at this moment.
bool FreeForOthers(platform::TCriticalSection& lock) {
  bool taken = false;
  std::thread other([&] {
    taken = lock.TryEnter();
    if (taken) lock.Leave();
  });
  other.join();
  return taken;
}

TEST_F(SettingsFileTest, ScopeHoldersGiveEveryHoldBackWhenAnExceptionLeavesTheScope) {
  platform::TCriticalSection own;
  try {
    SettingsFileHold fileHold;
    IniHold ini("Default");
    ASSERT_NE(ini, nullptr);
    LockHold hold(own);
    EXPECT_FALSE(FreeForOthers(*IniFileLock));
    EXPECT_FALSE(FreeForOthers(own));
    ini->WriteString("S", "k", "v");
    throw platform::Exception("unexpected");
  } catch (const platform::Exception&) {
  }
  EXPECT_TRUE(FreeForOthers(*IniFileLock));
  EXPECT_TRUE(FreeForOthers(own));
  EXPECT_TRUE(OpenIniFileList->empty());

  // A holder closed early reads as null and closes nothing twice; one of a path opens nothing.
  IniHold early("Default");
  early.Close();
  EXPECT_EQ(early, nullptr);
  IniHold path("../ZV");
  EXPECT_EQ(path, nullptr);
  EXPECT_TRUE(FreeForOthers(*IniFileLock));
}

TEST(LockWrappers, AcquireAndReleaseAreReentrant) {
  platform::TCriticalSection lock;
  AcquireLock(&lock);
  AcquireLock(&lock);
  ReleaseLock(&lock);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    taken = lock.TryEnter();
    if (taken) lock.Leave();
  });
  other.join();
  EXPECT_FALSE(taken);
  ReleaseLock(&lock);
  std::thread again([&] {
    taken = lock.TryEnter();
    if (taken) lock.Leave();
  });
  again.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace zv
