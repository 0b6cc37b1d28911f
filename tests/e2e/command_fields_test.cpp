// The fields of the administration commands against the real engine: a text a field cannot take
// refuses the command whole (its answer, one log line naming the command, the field and the
// value, the settings files and the GET as they were), and every GET's answer sent back through
// its SET is taken.
#include <dirent.h>

#include <map>
#include <tuple>

#include "platform/vcl/string_list.h"
#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

constexpr const char* kRule = "*://shop/app/";
constexpr const char* kProxy = "fwd";
constexpr const char* kDomain = "dyn.example";

using Keys = std::map<std::string, std::string>;

// A GET, then the same values back through a SET, as the administration program does on each of
// its pages.
struct RoundTrip {
  const char* Get;
  const char* Set;
  std::string Server;
  Keys GetKeys;  // also sent with the SET
  Keys SetOnly;  // sent with the SET only
  // Fields the GET may answer otherwise afterwards: status lines that come by themselves, a
  // text the store keeps in a form of its own.
  std::vector<std::string> NotKept;
};

class CommandFieldsTest : public SiteCommandTest {
 protected:
  // The site "Web" (a rule, a back-end server, a certificate for every name), the content proxy
  // "fwd" and the dynamic-DNS domain "dyn.example", on ports chosen here.
  void StartEngineWithEverything() {
    WriteAdminSection();
    const std::vector<int> ports = FreePortList(2);
    std::ofstream(ProgramFolder + "/ZV - Web.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\nSecureWebServerPort=" << ports[0]
        << "\nRunWebServerNextTime=0\nRunSecureWebServerNextTime=0\n";
    std::ofstream(ProgramFolder + "/ZV - " + kProxy + ".ini", std::ios::binary)
        << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << ports[1] << "\n";
    Engine = StartReadyEngine();
    ASSERT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
    ASSERT_EQ(Result("ADD_URL_DATA", {{"URL", kRule}}), "true");
    ASSERT_EQ(Result("SET_SERVERS_DATA",
                     {{"serversData", "127.0.0.1:9/*50*-2*128*0*0*No*http://127.0.0.1:9/"}}),
              "true");
    ASSERT_EQ(Result("CREATE_CERTIFICATE", {{"SNIDomain", "*"},
                                            {"commonName", "shop.test"},
                                            {"assignCertToServer", "true"},
                                            {"certFile", Home + "/shop.pem"},
                                            {"privateKey", Home + "/shop.key"}}),
              "true");
    ASSERT_EQ(Result("ADD_NEW_CPROXY_SERVER", {{"serverName", kProxy}}), "true");
    ASSERT_EQ(Result("ADD_DYN_DNS_DOMAIN", {{"dynamicDNSDomainName", kDomain}}), "true");
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    SiteCommandTest::TearDown();
  }

  // A command whose fields are sent as they are (already escaped), every other field of its
  // type empty; `serverName` is `server` unless given.
  std::string SendRaw(const std::string& type, const std::map<std::string, std::string>& given,
                      const std::string& server) {
    std::string data;
    for (const std::string& field : FTypes.FindRequestType(type)->fieldNames) {
      const auto it = given.find(field);
      const std::string value = it != given.end()       ? it->second
                                : field == "serverName" ? server
                                                        : "";
      data += "<" + field + ">" + value + "</" + field + ">";
    }
    return SendCommand(type, data);
  }
  // Every field of a reply, as sent (escaped).
  std::map<std::string, std::string> ReplyFields(const std::string& type,
                                                 const std::string& reply) {
    std::map<std::string, std::string> fields;
    for (const std::string& field : FTypes.FindResponseType(type)->fieldNames) {
      fields[field] = Field(reply, field);
    }
    return fields;
  }
  // The settings files of the program folder, by name.
  std::map<std::string, std::string> SettingsFiles() {
    std::map<std::string, std::string> files;
    if (DIR* dir = opendir(ProgramFolder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".ini") {
          files[name] = ReadFile(ProgramFolder + "/" + name);
        }
      }
      closedir(dir);
    }
    return files;
  }
  std::vector<std::string> RefusalLines() {
    std::vector<std::string> lines;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" refused: ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Every GET with its SET, from the state StartEngineWithEverything made.
  std::vector<RoundTrip> EveryRoundTrip() {
    const std::string initialize = SendCommand("INITIALIZE");
    const Keys rule = {{"URL", kRule}};
    const Keys logRule = {{"domainName", kRule}};
    return {
        {"GET_RPROXY_OPTIONS", "SET_RPROXY_SERVER_OPTIONS", "Web", {}, {}, {}},
        {"GET_RPROXY_CACHE_OPTIONS", "SET_RPROXY_CACHE_OPTIONS", "Web", {}, {}, {}},
        {"GET_RPROXY_OPTIONS", "ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION", "Web", {}, {}, {}},
        {"GET_RPROXY_COMPRESSION_TYPES", "SET_RPROXY_COMPRESSION_TYPES", "Web", {}, {}, {}},
        {"GET_RPROXY_ERROR_PAGES", "SET_RPROXY_ERROR_PAGES", "Web", {}, {}, {}},
        {"GET_ANTI_HOTLINK_SETTINGS", "SET_ANTI_HOTLINK_SETTINGS", "Web", {}, {}, {}},
        {"GET_HEADER_REWRITE_RULES", "SET_HEADER_REWRITE_RULES", "Web", {}, {}, {}},
        {"GET_RPROXY_ACTIONS_DATA", "SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION", "Web", {}, {}, {}},
        {"GET_SERVERS_DATA", "SET_SERVERS_DATA", "Web", {}, {}, {}},
        {"GET_REDIRECT_SERVERS_DATA", "SET_REDIRECT_SERVERS_DATA", "Web", {}, {}, {}},
        // An empty CA file is kept as the trusted bundle's name.
        {"GET_SERVER_SETTINGS",
         "SET_SERVER_SETTINGS",
         "Web",
         {{"serverURL", "http://127.0.0.1:9/"}},
         {},
         {"serverSettings"}},
        {"GET_URL_LIST", "SET_URL_LIST", "Web", {}, {}, {}},
        {"GET_URL_DATA", "SET_URL_DATA", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_AUTH_MODE", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_BANDWIDTH_LIMIT", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_URL_RULE_OPTIONS", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_URL_EXACT_MATCH", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_URL_FILE_PATH", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_WEBPROXY_THROUGH_URL_RULE_ENABLED", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS", "Web", rule, {}, {}},
        {"GET_URL_DATA", "SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED", "Web", rule, {}, {}},
        {"GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA",
         "SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA",
         "Web",
         rule,
         {},
         {}},
        {"GET_REG_EX_RULES", "SET_REG_EX_RULES", "Web", rule, {}, {}},
        {"EXPORT_USER_DATA", "IMPORT_USER_DATA", "Web", rule, {}, {}},
        {"GET_RPROXY_IP_FIREWALL_MODE_DATA", "SET_RPROXY_IP_FIREWALL_MODE_DATA", "Web", {}, {}, {}},
        {"GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
         "SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
         "Web",
         {},
         {},
         {}},
        {"GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
         "SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
         "Web",
         {},
         {},
         {}},
        {"GET_RPROXY_DDOS_FIREWALL_SETTINGS",
         "SET_RPROXY_DDOS_FIREWALL_SETTINGS",
         "Web",
         {},
         {},
         {}},
        {"GET_RPROXY_DDOS_FIREWALL_SETTINGS",
         "SET_RPROXY_DDOS_FIREWALL_ENABLED",
         "Web",
         {},
         {},
         {}},
        {"GET_RPROXY_DDOS_EXCEPTIONS", "SET_RPROXY_DDOS_EXCEPTIONS", "Web", {}, {}, {}},
        {"GET_RPROXY_ENABLE_SYN_FIREWALL", "SET_RPROXY_ENABLE_SYN_FIREWALL", "Web", {}, {}, {}},
        {"GET_RPROXY_SYN_FIREWALL_SETTINGS", "SET_RPROXY_SYN_FIREWALL_SETTINGS", "Web", {}, {}, {}},
        {"GET_RPROXY_LOG_SETTINGS", "SET_RPROXY_LOG_SETTINGS", "Web", logRule, {}, {}},
        {"GET_RPROXY_LOG_FIELDS", "SET_RPROXY_LOG_FIELDS", "Web", logRule, {}, {}},
        {"GET_RPROXY_LOG_EXCEPTIONS", "SET_RPROXY_LOG_EXCEPTIONS", "Web", {}, {}, {}},
        {"RPROXY_GET_SNI_DOMAIN_SETTINGS",
         "RPROXY_SET_SNI_DOMAIN_SETTINGS",
         "Web",
         {{"SNIDomain", "*"}},
         {},
         {}},
        {"GET_CPROXY_OPTIONS", "SET_CPROXY_SERVER_OPTIONS", kProxy, {}, {}, {}},
        {"GET_CPROXY_CACHE_OPTIONS", "SET_CPROXY_CACHE_OPTIONS", kProxy, {}, {}, {}},
        {"GET_CPROXY_COMPRESSION_TYPES", "SET_CPROXY_COMPRESSION_TYPES", kProxy, {}, {}, {}},
        {"GET_CPROXY_ERROR_PAGES", "SET_CPROXY_ERROR_PAGES", kProxy, {}, {}, {}},
        {"GET_CPROXY_IP_FIREWALL_MODE_DATA",
         "SET_CPROXY_IP_FIREWALL_MODE_DATA",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_COUNTRY_FIREWALL_MODE_DATA",
         "SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA",
         "SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_COUNTRY_FILTER_MODE_DATA",
         "SET_CPROXY_COUNTRY_FILTER_MODE_DATA",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_DOMAIN_FILTER_MODE_DATA",
         "SET_CPROXY_DOMAIN_FILTER_MODE_DATA",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_CONTENT_FILTER_SETTINGS",
         "SET_CPROXY_CONTENT_FILTER_SETTINGS",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_FILTER_SCHEDULE", "SET_CPROXY_FILTER_SCHEDULE", kProxy, {}, {}, {}},
        {"GET_CPROXY_HEADER_FILTER_DATA", "SET_CPROXY_HEADER_FILTER_DATA", kProxy, {}, {}, {}},
        {"GET_CPROXY_LOG_SETTINGS", "SET_CPROXY_LOG_SETTINGS", kProxy, {}, {}, {}},
        {"GET_CPROXY_LOG_FIELDS", "SET_CPROXY_LOG_FIELDS", kProxy, {}, {}, {}},
        {"GET_CPROXY_AUTH_DATA", "SET_CPROXY_AUTH_DATA", kProxy, {}, {}, {}},
        {"EXPORT_CPROXY_USER_DATA", "IMPORT_CPROXY_USER_DATA", kProxy, {}, {}, {}},
        {"GET_CPROXY_DDOS_FIREWALL_SETTINGS",
         "SET_CPROXY_DDOS_FIREWALL_SETTINGS",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_DDOS_EXCEPTIONS", "SET_CPROXY_DDOS_EXCEPTIONS", kProxy, {}, {}, {}},
        {"GET_CPROXY_ENABLE_SYN_FIREWALL", "SET_CPROXY_ENABLE_SYN_FIREWALL", kProxy, {}, {}, {}},
        {"GET_CPROXY_SYN_FIREWALL_SETTINGS",
         "SET_CPROXY_SYN_FIREWALL_SETTINGS",
         kProxy,
         {},
         {},
         {}},
        {"GET_CPROXY_ACTIONS_DATA", "SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION", kProxy, {}, {}, {}},
        {"GET_CACHE_OPTIONS", "SET_CACHE_OPTIONS", "", {}, {}, {}},
        {"GET_DYNAMIC_DNS_PARAMETERS",
         "SET_DYNAMIC_DNS_PARAMETERS",
         "",
         {{"dynamicDNSDomainName", kDomain}},
         {},
         {"dynDNSStatus"}},
        {"GET_HTTP_CLIENT_PROXY_DATA", "SET_HTTP_CLIENT_PROXY_DATA", "", {}, {}, {}},
        // The listener values come from INITIALIZE, the files from their own GET.
        {"GET_ADMIN_ENCRYPTION_SETTINGS",
         "CHANGE_ADMIN_SETTINGS",
         "",
         {},
         {{"ip", Field(initialize, "adminServerIP")},
          {"listeningPort", Field(initialize, "adminServerPort")},
          {"secureServerPort", Field(initialize, "adminServerSecurePort")}},
         {}},
        {"GET_NPAT_SETTINGS", "SET_NPAT_SETTINGS", "", {}, {}, {}},
        {"GET_NPAT_SETTINGS", "SET_PAT_RULES", "", {}, {}, {}},
        {"GET_NPAT_SETTINGS", "SET_NPAT_LOG_SETTINGS", "", {}, {}, {}},
        {"GET_WANLB_SETTINGS", "SET_WANLB_SETTINGS", "", {}, {}, {}},
    };
  }
  // Each SET is taken (no refusal, no error) and the GET answers afterwards what it did before.
  void ExpectEachRoundTripTaken(const std::vector<RoundTrip>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Get) + " -> " + c.Set);
      const std::string got = SendRaw(c.Get, c.GetKeys, c.Server);
      ASSERT_EQ(got.find("<responseType>ERROR"), std::string::npos) << got;
      ASSERT_EQ(got.find("<responseType>WARNING_TYPE"), std::string::npos) << got;
      std::map<std::string, std::string> sent = ReplyFields(c.Get, got);
      for (const auto& [field, value] : c.GetKeys) sent[field] = value;
      for (const auto& [field, value] : c.SetOnly) sent[field] = value;
      const std::string reply = SendRaw(c.Set, sent, c.Server);
      EXPECT_EQ(reply.find("<responseType>ERROR"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("<responseType>WARNING_TYPE"), std::string::npos) << reply;
      EXPECT_NE(Field(reply, "result"), "false") << reply;
      std::map<std::string, std::string> before = ReplyFields(c.Get, got);
      std::map<std::string, std::string> after =
          ReplyFields(c.Get, SendRaw(c.Get, c.GetKeys, c.Server));
      for (const std::string& field : c.NotKept) before.erase(field), after.erase(field);
      EXPECT_EQ(after, before);
    }
  }

  // Sets keys of a settings file of the program folder, in the sections given ("" for every
  // section that holds the key, of which there must be one).
  void SetKeys(const std::string& file,
               const std::vector<std::tuple<std::string, std::string, std::string>>& keys) {
    platform::TMemIniFile ini(ProgramFolder + "/" + file);
    for (const auto& [section, key, value] : keys) {
      bool found = !section.empty();
      if (found) ini.WriteString(section, key, value);
      for (const std::string& each :
           section.empty() ? ini.ReadSections() : std::vector<std::string>{}) {
        if (ini.ValueExists(each, key)) ini.WriteString(each, key, value), found = true;
      }
      EXPECT_TRUE(found) << file << ": " << key;
    }
    ini.UpdateFile();
  }

  std::unique_ptr<ChildProcess> Engine;
  QBTypeList FTypes;
};

// Settings files may hold what no command sets: numbers below 0 or beyond a field's modes, empty
// transparent-mode keys, an upstream proxy by name, a site and a name without certificate
// files, listening addresses that are names, list items their commands refuse (entries that
// are not address patterns, server entries with counts below 0 or a code no redirection has,
// levels and periods out of range, DDoS exceptions that are not addresses). What the GETs answer for them is taken back by
// their SETs and changes nothing; what a SET could not take was said at load and not kept.
TEST_F(CommandFieldsTest, GetAnswersOfOddButLoadableSettingsAreTakenBackToo) {
  StartEngineWithEverything();
  ASSERT_EQ(Result("RPROXY_ADD_SNI_DOMAIN", {{"SNIDomain", "new.example"}}), "true");
  std::ofstream(ProgramFolder + "/ZV - Bare.ini", std::ios::binary)
      << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << FreePortList(1)[0]
      << "\nRunWebServerNextTime=0\nRunSecureWebServerNextTime=0\n";
  ASSERT_EQ(Result("ADD_NEW_RPROXY_SERVER", {{"serverName", "Bare"}}), "true");
  ExpectCleanStop(Engine);
  SetKeys("ZV - Web.ini", {{"ServerData", "WebServerConnections65", "-1"},
                           {"ServerData", "ClientsPerThread", "-5"},
                           {"", "Preferred Server Ping Limit", "-5"},
                           {"", "Max Failure Limit", "-1"},
                           {"", "Failure Expire Period", "-600"},
                           {"", "Keep-Alive Timeout", "-5"},
                           {"", "Request Total Time", "-1"},
                           {"", "MaxRequestSize", "-1"},
                           {"", "X-Client-Country Header Mode", "7"},
                           {"", "Cache Wait Timeout", "-1"},
                           {"", "DDoSFirewall404Times", "-1"},
                           {"", "Compression Min Size in kB", "-1"},
                           {"", "HTTPLogMode", "9"},
                           {"", "LogFileRotationDay", "-1"},
                           {"", "Bandwidth", "-5"},
                           {"", "ConnectionsPerIP", "-1"},
                           {"", "AuthType", "99"},
                           {"HTTPServerData", "IPListMode", "1"},
                           {"HTTPServerData", "IPListCount", "3"},
                           {"HTTPServerData", "IPListData0", "10.0.0.l"},
                           {"HTTPServerData", "IPListData1", "10.0.0.x"},
                           {"HTTPServerData", "IPListData2", "10.0.0.010-"},
                           {"HTTPServerData", "Servers", "127.0.0.1:9/*-5*-2*-1*0*0*http://127.0.0.1:9/"},
                           {"HTTPServerData", "Redirection Servers",
                            "127.0.0.1:9/r*10*-2*No*No*999*http://127.0.0.1:9/*-3"},
                           {"HTTPServerData", "Compression Type Standard 2", "0"},
                           {"HTTPServerData", "Compression Type Count", "2"},
                           {"HTTPServerData", "Compression Type 0", "text/html*99"},
                           {"HTTPServerData", "Compression Type 1", "image/gif*"},
                           {"HTTPServerData", "VerifyFrequencyTypes", "text/html*-1,image/gif*abc"},
                           {"HTTPServerData", "DDoSFirewallExcludedIPs", "10.0.0.1,not-an-ip"}});
  SetKeys("ZV - Bare.ini", {{"ServerData", "UserSetHTTPServerIP", "localhost"}});
  SetKeys("ZV - " + std::string(kProxy) + ".ini",
          {{"CProxyServerData", "TransparentProxyRedirectionPort", ""},
           {"CProxyServerData", "TransparentProxyNetworkIP", ""},
           {"CProxyServerData", "transparentProxyNetworkMask", ""},
           {"CProxyServerData", "WebServerConnections65", "-1"},
           {"CProxyServerData", "Keep-Alive Timeout", "-5"},
           {"CProxyServerData", "Bandwidth", "-5"},
           {"CProxyServerData", "AuthType", "9"},
           {"CProxyServerData", "Compression Type Standard 2", "0"},
           {"CProxyServerData", "Compression Type Count", "1"},
           {"CProxyServerData", "Compression Type 0", "text/html*abc"},
           {"CProxyServerData", "DDoSFirewallExcludedIPs", "::1,10.0.0.x"},
           {"", "HTTPLogMode", "9"}});
  SetKeys("ZV.ini", {{"ServerData", "ProxyIP", "proxy.corp.example"},
                     {"ServerData", "ProxyPort", "3128"},
                     {"NAT Settings", "LogRotationDay", "-1"}});
  Engine = StartReadyEngine();
  // The values the commands take show as they were stored; the others were said at load.
  const std::string options = Send("GET_RPROXY_OPTIONS");
  EXPECT_EQ(Field(options, "maxPreferredPingLimit"), "4294967291");
  EXPECT_EQ(Field(options, "connectionLimit"), "4294967295");
  EXPECT_EQ(Field(options, "keepAliveTimeout"), "60");
  EXPECT_EQ(StderrLinesWith("Keep-Alive Timeout=-5 is outside what its command takes"), 2)
      << Stderr();
  EXPECT_EQ(Field(SendRaw("GET_HTTP_CLIENT_PROXY_DATA", {}, ""), "ip"), "proxy.corp.example");
  EXPECT_EQ(Field(SendRaw("GET_CPROXY_OPTIONS", {}, kProxy), "transparentNetworkMask"), "");
  EXPECT_EQ(Field(SendRaw("GET_RPROXY_OPTIONS", {}, "Bare"), "ip"), "127.0.0.1");
  EXPECT_NE(Send("RPROXY_GET_SNI_DOMAINS").find("new.example"), std::string::npos);
  EXPECT_EQ(Field(Send("GET_RPROXY_IP_FIREWALL_MODE_DATA"), "filterData"), "10.0.0.x");
  EXPECT_EQ(StderrLinesWith("\" is not an address pattern ("), 2) << Stderr();
  // List items their SETs refuse were said and replaced by the defaults, or dropped.
  // (The latencies and counters are the probes'.)
  const std::vector<std::string> route = SplitAtStars(Field(Send("GET_SERVERS_DATA"), "serversData"));
  ASSERT_EQ(route.size(), 8u);
  EXPECT_EQ(route[1] + "*" + route[3], "50*128");
  const std::vector<std::string> redirection =
      SplitAtStars(Field(Send("GET_REDIRECT_SERVERS_DATA"), "redirectServersData"));
  ASSERT_EQ(redirection.size(), 8u);
  EXPECT_EQ(redirection[5], "301");
  EXPECT_EQ(Field(Send("GET_RPROXY_COMPRESSION_TYPES"), "compressionLevels"), "9,");
  EXPECT_EQ(Field(SendRaw("GET_CPROXY_COMPRESSION_TYPES", {}, kProxy), "compressionLevels"), "0");
  EXPECT_EQ(Field(Send("GET_RPROXY_CACHE_OPTIONS"), "frequencyLevels"), "2,2");
  EXPECT_EQ(Field(Send("GET_RPROXY_DDOS_EXCEPTIONS"), "IPList"), "10.0.0.1");
  EXPECT_EQ(Field(SendRaw("GET_CPROXY_DDOS_EXCEPTIONS", {}, kProxy), "IPList"), "::1");
  for (const char* said :
       {"Servers: \"127.0.0.1:9/*-5*-2*-1*0*0*http://127.0.0.1:9/\": its weight \"-5\" is not a "
        "number of 0 or more: 50 is used instead; its maximum connections \"-1\"",
        "Redirection Servers: \"127.0.0.1:9/r*10*-2*No*No*999*http://127.0.0.1:9/*-3\": its "
        "redirect code \"999\" is not 301, 302 or 307: 301 is used instead; its failures",
        "Compression Type 0: \"text/html*99\" has \"99\", not a number from 0 to 9 in digits: 9 is",
        "Compression Type 0: \"text/html*abc\" has \"abc\", not a number from 0 to 9 in digits: 0",
        "VerifyFrequencyTypes: \"text/html*-1\" has \"-1\", not a number from 0 to 2147483647: 2",
        "VerifyFrequencyTypes: \"image/gif*abc\" has \"abc\"",
        "DDoSFirewallExcludedIPs: \"not-an-ip\" is not an IP address: the item is dropped",
        "DDoSFirewallExcludedIPs: \"10.0.0.x\" is not an IP address: the item is dropped"}) {
    EXPECT_EQ(StderrLinesWith(said), 1) << said << "\n" << Stderr();
  }

  std::vector<RoundTrip> cases = EveryRoundTrip();
  // A name without files (served with the certificate of "*"), and "*" without files on a site
  // whose HTTPS listener is off.
  cases.push_back({"RPROXY_GET_SNI_DOMAIN_SETTINGS",
                   "RPROXY_SET_SNI_DOMAIN_SETTINGS",
                   "Web",
                   {{"SNIDomain", "new.example"}},
                   {},
                   {}});
  cases.push_back({"RPROXY_GET_SNI_DOMAIN_SETTINGS",
                   "RPROXY_SET_SNI_DOMAIN_SETTINGS",
                   "Bare",
                   {{"SNIDomain", "*"}},
                   {},
                   {}});
  cases.push_back({"GET_RPROXY_OPTIONS", "SET_RPROXY_SERVER_OPTIONS", "Bare", {}, {}, {}});
  ExpectEachRoundTripTaken(cases);
  EXPECT_TRUE(RefusalLines().empty()) << Stderr();
}

// One command per kind of field, the field holding a text it cannot take and the other fields
// values that differ from the engine's, so a command that stored part of its fields would show.
TEST_F(CommandFieldsTest, ATextAFieldCannotTakeRefusesTheCommandAndChangesNothing) {
  StartEngineWithEverything();
  const std::string otherPort = std::to_string(FreePortList(1)[0]);
  const struct {
    const char* Kind;
    const char* Set;
    std::string Server;
    std::map<std::string, std::string> Sent;
    const char* Field;  // the field with the text it cannot take, and the text
    const char* Value;
    const char* Get;  // what shows the state the command would change
    std::map<std::string, std::string> GetKeys;
    std::vector<std::string> Compared;  // the GET's fields compared; none: the whole answer
  } cases[] = {
      {"a number",
       "SET_RPROXY_DDOS_FIREWALL_SETTINGS",
       "Web",
       {{"ddosFirewallEnabled", "true"}, {"ddosValidURLTimes", "55"}, {"ddos4xxTimes", "56"}},
       "ddos404Times",
       "abc",
       "GET_RPROXY_DDOS_FIREWALL_SETTINGS",
       {},
       {}},
      {"an unsigned number",
       "SET_RPROXY_SERVER_OPTIONS",
       "Web",
       {{"ip", "127.0.0.2"},
        {"listeningPort", otherPort},
        {"URLTranslate", "true"},
        {"keepAliveTimeout", "77"},
        {"sendBulkSize", "4000"}},
       "connectionLimit",
       "-5",
       "GET_RPROXY_OPTIONS",
       {},
       {}},
      {"a port",
       "CHANGE_ADMIN_SETTINGS",
       "",
       {{"ip", "127.0.0.1"},
        {"secureServerPort", otherPort},
        {"certFile", "other.pem"},
        {"acceptedHosts", "other"}},
       "listeningPort",
       "70000",
       "GET_ADMIN_ENCRYPTION_SETTINGS",
       {},
       {}},
      {"an address",
       "SET_CPROXY_SERVER_OPTIONS",
       kProxy,
       {{"listeningPort", otherPort},
        {"connectionLimit", "10"},
        {"transparentRedirectionPort", "8081"},
        {"transparentNetworkIP", "10.9.9.0"},
        {"transparentNetworkMask", "255.255.255.0"}},
       "ip",
       "proxy.example",
       "GET_CPROXY_OPTIONS",
       {},
       {}},
      {"a mode",  // the reply has no `result`: the processing-error warning
       "SET_DYNAMIC_DNS_PARAMETERS",
       "",
       {{"dynamicDNSDomainName", kDomain},
        {"userName", "someone"},
        {"autoDetectWANIP", "false"},
        {"manualDYNDNSEnabled", "192.0.2.7"}},
       "dynamicDNSType",
       "3",
       "GET_DYNAMIC_DNS_PARAMETERS",
       {{"dynamicDNSDomainName", kDomain}},
       {"userName", "password", "dynamicDNSType", "autoDetectWANIP", "manualDYNDNSEnabled"}},
      {"a flag",
       "SET_RPROXY_CACHE_OPTIONS",
       "Web",
       {{"cacheExceptionsExtensions", "zip"},
        {"serveStaleCache", "true"},
        {"GoogleAdwordsMode", "true"},
        {"enableRAMCache", "false"},
        {"cacheWaitTimeout", "99"}},
       "ignoreRequestNoCache",
       "ture",
       "GET_RPROXY_CACHE_OPTIONS",
       {},
       {}},
      {"a name",
       "ADD_NEW_RPROXY_SERVER",
       "",
       {},
       "serverName",
       "",
       "INITIALIZE",
       {},
       {"rproxyServerNameList", "cproxyServerNameList"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + ": " + c.Set + " " + c.Field + "=\"" + c.Value + "\"");
    const std::string getBefore = SendRaw(c.Get, c.GetKeys, c.Server);
    const std::map<std::string, std::string> filesBefore = SettingsFiles();
    const size_t linesBefore = RefusalLines().size();
    std::map<std::string, std::string> sent = c.Sent;
    sent[c.Field] = c.Value;
    const std::string reply = SendRaw(c.Set, sent, c.Server);

    if (Field(reply, "result") == "<missing>") {
      EXPECT_EQ(Field(reply, "warningMessage"), "XML command processing error!") << reply;
    } else {
      EXPECT_EQ(Field(reply, "result"), "false") << reply;
    }
    std::vector<std::string> lines;
    EXPECT_TRUE(Within(10s, [&] { return (lines = RefusalLines()).size() > linesBefore; }));
    ASSERT_EQ(lines.size(), linesBefore + 1) << Stderr();
    const std::string& line = lines.back();
    EXPECT_NE(line.find(std::string("Remote Admin: ") + c.Set), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("field \"") + c.Field + "\" is \"" + c.Value + "\""),
              std::string::npos)
        << line;
    EXPECT_EQ(SettingsFiles(), filesBefore);
    const std::string getAfter = SendRaw(c.Get, c.GetKeys, c.Server);
    if (c.Compared.empty()) {
      EXPECT_EQ(getAfter, getBefore);
    } else {
      for (const std::string& field : c.Compared) {
        EXPECT_EQ(Field(getAfter, field), Field(getBefore, field)) << field;
      }
    }
  }
  // The administration server stayed where it was.
  EXPECT_EQ(Field(SendCommand("CHECK_CONNECTION"), "result"), "true");
}

// The items of a list are read as their own fields are: an item the list cannot take refuses
// the command whole (its answer, one line naming the command, the field or item and the value,
// the files and the GET as they were); the empties and words the administration program and the
// GETs write are taken.
TEST_F(CommandFieldsTest, AListItemIsReadAsItsFieldIs) {
  StartEngineWithEverything();
  const std::string server = "127.0.0.1:9/";
  const std::string probe = "*http://127.0.0.1:9/";
  const std::string groups = "text/html,image/gif,\"application/x-shockwave-flash\"";
  const struct {
    const char* Set;
    std::string Server;
    Keys Sent;
    const char* Field;
    std::string Item;
    const char* Said;  // "": taken; else a part of the refusal's line after "refused: "
    const char* Get;
  } cases[] = {
      // Back-end entries: weight, latency, maximum connections, connections, failures, TLS flag.
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*Untested*256*0*0*No" + probe,
       "", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*0*N/A*1*0**yes" + probe, "",
       "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*-1*128*0*0*No" + probe, "",
       "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*abc*-2*128*0*0*No" + probe,
       "its weight is \"abc\": not a number of 0 or more", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*-5*-2*128*0*0*No" + probe,
       "its weight is \"-5\": not a number of 0 or more", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*-2*abc*0*0*No" + probe,
       "its maximum connections is \"abc\"", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*-2*128*0*abc*No" + probe,
       "its failures is \"abc\"", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*-2*128*0*0*Maybe" + probe,
       "its TLS flag is \"Maybe\": neither \"Yes\" nor \"No\"", "GET_SERVERS_DATA"},
      {"SET_SERVERS_DATA", "Web", {}, "serversData", server + "*50*soon*128*0*0*No" + probe,
       "its latency is \"soon\": not a number", "GET_SERVERS_DATA"},
      // Redirection entries: capacity, latency, TLS flag, path-relative flag, code, probe URL,
      // failures (which the administration program leaves empty).
      {"SET_REDIRECT_SERVERS_DATA", "Web", {}, "redirectServersData",
       server + "r*10*Untested*No*No*302" + probe + "*", "", "GET_REDIRECT_SERVERS_DATA"},
      {"SET_REDIRECT_SERVERS_DATA", "Web", {}, "redirectServersData",
       server + "r*abc*-2*No*No*302" + probe + "*", "its capacity is \"abc\"",
       "GET_REDIRECT_SERVERS_DATA"},
      {"SET_REDIRECT_SERVERS_DATA", "Web", {}, "redirectServersData",
       server + "r*10*-2*No*No*999" + probe + "*",
       "its redirect code is \"999\": not 301, 302 or 307", "GET_REDIRECT_SERVERS_DATA"},
      {"SET_REDIRECT_SERVERS_DATA", "Web", {}, "redirectServersData",
       server + "r*10*-2*Maybe*No*302" + probe + "*", "its TLS flag is \"Maybe\"",
       "GET_REDIRECT_SERVERS_DATA"},
      // Gzip levels 0..9 (an empty one: 0), verify periods of 0 seconds or more (empty: 2).
      {"SET_RPROXY_COMPRESSION_TYPES", "Web", {{"compressionExtensions", groups}},
       "compressionLevels", "0,9,", "", "GET_RPROXY_COMPRESSION_TYPES"},
      {"SET_RPROXY_COMPRESSION_TYPES", "Web", {{"compressionExtensions", groups}},
       "compressionLevels", "8,99,5", "item 2 \"99\": not a level from 0 to 9 in one digit",
       "GET_RPROXY_COMPRESSION_TYPES"},
      {"SET_CPROXY_COMPRESSION_TYPES", kProxy, {{"compressionExtensions", groups}},
       "compressionLevels", "$9,6,5", "item 1 \"$9\": not a level from 0 to 9 in one digit",
       "GET_CPROXY_COMPRESSION_TYPES"},
      {"SET_RPROXY_CACHE_OPTIONS", "Web", {{"verifyFrequencyExtensions", groups}},
       "frequencyLevels", "0,3600,", "", "GET_RPROXY_CACHE_OPTIONS"},
      {"SET_RPROXY_CACHE_OPTIONS", "Web", {{"verifyFrequencyExtensions", groups}},
       "frequencyLevels", "abc,-1,5", "item 1 \"abc\": not a number of 0 or more",
       "GET_RPROXY_CACHE_OPTIONS"},
      {"SET_CPROXY_CACHE_OPTIONS", kProxy, {{"verifyFrequencyExtensions", groups}},
       "frequencyLevels", "10,-1,5", "item 2 \"-1\": not a number of 0 or more",
       "GET_CPROXY_CACHE_OPTIONS"},
      // DDoS exceptions: addresses, as the guard compares them.
      {"SET_RPROXY_DDOS_EXCEPTIONS", "Web", {}, "IPList", "10.0.0.1,::1", "",
       "GET_RPROXY_DDOS_EXCEPTIONS"},
      {"SET_RPROXY_DDOS_EXCEPTIONS", "Web", {}, "IPList", "10.0.0.2,not-an-ip",
       "item 2 \"not-an-ip\": not an IP address", "GET_RPROXY_DDOS_EXCEPTIONS"},
      {"SET_CPROXY_DDOS_EXCEPTIONS", kProxy, {}, "IPList", "10.0.0.x",
       "item 1 \"10.0.0.x\": not an IP address", "GET_CPROXY_DDOS_EXCEPTIONS"},
      // A client-address list of a content proxy, a client to block.
      {"SET_CPROXY_IP_FIREWALL_MODE_DATA", kProxy, {{"filterMode", "1"}}, "filterData",
       "192.168.1.l", "item 1 \"192.168.1.l\" is not an address pattern",
       "GET_CPROXY_IP_FIREWALL_MODE_DATA"},
      {"FILTER_RPROXY_CLIENT_IP", "Web", {}, "ip", "192.0.2.1-20",
       "field \"ip\" is \"192.0.2.1-20\": not an address pattern",
       "GET_RPROXY_IP_FIREWALL_MODE_DATA"},
  };
  // A GET's answer without the latencies and counters the probes change on their own.
  const auto stable = [](const char* get, const std::string& answer) {
    const bool route = std::string(get) == "GET_SERVERS_DATA";
    if (!route && std::string(get) != "GET_REDIRECT_SERVERS_DATA") return answer;
    std::string kept;
    for (const std::string& item : platform::ParseCommaText(
             Field(answer, route ? "serversData" : "redirectServersData"))) {
      const std::vector<std::string> parts = SplitAtStars(item);
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 2 && !(route ? i == 4 || i == 5 : i == 7)) kept += parts[i] + "*";
      }
      kept += ",";
    }
    return kept;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Set) + " " + c.Field + "=" + c.Item);
    const std::string getBefore = SendRaw(c.Get, {}, c.Server);
    const std::map<std::string, std::string> filesBefore = SettingsFiles();
    const size_t linesBefore = RefusalLines().size();
    std::map<std::string, std::string> sent = ReplyFields(c.Get, getBefore);
    for (const auto& [field, value] : c.Sent) sent[field] = value;
    sent[c.Field] = c.Item;
    const std::string reply = SendRaw(c.Set, sent, c.Server);
    if (*c.Said == '\0') {
      EXPECT_NE(Field(reply, "result"), "false") << reply;
      EXPECT_EQ(RefusalLines().size(), linesBefore) << Stderr();
      continue;
    }
    EXPECT_EQ(Field(reply, "result"), "false") << reply;
    std::vector<std::string> lines;
    EXPECT_TRUE(Within(10s, [&] { return (lines = RefusalLines()).size() > linesBefore; }));
    ASSERT_EQ(lines.size(), linesBefore + 1) << Stderr();
    EXPECT_NE(lines.back().find(std::string("Remote Admin: ") + c.Set), std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(c.Said), std::string::npos) << lines.back();
    EXPECT_EQ(SettingsFiles(), filesBefore);
    EXPECT_EQ(stable(c.Get, SendRaw(c.Get, {}, c.Server)), stable(c.Get, getBefore));
  }
}

// What the administration program does on each of its pages: a GET, then the same values
// back through the SET. Every such SET is taken, and changes nothing the GET shows.
TEST_F(CommandFieldsTest, EveryGetAnswerSentBackThroughItsSetIsTaken) {
  StartEngineWithEverything();
  ExpectEachRoundTripTaken(EveryRoundTrip());
  EXPECT_TRUE(RefusalLines().empty()) << Stderr();
}

}  // namespace
}  // namespace zv::e2e
