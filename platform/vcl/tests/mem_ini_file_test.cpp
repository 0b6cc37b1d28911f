/*
 * Exercises the settings file class on real files: reading hand-written text, writing values back,
 * replacing the file on disk and reporting what could not be read. The fixture gives each test a
 * folder of its own and a path in it where no file exists yet. Tests put raw bytes there or let
 * TMemIniFile write them through UpdateFile, then judge the result by a fresh object, the raw
 * bytes or the file mode.
 */
#include "platform/vcl/mem_ini_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vcl/exceptions.h"
#include "platform/vcl/ini_read_problems.h"

namespace zv::platform {
namespace {

class MemIniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
    char pattern[] = "/tmp/zv_ini_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Folder = pattern;
    Path = Folder + "/ZV.ini";
  }
  // unlink does not remove folders and rmdir needs an empty one, so a test that makes a subfolder
  // must remove it itself.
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
  // Counts everything but "." and "..", so a leftover temporary shows up beside the settings file.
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
  // No file at the path is no error: the object starts empty and the reads give the caller's
  // default.
  TMemIniFile ini(Path);
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_EQ(ini.ReadString("ServerData", "X", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("ServerData", "X", 7), 7);
  EXPECT_TRUE(ini.ReadBool("ServerData", "X", true));
  EXPECT_FALSE(ini.SectionExists("ServerData"));
}

TEST_F(MemIniFileTest, RoundTripKeepsOrderCaseAndBytes) {
  // Holds the 253 byte values a stored line can carry: all but NUL, CR and LF. "=", "[", ";" and
  // blanks are among them, so none of these may get a meaning inside a value.
  std::string allBytes;
  for (int b = 1; b < 256; ++b) {
    if (b != '\r' && b != '\n') allBytes += static_cast<char>(b);
  }
  {
    // The inner scope ends this object before the file is read again, so the checks below see what
    // reached the disk.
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
  // The section line with its line end takes 17 bytes, "Count=2" with its own takes 9 and
  // "Name0=D" takes 7, which makes 33.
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
  // A key must not be empty, hold "=" (the first one on a line ends the key) or start with "[",
  // which would read as a section line. A line break in a section name would split its line in
  // two.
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
  // Blanks around the key go, those of the value stay: "  B = two " gives the key "B" and the
  // value " two ".
  EXPECT_EQ(ini.ReadString("ServerData", "B", ""), " two ");
  EXPECT_EQ(ini.ReadString("ServerData", "C", ""), "3") << "repeated section merges";
  EXPECT_TRUE(ini.ValueExists("Other", "X"));
  EXPECT_EQ(ini.ReadString("Other", "X", "d"), "");
  EXPECT_EQ(ini.ReadInteger("ServerData", "B", 5), 5) << "not a number gives the default";
  EXPECT_TRUE(ini.ReadBool("ServerData", "A", false));
}

// Every line that does not parse is listed with its number and what was made of it; a section
// line without its "]" still holds the keys under it.
TEST_F(MemIniFileTest, LinesThatDoNotParseAreListed) {
  const std::string text =
      "orphan=1\n[ServerData\nCacheSize=5\nno equals\n; comment\n\nCacheSize=6\n[Other]\nX=1\n";
  WriteAll(text);
  TMemIniFile ini(Path);
  EXPECT_EQ(ini.ReadString("ServerData", "CacheSize", ""), "5");
  EXPECT_EQ(ini.ReadString("Other", "X", ""), "1");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"ServerData", "Other"}));
  const std::vector<IniReadProblem> problems = IniReadProblems(text);
  const struct {
    int Line;
    const char* Text;
    const char* Outcome;
  } expected[] = {
      {1, "orphan=1", "skipped: no [section] above it"},
      {2, "[ServerData", "read as the section [ServerData] (its \"]\" is missing)"},
      {4, "no equals", "skipped: it is not a \"key=value\" line (nor a [section] or a ; comment)"},
      {7, "CacheSize=6", "skipped: CacheSize is set already on line 3, which is used"},
  };
  ASSERT_EQ(problems.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(problems[i].Line, expected[i].Line);
    EXPECT_EQ(problems[i].Text, expected[i].Text);
    EXPECT_EQ(problems[i].Outcome, expected[i].Outcome);
  }
  EXPECT_TRUE(IniReadProblems(ini.GetText()).empty()) << "a saved file reads as written";
  EXPECT_EQ(IniKeyLine("[A]\nK=1\n[B]\nk=2\n", "b", "K"), 4);
  EXPECT_EQ(IniKeyLine("[A]\nK=1\n", "A", "X"), 0);
}

// A number or flag that does not read gives the default and is told, with its line.
std::vector<std::string> gToldValues;
// Adds one text per call, such as "ZV.ini:2 [S] Size=lots -> 10". The path is cut after its last
// "/"; without one, rfind gives npos, npos + 1 is 0 and the whole name stays.
void RecordValueProblem(const std::string& file, int line, std::string_view section,
                        std::string_view key, std::string_view value, const std::string& used) {
  gToldValues.push_back(file.substr(file.rfind('/') + 1) + ":" + std::to_string(line) + " [" +
                        std::string(section) + "] " + std::string(key) + "=" + std::string(value) +
                        " -> " + used);
}

TEST_F(MemIniFileTest, UnreadableNumbersAreToldWithTheDefaultUsed) {
  WriteAll("[S]\nSize=lots\nOn=yes\nRate=fast\nBig=9999999999\nGood=7\nEmpty=\n");
  TMemIniFile ini(Path);
  gToldValues.clear();
  // The reporter is set by a free call and not on one object, so it is taken off again below; left
  // in place it would go on filling gToldValues in later tests.
  SetIniValueProblemReporter(RecordValueProblem);
  EXPECT_EQ(ini.ReadInteger("S", "Size", 10), 10);
  EXPECT_TRUE(ini.ReadBool("S", "On", true));
  EXPECT_EQ(ini.ReadFloat("S", "Rate", 1.5), 1.5);
  // 9999999999 is above the 32-bit limit of 2147483647, so this read reports it and uses the
  // default; the 64-bit read below takes the same text without a report.
  EXPECT_EQ(ini.ReadInteger("S", "Big", 3), 3);
  EXPECT_EQ(ini.ReadInt64("S", "Big", 3), 9999999999);
  EXPECT_EQ(ini.ReadInteger("S", "Good", 0), 7);
  // An empty value and a missing key give the default silently, so neither appears in the list
  // below.
  EXPECT_EQ(ini.ReadInteger("S", "Empty", 4), 4);
  EXPECT_EQ(ini.ReadInteger("S", "Missing", 4), 4);
  ini.WriteString("S", "New", "x");
  EXPECT_EQ(ini.ReadInteger("S", "New", 2), 2);
  SetIniValueProblemReporter(nullptr);
  EXPECT_EQ(gToldValues, (std::vector<std::string>{
                             "ZV.ini:2 [S] Size=lots -> 10", "ZV.ini:3 [S] On=yes -> 1",
                             "ZV.ini:4 [S] Rate=fast -> 1.5", "ZV.ini:5 [S] Big=9999999999 -> 3",
                             "ZV.ini:0 [S] New=x -> 2"}));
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

  // Bits the caller clears go; the owner's stay; the old mode comes back.
  chmod(Path.c_str(), 0764);
  // 0764 & ~077 is 0700: the 6 for the group and the 4 for others go.
  EXPECT_EQ(ini.UpdateFile(077), 0764);
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "group and other bits cleared";
  std::remove(Path.c_str());
  EXPECT_EQ(ini.UpdateFile(077), -1) << "no file was there";
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that cannot take the temporary file: the write fails, the old file stays.
  TMemIniFile elsewhere(Folder + "/missing/ZV.ini");
  elsewhere.WriteString("S", "K", "v");
  EXPECT_THROW(elsewhere.UpdateFile(), EIniFileException);
  EXPECT_EQ(ReadAll(), "[S]\r\nK=new\r\n");
}

// A file that lost its content reads as no keys; anything with one key does not.
TEST_F(MemIniFileTest, TextsWithoutKeysAreTold) {
  const struct {
    const char* Text;
    bool Keys;
  } Cases[] = {
      {"", false},
      {"\r\n", false},
      {"[ServerData]\r\n[HTTPServerData]\r\n", false},
      {"; K=v\n[S]\n", false},
      {"K=v\n", false},  // above every section: skipped
      {"[S]\nK=\n", true},
      {"[S]\r\nK=v", true},
      {"\xEF\xBB\xBF[S]\nK=v\n", true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IniTextHoldsKeys(c.Text), c.Keys);
  }
}

// Whatever it holds, a saved file ends with a line end: a last line without one is a write that
// stopped halfway.
TEST_F(MemIniFileTest, SavedFilesEndWithALineEnd) {
  TMemIniFile ini(Path);
  ini.WriteString("A", "K", "v");
  ini.WriteString("B", "K", "");
  // The steps build on each other: step 0 saves both sections, step 1 leaves B without keys and
  // step 2 leaves only A.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    if (step == 1) ini.DeleteKey("B", "K");  // a section without keys last
    if (step == 2) ini.EraseSection("B");
    ini.UpdateFile();
    const std::string text = ReadAll();
    // On an empty text size() - 2 would wrap to a huge number and substr would throw, so this
    // check has to end the test first.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(TMemIniFile(Path).GetText(), text);
  }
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
    // The fixed seed and unsigned wrap-around modulo 2^32 give the same 4096 bytes on each run.
    // Bits 16 to 23 are used, as the low bits of such a generator repeat after short cycles.
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>((seed >> 16) & 0xFF);
  }
  // One unreadable line among three is not damage, three among five are, and a single NUL is
  // enough even when the other lines read.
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
  // SIGXFSZ dumps core by default; a limit of 0 keeps that file from being written.
  setrlimit(RLIMIT_CORE, &noCore);
  const rlimit small{64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &small);
  // The 256 KiB value passes the 64 KiB limit, so the write raises SIGXFSZ and the next line is
  // not reached. If the save did return, exit code 0 would not match KilledBySignal and the test
  // would fail.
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
  // Neither name may pass: the first has only three characters after ".tmp.", the second belongs
  // to another settings file.
  EXPECT_FALSE(TMemIniFile::IsTemporaryName("ZV.ini.tmp.abc", "ZV.ini"));
  EXPECT_FALSE(TMemIniFile::IsTemporaryName("ZV - a.ini.tmp.abcdef", "ZV.ini"));
}

TEST_F(MemIniFileTest, UnreadableFileThrows) {
  ASSERT_EQ(mkdir(Path.c_str(), 0700), 0);  // a folder where the file should be
  // Something that exists but cannot be read must throw and not pass for a missing file, which
  // reads as empty.
  EXPECT_THROW(TMemIniFile{Path}, EIniFileException);
  rmdir(Path.c_str());
}

}  // namespace
}  // namespace zv::platform
