// The reverse-proxy site commands through a running engine: a site added over the protocol
// reaches its back ends with curl, its listener stops and restarts on the port, URL rules
// added, renamed, copied and removed change the routing, the latency probes measure the back
// ends, refused input answers "false", the client filter shuts a client out, and every change
// survives an engine restart.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "protocol/qb_type_list.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> SplitAtStars(const std::string& text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '*') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

class SiteCommandsTest : public EngineProcessTest {
 protected:
  // A request carries every field of its type: the given values, `serverName` "Web" unless
  // given, the others empty.
  std::string Send(const std::string& type, const Fields& given = {}) {
    std::string data;
    for (const std::string& field : FTypes.FindRequestType(type)->fieldNames) {
      std::string value = field == "serverName" ? "Web" : "";
      for (const auto& [name, text] : given) {
        if (name == field) value = text;
      }
      std::string escaped;
      for (const char c : value) {
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
      }
      data += "<" + field + ">" + escaped + "</" + field + ">";
    }
    const ProcessResult r = AdminCommand(type, data);
    EXPECT_EQ(r.ExitCode, 0) << type;
    EXPECT_EQ(r.Output.find("<responseType>ERROR</responseType>"), std::string::npos) << r.Output;
    return r.Output;
  }
  std::string Result(const std::string& type, const Fields& given = {}) {
    return Field(Send(type, given), "result");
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
  static std::string Server(int port) {
    return "127.0.0.1:" + std::to_string(port) + "/*50*-2*128*0*0*No*http://127.0.0.1:" +
           std::to_string(port) + "/";
  }
  static std::string Target(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  QBTypeList FTypes;
};

TEST_F(SiteCommandsTest, SitesRulesAndFiltersWorkThroughTheProtocolAndSurviveARestart) {
  const std::array<int, 5> ports = FreePortSet<5>();
  const int sitePort = ports[0], movedPort = ports[1], one = ports[2], two = ports[3];
  const int down = ports[4];  // nothing listens there
  auto backendOne = Backend(one, "one", {{"/a.txt", "one"}});
  auto backendTwo = Backend(two, "two", {{"/a.txt", "two"}, {"/two/a.txt", "two"},
                                         {"/three/a.txt", "two"}});
  WriteAdminSection();
  platform::TMemIniFile site(Home + "/ZV - Web.ini");
  // No cache tier: every answer below comes from the back end the rules name at that moment.
  site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
               std::to_string(sitePort) + "\nRunSecureWebServerNextTime=0\n"
               "[HTTPServerData]\nRAMCacheEnabled=0\nDiskCacheEnabled=0\n");
  site.UpdateFile();
  auto engine = StartReadyEngine();

  // A new site listens at once; the name is taken in any letter case; a name that would lead
  // out of the program folder is refused.
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER", {{"serverName", "wEB"}}), "false");
  EXPECT_EQ(Result("ADD_NEW_RPROXY_SERVER", {{"serverName", "../x"}}), "false");
  ASSERT_TRUE(WaitForPort(sitePort));

  // Back ends: one server per call, then the default rule sent to the first.
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Server(one)}}), "true");
  EXPECT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Server(one) + "," + Server(two)}}), "true");
  EXPECT_EQ(Field(Send("GET_SERVERS_DATA"), "serversData"), Server(one) + "," + Server(two));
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

  // Listener options: a port out of range and a host name are refused whole; a new port takes
  // effect with the next restart.
  const auto options = [](const std::string& ip, const std::string& port) {
    return Fields{{"ip", ip}, {"listeningPort", port}, {"connectionLimit", "100"}};
  };
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", options("127.0.0.1", "70000")), "false");
  EXPECT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", options("localhost", "8080")), "false");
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

  // Blocking a client shuts it out at once.
  EXPECT_EQ(Result("FILTER_RPROXY_CLIENT_IP", {{"ip", "not-an-address"}}), "false");
  EXPECT_EQ(Result("FILTER_RPROXY_CLIENT_IP", {{"ip", "127.0.0.1"}}), "true");
  EXPECT_EQ(Get(movedPort, "/a.txt").substr(0, 3), "000");

  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  engine = StartReadyEngine();
  // Every change above, read back after the restart.
  const Fields defaultRule = {{"domainName", "*://*"}};
  const struct {
    const char* Command;
    Fields Given;
    const char* Field;
    std::string Expected;
  } kept[] = {
      {"GET_URL_LIST", {}, "URLList", "*://*/three/,*://*"},
      {"GET_URL_DATA", three, "serversAssignmentData", Target(two)},
      {"GET_AUTH_USER_LIST", three, "authUsernameList", "alice"},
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
  EXPECT_EQ(Result("DELETE_RPROXY_SERVER"), "true");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  engine = StartReadyEngine();
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "serverRunning"), "<missing>");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
}

}  // namespace
}  // namespace zv::e2e
