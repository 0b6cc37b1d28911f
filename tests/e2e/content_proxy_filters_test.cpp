// A content proxy's filters as an administrator sets them by command and a browser's user meets
// them through curl -x: target domains and countries, URL keywords (on the normalised path),
// request and response header rules, the page-content filter, the schedule's stored values, the
// client and target list commands, and what an engine restart keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/content_proxy_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

class ContentProxyFiltersTest : public ContentProxyFixture {
 protected:
  std::string SetList(const std::string& type, const std::string& mode, const std::string& data) {
    return Field(Command(type, "<filterMode>" + mode + "</filterMode><filterData>" + data +
                                   "</filterData>"),
                 "result");
  }
  std::string SetKeywords(bool url, const std::string& urlWords, bool content,
                          const std::string& contentWords) {
    return Field(Command("SET_CPROXY_CONTENT_FILTER_SETTINGS",
                         std::string("<urlFilterEnabled>") + (url ? "true" : "false") +
                             "</urlFilterEnabled><contentFilterEnabled>" +
                             (content ? "true" : "false") + "</contentFilterEnabled><urlFilterData>" +
                             urlWords + "</urlFilterData><contentFilterData>" + contentWords +
                             "</contentFilterData>"),
                 "result");
  }
  // The status and whether the answer said "Connection: close".
  std::pair<std::string, bool> StatusAndClose(const std::string& url,
                                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const std::string out = Curl(args);
    const std::string status = out.size() > 12 ? out.substr(9, 3) : "000";
    return {status, out.find("\r\nConnection: close\r\n") != std::string::npos};
  }
};

TEST_F(ContentProxyFiltersTest, TargetDomainAndCountryLists) {
  StartProxy();
  // The domain list: a duplicate and an empty item are not stored; GET shows the sorted list.
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "1",
                    "zz.test,example.com,EXAMPLE.com,,*.blocked.test"),
            "true");
  const std::string got = Command("GET_CPROXY_DOMAIN_FILTER_MODE_DATA");
  EXPECT_EQ(Field(got, "filterMode"), "1");
  EXPECT_EQ(Field(got, "filterData"), "*.blocked.test,example.com,zz.test");
  const struct {
    const char* Url;
    std::vector<std::string> Extra;
    const char* Status;
    bool Close;
  } cases[] = {
      {"http://Example.COM./x", {}, "403", false},           // lower-cased, trailing dot dropped
      {"http://www.blocked.test/", {}, "403", false},
      {"http://example.com/form", {"-d", "a=1"}, "403", true},  // POST: the close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    const auto [status, close] = StatusAndClose(c.Url, c.Extra);
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(close, c.Close);
  }
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200") << "an unlisted target passes";
  const std::string tunnel = Curl({"-p", "-o", "/dev/null", "-w", "%{http_connect}",
                                   "https://example.com:443/"});
  EXPECT_EQ(tunnel, "403") << "CONNECT to a listed host";

  // Allow mode: only the listed hosts pass.
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "0", "localhost"), "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "403");
  EXPECT_EQ(StatusOf("http://localhost:" + std::to_string(Backend->Port()) + "/echo"), "200");
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "-1", ""), "true");

  // The country list: loopback is "LAN Subnet", checked on the address actually connected to,
  // also for a name not yet in the proxy's DNS cache.
  EXPECT_EQ(SetList("SET_CPROXY_COUNTRY_FILTER_MODE_DATA", "1", "\"LAN Subnet\",France,France"),
            "true");
  EXPECT_EQ(Field(Command("GET_CPROXY_COUNTRY_FILTER_MODE_DATA"), "filterData"),
            "France,\"LAN Subnet\"");
  EXPECT_EQ(StatusOf("http://localhost:" + std::to_string(Backend->Port()) + "/echo"), "403");
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "403");
  EXPECT_EQ(SetList("SET_CPROXY_COUNTRY_FILTER_MODE_DATA", "0", "\"LAN Subnet\""), "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200");

  // An engine restart keeps the lists.
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  const std::string after = Command("GET_CPROXY_COUNTRY_FILTER_MODE_DATA");
  EXPECT_EQ(Field(after, "filterMode"), "0");
  EXPECT_EQ(Field(after, "filterData"), "\"LAN Subnet\"");
  EXPECT_EQ(Field(Command("GET_CPROXY_DOMAIN_FILTER_MODE_DATA"), "filterMode"), "-1");
}

// A listed address is met in every spelling a resolver takes for it (one number, hex, octal,
// short forms, IPv4-mapped IPv6), behind user information and in the Host line alike; a host
// that only looks like an address is refused before any lookup.
TEST_F(ContentProxyFiltersTest, AListedAddressInEverySpelling) {
  StartProxy();
  const std::string port = std::to_string(Backend->Port());
  const auto statusOf = [this](const std::string& request) {
    const int fd = ConnectTo(ProxyPort);
    if (fd < 0) return std::string("no connection");
    const std::string answer = Exchange(fd, request);
    close(fd);
    return answer.size() > 12 ? answer.substr(9, 3) : answer;
  };
  const auto get = [&port](const std::string& authority) {
    return "GET http://" + authority + ":" + port + "/echo HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "1", "127.0.0.1"), "true");
  const struct { std::string Request; const char* Status; } Cases[] = {
      {get("2130706433"), "403"},
      {get("0x7f000001"), "403"},
      {get("0177.0.0.1"), "403"},
      {get("0x7f.1"), "403"},
      {get("127.1"), "403"},
      {get("[::ffff:127.0.0.1]"), "403"},
      {get("[::FFFF:7f00:1]"), "403"},
      // User information in a target is refused before any list is read.
      {get("allowed.example@2130706433"), "400"},
      {"GET /echo HTTP/1.1\r\nHost: 0x7f.0.0.1:" + port + "\r\n\r\n", "403"},
      {"CONNECT 2130706433:443 HTTP/1.1\r\nHost: 2130706433:443\r\n\r\n", "403"},
      {get("1.2.3.256"), "400"},
      {get("blocked.1"), "400"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Request.substr(0, 60));
    EXPECT_EQ(statusOf(c.Request), c.Status);
  }
  // Allowed by the address alone: any spelling passes, and the target is named by it.
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "0", "127.0.0.1"), "true");
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  const std::string seen = Exchange(fd, get("2130706433"));
  close(fd);
  EXPECT_EQ(seen.substr(0, 12), "HTTP/1.1 200") << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << seen;
}

TEST_F(ContentProxyFiltersTest, URLKeywordsHeaderRulesAndPageContent) {
  StartProxy();
  ASSERT_EQ(SetKeywords(true, "casino;poker;free money", false, ""), "true");
  const struct {
    const char* Path;
    const char* Status;
  } urls[] = {
      {"/c%61sino", "403"},  // the normalised path is searched
      {"/play/POKER?x=1", "403"},
      {"/echo?game=Casino", "403"},
      {"/echo?game=c%61s%69no", "403"},  // the target reads the query decoded
      {"/echo?game=%50oker", "403"},
      {"/echo?game=cas%25ino", "200"},   // decoded once, as the target does: "cas%ino"
      {"/get/free%20money", "403"},      // the target reads the path decoded as well
      {"/echo?free%2520money", "200"},
      {"/echo", "200"},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.Path);
    const auto [status, close] = StatusAndClose(Origin() + u.Path);
    EXPECT_EQ(status, u.Status);
    EXPECT_EQ(close, std::string(u.Status) == "403") << "a keyword hit closes the connection";
  }
  // The scan stops at the first empty keyword.
  ASSERT_EQ(SetKeywords(true, "alpha;;beta", false, ""), "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo?beta"), "200");
  EXPECT_EQ(StatusOf(Origin() + "/echo?ALPHA"), "403");
  ASSERT_EQ(SetKeywords(false, "alpha", false, ""), "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo?alpha"), "200") << "filter off";
  const std::string keywords = Command("GET_CPROXY_CONTENT_FILTER_SETTINGS");
  EXPECT_EQ(Field(keywords, "urlFilterEnabled"), "false");
  EXPECT_EQ(Field(keywords, "urlFilterData"), "alpha");

  // Page content: an HTML page is searched whole (content_proxy_compression_test has the cases).
  ASSERT_EQ(SetKeywords(false, "", true, "forbidden;quick BROWN"), "true");
  EXPECT_EQ(StatusOf(Origin() + "/page?bytes=100"), "403");
  ASSERT_EQ(SetKeywords(false, "", true, "forbidden"), "true");
  EXPECT_EQ(StatusOf(Origin() + "/page?bytes=100"), "200");
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200");
  ASSERT_EQ(SetKeywords(false, "", false, "forbidden"), "true");

  // Header rules reach the connections at the listener's next start.
  Command("SET_CPROXY_HEADER_FILTER_DATA",
          "<filterRequestHeaderList>User-Agent,Extra</filterRequestHeaderList>"
          "<filterRequestValueList>BadBot</filterRequestValueList>"
          "<filterResponseHeaderList></filterResponseHeaderList>"
          "<filterResponseValueList></filterResponseValueList>");
  const std::string rules = Command("GET_CPROXY_HEADER_FILTER_DATA");
  EXPECT_EQ(Field(rules, "filterRequestHeaderList"), "User-Agent") << "the shorter list counts";
  EXPECT_EQ(Field(rules, "filterRequestValueList"), "BadBot");
  EXPECT_NE(ReadFile(ProgramFolder + "/ZV - fwd.ini").find("HeaderFilterRequestRules=User-Agent:BadBot"),
            std::string::npos)
      << "saved at once";
  ASSERT_EQ(Field(Command("RESTART_CPROXY_SERVER"), "result"), "true");
  ASSERT_TRUE(WaitForPort(ProxyPort));
  EXPECT_EQ(StatusOf(Origin() + "/echo", {"-A", "badbot"}), "403");
  EXPECT_EQ(StatusOf(Origin() + "/echo", {"-H", "User-Agent:   BADBOT"}), "403");
  EXPECT_EQ(StatusOf(Origin() + "/echo", {"-A", "BadBot/2"}), "200");

  // A response rule: every answer of the back end carries "X-Server: origin".
  Command("SET_CPROXY_HEADER_FILTER_DATA",
          "<filterRequestHeaderList></filterRequestHeaderList>"
          "<filterRequestValueList></filterRequestValueList>"
          "<filterResponseHeaderList>x-server</filterResponseHeaderList>"
          "<filterResponseValueList>ORIGIN</filterResponseValueList>");
  ASSERT_EQ(Field(Command("RESTART_CPROXY_SERVER"), "result"), "true");
  ASSERT_TRUE(WaitForPort(ProxyPort));
  // A URL the back end has not answered before (stored copies meet the rule too: see the
  // cache tests).
  EXPECT_EQ(StatusOf(Origin() + "/echo?response-rule"), "403");
  EXPECT_EQ(Field(Command("GET_CPROXY_HEADER_FILTER_DATA"), "filterRequestHeaderList"), "")
      << "request rules replaced";
}

TEST_F(ContentProxyFiltersTest, ScheduleAndListCommandsKeepOrRefuse) {
  StartProxy();
  const auto setSchedule = [this](const std::string& sh, const std::string& sm,
                                  const std::string& eh, const std::string& em) {
    return Field(Command("SET_CPROXY_FILTER_SCHEDULE",
                         "<scheduleEnabled>true</scheduleEnabled><onlyWeekdays>false</onlyWeekdays>"
                         "<startHour>" + sh + "</startHour><startMin>" + sm + "</startMin>"
                         "<endHour>" + eh + "</endHour><endMin>" + em + "</endMin>"),
                 "result");
  };
  // Empty times fall back to 9:00 and 18:00; a time as sent is kept ("07" stays "07"); one out
  // of range or not in digits refuses the whole command.
  const struct {
    const char *SH, *SM, *EH, *EM;      // sent
    const char* Result;
    const char *GSH, *GSM, *GEH, *GEM;  // stored
  } schedules[] = {
      {"8", "30", "", "", "true", "8", "30", "18", "00"},
      {"25", "07", "x", "60", "false", "8", "30", "18", "00"},
      {"7", "30", "-1", "", "false", "8", "30", "18", "00"},
      {"07", "05", "", "", "true", "07", "05", "18", "00"},
      {"$9", "00", "18", "00", "false", "07", "05", "18", "00"},
      {" 9", "00", "18", "00", "false", "07", "05", "18", "00"},
      {"9", "5 ", "18", "00", "false", "07", "05", "18", "00"},
      {"9", "00", "18", "005", "false", "07", "05", "18", "00"},
      {"22", "00", "6", "15", "true", "22", "00", "6", "15"},
  };
  for (const auto& s : schedules) {
    SCOPED_TRACE(std::string(s.SH) + ":" + s.SM + "-" + s.EH + ":" + s.EM);
    EXPECT_EQ(setSchedule(s.SH, s.SM, s.EH, s.EM), s.Result);
    const std::string got = Command("GET_CPROXY_FILTER_SCHEDULE");
    EXPECT_EQ(Field(got, "startHour"), s.GSH);
    EXPECT_EQ(Field(got, "startMin"), s.GSM);
    EXPECT_EQ(Field(got, "endHour"), s.GEH);
    EXPECT_EQ(Field(got, "endMin"), s.GEM);
    EXPECT_EQ(Field(got, "scheduleEnabled"), "true");
    EXPECT_EQ(Field(got, "onlyWeekdays"), "false");
  }

  // The client lists: a bad address pattern refuses the whole command and keeps the old list.
  EXPECT_EQ(SetList("SET_CPROXY_IP_FIREWALL_MODE_DATA", "1", "10.0.0.x,10.1.1.1"), "true");
  EXPECT_EQ(SetList("SET_CPROXY_IP_FIREWALL_MODE_DATA", "0", "10.0.0.1,300.1.1.1"), "false");
  const std::string ips = Command("GET_CPROXY_IP_FIREWALL_MODE_DATA");
  EXPECT_EQ(Field(ips, "filterMode"), "1");
  EXPECT_EQ(Field(ips, "filterData"), "10.0.0.x,10.1.1.1");
  EXPECT_EQ(SetList("SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA", "1", "b.test,a.test"), "true");
  EXPECT_EQ(Field(Command("GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA"), "filterData"), "a.test,b.test");
  EXPECT_EQ(SetList("SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "1", "France"), "true");
  // A deny list of client countries holding "LAN Subnet" refuses this client.
  EXPECT_EQ(SetList("SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "1", "\"LAN Subnet\""), "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "000");
  EXPECT_EQ(SetList("SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA", "-1", ""), "true");
  // A keyword text a settings line cannot hold is refused and the old one kept.
  ASSERT_EQ(SetKeywords(true, "old", false, ""), "true");
  EXPECT_EQ(SetKeywords(true, "new&#10;line", false, ""), "false");
  EXPECT_EQ(Field(Command("GET_CPROXY_CONTENT_FILTER_SETTINGS"), "urlFilterData"), "old");

  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  const std::string kept = Command("GET_CPROXY_FILTER_SCHEDULE");
  EXPECT_EQ(Field(kept, "startHour"), "22");
  EXPECT_EQ(Field(kept, "endMin"), "15");
  EXPECT_EQ(Field(Command("GET_CPROXY_IP_FIREWALL_MODE_DATA"), "filterData"), "10.0.0.x,10.1.1.1");
  EXPECT_EQ(Field(Command("GET_CPROXY_CONTENT_FILTER_SETTINGS"), "urlFilterData"), "old");
  EXPECT_EQ(Field(Command("GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA"), "filterData"), "a.test,b.test");
  // An unknown proxy: the header commands answer empty, the others fail.
  EXPECT_EQ(Field(SendCommand("GET_CPROXY_HEADER_FILTER_DATA", "<serverName>nope</serverName>"),
                  "filterRequestHeaderList"),
            "");
}

TEST_F(ContentProxyFiltersTest, OptionAndErrorPageCommands) {
  StartProxy();
  // The request carries every field of its type.
  const std::string kOtherOptionFields =
      "<cacheExceptionsExtensions></cacheExceptionsExtensions><keepAliveMaxRequests>20"
      "</keepAliveMaxRequests><clientsPerThread>512</clientsPerThread><maxThreadsPooled>64"
      "</maxThreadsPooled><requestTimeout>5</requestTimeout><bandwidthLimit>0</bandwidthLimit>"
      "<ulbwLimit>0</ulbwLimit><dlbwLimit>0</dlbwLimit><serverStringMode>0</serverStringMode>"
      "<serveStaleCache></serveStaleCache><requestTotalTime>10</requestTotalTime>"
      "<clientTransferTimeout>16</clientTransferTimeout><serverTransferTimeout>60"
      "</serverTransferTimeout><transparentRedirectionPort>80</transparentRedirectionPort>"
      "<transparentNetworkIP>192.168.0.0</transparentNetworkIP><transparentNetworkMask>"
      "255.255.255.0</transparentNetworkMask><TCPWindowSize>65536</TCPWindowSize>"
      "<sendBufferSize>16384</sendBufferSize><receiveBufferSize>16384</receiveBufferSize>"
      "<sendBulkSize>1460</sendBulkSize>";
  const auto options = [this, &kOtherOptionFields](const std::string& ip, const std::string& port,
                              const std::string& limit, const std::string& mode) {
    return Field(Command("SET_CPROXY_SERVER_OPTIONS",
                         "<ip>" + ip + "</ip><listeningPort>" + port +
                             "</listeningPort><connectionLimit>" + limit +
                             "</connectionLimit><keepAliveEnabled>true</keepAliveEnabled>"
                             "<keepAliveTimeout>30</keepAliveTimeout><requestSizeLimit>65536"
                             "</requestSizeLimit><connectionsPerIP>7</connectionsPerIP>"
                             "<proxyMode>" + mode + "</proxyMode>" + kOtherOptionFields),
                 "result");
  };
  const std::string port = std::to_string(ProxyPort);
  const struct {
    const char* Name;
    std::string Ip, Port, Limit, Mode, Result;
  } cases[] = {
      {"good", "127.0.0.1", port, "4800", "0", "true"},
      {"address with a letter", "127.0.0.y", port, "100", "0", "false"},
      {"port 65537", "127.0.0.1", "65537", "100", "0", "false"},
      {"limit 5000", "127.0.0.1", port, "5000", "0", "false"},
      {"transparent mode", "127.0.0.1", port, "100", "1", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(options(c.Ip, c.Port, c.Limit, c.Mode), c.Result);
    const std::string got = Command("GET_CPROXY_OPTIONS");
    EXPECT_EQ(Field(got, "ip"), "127.0.0.1");
    EXPECT_EQ(Field(got, "connectionLimit"), "4800") << "a refused command stores nothing";
    EXPECT_EQ(Field(got, "requestSizeLimit"), "65536");
    EXPECT_EQ(Field(got, "connectionsPerIP"), "7");
    EXPECT_EQ(Field(got, "proxyMode"), "0");
  }
  EXPECT_EQ(Field(Command("SET_CPROXY_ERROR_PAGES",
                          "<Error403Page>pages/403.htm</Error403Page><Error404Page></Error404Page>"
                          "<Error407Page></Error407Page><adminEmail>ops@example.test</adminEmail>"),
                  "result"),
            "true");
  ExpectCleanStop(Engine);
  Engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  const std::string kept = Command("GET_CPROXY_OPTIONS");
  EXPECT_EQ(Field(kept, "connectionLimit"), "4800");
  EXPECT_EQ(Field(kept, "keepAliveTimeout"), "30");
  const std::string pages = Command("GET_CPROXY_ERROR_PAGES");
  EXPECT_EQ(Field(pages, "Error403Page"), "pages/403.htm");
  EXPECT_EQ(Field(pages, "adminEmail"), "ops@example.test");
  EXPECT_NE(Curl({Origin() + "/nope-no-such"}).size(), 0u);
}

}  // namespace
}  // namespace zv::e2e
