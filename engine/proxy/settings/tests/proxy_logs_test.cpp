/*
 * Drives a URL rule's access and error logs by writing lines through the rule and reading them
 * back from both places they go: the in-memory screen log, as quoted comma text, and the files on
 * disk. The fixture gives a test its own program folder, a clock it can move and a fresh rule. The
 * log mode decides the form: 1 for text lines, 2 for W3C lines, 0 for none. A test sets the mode
 * and switches first, writes, and then closes a writer before comparing its file. The cookie test
 * at the end calls the masking function directly, without a rule.
 */
#include "engine/proxy/settings/proxy_logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "engine/core/log_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/proxy/settings/tests/family_test_util.h"
#include "platform/vcl/date_time.h"

namespace zv {
namespace {

// Binary mode keeps the \r\n pairs exactly as written, since the expected strings spell them out.
// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UrlRuleLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = platform::EncodeDateTime(2026, 12, 12, 23, 59, 0, 0);
    // The lambda reads the field at every call, so a test moves the clock just by changing now.
    platform::SetNowForTesting([this] { return now; });
    rule = std::make_unique<ReverseProxyURLPermissions>("Logs", "*://*");
  }
  void TearDown() override {
    // The rule goes first, while the test clock is still installed. The clock must then be reset
    // because its lambda holds this fixture's pointer, which dangles once the test is over.
    rule.reset();
    platform::SetNowForTesting({});
  }
  // Turns both log files on in the given mode.
  void OpenFiles(int mode) {
    rule->SetHTTPLogMode(mode);
    // Any mode other than 1 gets the ELFF file names. The names are set before file logging is
    // switched on below.
    if (mode == 1) {
      rule->SetHTTPLogFile(folder.Path() + "/logs/access.log");
      rule->SetErrorLogFile(folder.Path() + "/logs/error.log");
    } else {
      rule->SetHTTPLogFileELFF(folder.Path() + "/logs/access-ELFF.log");
      rule->SetErrorLogFileELFF(folder.Path() + "/logs/error-ELFF.log");
    }
    rule->SetFileLoggingEnabled(true);
    rule->SetErrorFileLoggingEnabled(true);
  }
  std::string CloseAndRead(LogFileWrapper& writer) {
    // The path is copied before Close, so the read does not depend on what closing does to the
    // writer's fields.
    const std::string path = writer.currentPath;
    writer.Close();
    return ReadFile(path);
  }

  // Declared before the rule, so the folder is built first and destroyed last.
  zv::testing::ProgramFolder folder;
  platform::TDateTime now = 0;
  std::unique_ptr<ReverseProxyURLPermissions> rule;
};

TEST_F(UrlRuleLogsTest, TextLinesGoToTheirLogs) {
  OpenFiles(1);
  // The 404 answer and the "!" notice are expected in both logs, the 200 answer in the access log
  // alone.
  rule->WriteTextLogLine("< 404 returned for /missing");
  rule->WriteTextLogLine("< 200 returned for /");
  rule->WriteTextLogLine("! Listener stopped");
  rule->WriteTextLogLine("x");  // too short: dropped
  // Stamp 0 asks for everything kept so far; lines come back in writing order, each in double
  // quotes and joined by commas.
  EXPECT_EQ(rule->GetScreenLogLinesSince(0),
            "\"< 404 returned for /missing\",\"< 200 returned for /\",\"! Listener stopped\"");
  EXPECT_EQ(rule->GetScreenErrorLogLinesSince(0),
            "\"< 404 returned for /missing\",\"! Listener stopped\"");
  EXPECT_EQ(CloseAndRead(*rule->FAccessLog),
            "< 404 returned for /missing\r\n< 200 returned for /\r\n! Listener stopped\r\n");
  EXPECT_EQ(CloseAndRead(*rule->FErrorLog),
            "< 404 returned for /missing\r\n! Listener stopped\r\n");
}

TEST_F(UrlRuleLogsTest, ModeZeroLogsNothingAndControlCharactersAreEscaped) {
  OpenFiles(1);
  // The files stay switched on here, so it is the mode alone that silences both writers. The file
  // comparison below confirms it: the 500 line is not in the file either.
  rule->SetHTTPLogMode(0);
  rule->WriteTextLogLine("< 500 error");
  rule->WriteW3CLogLine("anything", 2, false);
  EXPECT_EQ(rule->GetScreenLogLinesSince(0), "");
  rule->SetHTTPLogMode(1);
  // A line break inside the text must not start a second log line. CR and LF become the visible
  // characters \x0D and \x0A, and the only real line end is the one the writer adds.
  rule->WriteTextLogLine("< 200 GET /a\r\n< 200 GET /forged");
  EXPECT_EQ(CloseAndRead(*rule->FAccessLog), "< 200 GET /a\\x0D\\x0A< 200 GET /forged\r\n");
  EXPECT_EQ(EscapeLogText(std::string("tab\there\x7f", 9)), "tab\\x09here\\x7F");
}

TEST_F(UrlRuleLogsTest, ARequestIsLoggedOnlyWhenAModeAndALogAreOn) {
  // The connection builds no record for a rule whose lines would go nowhere.
  const struct {
    int Mode;
    bool Screen, File, ScreenError, ErrorFile, Logs;
  } Cases[] = {
      {1, true, false, true, false, true},   {2, true, false, true, false, true},
      {0, true, true, true, true, false},    {1, false, false, false, false, false},
      {2, false, false, false, false, false}, {1, false, true, false, false, true},
      {2, false, false, true, false, true},  {1, false, false, false, true, true},
  };
  for (const auto& c : Cases) {
    // Packs the row into decimal digits, mode first, so a failure names its case: mode 1 with
    // screen and screen error on gives 11010.
    SCOPED_TRACE(c.Mode * 10000 + c.Screen * 1000 + c.File * 100 + c.ScreenError * 10 + c.ErrorFile);
    rule->SetHTTPLogMode(c.Mode);
    rule->SetScreenLoggingEnabled(c.Screen);
    rule->SetFileLoggingEnabled(c.File);
    rule->SetScreenErrorLoggingEnabled(c.ScreenError);
    rule->SetErrorFileLoggingEnabled(c.ErrorFile);
    // Starts at a value no row uses, so the check below proves the mode is handed back even when
    // the answer is false.
    int32_t mode = -1;
    EXPECT_EQ(rule->LogsRequests(mode), c.Logs);
    EXPECT_EQ(mode, c.Mode);
  }
}

TEST_F(UrlRuleLogsTest, W3CHeaderAndFieldSwitches) {
  rule->SetHTTPLogMode(2);
  rule->LockLog();
  // Items are matched to switches by position: 1 to 3 are date, time and c-ip, and 13 is
  // sc-status, as the header below shows. TRUE counts as true. The final true is missing from the
  // list read back later, so an item past the last switch is ignored.
  rule->SetLogFields(
      "true,TRUE,true,false,false,false,false,false,false,false,false,false,true,"
      "false,false,false,false,false,false,false,false,false,true");
  rule->UnlockLog();
  EXPECT_EQ(rule->WriteW3CAccessLogHeader(false),
            "#Software: Morvane Zv Reverse Proxy\r\n#Version: 1.0\r\n"
            "#Date: 2026-12-12 23:59:00\r\n#Fields: date time c-ip sc-status ");
  // Fewer items leave the other switches as they are.
  rule->LockLog();
  // One item reaches only the first switch, date; time, c-ip and sc-status stay on.
  rule->SetLogFields("false");
  rule->UnlockLog();
  EXPECT_EQ(rule->GetLogFields(),
            "false,true,true,false,false,false,false,false,false,false,false,false,true,"
            "false,false,false,false,false,false,false,false,false");
}

TEST_F(UrlRuleLogsTest, W3CFilesStartWithTheHeaderAfterRotation) {
  // The writer measures rotation from the file's own time, so the test clock starts at the
  // real time and then jumps a day ahead.
  platform::SetNowForTesting({});
  now = platform::Now();
  platform::SetNowForTesting([this] { return now; });
  rule->SetLogFileRotationDay(1);
  OpenFiles(2);
  rule->WriteW3CAccessLogHeader(true);
  rule->WriteW3CLogLine("day one 10.0.0.1 GET / 200", 0, false);
  const std::string firstPath = rule->FAccessLog->currentPath;
  // A TDateTime counts days, so this is one day and one minute (1/1440 of a day), just past the
  // one-day rotation.
  now += 1.0 + 1.0 / 1440;
  rule->WriteW3CLogLine("day two 10.0.0.1 GET / 200", 0, false);
  const std::string secondPath = rule->FAccessLog->currentPath;
  ASSERT_NE(firstPath, secondPath);
  EXPECT_NE(secondPath.find("access-ELFF@" + platform::FormatDateTime("yyyy-mm-dd-hh-nn-ss", now)),
            std::string::npos);
  // Nobody asked for a header in the second file: the writer has to put one there itself, stamped
  // with the new time, before the line that caused the rotation.
  const std::string second = CloseAndRead(*rule->FAccessLog);
  EXPECT_EQ(second,
            "#Software: Morvane Zv Reverse Proxy\r\n#Version: 1.0\r\n"
            "#Date: " +
                platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", now) +
                "\r\n#Fields: time c-ip cs-method cs-uri-stem sc-status \r\n"
                "day two 10.0.0.1 GET / 200\r\n");
  // Rotation already moved the writer off this file, so it is read without a Close.
  const std::string first = ReadFile(firstPath);
  EXPECT_EQ(first.substr(0, 9), "#Software");
  EXPECT_NE(first.find("sc-status \r\nday one 10.0.0.1 GET / 200\r\n"), std::string::npos);
  // Kind 1 reaches only the error log.
  rule->WriteW3CLogLine("error line", 1, false);
  EXPECT_NE(rule->GetScreenErrorLogLinesSince(0).find("error line"), std::string::npos);
  EXPECT_EQ(rule->GetScreenLogLinesSince(0).find("error line"), std::string::npos);
}

TEST_F(UrlRuleLogsTest, InMemoryLogIsCapped) {
  rule->SetHTTPLogMode(1);
  for (int i = 1; i <= 402; ++i) rule->WriteTextLogLine("< 200 line " + std::to_string(i));
  const std::vector<std::string> lines = platform::ParseCommaText(rule->GetScreenLogLinesSince(0));
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines.front(), "< 200 line 2");
  EXPECT_EQ(lines.back(), "< 200 line 402");
  // Nothing is newer than the newest stamp.
  EXPECT_EQ(rule->GetScreenLogLinesSince(INT64_MAX), "");
  rule->SetScreenLoggingEnabled(false);
  EXPECT_EQ(rule->GetScreenLogLinesSince(0), "");
}

// A site's notice (a listener stopped, on the service thread) and a worker's request lines go
// into the same in-memory log at once: each takes the log lock, so every line arrives whole
// and the cap holds. Without the lock the deque is torn (a race report, or a crash).
TEST_F(UrlRuleLogsTest, NoticesAndRequestLinesFromTwoThreadsShareTheLog) {
  rule->SetHTTPLogMode(1);
  std::thread worker([this] {
    for (int i = 0; i < 500; ++i) rule->WriteTextLogLine("< 200 request " + std::to_string(i));
  });
  for (int i = 0; i < 500; ++i) rule->WriteScreenNotice("! HTTP listener stopped " + std::to_string(i));
  // Both loops must be over before the log is read. Together they wrote 1000 lines, well past the
  // cap of 401.
  worker.join();
  const std::vector<std::string> lines = platform::ParseCommaText(rule->GetScreenLogLinesSince(0));
  ASSERT_EQ(lines.size(), 401u);
  for (const std::string& line : lines) {
    // rfind with position 0 is a starts-with test; a line mixed from both threads would match
    // neither prefix.
    EXPECT_TRUE(line.rfind("< 200 request ", 0) == 0 || line.rfind("! HTTP listener stopped ", 0) == 0)
        << line;
  }
  // A notice is kept only while the rule logs in the text form.
  rule->ClearScreenLogs();
  rule->SetHTTPLogMode(2);
  rule->WriteScreenNotice("! HTTP listener stopped");
  EXPECT_EQ(rule->GetScreenLogLinesSince(0), "");
}

TEST(W3CCookieFieldTest, LoginCookieValueNeverShows) {
  // The value runs up to a semicolon, a blank or the end, so +, / and = inside it are masked too.
  // A longer name that merely ends in the cookie's name is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"a=1; ZVRPAuthLogin=secret; b=2", "a=1; ZVRPAuthLogin=-; b=2"},
      {"ZVRPAuthLogin=secret", "ZVRPAuthLogin=-"},
      {"a=1;+ZVRPAuthLogin=ab+c/d== next", "a=1;+ZVRPAuthLogin=- next"},
      {"XZVRPAuthLogin=1", "XZVRPAuthLogin=1"},
      {"a=1", "a=1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(W3CCookieFieldValue(in), out) << in;
}

TEST_F(UrlRuleLogsTest, WritersHideTheLoginCookie) {
  rule->SetHTTPLogMode(2);
  // The cookie sits in the middle of a finished line here; the fields around it must survive the
  // masking.
  rule->WriteW3CLogLine("10.0.0.1 GET / a=1;+ZVRPAuthLogin=token123;+b=2 -", 0, false);
  EXPECT_EQ(rule->GetScreenLogLinesSince(0), "\"10.0.0.1 GET / a=1;+ZVRPAuthLogin=-;+b=2 -\"");
}

}  // namespace
}  // namespace zv
