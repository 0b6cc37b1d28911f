/*
 * Drives the rotating log file with a fake clock and then reads the files it leaves on disk. A
 * wrapper is opened with a base path, a file to continue, and a rotation period in days and in
 * hours; lines go through BufferLogLine into its pending list and reach the file in batches, on a
 * flush, on rotation or on close. Files get their date and time from the clock at the moment they
 * are started.
 */
#include "engine/core/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_core_log_XXXXXX";
    FRoot = mkdtemp(pattern);
    // The "logs" folder is not made here: opening the log has to create it.
    FBase = FRoot + "/logs/access.log";
  }
  void TearDown() override { fs::remove_all(FRoot); }

  LogFileWrapper::Clock Clock() {
    // The lambda reads FNow at each call, so SetNow moves the time for a wrapper that is already
    // open. It holds the fixture's address and must not outlive the test.
    return [this] { return FNow; };
  }
  void SetNow(int y, int mo, int d, int h, int mi, int s) {
    FNow = platform::EncodeDateTime(y, mo, d, h, mi, s, 0);
  }
  static std::string Read(const std::string& path) {
    // Binary mode keeps CR LF as written, which the comparisons rely on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FRoot + "/logs"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string FRoot;
  std::string FBase;
  platform::TDateTime FNow = 0;
};

// The stamp goes before the extension, which is looked for in the last path part only: the dot in
// "/l.d/access" is not taken for one. A name without an extension still ends in a dot after the
// stamp.
TEST_F(LogFileTest, DatedNames) {
  LogFileWrapper log(Clock());
  const struct {
    const char* Base;
    const char* Name;
  } Cases[] = {
      {"/l/access.log", "/l/access@2026-12-12-17-35-49.log"},
      {"/l/access", "/l/access@2026-12-12-17-35-49."},
      {"/l.d/access", "/l.d/access@2026-12-12-17-35-49."},
      {"/l/.log", "/l/@2026-12-12-17-35-49.log"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Base);
    log.basePath = c.Base;
    log.MakeFileName(platform::EncodeDateTime(2026, 12, 12, 17, 35, 49, 0));
    EXPECT_EQ(log.currentPath, c.Name);
  }
}

TEST_F(LogFileTest, RotatesAtTheFirstLineAfterMidnight) {
  SetNow(2026, 12, 12, 23, 59, 0);
  LogFileWrapper log(Clock());
  log.Open(FBase, "", 1, 0);
  ASSERT_GE(log.handle, 0);
  EXPECT_EQ(log.currentPath, FRoot + "/logs/access@2026-12-12-23-59-00.log");
  EXPECT_FALSE(log.RotateIfDue(false));
  BufferLogLine(log.handle, "before", log.pending);

  SetNow(2026, 12, 13, 0, 0, 5);
  // Rotation must write the pending "before" to the old file first; the reads at the end of the
  // test prove that it did not move to the new one. The handle is passed afresh to each
  // BufferLogLine call because rotation opens another file.
  EXPECT_TRUE(log.RotateIfDue(false));
  BufferLogLine(log.handle, "after", log.pending);
  EXPECT_EQ(log.currentPath, FRoot + "/logs/access@2026-12-13-00-00-05.log");
  log.Close();
  log.Close();  // harmless

  EXPECT_EQ(Read(FRoot + "/logs/access@2026-12-12-23-59-00.log"), "before\r\n");
  EXPECT_EQ(Read(FRoot + "/logs/access@2026-12-13-00-00-05.log"), "after\r\n");
}

TEST_F(LogFileTest, RotatesAfterWholeHoursAndNeverWithoutAPeriod) {
  SetNow(2026, 12, 12, 10, 30, 0);
  LogFileWrapper byHours(Clock());
  byHours.Open(FBase, "", 0, 6);
  // The hours count from the opening, not from the full hour: 10:30 plus 6 hours is 16:30:00, so
  // one second earlier nothing is due.
  SetNow(2026, 12, 12, 16, 29, 59);
  EXPECT_FALSE(byHours.RotateIfDue(false));
  SetNow(2026, 12, 12, 16, 30, 0);
  EXPECT_TRUE(byHours.RotateIfDue(false));
  byHours.Close();

  SetNow(2026, 12, 12, 10, 30, 0);
  LogFileWrapper never(Clock());
  never.Open(FRoot + "/logs/other.log", "", 0, 0);
  SetNow(2027, 12, 12, 10, 30, 0);
  EXPECT_FALSE(never.RotateIfDue(false));
  never.Close();
}

TEST_F(LogFileTest, ReopeningContinuesTheCurrentFileOnlyWhenItBelongsToTheBase) {
  SetNow(2026, 12, 12, 9, 0, 0);
  std::string current;
  {
    LogFileWrapper log(Clock());
    log.Open(FBase, "", 1, 0);
    BufferLogLine(log.handle, "one", log.pending);
    current = log.currentPath;
    log.Close();
  }
  // Give the file a last-write time on the fake day, as a restart later that day would see.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 12;
  local.tm_hour = 9;
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const time_t fileTime = std::mktime(&local);
  utimbuf times{fileTime, fileTime};
  // Without this the file would carry the real time of the test run, which does not match the fake
  // clock's day.
  ASSERT_EQ(utime(current.c_str(), &times), 0);

  SetNow(2026, 12, 12, 15, 0, 0);
  {
    LogFileWrapper log(Clock());
    log.Open(FBase, current, 1, 0);
    EXPECT_EQ(log.currentPath, current);
    BufferLogLine(log.handle, "two", log.pending);
    log.Close();
  }
  EXPECT_EQ(Read(current), "one\r\ntwo\r\n");

  // Another extension or another folder starts a new dated file.
  const std::string foreign = FRoot + "/elsewhere@2026-12-12-09-00-00.log";
  std::ofstream(foreign) << "x";
  for (const std::string& given : {FRoot + "/logs/access@2026-12-12-09-00-00.txt", foreign}) {
    SCOPED_TRACE(given);
    LogFileWrapper log(Clock());
    log.Open(FBase, given, 1, 0);
    EXPECT_EQ(log.currentPath, FRoot + "/logs/access@2026-12-12-15-00-00.log");
    log.Close();
  }
}

TEST_F(LogFileTest, LinesAreWrittenInBatchesOfAHundred) {
  SetNow(2026, 12, 12, 9, 0, 0);
  LogFileWrapper log(Clock());
  log.Open(FBase, "", 0, 0);
  for (int i = 1; i <= 101; ++i) BufferLogLine(log.handle, "line" + std::to_string(i), log.pending);
  // Of the 101 lines, the first hundred are on disk and only the last is still in memory.
  EXPECT_EQ(log.pending, std::vector<std::string>{"line101"});
  const std::string written = Read(log.currentPath);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 100);
  EXPECT_EQ(written.substr(0, 7), "line1\r\n");
  log.Flush();
  EXPECT_TRUE(log.pending.empty());
  log.Close();
  // Nine bytes more: "line101" is seven characters, plus CR LF.
  EXPECT_EQ(Read(log.currentPath).size(), written.size() + 9);
}

TEST_F(LogFileTest, UnopenableFileKeepsLinesUntilAWriteDropsThem) {
  std::ofstream(FRoot + "/file") << "x";
  SetNow(2026, 12, 12, 9, 0, 0);
  LogFileWrapper log(Clock());
  log.Open(FRoot + "/file/sub/access.log", "", 0, 0);  // a file stands where a folder must
  EXPECT_EQ(log.handle, -1);
  BufferLogLine(log.handle, "kept", log.pending);
  // Closing without an open file keeps the line, while the explicit flush below gives it up, so
  // the list cannot be relied on after a flush.
  log.Close();
  EXPECT_EQ(log.pending.size(), 1u);
  log.Flush();
  EXPECT_TRUE(log.pending.empty());
}

}  // namespace
}  // namespace zv
