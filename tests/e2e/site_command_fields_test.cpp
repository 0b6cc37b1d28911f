// Every field a site's SET command stores comes back through its GET: each command of the table
// is sent with a value of its own for every field, and every field is either read back with
// that value or listed as one the command does not store (its own GET, or another command,
// holds that value). The list of such fields is the one the operators' guide gives.
#include <set>

#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

// The test adds this rule once, before the table is run. The rows about one rule then find it by
// this same text in their "URL" field, so the text sent when adding and the text sent when asking
// must stay identical.
constexpr const char* kRule = "*://shop/app/";

// One request field and what its GET has to answer. An empty Read or ReadField means "same as
// sent", so a row cannot express that the GET should answer with an empty text.
struct FieldValue {
  std::string Name;
  std::string Sent;
  // Needed where the engine stores a normalised form: "GIF Jpg" sent as antiHotlinkExtensions is
  // expected back as "gif jpg ", in lower case with a space at the end, and the form text "browse"
  // comes back with a line end added.
  std::string Read = "";       // what the GET answers; "" when it is the text sent
  // Used by ADD_AUTH_USER, which sends "authUsername" while its GET lists the name under
  // "authUsernameList".
  std::string ReadField = "";  // the GET's name for it; "" when it is the same
};

// One row of the table: a command that stores, the command that reads back, and the fields to
// compare. Several rows may share a GET, as the rule commands do with GET_URL_DATA; each row then
// compares its own fields and ignores the rest of the reply.
struct CommandCase {
  const char* Set;
  const char* Get;
  // Sent with both the SET and the GET, so that both speak of the same object. Empty for commands
  // that concern the whole site.
  Fields Keys;                      // request fields naming the object (URL, domainName)
  std::vector<FieldValue> Values;   // every stored field with its value
  // These are sent too, with the value "1", and the GET must not answer "1" for them. A field
  // belongs here only if its value before the command is something else.
  std::set<std::string> NotStored;  // fields this command does not store, or stores unreadable
};

class SiteCommandFieldsTest : public SiteCommandTest {};

// All rows run against one engine and one site, in table order, so each sees what the earlier ones
// stored. The order matters: ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION sends "false" after
// SET_RPROXY_SERVER_OPTIONS has stored "true" for the same field, which proves that the second
// command really changes it. The DDoS switch is turned on and then off in the same way.
TEST_F(SiteCommandFieldsTest, EverySetFieldIsReadBackThroughItsGet) {
  WriteAdminSection();
  {
    platform::TMemIniFile site(ProgramFolder + "/ZV - Web.ini");
    // Both run switches are 0 because the test talks to the engine through commands alone and
    // never connects to the site's port.
    site.SetText(
        "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" + std::to_string(SitePort) +
        "\nRunWebServerNextTime=0\nRunSecureWebServerNextTime=0\n");
    // SetText changes the copy in memory; this writes it to disk, which has to happen before the
    // engine starts and reads its settings.
    site.UpdateFile();
  }
  auto engine = StartReadyEngine();
  // These two are assertions because the rows below need the site and the rule to exist; without
  // them every row would fail for the same uninteresting reason.
  ASSERT_EQ(Result("ADD_NEW_RPROXY_SERVER"), "true");
  ASSERT_EQ(Result("ADD_URL_DATA", {{"URL", kRule}}), "true");
  const Fields rule = {{"URL", kRule}};
  const Fields site = {{"domainName", "*://*"}};
  // Sent and compared as one text, so a change to any of its parts on the way through the engine
  // shows up as a difference.
  const std::string server = "127.0.0.1:9/*50*-2*128*0*0*No*http://127.0.0.1:9/";
  std::string w3cFields;  // one switch per W3C field, every third on
  // Gives "true,false,false,true,..." with 8 of the 22 switches on (0, 3, up to 21). A mixed
  // pattern reveals switches stored one place off, which a list of equal values would hide. The
  // comma goes before each item but the first, so none is left over at either end.
  for (int i = 0; i < 22; ++i) {
    w3cFields += std::string(i == 0 ? "" : ",") + (i % 3 == 0 ? "true" : "false");
  }
  // To add a field, put it in the row of the command that stores it, with a value that differs
  // from what the site holds at that point; a value equal to the current one would be read back
  // even if the command ignored it.
  const std::vector<CommandCase> cases = {
      {"SET_RPROXY_SERVER_OPTIONS",
       "GET_RPROXY_OPTIONS",
       {},
       {{"ip", "192.168.1.7", ""},           {"listeningPort", "18081", ""},
        {"connectionLimit", "4800", ""},     {"maxPreferredPingLimit", "11", ""},
        {"maxFailTimes", "4", ""},           {"failureResetPeriod", "601", ""},
        {"URLTranslate", "true", ""},        {"translateContent", "true", ""},
        {"persistentCookie", "true", ""},    {"secureServerPort", "18443", ""},
        {"keepAliveEnabled", "true", ""},    {"keepAliveTimeout", "301", ""},
        {"keepAliveMaxRequests", "101", ""}, {"clientsPerThread", "33", ""},
        {"maxThreadsPooled", "513", ""},     {"requestTimeout", "11", ""},
        {"requestSizeLimit", "32769", ""},   {"XClientCountryMode", "2", ""},
        {"serverStringMode", "1", ""},       {"requestTotalTime", "12", ""},
        {"clientTransferTimeout", "13", ""}, {"serverTransferTimeout", "61", ""},
        {"accept500AsError", "true", ""},    {"TCPWindowSize", "65535", ""},
        {"sendBufferSize", "8193", ""},      {"receiveBufferSize", "8194", ""},
        {"sendBulkSize", "1461", ""}},
       {}},
      {"SET_RPROXY_CACHE_OPTIONS",
       "GET_RPROXY_CACHE_OPTIONS",
       {},
       {{"serveStaleCache", "true", ""},
        {"GoogleAdwordsMode", "true", ""},
        {"cacheExceptionsExtensions", "gif jpg", "gif jpg "},
        {"overrideServerFrequency", "true", ""},
        {"verifyFrequencyExtensions", "html,css", ""},
        {"frequencyLevels", "5,6", ""},
        {"cachePreserveExpiresHeader", "true", ""},
        {"enableRAMCache", "true", ""},
        {"enableDiskCache", "true", ""},
        {"ignoreRequestNoCache", "true", ""},
        {"cacheWaitTimeout", "77", ""}},
       {}},
      {"ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION",
       "GET_RPROXY_OPTIONS",
       {},
       {{"translateContent", "false", ""}},
       {}},
      {"SET_RPROXY_COMPRESSION_TYPES",
       "GET_RPROXY_COMPRESSION_TYPES",
       site,
       {{"compressionExtensions", "text/html,text/css", ""},
        {"compressionLevels", "6,7", ""},
        {"compressionMaxSize", "300", ""},
        {"compressionMinSize", "2", ""}},
       {}},
      {"SET_RPROXY_ERROR_PAGES",
       "GET_RPROXY_ERROR_PAGES",
       site,
       {{"Error401Page", "/pages/401.htm", ""},
        {"Error403Page", "/pages/403.htm", ""},
        {"Error404Page", "/pages/503.htm", ""},
        {"Error501Page", "/pages/501.htm", ""},
        {"adminEmail", "admin@shop.test", ""}},
       {}},
      {"SET_ANTI_HOTLINK_SETTINGS",
       "GET_ANTI_HOTLINK_SETTINGS",
       {},
       {{"antiHotlinkEnabled", "true", ""},
        {"antiHotlinkExtensions", "GIF Jpg", "gif jpg "},
        {"hotlinkWhitelist", "*.shop.test", ""}},
       {}},
      {"SET_HEADER_REWRITE_RULES",
       "GET_HEADER_REWRITE_RULES",
       {},
       {{"requestRewriteRules", "one", ""},
        {"responseRewriteRules", "two", ""},
        {"rewriteRulesLineByLine", "true", ""},
        {"headerRewriteEnabled", "true", ""}},
       {}},
      {"SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION",
       "GET_RPROXY_ACTIONS_DATA",
       {},
       {{"actionsCountryResolutionEnabled", "true", ""}},
       {}},
      {"SET_SERVERS_DATA", "GET_SERVERS_DATA", {}, {{"serversData", server, ""}}, {}},
      // The rule's authentication type is SET_AUTH_MODE's.
      {"SET_URL_DATA",
       "GET_URL_DATA",
       rule,
       {{"serversAssignmentData", "http://127.0.0.1:9/", ""}},
       {"authMode"}},
      {"SET_AUTH_MODE", "GET_URL_DATA", rule, {{"authMode", "5", ""}}, {}},
      {"AUTH_HTML_FORM", "GET_URL_DATA", rule, {{"authHTMLForm", "/pages/form.htm", ""}}, {}},
      {"SET_BANDWIDTH_LIMIT",
       "GET_URL_DATA",
       rule,
       {{"bandwidthLimit", "7", ""},
        {"connectionsPerIP", "8", ""},
        {"ulbwLimit", "9", ""},
        {"dlbwLimit", "10", ""}},
       {}},
      {"SET_URL_RULE_OPTIONS",
       "GET_URL_DATA",
       rule,
       {{"preservePath", "true", ""},
        {"preserveTargetPath", "true", ""},
        {"preserveRequestHost", "true", ""}},
       {}},
      {"SET_WEBPROXY_THROUGH_URL_RULE_ENABLED",
       "GET_URL_DATA",
       rule,
       {{"webProxyThroughURLRuleEnabled", "true", ""}},
       {}},
      {"SET_WEBPROXY_THROUGH_URL_RULE_HTML_FORM",
       "GET_URL_DATA",
       rule,
       {{"webProxyThroughURLRuleHTML", "browse", "browse\r\n"}},
       {}},
      {"SET_URL_FILE_PATH", "GET_URL_DATA", rule, {{"filePath", "true", ""}}, {}},
      {"SET_URL_EXACT_MATCH", "GET_URL_DATA", rule, {{"exactMatch", "true", ""}}, {}},
      {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_ENABLED",
       "GET_URL_DATA",
       rule,
       {{"countryRestrictionEnabled", "true", ""}},
       {}},
      {"SET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA",
       "GET_RPROXY_URL_RULE_COUNTRY_RESTRICTION_DATA",
       rule,
       {{"filterMode", "1", ""}, {"filterData", "France", ""}},
       {}},
      {"SET_RPROXY_URL_RULE_TRANSLATION_OPTIONS",
       "GET_URL_DATA",
       rule,
       {{"URLTranslate", "true", ""}, {"translateContent", "true", ""}},
       {}},
      {"SET_REG_EX_RULES",
       "GET_REG_EX_RULES",
       rule,
       {{"urlRewriteEnabled", "true", ""},
        {"regExRules", "^/a$", ""},
        {"regExIncludesDomain", "true", ""}},
       {}},
      // The password is stored, but no command reads it back.
      {"ADD_AUTH_USER",
       "GET_AUTH_USER_LIST",
       rule,
       {{"authUsername", "alice", "", "authUsernameList"}},
       {"authUserPassword"}},
      {"SET_RPROXY_IP_FIREWALL_MODE_DATA",
       "GET_RPROXY_IP_FIREWALL_MODE_DATA",
       {},
       {{"filterMode", "1", ""}, {"filterData", "10.1.1.1", ""}},
       {}},
      {"SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
       "GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
       {},
       {{"filterMode", "1", ""}, {"filterData", "France", ""}},
       {}},
      {"SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
       "GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA",
       {},
       {{"filterMode", "1", ""}, {"filterData", "*.bad.test", ""}},
       {}},
      {"SET_RPROXY_DDOS_FIREWALL_SETTINGS",
       "GET_RPROXY_DDOS_FIREWALL_SETTINGS",
       {},
       {{"ddosFirewallEnabled", "true", ""},
        {"ddosValidURLTimes", "21", ""},
        {"ddosValidResetPeriod", "22", ""},
        {"ddosAllValidURLTimes", "23", ""},
        {"ddosAllValidResetPeriod", "24", ""},
        {"ddos404Times", "25", ""},
        {"ddos4xxTimes", "26", ""},
        {"ddos404ResetPeriod", "27", ""},
        {"ddos4xxResetPeriod", "28", ""},
        {"ddosAllResetPeriod", "29", ""},
        {"ddosIgnoreQueryString", "true", ""}},
       {}},
      {"SET_RPROXY_DDOS_FIREWALL_ENABLED",
       "GET_RPROXY_DDOS_FIREWALL_SETTINGS",
       {},
       {{"ddosFirewallEnabled", "false", ""}},
       {}},
      {"SET_RPROXY_DDOS_EXCEPTIONS",
       "GET_RPROXY_DDOS_EXCEPTIONS",
       {},
       {{"IPList", "10.2.2.2", ""}},
       {}},
      {"SET_RPROXY_SYN_FIREWALL_SETTINGS",
       "GET_RPROXY_SYN_FIREWALL_SETTINGS",
       {},
       {{"SYNSettings", "50,100*5", ""}},
       {}},
      {"SET_RPROXY_LOG_SETTINGS",
       "GET_RPROXY_LOG_SETTINGS",
       site,
       {{"fileLogsEnabled", "true", ""},
        {"screenLogsEnabled", "true", ""},
        {"logFormat", "2", ""},
        {"logRotationDay", "3", ""},
        {"logRotationHour", "4", ""},
        {"logFile", Home + "/logs/a.log", ""},
        {"errorFileLogsEnabled", "true", ""},
        {"errorScreenLogsEnabled", "true", ""},
        {"errorLogRotationDay", "5", ""},
        {"errorLogRotationHour", "6", ""},
        {"errorLogFile", Home + "/logs/e.log", ""}},
       {}},
      {"SET_RPROXY_LOG_FIELDS",
       "GET_RPROXY_LOG_FIELDS",
       site,
       {{"logFieldsString", w3cFields, ""}},
       {}},
      {"SET_RPROXY_LOG_EXCEPTIONS",
       "GET_RPROXY_LOG_EXCEPTIONS",
       {},
       {{"IPList", "10.3.3.3", ""}},
       {}},
  };
  // Supplies the field names of each request type, against which the table is checked for gaps.
  const QBTypeList types;
  for (const CommandCase& c : cases) {
    // Puts the command's name on each failure, since names such as "filterMode" occur in several
    // rows.
    SCOPED_TRACE(c.Set);
    // The table names every field of the request: stored ones with a value, the rest as not
    // stored.
    std::set<std::string> covered = c.NotStored;
    for (const auto& [name, text] : c.Keys) covered.insert(name);
    for (const FieldValue& v : c.Values) covered.insert(v.Name);
    // A field added to a request type makes the test fail here until the table says whether the
    // command stores it.
    for (const std::string& field : types.FindRequestType(c.Set)->fieldNames) {
      // This field picks the site and is no setting, so no row lists it.
      if (field == "serverName") continue;
      EXPECT_TRUE(covered.count(field)) << field << " is not in the table";
    }
    Fields sent = c.Keys;
    for (const FieldValue& v : c.Values) sent.emplace_back(v.Name, v.Sent);
    for (const std::string& name : c.NotStored) sent.emplace_back(name, "1");
    const std::string reply = Send(c.Set, sent);
    const std::string result = Field(reply, "result");
    // A reply without a result, or with an empty one, is accepted, and the read-back below then
    // has to show whether the command worked. Any other text, such as "false", fails.
    EXPECT_TRUE(result == "true" || result == "<missing>" || result.empty()) << reply;
    const std::string got = Send(c.Get, c.Keys);
    for (const FieldValue& v : c.Values) {
      // For the user row this looks up "authUsernameList" and expects "alice", the text sent,
      // because Read is empty there.
      EXPECT_EQ(Field(got, v.ReadField.empty() ? v.Name : v.ReadField),
                v.Read.empty() ? v.Sent : v.Read)
          << v.Name << "\n"
          << got;
    }
    // A field the command does not store keeps its earlier value where the GET shows it.
    for (const std::string& name : c.NotStored) {
      // SET_URL_DATA is sent authMode "1", for example, and GET_URL_DATA must not show it; the
      // next row then stores "5" through SET_AUTH_MODE. A field missing from the reply passes as
      // well, as the password should.
      EXPECT_NE(Field(got, name), "1") << name << "\n" << got;
    }
  }
  // The checks in the loop do not end the test, so the engine is stopped here even after a row has
  // failed.
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
