// The content proxy's log without an engine: rotation under an injected clock (a due rotation
// closes the file and opens a new dated one that starts with the W3C header) and the screen
// log's bound and stamps.
#include "engine/content_proxy/content_proxy_logs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/proxy/settings/site_identity.h"

namespace zv {
namespace {

// Runs the log against real files in a temporary folder and against its in-memory screen log. The
// two helpers list the dated files and read them back, so the rotation test judges what reached
// the disk. Time comes from a variable the test moves by hand, which makes a rotation due without
// waiting.
std::vector<std::string> DatedFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      // rfind with position 0 looks at the start of the name only, so this is a prefix test; it
      // also passes over "." and "..".
      if (std::string(e->d_name).rfind("w3c@", 0) == 0) names.push_back(folder + "/" + e->d_name);
    }
    closedir(dir);
  }
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ContentProxyLogsTest, DueRotationStartsANewDatedFileWithTheHeader) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array, not a literal.
  char folderTemplate[] = "/tmp/cplogsXXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  platform::TDateTime now = 46000.5;  // 12:00
  SiteIdentity site("logs", "CProxyServerData");
  // The clock captures now by reference: each later change of now is the time the log sees next. A
  // TDateTime counts days, so 0.5 / 24 is half an hour.
  ContentProxyLogs logs(site, [&now] { return now; });
  ContentProxyLogSettings s = logs.GetSettings();
  s.Mode = 2;
  s.ExtendedFile = folder + "/w3c.log";
  s.FileLogging = true;
  s.RotationHour = 1;
  logs.SetSettings(s);
  logs.WriteW3CAccessLogHeader(true);
  logs.WriteExtendedLogLine("first line");
  now += 0.5 / 24;  // half an hour: not due
  logs.WriteExtendedLogLine("second line");
  now += 1.0 / 24;  // an hour and a half after the open: due
  logs.WriteExtendedLogLine("third\x01line");
  logs.CloseLogFile();
  const std::vector<std::string> files = DatedFiles(folder);
  ASSERT_EQ(files.size(), 2u);
  std::string a = Slurp(files[0]), b = Slurp(files[1]);
  // readdir gives no fixed order, so the contents are swapped when needed: a is the file before
  // the rotation, b the one after it.
  if (a.find("third") != std::string::npos) std::swap(a, b);
  EXPECT_EQ(a.rfind("#Software: Morvane Zv Content Proxy\r\n", 0), 0u) << a;
  // The two lines must stand next to each other, which shows that half an hour brought neither a
  // new file nor a second header.
  EXPECT_NE(a.find("first line\r\nsecond line\r\n"), std::string::npos) << a;
  EXPECT_EQ(b.rfind("#Software: Morvane Zv Content Proxy\r\n", 0), 0u) << b;
  EXPECT_NE(b.find("third\\x01line\r\n"), std::string::npos) << "control characters escaped";
  // rmdir removes only an empty folder, so the files go first.
  for (const std::string& f : files) unlink(f.c_str());
  rmdir(folder.c_str());
}

TEST(ContentProxyLogsTest, ScreenLogIsBoundedAndReadByStamp) {
  SiteIdentity site("screen", "CProxyServerData");
  ContentProxyLogs logs(site);
  for (int i = 0; i < 450; ++i) logs.WritePlainLogLine("line " + std::to_string(i));
  const std::string all = logs.GetScreenLogLinesSince(0);
  EXPECT_EQ(all.find("line 48,"), std::string::npos) << "the oldest went first";
  EXPECT_NE(all.find("line 449"), std::string::npos);
  EXPECT_EQ(logs.GetScreenLogLinesSince(INT64_MAX), "");
  ContentProxyLogSettings s = logs.GetSettings();
  s.ScreenLogging = false;
  logs.SetSettings(s);
  // Logging is switched on again before the read, so the empty answer shows that the lines were
  // dropped, not merely hidden while logging was off.
  s.ScreenLogging = true;
  logs.SetSettings(s);
  EXPECT_EQ(logs.GetScreenLogLinesSince(0), "") << "off empties the screen log";
  logs.WritePlainLogLine("x");
  EXPECT_EQ(logs.GetScreenLogLinesSince(0), "") << "one character is not written";
}

}  // namespace
}  // namespace zv
