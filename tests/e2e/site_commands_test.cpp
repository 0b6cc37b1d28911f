// The reverse-proxy site commands through a running engine: a site added over the protocol
// reaches its back ends with curl, its listener stops and restarts on the port, URL rules
// added, renamed, copied and removed change the routing, the latency probes measure the back
// ends, refused input answers "false", the client filter shuts a client out, and every change
// survives an engine restart; a command whose save fails answers "false".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

// A "serversData" list with every server's measured latency (its third field) left out: the
// site's latency probe may measure a server at any moment after it is added.
std::vector<std::string> WithoutLatency(const std::string& serversData) {
  std::vector<std::string> servers;
  for (const std::string& item : platform::ParseCommaText(serversData)) {
    std::vector<std::string> parts = SplitAtStars(item);
    if (parts.size() > 2) parts.erase(parts.begin() + 2);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "*") + part;
    servers.push_back(joined);
  }
  return servers;
}

class SiteCommandsTest : public SiteCommandTest {
 protected:
  // The settings of the site "Web" that ADD_NEW_RPROXY_SERVER creates: 127.0.0.1:port, no HTTPS.
  void WriteWebSite(int port) {
    platform::TMemIniFile site(ProgramFolder + "/ZV - Web.ini");
    // No cache tier: every answer comes from the back end the rules name at that moment.
    site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                 std::to_string(port) + "\nRunSecureWebServerNextTime=0\n"
                 "[HTTPServerData]\nRAMCacheEnabled=0\nDiskCacheEnabled=0\n");
    site.UpdateFile();
  }
  // A folder served by its own file server, holding the files given as path and text.
  std::unique_ptr<ChildProcess> Backend(int port, const std::string& name,
                                        std::vector<std::pair<std::string, std::string>> files) {
    const std::string folder = Home + "/" + name;
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(folder + path).parent_path());
      std::ofstream(folder + path) << text;
    }
    return StartFileServer(port, folder);
  }
  std::string Get(int port, const std::string& path) {
    const HttpAnswer a = HttpGet("http://127.0.0.1:" + std::to_string(port) + path);
    return a.Status + " " + a.Body;
  }
  // The server list entry of the back end on `port`, its health probe asking `probePath`: a
  // path the back end answers 200, or after three failed probes the server is out of use.
  static std::string Server(int port, const std::string& probePath = "/") {
    return "127.0.0.1:" + std::to_string(port) + "/*50*-2*128*0*0*No*http://127.0.0.1:" +
           std::to_string(port) + probePath;
  }
  static std::string Target(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  // The status of a GET from the loopback address `from`, with Basic credentials
  // "user:password" unless empty; "000" when no answer came.
  static std::string Status(int port, const std::string& path, const std::string& from,
                            const std::string& credentials) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "10", "--interface", from};
    if (!credentials.empty()) argv.insert(argv.end(), {"--basic", "-u", credentials});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return RunClient(argv, 15s).Output;
  }
  // A setting command and the query that shows its effect.
  struct Change {
    const char* Set;
    Fields SetFields;
    const char* Get;
    Fields GetFields;
    const char* Field;
  };
};

TEST_F(SiteCommandsTest, SitesRulesAndFiltersWorkThroughTheProtocolAndSurviveARestart) {
  const std::array<int, 5> ports = FreePortSet<5>();
  const int sitePort = ports[0], movedPort = ports[1], one = ports[2], two = ports[3];
  const int down = ports[4];  // nothing listens there
  auto backendOne = Backend(one, "one", {{"/a.txt", "one"}, {"/logged.txt", "logged"}});
  auto backendTwo = Backend(two, "two", {{"/a.txt", "two"}, {"/two/a.txt", "two"},
                                         {"/three/a.txt", "two"}});
  WriteAdminSection();
  WriteWebSite(sitePort);
  auto engine = StartReadyEngine();

  // A new site listens at once; the name is taken in any letter case; a name that would lead
  // out of the program folder is refused.
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER", {{"serverName", "wEB"}}), "false");
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER", {{"serverName", "../x"}}), "false");
  ASSERT_TRUE(WaitForPort(sitePort));
  // Each refusal says why.
  EXPECT_NE(Stderr().find("ADD_NEW_RPROXY_SERVER for site \"wEB\" refused: a site of that name "
                          "exists"),
            std::string::npos)
      << Stderr();
  EXPECT_NE(Stderr().find("ADD_NEW_RPROXY_SERVER for site \"../x\" refused: the name holds"),
            std::string::npos)
      << Stderr();

  // Back ends: one server per call, then the default rule sent to the first.
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Server(one)}}), "true");
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Server(one) + "," + Server(two)}}), "true");
  EXPECT_EQ(WithoutLatency(Field(Send("GET_SERVERS_DATA"), "serversData")),
            WithoutLatency(Server(one) + "," + Server(two)));
  EXPECT_EQ(Result("SET_URL_DATA", {{"URL", "*://*"}, {"serversAssignmentData", Target(one)}}),
            "true");
  EXPECT_EQ(Get(sitePort, "/a.txt"), "200 one");

  // Rules: added, routed, renamed, copied, removed; the default rule stays.
  EXPECT_EQ(Result("ADD_URL_DATA", {{"URL", "*://*/two/"}}), "true");
  EXPECT_EQ(Result("SET_URL_DATA", {{"URL", "*://*/two/"}, {"serversAssignmentData", Target(two)}}),
            "true");
  EXPECT_EQ(Get(sitePort, "/two/a.txt"), "200 two");
  EXPECT_EQ(Result("EDIT_URL_DATA", {{"URL", "*://*/two/"}, {"URLTo", "*://*/three/"}}), "true");
  EXPECT_EQ(Get(sitePort, "/three/a.txt"), "200 two");
  EXPECT_EQ(Get(sitePort, "/two/a.txt").substr(0, 3), "404");
  EXPECT_EQ(Result("COPY_URL_DATA", {{"URL", "*://*/three/"}}), "true");
  EXPECT_EQ(Field(Send("GET_URL_LIST"), "URLList"), "\"*://*/three/ [2]\",*://*/three/,*://*");
  EXPECT_EQ(Result("REMOVE_URL_DATA", {{"URL", "*://*/three/ [2]"}}), "true");
  EXPECT_EQ(Result("REMOVE_URL_DATA", {{"URL", "*://*"}}), "false");
  EXPECT_EQ(Result("EDIT_URL_DATA", {{"URL", "*://*"}, {"URLTo", "x"}}), "false");
  EXPECT_EQ(Result("SET_URL_LIST", {{"URLList", "*://*,*://*/three/"}}), "false");
  EXPECT_EQ(Result("DELETE_RPROXY_DOMAIN", {{"domainName", "*://*"}}), "false");
  EXPECT_EQ(Result("ADD_URL_DATA", {{"URL", "*://*/gone/"}}), "true");
  EXPECT_EQ(Result("SET_URL_LIST", {{"URLList", "*://*/three/,*://*"}}), "true");
  EXPECT_EQ(Field(Send("GET_URL_LIST"), "URLList"), "*://*/three/,*://*");

  // The rewrite tester and users of a rule.
  EXPECT_EQ(Field(Send("TEST_REG_EX", {{"URL", "*://*"},
                                       {"regExRules", "\"x y\",\"^/old/(.*) /new/$1\""},
                                       {"regExTestInput", "/OLD/page"}}),
                  "regExTestOutput"),
            "Line 2 matched: /new/page");
  const Fields three = {{"URL", "*://*/three/"}};
  const Fields defaultRule = {{"domainName", "*://*"}};
  const auto user = [&](const std::string& name, const std::string& password) {
    return Fields{three[0], {"authUsername", name}, {"authUserPassword", password}};
  };
  EXPECT_EQ(Result("ADD_AUTH_USER", user("alice", "s3cret")), "true");
  EXPECT_EQ(Result("ADD_AUTH_USER", user("ALICE", "x")), "false");
  EXPECT_EQ(Result("ADD_AUTH_USER", user("a*b", "x")), "false");
  const std::string import =
      Send("IMPORT_USER_DATA", {three[0], {"userDataList", "\"bob pw\",carol"}});
  EXPECT_EQ(Field(import, "result"), "false");
  EXPECT_NE(Field(import, "errorMessage").find("Error in line: 2"), std::string::npos) << import;
  EXPECT_EQ(Field(Send("EXPORT_USER_DATA", three), "userDataList"), "\"alice s3cret\"");
  // The rule asks for a Basic login: only alice with her password passes; a new password
  // replaces the old one at once.
  EXPECT_EQ(Result("SET_AUTH_MODE", {three[0], {"authMode", "1"}}), "true");
  const struct {
    const char* Credentials;
    const char* Status;
  } logins[] = {{"", "401"}, {"alice:wrong", "401"}, {"alice:s3cret", "200"}};
  for (const auto& l : logins) {
    EXPECT_EQ(Status(sitePort, "/three/a.txt", "127.0.0.1", l.Credentials), l.Status)
        << l.Credentials;
  }
  EXPECT_EQ(Result("SET_AUTH_USER_PASSWORD", user("alice", "n3w")), "true");
  EXPECT_EQ(Status(sitePort, "/three/a.txt", "127.0.0.1", "alice:s3cret"), "401");
  EXPECT_EQ(Status(sitePort, "/three/a.txt", "127.0.0.1", "alice:n3w"), "200");

  // Two more back ends for the probes: one whose probe URL answers 404, one that is down.
  const std::string missing = "127.0.0.1:" + std::to_string(two) + "/missing/*50*-2*128*0*0*No*";
  const std::string pool = Server(one) + "," + Server(two);
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", pool + "," + missing}}), "true");
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", pool + "," + missing + "," +
                                                            Server(down)}}), "true");

  // Stop and restart on the port, seen by a client and by the status commands; the stop is
  // written into the default rule's screen log.
  EXPECT_EQ(Result("STOP_RPROXY_SERVER", {{"serverType", "http"}}), "true");
  EXPECT_EQ(Get(sitePort, "/a.txt").substr(0, 3), "000");
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "serverRunning"), "false");
  EXPECT_EQ(Field(Send("GET_RPROXY_STATUS"), "serverStartTime"), "-");
  const std::string log = Send("GET_RPROXY_LOG_TEXT", {{"domainName", "*://*"},
                                                       {"lastReadTime", "0"}});
  EXPECT_NE(Field(log, "logLines").find("HTTP reverse proxy port stopped"), std::string::npos)
      << log;
  EXPECT_EQ(Result("RESTART_RPROXY_SERVER"), "true");
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "serverRunning"), "true");
  EXPECT_EQ(Get(sitePort, "/a.txt"), "200 one");

  // The started listener probes every back end at once: the answering ones get their time,
  // the 404 and the down one -1 and a failure.
  std::vector<std::vector<std::string>> probed;
  for (int i = 0; i < 300; ++i) {
    probed.clear();
    for (const std::string& item :
         platform::ParseCommaText(Field(Send("GET_SERVERS_DATA"), "serversData"))) {
      probed.push_back(SplitAtStars(item));
    }
    if (probed.size() == 4 && std::none_of(probed.begin(), probed.end(), [](const auto& parts) {
          return parts.size() < 6 || parts[2] == "-2";
        })) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(probed.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(std::stoi(probed[i][2]), 0) << probed[i][0];
    EXPECT_EQ(probed[i][5], "0") << probed[i][0];
  }
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(probed[i][2], "-1") << probed[i][0];
    EXPECT_GE(std::stoi(probed[i][5]), 1) << probed[i][0];
  }

  // Listener options: a port out of range, or an address that is a host name, is refused
  // whole; a new port takes effect with the next restart.
  const auto options = [](const std::string& ip, const std::string& port) {
    return Fields{{"ip", ip}, {"listeningPort", port}, {"connectionLimit", "100"}};
  };
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", options("127.0.0.1", "70000")), "false");
  EXPECT_EQ(Field(Send("GET_RPROXY_OPTIONS"), "listeningPort"), std::to_string(sitePort));
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", options("localhost", "8080")), "false");
  EXPECT_EQ(Field(Send("GET_RPROXY_OPTIONS"), "ip"), "127.0.0.1");
  EXPECT_EQ(Field(Send("GET_RPROXY_OPTIONS"), "listeningPort"), std::to_string(sitePort));
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", options("127.0.0.1", std::to_string(movedPort))),
            "true");
  EXPECT_EQ(Result("RESTART_RPROXY_SERVER"), "true");
  EXPECT_EQ(Get(movedPort, "/a.txt"), "200 one");

  // Log settings and exceptions; a relative path is taken under the program folder.
  EXPECT_EQ(Result("SET_RPROXY_LOG_SETTINGS",
                   {{"domainName", "*://*"}, {"logFormat", "1"}, {"logFile", "logs/a.log"},
                    {"errorLogFile", "logs/e.log"}, {"logRotationDay", "7"},
                    {"logRotationHour", "0"}, {"screenLogsEnabled", "true"}}),
            "true");
  EXPECT_EQ(Result("SET_RPROXY_LOG_EXCEPTIONS", {{"IPList", "10.0.0.1,nope"}}), "false");
  // A request, then its line on the rule's screen log.
  EXPECT_EQ(Get(movedPort, "/logged.txt"), "200 logged");
  const std::string requestLog =
      Send("GET_RPROXY_LOG_TEXT", {{"domainName", "*://*"}, {"lastReadTime", "0"}});
  EXPECT_NE(Field(requestLog, "logLines").find("logged.txt"), std::string::npos) << requestLog;

  // Blocking a client shuts it out at once.
  EXPECT_EQ(Result("FILTER_RPROXY_CLIENT_IP", {{"ip", "not-an-address"}}), "false");
  EXPECT_EQ(Result("FILTER_RPROXY_CLIENT_IP", {{"ip", "127.0.0.1"}}), "true");
  EXPECT_EQ(Get(movedPort, "/a.txt").substr(0, 3), "000");

  // More settings, each changing what its GET answers; the answers must survive the restart.
  const Fields threeRule = three;
  const std::vector<Change> changes = {
      {"SET_RPROXY_CACHE_OPTIONS", {{"cacheWaitTimeout", "77"}}, "GET_RPROXY_CACHE_OPTIONS", {},
       "cacheWaitTimeout"},
      {"ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION", {{"translateContent", "true"}},
       "GET_RPROXY_OPTIONS", {}, "translateContent"},
      {"SET_RPROXY_COMPRESSION_TYPES",
       {defaultRule[0], {"compressionExtensions", "text/css"}, {"compressionLevels", "5"},
        {"compressionMaxSize", "900"}, {"compressionMinSize", "2"}},
       "GET_RPROXY_COMPRESSION_TYPES", defaultRule, "compressionExtensions"},
      {"SET_RPROXY_ERROR_PAGES", {defaultRule[0], {"Error404Page", "gone"}},
       "GET_RPROXY_ERROR_PAGES", defaultRule, "Error404Page"},
      {"SET_ANTI_HOTLINK_SETTINGS",
       {{"antiHotlinkEnabled", "true"}, {"antiHotlinkExtensions", "jpg"}},
       "GET_ANTI_HOTLINK_SETTINGS", {}, "antiHotlinkExtensions"},
      {"SET_HEADER_REWRITE_RULES", {{"headerRewriteEnabled", "true"}}, "GET_HEADER_REWRITE_RULES",
       {}, "headerRewriteEnabled"},
      {"SET_REG_EX_RULES",
       {threeRule[0], {"urlRewriteEnabled", "true"}, {"regExRules", "\"^/old/(.*) /new/$1\""}},
       "GET_REG_EX_RULES", threeRule, "regExRules"},
      {"SET_BANDWIDTH_LIMIT",
       {threeRule[0], {"bandwidthLimit", "0"}, {"connectionsPerIP", "9"}, {"ulbwLimit", "0"},
        {"dlbwLimit", "0"}},
       "GET_URL_DATA", threeRule, "connectionsPerIP"},
      {"AUTH_HTML_FORM", {threeRule[0], {"authHTMLForm", "form.htm"}}, "GET_URL_DATA", threeRule,
       "authHTMLForm"},
      {"SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS", {threeRule[0], {"URLTranslate", "false"}},
       "GET_URL_DATA", threeRule, "URLTranslate"},
      {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA",
       {threeRule[0], {"filterMode", "1"}, {"filterData", "Germany"}},
       "GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA", threeRule, "filterData"},
      {"SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION", {{"actionsCountryResolutionEnabled", "true"}},
       "GET_RPROXY_ACTIONS_DATA", {}, "actionsCountryResolutionEnabled"},
  };
  std::vector<std::string> changed;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.Set);
    const std::string before = Field(Send(c.Get, c.GetFields), c.Field);
    EXPECT_NE(Result(c.Set, c.SetFields), "false");  // some replies leave `result` empty
    changed.push_back(Field(Send(c.Get, c.GetFields), c.Field));
    EXPECT_NE(changed.back(), before);
  }

  ExpectCleanStop(engine);
  engine = StartReadyEngine();
  // Every change above, read back after the restart.
  const struct {
    const char* Command;
    Fields Given;
    const char* Field;
    std::string Expected;
  } kept[] = {
      {"GET_URL_LIST", {}, "URLList", "*://*/three/,*://*"},
      {"GET_URL_DATA", three, "serversAssignmentData", Target(two)},
      {"GET_AUTH_USER_LIST", three, "authUsernameList", "alice"},
      {"GET_URL_DATA", three, "authMode", "1"},
      {"GET_RPROXY_OPTIONS", {}, "listeningPort", std::to_string(movedPort)},
      {"GET_RPROXY_OPTIONS", {}, "connectionLimit", "100"},
      {"RPROXY_SERVER_ACTIVE", {}, "serverRunning", "true"},
      {"GET_RPROXY_LOG_SETTINGS", defaultRule, "logFile", Home + "/logs/a.log"},
      {"GET_RPROXY_LOG_SETTINGS", defaultRule, "logRotationDay", "7"},
      {"GET_RPROXY_LOG_EXCEPTIONS", {}, "IPList", ""},
      {"GET_RPROXY_IP_FIREWALL_MODE_DATA", {}, "filterData", "127.0.0.1"},
  };
  std::vector<std::string> addresses;
  for (const std::string& item :
       platform::ParseCommaText(Field(Send("GET_SERVERS_DATA"), "serversData"))) {
    addresses.push_back(item.substr(0, item.find('*')));
  }
  const std::string at = "127.0.0.1:";
  EXPECT_EQ(addresses, (std::vector<std::string>{at + std::to_string(one) + "/",
                                                 at + std::to_string(two) + "/",
                                                 at + std::to_string(two) + "/missing/",
                                                 at + std::to_string(down) + "/"}));
  for (const auto& k : kept) {
    SCOPED_TRACE(std::string(k.Command) + " " + k.Field);
    EXPECT_EQ(Field(Send(k.Command, k.Given), k.Field), k.Expected);
  }
  EXPECT_EQ(Get(movedPort, "/a.txt").substr(0, 3), "000");  // still blocked
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].Set);
    EXPECT_EQ(Field(Send(changes[i].Get, changes[i].GetFields), changes[i].Field), changed[i]);
  }
  // The rule's login with the new password, from an address the filter leaves in.
  EXPECT_EQ(Status(movedPort, "/three/a.txt", "127.0.0.2", "alice:n3w"), "200");
  EXPECT_EQ(Status(movedPort, "/three/a.txt", "127.0.0.2", "alice:s3cret"), "401");
  EXPECT_EQ(Result("DELETE_RPROXY_SERVER"), "true");
  ExpectCleanStop(engine);
  engine = StartReadyEngine();
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "serverRunning"), "<missing>");
  ExpectCleanStop(engine);
}

// Rewriting saved while the listener runs applies to the very next request: header rules both
// ways (and off again), a rule's URL rewrite, and anti-hotlinking.
TEST_F(SiteCommandsTest, SavedRewritingReachesTheNextRequestWithoutARestart) {
  PythonBackend backend("b");
  ASSERT_NE(backend.Port(), 0);
  WriteAdminSection();
  WriteWebSite(SitePort);
  auto engine = StartReadyEngine();
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
  ASSERT_TRUE(WaitForPort(SitePort));
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Server(backend.Port(), "/echo")}}), "true");
  EXPECT_EQ(Result("SET_URL_DATA", {{"URL", "*://*"}, {"serversAssignmentData", Target(backend.Port())}}),
            "true");
  const std::string site = "http://127.0.0.1:" + std::to_string(SitePort);
  // Answer headers and body of one request.
  const auto answer = [&](const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"curl", "-si", "--max-time", "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(site + path);
    return RunClient(argv, 15s).Output;
  };
  const auto headerRules = [&](const char* enabled) {
    return Send("SET_HEADER_REWRITE_RULES",
                {{"headerRewriteEnabled", enabled}, {"rewriteRulesLineByLine", "true"},
                 {"requestRewriteRules", "\"^X-Pad:(.*)$ X-Seen:$1\""},
                 {"responseRewriteRules", "\"^X-Server:(.*)$ X-Answered-By:$1\""}});
  };
  const std::vector<std::string> pad = {"-H", "X-Pad: abc"};
  const std::string plain = answer("/echo", pad);
  ASSERT_NE(plain.find("X-Pad: abc"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("X-Answered-By"), std::string::npos) << plain;

  headerRules("true");
  const std::string rewritten = answer("/echo", pad);
  EXPECT_NE(rewritten.find("X-Seen: abc"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("X-Pad: abc"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("X-Answered-By: b"), std::string::npos) << rewritten;
  headerRules("false");
  const std::string off = answer("/echo", pad);
  EXPECT_NE(off.find("X-Pad: abc"), std::string::npos) << off;
  EXPECT_EQ(off.find("X-Answered-By"), std::string::npos) << off;

  EXPECT_EQ(Result("SET_REG_EX_RULES", {{"URL", "*://*"}, {"urlRewriteEnabled", "true"},
                                        {"regExRules", "\"^/old/(.*) /echo?was=$1\""}}),
            "true");
  EXPECT_NE(answer("/old/page", {}).find("GET /echo?was=page "), std::string::npos);

  const std::vector<std::string> foreign = {"-o", "/dev/null", "-w", "%{http_code}", "-H",
                                            "Referer: http://evil.example/"};
  const auto status = [&] {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), foreign.begin(), foreign.end());
    argv.push_back(site + "/img/a.jpg");
    return RunClient(argv, 15s).Output;
  };
  EXPECT_NE(status(), "403");
  EXPECT_EQ(Result("SET_ANTI_HOTLINK_SETTINGS",
                   {{"antiHotlinkEnabled", "true"}, {"antiHotlinkExtensions", "jpg"}}),
            "true");
  EXPECT_EQ(status(), "403");
  ExpectCleanStop(engine);
}

// A full disk: the program folder is a small tmpfs that the test fills. Every command whose save
// cannot be written answers "false", a new site goes again, and the files stay as they were.
TEST_F(SiteCommandsTest, CommandsWhoseSaveFailsAnswerFalse) {
  const std::string disk = Home + "/disk";
  if (const std::string why = MountSmallDisk(disk); !why.empty()) GTEST_SKIP() << why;
  ProgramFolder = disk;
  WriteAdminSection();
  WriteWebSite(SitePort);
  auto engine = StartReadyEngine();
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
  EXPECT_EQ(Result("ADD_URL_DATA", {{"URL", "*://*/a/"}}), "true");
  const std::string engineFile = ReadFile(disk + "/ZV.ini");
  const std::string siteFile = ReadFile(disk + "/ZV - Web.ini");
  FillDisk(disk);
  const struct {
    const char* Command;
    Fields Given;
  } refused[] = {
      {"ADD_URL_DATA", {{"URL", "*://*/b/"}}},
      {"REMOVE_URL_DATA", {{"URL", "*://*/a/"}}},
      {"FILTER_RPROXY_CLIENT_IP", {{"ip", "10.1.1.1"}}},
      {"SET_RPROXY_IP_FIREWALL_MODE_DATA", {{"filterMode", "1"}, {"filterData", "10.1.1.1"}}},
      {"SET_RPROXY_DDOS_FIREWALL_ENABLED", {{"ddosFirewallEnabled", "true"}}},
      {"ADD_NEW_RPROXY_SERVER", {{"serverName", "Shop"}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Command);
    EXPECT_EQ(Result(r.Command, r.Given), "false");
  }
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE", {{"serverName", "Shop"}}), "serverRunning"),
            "<missing>");
  // The access commands put their change back.
  EXPECT_EQ(Field(Send("GET_RPROXY_DDOS_FIREWALL_SETTINGS"), "ddosFirewallEnabled"), "false");
  // The WAN address the engine learns on its own is saved with the dynamic DNS settings whenever
  // it arrives, which may be after the copy above: that section is not the commands' doing.
  const auto withoutDynamicDns = [](std::string text) {
    const std::size_t start = text.find("\r\n[DynamicDNS]");
    if (start == std::string::npos) return text;
    const std::size_t end = text.find("\r\n[", start + 2);
    return text.erase(start, end == std::string::npos ? std::string::npos : end - start);
  };
  EXPECT_EQ(withoutDynamicDns(ReadFile(disk + "/ZV.ini")), withoutDynamicDns(engineFile));
  EXPECT_EQ(ReadFile(disk + "/ZV - Web.ini"), siteFile);
  EXPECT_NE(Stderr().find("refused: the settings file could not be written"), std::string::npos)
      << Stderr();
  std::remove((disk + "/filler").c_str());
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
