#include "platform/vcl/mem_ini_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/vcl/exceptions.h"

namespace zv::platform {
namespace {

class MemIniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_ini_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Folder = pattern;
    Path = Folder + "/ZV.ini";
  }
  void TearDown() override {
    if (DIR* d = opendir(Folder.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") unlink((Folder + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(Folder.c_str());
  }
  std::string ReadAll() const {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteAll(const std::string& text) const {
    std::ofstream out(Path, std::ios::binary);
    out << text;
  }
  int FilesInFolder() const {
    int n = 0;
    if (DIR* d = opendir(Folder.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
      }
      closedir(d);
    }
    return n;
  }
  std::string Folder;
  std::string Path;
};

TEST_F(MemIniFileTest, MissingFileReadsEmptyAndDefaults) {
  TMemIniFile ini(Path);
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_EQ(ini.ReadString("ServerData", "X", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("ServerData", "X", 7), 7);
  EXPECT_TRUE(ini.ReadBool("ServerData", "X", true));
  EXPECT_FALSE(ini.SectionExists("ServerData"));
}

TEST_F(MemIniFileTest, RoundTripKeepsOrderCaseAndBytes) {
  std::string allBytes;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') allBytes += static_cast<char>(b);
  }
  {
    TMemIniFile ini(Path);
    ini.WriteString("Web Listeners", "Count", "2");
    ini.WriteString("ServerData", "Password", allBytes);
    ini.WriteString("ServerData", "Spaces", "  both ends  ");
    ini.WriteString("ServerData", "Equals", "a=b=c");
    ini.WriteInteger("ServerData", "Number", -12);
    ini.WriteInt64("ServerData", "Big", 1LL << 40);
    ini.WriteBool("ServerData", "On", true);
    ini.WriteBool("ServerData", "Off", false);
    ini.WriteString("web listeners", "Name0", "Default");  // same section, other case
    ini.UpdateFile();
  }
  struct stat st{};
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "settings files hold secrets";

  TMemIniFile ini(Path);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Web Listeners", "ServerData"}));
  EXPECT_EQ(ini.ReadSection("WEB LISTENERS"), (std::vector<std::string>{"Count", "Name0"}));
  EXPECT_EQ(ini.ReadString("serverdata", "PASSWORD", ""), allBytes);
  EXPECT_EQ(ini.ReadString("ServerData", "Spaces", ""), "  both ends  ");
  EXPECT_EQ(ini.ReadString("ServerData", "Equals", ""), "a=b=c");
  EXPECT_EQ(ini.ReadInteger("ServerData", "Number", 0), -12);
  EXPECT_EQ(ini.ReadInt64("ServerData", "Big", 0), 1LL << 40);
  EXPECT_TRUE(ini.ReadBool("ServerData", "On", false));
  EXPECT_FALSE(ini.ReadBool("ServerData", "Off", true));
  EXPECT_EQ(ReadAll().substr(0, 33), "[Web Listeners]\r\nCount=2\r\nName0=D");
}

TEST_F(MemIniFileTest, LineBreaksAndNulAreRefused) {
  TMemIniFile ini(Path);
  ini.WriteString("S", "K", "old");
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_THROW(ini.WriteString("S", "K", bad), EIniFileException);
    EXPECT_FALSE(TMemIniFile::IsStorableValue(bad));
  }
  EXPECT_EQ(ini.ReadString("S", "K", ""), "old") << "a refused value changes nothing";
  EXPECT_THROW(ini.WriteString("S", "a=b", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S", "", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S\n", "K", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S", "[K", "v"), EIniFileException);
}

TEST_F(MemIniFileTest, ReadsHandWrittenFiles) {
  WriteAll("ignored=before any section\n; comment\n[ ServerData ]\nA=1\r\n  B = two \nno equals\n"
           "A=duplicate\n\n[Other]\nX=\n[serverdata]\nC=3");
  TMemIniFile ini(Path);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"ServerData", "Other"}));
  EXPECT_EQ(ini.ReadString("ServerData", "A", ""), "1") << "first of duplicate keys";
  EXPECT_EQ(ini.ReadString("ServerData", "B", ""), " two ");
  EXPECT_EQ(ini.ReadString("ServerData", "C", ""), "3") << "repeated section merges";
  EXPECT_TRUE(ini.ValueExists("Other", "X"));
  EXPECT_EQ(ini.ReadString("Other", "X", "d"), "");
  EXPECT_EQ(ini.ReadInteger("ServerData", "B", 5), 5) << "not a number gives the default";
  EXPECT_TRUE(ini.ReadBool("ServerData", "A", false));
}

TEST_F(MemIniFileTest, ByteOrderMarkAndLineEnds) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"\xEF\xBB\xBF[S]\r\nK=v\r\n", "UTF-8 byte order mark before the first section"},
      {"[S]\nK=v\n", "LF line ends"},
      {"[S]\r\nK=v", "no line end after the last line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TMemIniFile ini(Path);
    ini.SetText(c.text);
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"S"}));
    EXPECT_EQ(ini.ReadString("S", "K", "missing"), "v");
  }
}

TEST_F(MemIniFileTest, DeleteAndErase) {
  TMemIniFile ini(Path);
  ini.WriteString("A", "k1", "1");
  ini.WriteString("A", "k2", "2");
  ini.WriteString("A", "k3", "3");
  ini.WriteString("B", "k", "v");
  ini.DeleteKey("a", "K2");
  EXPECT_EQ(ini.ReadSectionValues("A"), (std::vector<std::string>{"k1=1", "k3=3"}));
  EXPECT_EQ(ini.ReadString("A", "k3", ""), "3");
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadString("B", "k", ""), "v");
  ini.WriteString("A", "new", "x");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"B", "A"})) << "new sections append";
}

TEST_F(MemIniFileTest, UpdateFileReplacesAtomically) {
  WriteAll("[S]\nK=old\n");
  chmod(Path.c_str(), 0644);
  TMemIniFile ini(Path);
  ini.WriteString("S", "K", "new");
  ini.UpdateFile();
  EXPECT_EQ(ReadAll(), "[S]\r\nK=new\r\n");
  EXPECT_EQ(FilesInFolder(), 1) << "no temporary file left behind";
  struct stat st{};
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";

  // A folder that cannot take the temporary file: the write fails, the old file stays.
  TMemIniFile elsewhere(Folder + "/missing/ZV.ini");
  elsewhere.WriteString("S", "K", "v");
  EXPECT_THROW(elsewhere.UpdateFile(), EIniFileException);
  EXPECT_EQ(ReadAll(), "[S]\r\nK=new\r\n");
}

TEST_F(MemIniFileTest, NegativeFloatsRead) {
  WriteAll("[S]\nA=-1.5\nB=+2.25\nC=-x\n");
  TMemIniFile ini(Path);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "A", 9), -1.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "B", 9), 2.25);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "C", 9), 9);
}

TEST_F(MemIniFileTest, DamagedFilesAreTold) {
  std::string noise;
  unsigned seed = 12345;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>((seed >> 16) & 0xFF);
  }
  const struct {
    std::string text;
    bool damaged;
  } cases[] = {
      {"", false},
      {"[S]\nK=v\n", false},
      {"; only a comment\n\n", false},
      {"[S]\nK=v\nstray line\n", false},
      {std::string("[S]\nK=v\0w\n", 10), true},
      {"junk\nmore junk\nstill junk\n[S]\nK=v\n", true},
      {noise, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    WriteAll(c.text);
    EXPECT_EQ(TMemIniFile(Path).Damaged(), c.damaged);
  }
}

// Saves a copy larger than the process may write: the kernel ends the process in mid-write.
void SaveBeyondFileSizeLimit(const std::string& path) {
  TMemIniFile ini(path);
  ini.WriteString("S", "Big", std::string(256 * 1024, 'x'));
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const rlimit small{64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &small);
  ini.UpdateFile();
  std::_Exit(0);
}

// A process killed while it writes the settings leaves at most a temporary only its owner can
// read: the file's own mode (here 0644) is given only once the copy is complete.
TEST_F(MemIniFileTest, KilledWhileSavingLeavesOnlyAPrivateTemporary) {
  WriteAll("[S]\nK=old\n");
  chmod(Path.c_str(), 0644);
  EXPECT_EXIT(SaveBeyondFileSizeLimit(Path), ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(ReadAll(), "[S]\nK=old\n") << "the settings file is untouched";
  int temporaries = 0;
  if (DIR* d = opendir(Folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (!TMemIniFile::IsTemporaryName(name, "ZV.ini")) continue;
      ++temporaries;
      struct stat st{};
      ASSERT_EQ(stat((Folder + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    closedir(d);
  }
  EXPECT_EQ(temporaries, 1);
  EXPECT_FALSE(TMemIniFile::IsTemporaryName("ZV.ini.tmp.abc", "ZV.ini"));
  EXPECT_FALSE(TMemIniFile::IsTemporaryName("ZV - a.ini.tmp.abcdef", "ZV.ini"));
}

TEST_F(MemIniFileTest, UnreadableFileThrows) {
  ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);  // a folder where the file should be
  EXPECT_THROW(TMemIniFile{Path}, EIniFileException);
  rmdir(Path.c_str());
}

}  // namespace
}  // namespace zv::platform
