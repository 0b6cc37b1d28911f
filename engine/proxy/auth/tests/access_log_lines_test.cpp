/*
 * Pins the exact text of the access log lines built from an AccessLogRecord: the readable line,
 * the W3C line and the connection status line. Most tests copy the record made by Record(), change
 * a few members and compare whole strings, so a change of wording or spacing shows up. The fixture
 * at the end goes one step further and writes through a real rule object, then reads the lines
 * back from its screen logs to check which mode writes what.
 */
#include "engine/proxy/auth/access_log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/reverse_proxy/auth/rule_access_log.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "engine/proxy/settings/proxy_logs.h"
#include "platform/vcl/string_list.h"

namespace zv {
namespace {

// The expected strings below are spelled out from these values, so a change here means changing
// them too. The cookie, the spaces in the names and the agent, and the "-" host name are there to
// exercise masking, "+" replacement and the fallback to the address.
AccessLogRecord Record() {
  AccessLogRecord r;
  r.LogStatus = "200";
  r.ClientAddress = "10.1.2.3";
  r.ClientPort = "51000";
  r.ClientHostName = "-";
  r.ClientCountry = "Iceland";
  r.UserName = "Jane Doe";
  r.PublicSite = "*://www.example.com/app";
  r.SiteName = "Main Site";
  r.BackendHost = "192.168.7.9";
  r.BackendPort = "8080";
  r.Method = "GET";
  r.Path = "/app/index.html";
  r.Query = "a=1&b=2";
  r.Version = "HTTP/1.1";
  r.Host = "www.example.com";
  r.UserAgent = "Mozilla/5.0 (X11; Linux)";
  r.Cookie = "theme=dark; ZVRPAuthLogin=SECRETTOKEN; lang=is";
  r.Referer = "http://www.example.com/";
  r.RequestHost = "www.example.com";
  r.Now = platform::EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
  r.TimeTakenMs = 42;
  r.BytesSent = 1234;
  r.BytesReceived = 56;
  r.ContentLength = 56;
  r.SendTotal = 5000;
  return r;
}

TEST(AccessLogLines, TextLinePerStatus) {
  AccessLogRecord withHostName = Record();
  withHostName.ClientHostName = "client.example.net";
  AccessLogRecord noCountry = Record();
  noCountry.ClientCountry = "-";
  noCountry.Query.clear();
  AccessLogRecord noStatus = Record();
  noStatus.LogStatus.clear();
  AccessLogRecord credentialsInHost = Record();
  // The part before "@" must not reach the log: the expected line equals that of the plain record.
  credentialsInHost.RequestHost = "jane:pw@www.example.com";
  const struct {
    const char* Name;
    AccessLogRecord Rec;
    const char* Status;
    const char* Line;
  } cases[] = {
      {"answer", Record(), nullptr,
       "< 200 returned for GET www.example.com/app/index.html?a=1&b=2 to 10.1.2.3 from Iceland "
       "at 2026-03-04 05:06:07"},
      {"host name", withHostName, nullptr,
       "< 200 returned for GET www.example.com/app/index.html?a=1&b=2 to client.example.net "
       "from Iceland at 2026-03-04 05:06:07"},
      {"no country, no query", noCountry, nullptr,
       "< 200 returned for GET www.example.com/app/index.html to 10.1.2.3 at 2026-03-04 05:06:07"},
      {"empty status", noStatus, nullptr,
       "< - returned for GET www.example.com/app/index.html?a=1&b=2 to 10.1.2.3 from Iceland at "
       "2026-03-04 05:06:07"},
      {"user part of the host", credentialsInHost, nullptr,
       "< 200 returned for GET www.example.com/app/index.html?a=1&b=2 to 10.1.2.3 from Iceland "
       "at 2026-03-04 05:06:07"},
      {"disconnected", Record(), "500",
       "< 500 returned for 10.1.2.3 since client disconnected during connecting at 2026-03-04 "
       "05:06:07"},
      {"overload", Record(), "5032",
       "< 503 returned for 10.1.2.3 since maximum number of concurrent users has been reached on "
       "this port at 2026-03-04 05:06:07"},
      {"refused", Record(), "4032",
       "< 403 returned for 10.1.2.3 from Iceland since it is refused due to "
       "IP/domain/country/DDoS firewall rules at 2026-03-04 05:06:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AccessLogRecord r = c.Rec;
    // A null Status keeps the record's own. The longer codes select a reason text but are printed
    // with three digits: "5032" appears as 503 and "4032" as 403.
    if (c.Status != nullptr) r.LogStatus = c.Status;
    EXPECT_EQ(TextAccessLogLine(r), c.Line);
  }
}

TEST(AccessLogLines, W3CFieldByField) {
  // Ties each switch index to its value, so reordering the fields fails here. Spaces appear as
  // "+", and cookies keep their names while each value becomes "-".
  const struct {
    int Field;
    const char* Value;
  } cases[] = {
      {0, "2026-03-04"},
      {1, "05:06:07"},
      {2, "10.1.2.3"},
      {3, "51000"},
      {4, "Jane+Doe"},
      {5, "*://www.example.com/app"},
      {6, "Main+Site"},
      {7, "192.168.7.9"},
      {8, "8080"},
      {9, "GET"},
      {10, "/app/index.html"},
      {11, "a=1&b=2"},
      {12, "200"},
      {13, "-"},
      {14, "1234"},
      {15, "56"},
      {16, "42"},
      {17, "HTTP/1.1"},
      {18, "www.example.com"},
      {19, "Mozilla/5.0+(X11;+Linux)"},
      {20, "theme=-;+ZVRPAuthLogin=-;+lang=-"},
      {21, "http://www.example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(W3CLogFieldNames[c.Field]);
    bool fields[W3CLogFieldCount] = {};
    fields[c.Field] = true;
    // The blank is part of the expectation: a field ends with one even when it stands alone.
    EXPECT_EQ(W3CAccessLogLine(Record(), fields), std::string(c.Value) + " ");
  }
}

TEST(AccessLogLines, W3CLineJoinsFieldsAndWritesEmptyValuesAsDash) {
  bool fields[W3CLogFieldCount] = {};
  // With all switches off the line is empty, without even a blank.
  EXPECT_EQ(W3CAccessLogLine(Record(), fields), "");
  // Four of these five fields are emptied below, so each must hold its place with a dash while the
  // status still prints.
  for (int i : {2, 3, 4, 11, 12}) fields[i] = true;
  AccessLogRecord r = Record();
  r.ClientAddress.clear();  // could not be read
  r.ClientPort.clear();
  r.UserName.clear();
  r.Query.clear();
  r.LogStatus = "4032";
  EXPECT_EQ(W3CAccessLogLine(r, fields), "- - - - 403 ");
  r.LogStatus = "5032";
  EXPECT_EQ(W3CAccessLogLine(r, fields), "- - - - 503 ");

  // The empty status belongs to the same kind as 200 and 302, not to that of the error codes.
  const struct {
    const char* Status;
    int32_t Kind;
  } kinds[] = {{"200", 0}, {"302", 0}, {"404", 2}, {"503", 2}, {"403", 2}, {"", 0}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.Status);
    EXPECT_EQ(W3CLogKind(k.Status), k.Kind);
  }
}

// A client chooses the text of path, query, Host, User-Agent, Cookie and Referer: whatever it
// puts there, the written line keeps one field per switch, so no value can pose as another
// field, and no cookie value (a back end's session) is written.
TEST(AccessLogLines, W3CLineKeepsItsFieldsWhateverTheClientSends) {
  // Each value carries something that could break the format: blanks, quotes, a tab, a line break,
  // or text that looks like further fields.
  AccessLogRecord r = Record();
  r.Path = "/a b/\"c\"";
  r.Query = "q=1 200 - 0";
  r.Host = "evil.example 200 - 1 2 3";
  r.UserAgent = "agent\twith tab";
  r.Cookie = "sid=S3CR3T; other=two words; flag";
  r.Referer = "http://x/ y\r\nz";
  bool fields[W3CLogFieldCount];
  std::fill(std::begin(fields), std::end(fields), true);
  // The two calls are tested as a pair: together they turn blanks into "+" and control characters
  // into visible escapes such as \x09.
  const std::string line = LoggableLine(W3CAccessLogLine(r, fields));
  EXPECT_EQ(line.find_first_of("\t\r\n"), std::string::npos) << line;
  std::vector<std::string> values;
  // Counts a value per blank, which works because each field ends with one. A raw "q=1 200 - 0"
  // would add three values and fail the size check.
  for (size_t start = 0, blank; (blank = line.find(' ', start)) != std::string::npos; start = blank + 1) {
    values.push_back(line.substr(start, blank - start));
  }
  // An ASSERT, as the indexing below would run past the vector if fields were missing.
  ASSERT_EQ(values.size(), static_cast<size_t>(W3CLogFieldCount)) << line;
  EXPECT_EQ(values[10], "/a+b/\"c\"");
  EXPECT_EQ(values[11], "q=1+200+-+0");
  EXPECT_EQ(values[18], "evil.example+200+-+1+2+3");
  EXPECT_EQ(values[19], "agent\\x09with+tab");
  EXPECT_EQ(values[20], "sid=-;+other=-;+flag");
  EXPECT_EQ(values[21], "http://x/+y\\x0D\\x0Az");
  EXPECT_EQ(line.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(line.find("words"), std::string::npos);
}

// The parts are joined by "*", and the last one shows progress, normally bytes sent out of the
// total, 1234/5000. Each variant changes one condition that replaces a part.
TEST(AccessLogLines, ConnectionStatusLine) {
  AccessLogRecord cached = Record();
  cached.BackendHost.clear();
  AccessLogRecord notModified = Record();
  notModified.LogStatus = "304";
  AccessLogRecord posting = Record();
  posting.ReceivingBody = true;
  // Differs from ContentLength so that 10/56 proves which number comes first; both are 56 in
  // Record().
  posting.BytesReceived = 10;
  posting.ContentLength = 56;
  AccessLogRecord unknownSize = Record();
  unknownSize.SizeUnknown = true;
  AccessLogRecord named = Record();
  named.ClientHostName = "client.example.net";
  const struct {
    const char* Name;
    AccessLogRecord Rec;
    const char* Line;
  } cases[] = {
      {"back end", Record(),
       "10.1.2.3*Iceland*www.example.com*192.168.7.9:8080*GET /app/index.html*1234/5000"},
      {"from the proxy", cached,
       "10.1.2.3*Iceland*www.example.com*Proxy Cached*GET /app/index.html*1234/5000"},
      {"304", notModified,
       "10.1.2.3*Iceland*www.example.com*192.168.7.9:8080*GET /app/index.html*Client Cached"},
      {"receiving a body", posting,
       "10.1.2.3*Iceland*www.example.com*192.168.7.9:8080*GET /app/index.html*10/56"},
      {"unknown size", unknownSize,
       "10.1.2.3*Iceland*www.example.com*192.168.7.9:8080*GET /app/index.html*1234/???"},
      {"host name", named,
       "client.example.net*Iceland*www.example.com*192.168.7.9:8080*GET /app/index.html*1234/5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ConnectionStatusLine(c.Rec), c.Line);
  }
}

class WriteAccessLogTest : public ::testing::Test {
 protected:
  // Both screen logs are switched on, since the tests read their results from there.
  void SetUp() override {
    rule = std::make_unique<ReverseProxyURLPermissions>("Site", "*://*");
    rule->SetScreenLoggingEnabled(true);
    rule->SetScreenErrorLoggingEnabled(true);
  }
  // Reads from 0 on each call, so the counts in the test are running totals and not the lines of
  // the last write.
  std::vector<std::string> Access() { return platform::ParseCommaText(rule->GetScreenLogLinesSince(0)); }
  std::vector<std::string> Errors() {
    return platform::ParseCommaText(rule->GetScreenErrorLogLinesSince(0));
  }
  std::unique_ptr<ReverseProxyURLPermissions> rule;
};

// Walks one rule through modes 1 (text), 2 (W3C) and 0 (nothing written). Error statuses are
// expected in the error log as well.
TEST_F(WriteAccessLogTest, WritesByTheRulesModeAndFields) {
  rule->SetHTTPLogMode(1);
  AccessLogRecord r = Record();
  r.LogStatus = "404";
  WriteAccessLogLines(*rule, r, false);
  ASSERT_EQ(Access().size(), 1u);
  EXPECT_EQ(Access()[0].rfind("< 404 returned for GET", 0), 0u);
  EXPECT_EQ(Errors().size(), 1u);
  WriteAccessLogLines(*rule, r, true);  // a logging-excluded client
  EXPECT_EQ(Access().size(), 1u);

  rule->SetHTTPLogMode(2);
  rule->LockLog();
  // 21 switches, true at 2, 9, 12 and 20: address, method, status and cookie, just the four values
  // expected below. Index 21 is not given and its field stays out.
  rule->SetLogFields("false,false,true,false,false,false,false,false,false,true,false,false,"
                     "true,false,false,false,false,false,false,false,true");
  rule->UnlockLog();
  r.LogStatus = "4032";
  WriteAccessLogLines(*rule, r, false);
  EXPECT_EQ(r.LogStatus, "403");  // the connection keeps the written status
  ASSERT_EQ(Access().size(), 2u);
  EXPECT_EQ(Access()[1], "10.1.2.3 GET 403 theme=-;+ZVRPAuthLogin=-;+lang=- ");
  // Two, one for the 404 and one for this 403: the excluded client's write added nothing to the
  // error log either.
  EXPECT_EQ(Errors().size(), 2u);
  // A success grows the access log only, so the error count stays at 2.
  r.LogStatus = "200";
  WriteAccessLogLines(*rule, r, false);
  EXPECT_EQ(Access().size(), 3u);
  EXPECT_EQ(Errors().size(), 2u);

  rule->SetHTTPLogMode(0);
  WriteAccessLogLines(*rule, r, false);
  EXPECT_EQ(Access().size(), 3u);
}

}  // namespace
}  // namespace zv
