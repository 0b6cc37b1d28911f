/*
 * Exercises the file helpers on a real file system: creating, copying, renaming, deleting and
 * listing, then the program folder and path joining. The fixture gives its tests a scratch folder
 * of their own, and within a test the steps build on one another, so their order matters. The
 * program folder test changes ZV_HOME for the whole process and puts a saved value back at its
 * end.
 */
#include "platform/os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zv::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_files_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Folder = pattern;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + Folder + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Folder;
};

TEST_F(FilesTest, CreateCopyRenameDelete) {
  const std::string deep = Folder + "/a/b/c";
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(ForceDirectories(deep)) << "existing folder is fine";
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_FALSE(FileExists(deep));

  const std::string file = deep + "/x.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "hello", 0640));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(GetFileSize(file), 5);

  const std::string copy = Folder + "/copy.txt";
  EXPECT_TRUE(CopyFileIfMissing(file, copy));
  // The source now differs from the copy, so a second copy that overwrote its target would show up
  // as "changed" below.
  ASSERT_TRUE(WriteFileAtomic(file, "changed"));
  EXPECT_FALSE(CopyFileIfMissing(file, copy)) << "an existing target is kept";
  std::string content;
  ASSERT_TRUE(ReadFileToString(copy, content));
  EXPECT_EQ(content, "hello");

  // The target exists and holds "changed"; reading "hello" afterwards proves that the rename
  // replaced it.
  EXPECT_TRUE(RenameFile(copy, file));
  ASSERT_TRUE(ReadFileToString(file, content));
  EXPECT_EQ(content, "hello");
  EXPECT_FALSE(FileExists(copy));

  EXPECT_FALSE(RemoveDir(deep)) << "not empty";
  EXPECT_FALSE(DeleteFile(deep)) << "folders are not files";
  EXPECT_TRUE(DeleteFile(file));
  EXPECT_TRUE(RemoveDir(deep));
  EXPECT_FALSE(DeleteFile(file));
  EXPECT_EQ(GetFileSize(file), -1);
  EXPECT_FALSE(ForceDirectories(""));
}

TEST_F(FilesTest, ListFolderAndTimes) {
  ASSERT_TRUE(ForceDirectories(Folder + "/sub"));
  ASSERT_TRUE(WriteFileAtomic(Folder + "/f.log", "12345"));
  ASSERT_TRUE(WriteFileAtomic(Folder + "/.hidden", ""));
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(Folder, entries));
  ASSERT_EQ(entries.size(), 3u);
  // Folder order is unspecified, so the entries are sorted by name: ".hidden", "f.log", "sub". The
  // count of three also shows that "." and ".." are left out.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(entries[0].Name, ".hidden");
  EXPECT_TRUE(entries[0].IsHidden);
  EXPECT_EQ(entries[1].Name, "f.log");
  EXPECT_EQ(entries[1].Size, 5);
  EXPECT_FALSE(entries[1].IsDirectory);
  EXPECT_TRUE(entries[2].IsDirectory);

  TDateTime written = 0;
  ASSERT_TRUE(GetLastWriteTime(Folder + "/f.log", written));
  EXPECT_LT(SecondsBetween(written, Now()), 60);
  EXPECT_FALSE(GetLastWriteTime(Folder + "/none", written));
  // The vector still holds three entries here; a failed listing must empty it.
  EXPECT_FALSE(ListFolder(Folder + "/none", entries));
  EXPECT_TRUE(entries.empty());
}

TEST(ProgramFolderTest, HomeVariableWinsElseExecutableFolder) {
  const char* saved = std::getenv("ZV_HOME");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  setenv("ZV_HOME", "/srv/zv", 1);
  EXPECT_EQ(GetProgramFolder(), "/srv/zv/");
  setenv("ZV_HOME", "/srv/zv/", 1);
  EXPECT_EQ(GetProgramFolder(), "/srv/zv/");
  unsetenv("ZV_HOME");
  const std::string exe = GetExecutablePath();
  ASSERT_FALSE(exe.empty());
  // The + 1 keeps the final slash, which the folder must end with in both cases.
  EXPECT_EQ(GetProgramFolder(), exe.substr(0, exe.rfind('/') + 1));
  if (saved) setenv("ZV_HOME", keep.c_str(), 1);
}

TEST(JoinFilePathTest, ExactlyOneSlash) {
  EXPECT_EQ(JoinFilePath("/dir", "file.ini"), "/dir/file.ini");
  EXPECT_EQ(JoinFilePath("/dir/", "/file.ini"), "/dir/file.ini");
  EXPECT_EQ(JoinFilePath("", "f"), "/f");
}

}  // namespace
}  // namespace zv::platform
