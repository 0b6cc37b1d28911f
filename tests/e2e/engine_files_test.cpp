// The engine and the files an operator gives it: an access log on a disk that fills holds only
// whole lines, says once that lines are lost and goes on when space returns; a log file that
// cannot be made is said once.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class EngineFilesTest : public EngineProcessTest {
 protected:
  // The number of lines of standard error that hold `text`.
  int StderrLinesWith(const std::string& text) {
    std::istringstream in(Stderr());
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  }
  // The lines of the one access log file in `folder` (rotated names begin with "access").
  static std::vector<std::string> AccessLines(const std::string& folder) {
    return LogLines(folder, "access");
  }
};

// The log folder is a small disk that the test fills but for one page: the lines that do not fit
// are lost, yet the file never ends in the middle of a line, so the first line written after
// space returns stands on its own. The loss is said once, with its reason.
TEST_F(EngineFilesTest, AnAccessLogOnAFullDiskHoldsOnlyWholeLines) {
  const std::string logs = Home + "/logs";
  if (const std::string why = MountSmallDisk(logs); !why.empty()) GTEST_SKIP() << why;
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  WriteAdminSection();
  WriteShopSite("RunSecureWebServerNextTime=0\n[HTTPServerData]\n" + OneBackendRule(backend.Port()) +
                "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + logs + "/access.log\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // One page stays free: the log file can grow to 4096 bytes and no further.
  FillDisk(logs);
  const std::string filler = logs + "/filler";
  struct stat full {};
  ASSERT_EQ(stat(filler.c_str(), &full), 0);
  ASSERT_EQ(truncate(filler.c_str(), full.st_size - 4096), 0);
  const std::string site = "http://127.0.0.1:" + std::to_string(SitePort);
  const std::string padding(40, 'p');
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(HttpGet(site + "/echo?before" + std::to_string(i) + padding).Status, "200");
  }
  // The batch was written as far as it went: the page is (nearly) used up.
  const auto logSize = [&] {
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
      if (entry.path().filename().string().rfind("access", 0) == 0) size += entry.file_size();
    }
    return size;
  };
  ASSERT_TRUE(Within(10s, [&] { return logSize() > 4096 - 200; })) << logSize();

  std::remove(filler.c_str());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(HttpGet(site + "/echo?after" + std::to_string(i)).Status, "200");
  }
  ASSERT_TRUE(Within(10s, [&] {
    const std::vector<std::string> lines = AccessLines(logs);
    return !lines.empty() && lines.back().find("?after4 ") != std::string::npos;
  }));
  ExpectCleanStop(engine);

  // Notices ("! ...") and one line a request, each ending with its time.
  const std::regex whole(R"(! .*|< \d{3} returned for [^<]* at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  int after = 0;
  for (const std::string& line : AccessLines(logs)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << "a torn line: " << line;
    after += line.find("?after") != std::string::npos;
  }
  EXPECT_EQ(after, 5);
  EXPECT_EQ(StderrLinesWith("lines are lost: No space left on device"), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("lines are written again"), 1) << Stderr();
}

// A log whose file cannot be made (a file stands where its folder must be) is said once with its
// reason; the site answers all the same.
TEST_F(EngineFilesTest, ALogFileThatCannotBeOpenedIsSaidOnceAndTheSiteServes) {
  PythonBackend backend("one");
  ASSERT_NE(backend.Port(), 0);
  std::ofstream(Home + "/logs") << "not a folder";
  WriteAdminSection();
  WriteShopSite("RunSecureWebServerNextTime=0\n[HTTPServerData]\n" + OneBackendRule(backend.Port()) +
                "HTTPLogMode=1\nFileLoggingEnabled=1\nHTTPLogFile=" + Home + "/logs/access.log\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(SitePort) + "/echo").Status, "200");
  }
  ExpectCleanStop(engine);
  EXPECT_EQ(StderrLinesWith(Home + "/logs/access@"), 1) << Stderr();
  EXPECT_EQ(StderrLinesWith("cannot be opened (Not a directory); its lines are lost."), 1)
      << Stderr();
}

}  // namespace
}  // namespace zv::e2e
