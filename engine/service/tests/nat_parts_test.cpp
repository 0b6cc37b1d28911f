// The NAT and WAN load-balancing commands through the dispatcher, the container's driver
// forwarders and the SYN-flood reports, against the driver core running in process; and every
// command with no driver daemon at all.
#include "engine/service/nat_parts.h"

#include <gtest/gtest.h>

#include <fstream>

#include <map>

#include "engine/admin/admin_server.h"
#include "engine/admin/tests/admin_test_util.h"
#include "engine/nat/tests/driver_rig.h"
#include "engine/service/tests/fakes.h"
#include "platform/xml/xml_document.h"
#include "protocol/qb_type_list.h"

namespace zv {
namespace {

using nat::testing::Address;
using nat::testing::DriverRig;
using nat::testing::FakeNetwork;
namespace api = ndisapi;
namespace k = api::code;

// Sends admin commands as XML through AdminServer to a real NatPart and checks up to three ends:
// the reply, the records the driver core received, and the saved ZV.ini. Start builds container,
// NatPart and server around a socket path, and must come before Send. Send wraps a command in a
// login document and parses the answer into a Reply, keeping the data fields that the vocabulary
// lists for the response type. With the rig's socket the commands reach the driver; with a path
// where nothing listens, the same commands show the answers for an absent device.
struct Reply {
  std::string Type;
  std::map<std::string, std::string> Fields;
};

// Swaps only the NAT maker of ContainerFixture for a real NatPart; sites, cache and the other
// parts remain doubles, so reports coming up from the driver can be read in FakeSite.
class NatPartsTest : public testing_fakes::ContainerFixture {
 protected:
  void Start(const std::string& socketPath) {
    EngineParts parts = Parts();
    parts.MakeNatController = [socketPath, this] {
      nat::NatOptions options;
      options.SocketPath = socketPath;
      options.Network = Network;
      // The machine's forwarding switch as the tests want it: on.
      options.ForwardingPath = Home + "/ip_forward";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // NatPart is built with its path.
      std::ofstream(options.ForwardingPath) << "1\n";
      return std::make_unique<NatPart>(options);
    };
    Container = std::make_unique<serverContainer>(std::move(parts));
    Admin = std::make_unique<AdminServer>(Container.get(), false);
    // Made from the same password that Send puts into its login data; the two have to be changed
    // together.
    Admin->adminPassword.LoadStored(AdminPassword::MakeStored("pw", "salt-for-tests!!", 1000));
    AddNatAdminCommands(*Admin, *Container);
  }
  void TearDown() override {
    // The server holds a raw pointer to the container, so it has to go before the base class
    // destroys the container.
    Admin.reset();
    ContainerFixture::TearDown();
  }

  // The data is inserted as it stands, so callers pass ready-made elements and must escape special
  // characters themselves.
  Reply Send(const std::string& type, const std::string& data = "") {
    const std::string body =
        "<message><type>request</type><adminlogindata><username>u</username><password>pw"
        "</password></adminlogindata><requestType>" + type + "</requestType><data>" + data +
        "</data></message>";
    const std::string document = admin_testing::ProcessNow(*Admin, body, Connection);
    platform::XmlDocument doc;
    EXPECT_EQ(doc.Load(document), platform::XmlLoadStatus::Ok) << document;
    Reply reply;
    // "?" stands for a reply whose response type yields no text, which keeps it apart from a type
    // that is present but empty.
    reply.Type = doc.Root().Child("responseType").Text().value_or("?");
    const platform::XmlElement fields = doc.Root().Child("data");
    // Looks up the type of the response, not of the request. A type the vocabulary does not know
    // leaves Fields empty, and a listed field that the reply lacks is left out instead of being
    // stored as empty text.
    if (const QBType* type = QBTypes->FindResponseType(reply.Type))
      for (const auto& field : type->fieldNames)
        if (const platform::XmlElement value = fields.Child(field))
          reply.Fields[field] = value.Text().value_or("");
    return reply;
  }

  QBTypeList Vocabulary;
  // Base class members outlive this one, so the container would still be there when the rig goes
  // if TearDown did not reset it first.
  DriverRig Rig;
  std::shared_ptr<FakeNetwork> Network = std::make_shared<FakeNetwork>();
  std::unique_ptr<AdminServer> Admin;
  AdminServerConnectionData Connection;
};

TEST_F(NatPartsTest, NatPortRulesCountersAndWanTablesByCommandReachTheDriver) {
  Start(Rig.SocketPath);
  Reply settings = Send("GET_NPAT_SETTINGS");
  const std::string adapters = settings.Fields["adapterList"];  // in the driver's order
  EXPECT_TRUE(adapters == "lan0,wan0" || adapters == "wan0,lan0") << adapters;
  EXPECT_EQ(settings.Fields["NPATEnabled"], "false");

  Reply set = Send("SET_NPAT_SETTINGS",
                   "<NPATEnabled>true</NPATEnabled><LANAdapter>lan0</LANAdapter>"
                   "<blockedNATIPList>192.0.2.50,192.0.2.51</blockedNATIPList><defaultDNS></defaultDNS>");
  EXPECT_EQ(set.Fields["result"], "true");
  EXPECT_EQ(set.Fields["errorMessage"], "");
  const auto clients = Rig.Stages.Records<api::NAT_CLIENT>(k::SetClientToNAT);
  ASSERT_EQ(clients.size(), 1u);
  // The unary plus makes a plain value of the field, so the macro's reference parameter does not
  // bind to the record's member itself.
  EXPECT_EQ(+clients[0].AdapterHandle, Rig.Handle("lan0"));
  // The command sent an empty defaultDNS, yet the record carries a server address: an empty value
  // is filled in on the way to the driver.
  EXPECT_EQ(+clients[0].DnsServer, Address("198.51.100.53"));
  // The comma-separated list becomes one driver call per address, here two.
  EXPECT_EQ(Rig.Stages.Inputs(k::SetBlockedNATAddress).size(), 2u);
  settings = Send("GET_NPAT_SETTINGS");
  EXPECT_EQ(settings.Fields["NPATEnabled"], "true");
  EXPECT_EQ(settings.Fields["LANAdapter"], "lan0");
  EXPECT_EQ(settings.Fields["blockedNATIPList"], "192.0.2.50,192.0.2.51");
  // Read from disk while the container is still alive, so the value cannot come from a save at
  // shutdown.
  EXPECT_EQ(ReadIni().ReadString("NAT Settings", "Enabled", ""), "1");  // saved at once

  EXPECT_EQ(Send("GET_NPAT_IP_LIST_PER_ADAPTER", "<LANAdapter>wan0</LANAdapter>").Fields["IPList"],
            "203.0.113.5");

  Reply rules = Send("SET_PAT_RULES", "<PATRules>203.0.113.5*8080*192.0.2.20*80*TCP*1</PATRules>");
  EXPECT_EQ(rules.Type, "SET_PAT_RULES");
  const auto filters = Rig.Stages.FiltersOf(Rig.Handle("wan0"));
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(+filters[0].DestPortLow, htons(8080));
  EXPECT_EQ(+filters[0].RedirectAddress, Address("192.0.2.20"));
  EXPECT_EQ(+filters[0].RedirectPortLow, htons(80));
  EXPECT_EQ(ReadIni().ReadString("NAT Settings", "PATRulesList", ""), "203.0.113.5*8080*192.0.2.20*80*TCP*1");

  // 3000000000 is above 2147483647, so a counter squeezed into a signed 32-bit number on its way
  // to the reply would show up here.
  Rig.Stages.SetCounters(3000000000ull, 12);
  const Reply counters = Send("GET_NPAT_COUNTERS");
  EXPECT_EQ(counters.Fields.at("uploadBytes"), "3000000000");
  EXPECT_EQ(counters.Fields.at("downloadBytes"), "12");

  Send("SET_WANLB_SETTINGS", "<WANLBData>wan0*203.0.113.5*400</WANLBData>");
  const auto tables = Rig.Stages.Records<api::LB_AdapterList>(k::AddWANLBConfiguration);
  // Stops the test on an empty list, since calling back() on it would be undefined.
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(tables.back().Count, 1u);
  EXPECT_EQ(tables.back().Weight[0], 400u);
  EXPECT_EQ(Send("GET_WANLB_SETTINGS").Fields["WANLBData"], "wan0*203.0.113.5*400");
  // The file identifies the adapter by 020000000002 where command and reply say wan0, so the name
  // has to be translated in both directions.
  EXPECT_EQ(ReadIni().ReadString("WANLB Settings", "Assigned Adapter/IPs", ""), "020000000002*203.0.113.5*400");

  const Reply log = Send("SET_NPAT_LOG_SETTINGS",
                         "<fileLogsEnabled>true</fileLogsEnabled><logFile>" + Home +
                             "/nat.log</logFile><logRotationDay></logRotationDay><logRotationHour>4</logRotationHour>");
  EXPECT_EQ(log.Type, "");
  settings = Send("GET_NPAT_SETTINGS");
  EXPECT_EQ(settings.Fields["fileLogsEnabled"], "true");
  // The rotation day was sent empty and reads back as 0.
  EXPECT_EQ(settings.Fields["logRotationDay"], "0");
  EXPECT_EQ(settings.Fields["logRotationHour"], "4");
  EXPECT_NE(Rig.Driver.GlobalEventOf(driver::GlobalEvent::NatLog), nullptr);  // the log runs

  set = Send("SET_NPAT_SETTINGS", "<NPATEnabled>false</NPATEnabled><LANAdapter></LANAdapter>"
                                  "<blockedNATIPList></blockedNATIPList><defaultDNS></defaultDNS>");
  EXPECT_EQ(set.Fields["errorMessage"], "");
  EXPECT_EQ(Rig.Stages.Records<api::NAT_PROVIDER>(k::SetProviderToNAT).size(), 1u);
  EXPECT_EQ(Rig.Driver.GlobalEventOf(driver::GlobalEvent::NatLog), nullptr);
  settings = Send("GET_NPAT_SETTINGS");
  // The switch-off command sent an empty LANAdapter, but lan0 from the earlier command is still
  // there.
  EXPECT_EQ(settings.Fields["LANAdapter"], "lan0");  // switching off keeps the stored values
}

TEST_F(NatPartsTest, SiteBlocksAndSynPortsReachTheDriverAndSynReportsAreLogged) {
  WriteIni("[Web Listeners]\nCount=1\n0=Shop\n");
  Start(Rig.SocketPath);
  // The report further down is matched to a site by port, so the double needs 8080 before it is
  // sent; "http:3" then shows that the plain listener was chosen.
  Sites["Shop"]->HttpPort = 8080;
  // A site's store reaches the driver through the container's forwarders.
  Container->SetFirewallRule("192.0.2.66", 8080);
  // Text that is no address must be dropped before the driver, which is why exactly one firewall
  // record is expected below.
  Container->SetFirewallRule("not-an-address", 8080);
  Container->ResetFirewallPort(8443);
  // "40*20" gives a lower threshold of 40 and a lifetime of 20. The retry count of 5 checked below
  // is not in the text and is added on the way.
  Container->SetSYNPort(8080, {"40*20"});
  Container->RemoveSYNPort(8443);
  const auto blocks = Rig.Stages.Records<api::FIREWALL_RULE>(k::SetFirewallRule);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(+blocks[0].Address, Address("192.0.2.66"));
  EXPECT_EQ(+blocks[0].Port, htons(8080));
  EXPECT_EQ(Rig.Stages.Records<uint16_t>(k::ResetFirewallPort), std::vector<uint16_t>{htons(8443)});
  const auto syn = Rig.Stages.Records<api::SYN_PORT>(k::SetSYNPort);
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(+syn[0].Port, htons(8080));
  EXPECT_EQ(+syn[0].LowerThreshold[0], 40u);
  EXPECT_EQ(+syn[0].Lifetime[0], 20u);
  EXPECT_EQ(+syn[0].SynAckRetries[0], 5u);
  EXPECT_EQ(Rig.Stages.Records<uint16_t>(k::RemoveSYNPort), std::vector<uint16_t>{htons(8443)});

  Rig.ReportSyn(api::SYN_ATTACKER_DATA{3, htons(8080)});
  // The report arrives through this thread's loop, so the loop has to be pumped. The lock is taken
  // anew for each check and released in between; holding it throughout would block the site from
  // adding its event.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(Sites["Shop"]->SynLock);
    return !Sites["Shop"]->SynEvents.empty();
  }));
  std::lock_guard<std::mutex> lock(Sites["Shop"]->SynLock);
  EXPECT_EQ(Sites["Shop"]->SynEvents, std::vector<std::string>{"http:3"});
}

// A content proxy's transparent mode through the container's driver client: the rule record
// (client network of kind 1), its removal, and the destination query, zero-filled and for TCP;
// the recording driver knows no connection, so the query fails.
TEST_F(NatPartsTest, TransparentProxyRuleAndQueryReachTheDriver) {
  Start(Rig.SocketPath);
  PacketDriverClient* driver = Container->Nat()->DriverClient();
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->SetProxyRedirectionRule(Address("192.168.1.0"), Address("255.255.255.0"),
                                              htons(80), Address("192.168.1.10"), htons(3128)));
  driver->RemoveProxyRedirectionRule(Address("192.168.1.0"), Address("255.255.255.0"), htons(80));
  // Adding and removing must describe the same client network and port, so both records go through
  // the same checks; the redirect target is checked for the added rule alone.
  for (const uint32_t code : {k::SetProxyRedirectionRule, k::RemoveProxyRedirectionRule}) {
    const auto rules = Rig.Stages.Records<api::PROXY_REDIRECTION_RULE>(code);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(+rules[0].ClientNetwork.Type, 1u);
    EXPECT_EQ(+rules[0].ClientNetwork.Address, Address("192.168.1.0"));
    EXPECT_EQ(+rules[0].ClientNetwork.Mask, Address("255.255.255.0"));
    EXPECT_EQ(+rules[0].DestPort, htons(80));
  }
  const auto set = Rig.Stages.Records<api::PROXY_REDIRECTION_RULE>(k::SetProxyRedirectionRule);
  EXPECT_EQ(+set[0].RedirectAddress, Address("192.168.1.10"));
  EXPECT_EQ(+set[0].RedirectPort, htons(3128));

  // Starts with a non-zero pattern, so a failed query that cleared the output or wrote to it would
  // be noticed.
  std::uint32_t destination = 0x01020304;
  EXPECT_FALSE(driver->GetProxyPortInfo(Address("192.168.1.77"), htons(50000), destination));
  EXPECT_EQ(destination, 0x01020304u) << "a failed query gives no address";
  const auto queries = Rig.Stages.Records<api::FWDRV_QUERY_FORWARD_DEST>(k::GetProxyPortInfo);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(+queries[0].Address, Address("192.168.1.77"));
  EXPECT_EQ(+queries[0].Port, htons(50000));
  EXPECT_EQ(+queries[0].AnswerAddress, 0u);
  EXPECT_EQ(+queries[0].AnswerPort, 0u);
  // 6 is the IP protocol number of TCP.
  EXPECT_EQ(+queries[0].Protocol, 6u);
}

TEST_F(NatPartsTest, WithoutTheDaemonEveryCommandAnswersTheAbsentDevice) {
  // The folder is new for this test, so nothing can be listening at this path.
  Start(Home + "/no-zvndis.sock");
  EXPECT_EQ(Container->Nat()->DriverClient(), nullptr);
  // One row per command. A responseType of "?" means that the type is not compared, only the
  // fields.
  const struct {
    const char* type;
    const char* data;
    std::map<std::string, std::string> fields;  // the whole data of the reply
    const char* responseType;
  } cases[] = {
      {"GET_NPAT_SETTINGS", "",
       {{"adapterList", ""}, {"NPATEnabled", "false"}, {"LANAdapter", ""}, {"blockedNATIPList", ""},
        {"defaultDNS", ""}, {"PATRules", ""}, {"fileLogsEnabled", "false"}, {"logRotationDay", "0"},
        {"logRotationHour", "0"}, {"logFile", ""}},
       "GET_NPAT_SETTINGS"},
      {"GET_NPAT_IP_LIST_PER_ADAPTER", "<LANAdapter>lan0</LANAdapter>",
       {{"warningMessage", "XML command processing error!"}}, "?"},
      {"SET_NPAT_SETTINGS",
       "<NPATEnabled>true</NPATEnabled><LANAdapter>lan0</LANAdapter><blockedNATIPList>192.0.2.9"
       "</blockedNATIPList><defaultDNS></defaultDNS>",
       {{"result", "true"}, {"errorMessage", "ZVNDIS driver not loaded!"}}, "SET_NPAT_SETTINGS"},
      {"SET_PAT_RULES", "<PATRules>203.0.113.5*80*192.0.2.2*80*TCP*1</PATRules>",
       {}, "SET_PAT_RULES"},
      {"GET_NPAT_COUNTERS", "", {{"uploadBytes", "0"}, {"downloadBytes", "0"}}, "GET_NPAT_COUNTERS"},
      {"SET_NPAT_LOG_SETTINGS",
       "<fileLogsEnabled>true</fileLogsEnabled><logFile>x.log</logFile><logRotationDay>1"
       "</logRotationDay><logRotationHour>1</logRotationHour>",
       {}, ""},
      {"GET_WANLB_SETTINGS", "", {{"adapterList", ""}, {"WANLBData", ""}}, "GET_WANLB_SETTINGS"},
      {"SET_WANLB_SETTINGS", "<WANLBData>wan0*203.0.113.5*1000</WANLBData>", {},
       "SET_WANLB_SETTINGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Reply reply = Send(c.type, c.data);
    // Compares the whole map, so an extra field fails the test just as a missing one does.
    EXPECT_EQ(reply.Fields, c.fields);
    if (std::string(c.responseType) != "?") {
      EXPECT_EQ(reply.Type, c.responseType);
    }
  }
  const Reply settings = Send("GET_NPAT_SETTINGS");  // nothing was stored by the commands
  EXPECT_EQ(settings.Fields.at("NPATEnabled"), "false");
  EXPECT_EQ(settings.Fields.at("fileLogsEnabled"), "false");
  EXPECT_EQ(settings.Fields.at("logFile"), "");
  // Destroyed before the file is read, so anything saved at shutdown would show as well. Admin
  // still points to the container, so no Send may follow.
  Container.reset();
  EXPECT_EQ(ReadIni().ReadString("NAT Settings", "Enabled", "<none>"), "<none>");
  // The rig was running on its own socket all the time, so an empty list shows that no command
  // went there instead.
  EXPECT_TRUE(Rig.Stages.Commands().empty());
}

}  // namespace
}  // namespace zv
