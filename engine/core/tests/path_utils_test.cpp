/*
 * Covers the helpers for URL and file paths in two groups. The first works on strings alone, with
 * tables that feed one input to several helpers; the second uses a fixture that gives each test
 * its own temporary folder, for listing, deleting and comparing real files and links. One test
 * changes the process environment and puts it back.
 */
#include "engine/core/path_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zv {
namespace {

// Each helper adds or removes at most one slash: "//" loses one and becomes "/", and an empty
// string gains one but has none to lose.
TEST(PathUtils, UrlSlashEdits) {
  const struct {
    const char* In;
    const char* Leading;
    const char* NoLeading;
    const char* Trailing;
    const char* NoTrailing;
  } Cases[] = {
      {"", "/", "", "/", ""},
      {"a", "/a", "a", "a/", "a"},
      {"/a/", "/a/", "a/", "/a/", "/a"},
      {"//", "//", "/", "//", "/"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    std::string s = c.In;
    EnsureLeadingSlash(s);
    EXPECT_EQ(s, c.Leading);
    // Each edit works in place, so the input is restored before the next one.
    s = c.In;
    RemoveLeadingSlash(s);
    EXPECT_EQ(s, c.NoLeading);
    s = c.In;
    EnsureTrailingSlash(s);
    EXPECT_EQ(s, c.Trailing);
    s = c.In;
    RemoveTrailingSlash(s);
    EXPECT_EQ(s, c.NoTrailing);
  }
}

// A join leaves one slash at the seam when the two sides bring none, one or two. Only one is taken
// from the tail, so "/dir/" and "//x" give "/dir//x".
TEST(PathUtils, Joins) {
  const struct {
    const char* Base;
    const char* Tail;
    const char* Url;
    const char* File;
  } Cases[] = {
      {"a", "/b", "a/b", "a/b"},
      {"", "b", "/b", "/b"},
      {"/dir", "/file.ini", "/dir/file.ini", "/dir/file.ini"},
      {"/dir/", "file.ini", "/dir/file.ini", "/dir/file.ini"},
      {"/dir/", "//x", "/dir//x", "/dir//x"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Base) + " + " + c.Tail);
    EXPECT_EQ(JoinURLPath(c.Base, c.Tail), c.Url);
    EXPECT_EQ(JoinPath(c.Base, c.Tail), c.File);
  }
}

TEST(PathUtils, ParentsFoldersExtensionsAndQueries) {
  EXPECT_EQ(ExtractURLParentPath("/a/b/c.htm"), "/a/b");
  // A trailing slash does not count as a level of its own: "/a/b/" is read as "/a/b", whose parent
  // is "/a". Text without a slash comes back unchanged.
  EXPECT_EQ(ExtractURLParentPath("/a/b/"), "/a");
  EXPECT_EQ(ExtractURLParentPath("/a"), "");
  EXPECT_EQ(ExtractURLParentPath("abc"), "abc");

  EXPECT_EQ(ExtractFolderPath("/var/log/x.log"), "/var/log/");
  // A bare name without a dot is taken for a folder and gets a slash; with a dot it comes back as
  // it is.
  EXPECT_EQ(ExtractFolderPath("ab"), "ab/");
  EXPECT_EQ(ExtractFolderPath("name.txt"), "name.txt");

  EXPECT_EQ(GetFileExtension("a.b.log"), "log");
  EXPECT_EQ(GetFileExtension("noext"), "");
  EXPECT_EQ(GetFileExtension("dot."), "");

  // The cut is at the first question mark, so a second one goes with the query.
  EXPECT_EQ(StripQuery(true, "/a?b=1?c"), "/a");
  EXPECT_EQ(StripQuery(false, "/a?b=1"), "/a?b=1");
  EXPECT_EQ(StripQuery(true, "/a"), "/a");
}

TEST(PathUtils, ProgramFolderFollowsZvHome) {
  const char* old = std::getenv("ZV_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("ZV_HOME", "/tmp/zvhome/./", 1);
  EXPECT_EQ(GetProgramFolder(), "/tmp/zvhome/");
  setenv("ZV_HOME", "/tmp/zvhome", 1);
  EXPECT_EQ(GetProgramFolder(), "/tmp/zvhome/");
  // An unset variable is restored by unsetting it, since an empty value is a different state for
  // later tests in this process.
  if (old)
    setenv("ZV_HOME", saved.c_str(), 1);
  else
    unsetenv("ZV_HOME");
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_core_folder_XXXXXX";
    FRoot = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(FRoot); }
  void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string FRoot;
};

TEST_F(FolderTest, ListsFoldersAndFiles) {
  std::filesystem::create_directories(FRoot + "/sub");
  Touch(FRoot + "/f1");
  Touch(FRoot + "/.hidden");
  std::vector<std::string> folders, files;
  bool found = false;
  ListFolderEntries(FRoot + "/", folders, files, found, true);
  EXPECT_TRUE(found);
  EXPECT_EQ(folders, std::vector<std::string>{FRoot + "/sub"});
  // The order in which a folder is read is not defined, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{FRoot + "/.hidden", FRoot + "/f1"}));

  folders.clear();
  files.clear();
  ListFolderEntries(FRoot + "/", folders, files, found, false);
  EXPECT_TRUE(files.empty());
  ListFolderEntries(FRoot + "/missing/", folders, files, found, true);
  // The flag was true from the earlier calls, so this shows that a missing folder resets it.
  EXPECT_FALSE(found);
}

TEST_F(FolderTest, DeleteFolderRecursiveRemovesTreeButNeverFollowsLinks) {
  const std::string outside = FRoot + "/outside";
  std::filesystem::create_directories(outside);
  Touch(outside + "/keep");
  const std::string tree = FRoot + "/tree";
  std::filesystem::create_directories(tree + "/a/b");
  Touch(tree + "/a/b/f");
  Touch(tree + "/g");
  // Following this link would delete "keep" outside the tree; the deletion must remove the link
  // itself and leave its target.
  std::filesystem::create_directory_symlink(outside, tree + "/link");

  EXPECT_TRUE(DeleteFolderRecursive(tree));
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  EXPECT_FALSE(DeleteFolderRecursive(FRoot + "/nothing"));
}

// Two paths name one file through "." and "..", a linked file or folder, or a hard link; a
// file that does not exist yet is compared by its path.
TEST_F(FolderTest, NameOneFileSeesThroughLinks) {
  std::filesystem::create_directories(FRoot + "/dir");
  Touch(FRoot + "/dir/key.pem");
  std::filesystem::create_symlink(FRoot + "/dir/key.pem", FRoot + "/link.pem");
  // Serves the "/alias/new.pem" row: that file does not exist, so its folder has to be resolved
  // through the link before the paths can match.
  std::filesystem::create_directory_symlink(FRoot + "/dir", FRoot + "/alias");
  // A hard link has a path of its own that resolves to nothing else, so only the identity of the
  // file itself can show the match.
  std::filesystem::create_hard_link(FRoot + "/dir/key.pem", FRoot + "/hard.pem");
  const struct {
    const char* A;
    const char* B;
    bool One;
  } cases[] = {
      {"/dir/key.pem", "/dir/key.pem", true},
      {"/dir/key.pem", "/dir/../dir/./key.pem", true},
      {"/dir/key.pem", "/link.pem", true},
      {"/dir/key.pem", "/hard.pem", true},
      {"/dir/new.pem", "/alias/new.pem", true},
      {"/dir/new.pem", "/dir/new.pem", true},
      {"/dir/key.pem", "/dir/new.pem", false},
      {"/dir/new.pem", "/dir/other.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " " + c.B);
    EXPECT_EQ(NameOneFile(FRoot + c.A, FRoot + c.B), c.One);
  }
}

}  // namespace
}  // namespace zv
