// The dynamic-DNS and upstream-proxy commands through a running engine: domains added, set and
// read back, the update request the (fake) service receives, and every change kept across a
// restart.
#include <thread>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

using WanCommandsTest = EngineProcessTest;

// Two engine runs share one Home folder: the first makes the changes and the second must read them
// back from disk. The final deletion is checked in the settings file itself, after the second run
// has stopped.
TEST_F(WanCommandsTest, DomainsAndUpstreamProxyPersistAndUpdatesReachTheService) {
  const int fakePort = FreePorts().first;
  const std::string log = Home + "/fake-requests.txt";
  // The fake is told where to write its log, and that file is how the test later sees what the
  // engine sent.
  ChildProcess fake({"python3", std::string(ZV_SOURCE_ROOT) + "/tests/fixtures/wan_fake.py",
                     std::to_string(fakePort), log},
                    {}, Home + "/fake-stderr.txt");
  ASSERT_TRUE(WaitForPort(fakePort));
  const std::string base = "http://127.0.0.1:" + std::to_string(fakePort);
  // The configured address has no path, so the "/nic/update" and the query expected below are the
  // engine's own work. LastWANIP differs from the manual address set later, so the request shows
  // which of the two was used.
  WriteAdminSection("[DynamicDNS]\nDynDNSUpdateURL=" + base + "\nLastWANIP=203.0.113.7\n");
  auto engine = StartReadyEngine();

  EXPECT_EQ(Field(SendCommand("ADD_DYN_DNS_DOMAIN", "<dynamicDNSDomainName>a.example.com</dynamicDNSDomainName>"), "result"), "true");
  EXPECT_EQ(Field(SendCommand("GET_DYNAMIC_DNS_DOMAINS"), "dynamicDNSDomainList"), "a.example.com");
  // A manual address: the update goes out at once with it.
  const std::string set = SendCommand("SET_DYNAMIC_DNS_PARAMETERS",
      "<dynamicDNSDomainName>a.example.com</dynamicDNSDomainName><userName>user</userName>"
      "<password>p&amp;w</password><dynamicDNSType>0</dynamicDNSType>"
      "<autoDetectWANIP>false</autoDetectWANIP><manualDYNDNSEnabled>198.51.100.9</manualDYNDNSEnabled>");
  // The reply says only that connecting has begun; the request itself arrives later, hence the
  // polling below.
  EXPECT_NE(Field(set, "dynDNSStatus").find("Connecting to update server"), std::string::npos) << set;
  std::string requests;
  // Up to 200 waits of 50 ms, about 10 s, ending at the first text in the log. If nothing comes,
  // the text stays empty and the comparison below fails instead of the test hanging.
  for (int i = 0; i < 200 && requests.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    requests = ReadFile(log);
  }
  EXPECT_EQ(requests,
            "REQ /nic/update?system=dyndns&wildcards=nochg&hostname=a.example.com&myip=198.51.100.9 "
            "AUTH=Basic dXNlcjpwJnc=\n");

  EXPECT_EQ(Field(SendCommand("SET_HTTP_CLIENT_PROXY_DATA",
                       "<proxyEnabled>True</proxyEnabled><ip>127.0.0.1</ip><port>3128</port>"
                       "<username>up</username><password>secret</password>"), "result"), "true");
  // The first engine has to be stopped before another starts on the same Home folder, so a failed
  // stop ends the test here.
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  engine = StartReadyEngine();
  const std::string params = SendCommand("GET_DYNAMIC_DNS_PARAMETERS", "<dynamicDNSDomainName>a.example.com</dynamicDNSDomainName>");
  EXPECT_EQ(Field(params, "userName"), "user");
  EXPECT_EQ(Field(params, "dynamicDNSType"), "0");
  EXPECT_EQ(Field(params, "autoDetectWANIP"), "false");
  EXPECT_EQ(Field(params, "manualDYNDNSEnabled"), "198.51.100.9");
  const std::string proxy = SendCommand("GET_HTTP_CLIENT_PROXY_DATA", "<result>true</result>");
  // Sent as "True" and read back as "true": the reply gives the engine's own spelling, not the
  // client's text.
  EXPECT_EQ(Field(proxy, "proxyEnabled"), "true");
  EXPECT_EQ(Field(proxy, "port"), "3128");
  EXPECT_EQ(Field(SendCommand("DELETE_DYN_DNS_DOMAIN", "<dynamicDNSDomainName>a.example.com</dynamicDNSDomainName>"), "result"), "true");
  EXPECT_EQ(Field(SendCommand("GET_DYNAMIC_DNS_DOMAINS"), "dynamicDNSDomainList"), "");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  // The empty default keeps a missing key apart from a stored zero: deleting the last domain must
  // leave a written "0".
  EXPECT_EQ(ini.ReadString("DynamicDNS", "DomainCount", ""), "0");
  EXPECT_EQ(ini.ReadString("ServerData", "ProxyIP", ""), "127.0.0.1");
}

// The account data goes over https only to a service whose certificate a trusted authority
// issued for the address asked: a self-signed certificate, or one issued for another name, gets
// no request at all (the test's authority is trusted through SSL_CERT_FILE).
TEST_F(WanCommandsTest, AnUpdateGoesOnlyToAServiceWhoseCertificateIsTrustedForItsAddress) {
  // Writes name.key and name.pem into Home. Without a -CA option in the extra text, openssl signs
  // the certificate with its own key; the text goes through bash so that it splits into separate
  // arguments.
  const auto make = [&](const std::string& name, const std::string& subject,
                        const std::string& extra) {
    const std::string base = Home + "/" + name;
    const ProcessResult made = RunClient(
        {"bash", "-c",
         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
         "-keyout '" + base + ".key' -out '" + base + ".pem' -subj '" + subject + "' " + extra},
        20s);
    ASSERT_EQ(made.ExitCode, 0) << name;
  };
  // The authority comes first, because its key and certificate sign two of the three made below.
  make("ca", "/CN=Test Authority", "");
  const std::string byAuthority = "-CA '" + Home + "/ca.pem' -CAkey '" + Home + "/ca.key' ";
  // Each bad certificate is wrong in one respect only. This one names the right address but has no
  // trusted issuer; the next has the trusted issuer but another name. A check that skipped either
  // half would let one of them through.
  make("self-signed", "/CN=127.0.0.1", "-addext subjectAltName=IP:127.0.0.1");
  make("other-name", "/CN=other.example", byAuthority + "-addext subjectAltName=DNS:other.example");
  make("right", "/CN=127.0.0.1", byAuthority + "-addext subjectAltName=IP:127.0.0.1");
  // One fake service per provider type: DynDNS, No-IP, TZO.
  const struct {
    // Also the base name of the service's .pem, .key and .log files in Home.
    const char* Certificate;
    const char* Setting;
    bool Reached;
  } Services[] = {{"self-signed", "DynDNSUpdateURL", false},
                  {"other-name", "NoIPUpdateURL", false},
                  {"right", "TZOUpdateURL", true}};
  std::vector<std::unique_ptr<ChildProcess>> fakes;
  std::string settings = "[DynamicDNS]\n";
  for (const auto& service : Services) {
    const int port = FreePorts().first;
    const std::string base = Home + "/" + service.Certificate;
    fakes.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", std::string(ZV_SOURCE_ROOT) + "/tests/fixtures/wan_fake.py",
                                 std::to_string(port), base + ".log", base + ".pem", base + ".key"},
        std::map<std::string, std::string>{}, Home + "/fake-stderr.txt"));
    // Waiting inside the loop means this port is already taken when the next service picks its
    // own.
    ASSERT_TRUE(WaitForPort(port));
    settings += std::string(service.Setting) + "=https://127.0.0.1:" + std::to_string(port) + "\n";
  }
  WriteAdminSection(settings);
  auto engine = StartReadyEngine({{"SSL_CERT_FILE", Home + "/ca.pem"}});
  // The number is both the dynamicDNSType sent and the index into Services, so the order of that
  // table must follow the provider types.
  for (int type = 0; type < 3; ++type) {
    const std::string domain = "<dynamicDNSDomainName>d" + std::to_string(type) +
                               ".example.com</dynamicDNSDomainName>";
    SendCommand("ADD_DYN_DNS_DOMAIN", domain);
    SendCommand("SET_DYNAMIC_DNS_PARAMETERS",
                domain + "<userName>user</userName><password>pw</password><dynamicDNSType>" +
                    std::to_string(type) +
                    "</dynamicDNSType><autoDetectWANIP>false</autoDetectWANIP>"
                    "<manualDYNDNSEnabled>198.51.100.9</manualDYNDNSEnabled>");
  }
  for (int type = 0; type < 3; ++type) {
    SCOPED_TRACE(Services[type].Certificate);
    const std::string domain = "<dynamicDNSDomainName>d" + std::to_string(type) +
                               ".example.com</dynamicDNSDomainName><lastReadTime></lastReadTime>";
    // The update has ended once its outcome is in the status log.
    std::string status;
    // Either outcome ends the wait, so a wrong one fails at once in the checks below rather than
    // after 400 waits of 50 ms, about 20 s. Replies are appended, so an outcome is found even if
    // it comes among other lines.
    for (int i = 0; i < 400 && status.find("IP updated") == std::string::npos &&
                    status.find("! Host is unreachable") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
      status += Field(SendCommand("GET_DYNAMIC_DNS_STATUS", domain), "dynDNSStatus");
    }
    // Read only after the outcome is known: an empty log before that would prove nothing.
    const std::string requests = ReadFile(Home + "/" + Services[type].Certificate + ".log");
    if (Services[type].Reached) {
      EXPECT_NE(status.find("IP updated"), std::string::npos) << status;
      EXPECT_NE(requests.find("tzokey=pw"), std::string::npos) << requests;
    } else {
      // A refused certificate is reported in the same words as a host that cannot be reached.
      EXPECT_NE(status.find("! Host is unreachable"), std::string::npos) << status;
      EXPECT_EQ(requests, "");
    }
  }
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
}

// A value the settings file cannot hold on its line (a line break, or a password whose stored,
// byte-inverted form holds one: U+80000's first byte inverts to CR) is refused and nothing
// changes, instead of a reply "true" for a password lost at the next start, or every later save
// of the section failing until the engine stops (and with it what was changed meanwhile).
TEST_F(WanCommandsTest, AValueTheSettingsFileCannotHoldIsRefused) {
  // A loopback address, so the update settings tried here cannot lead to a real service.
  WriteAdminSection("[DynamicDNS]\nDynDNSUpdateURL=http://127.0.0.1:1\n");
  auto engine = StartReadyEngine();
  // 0xF2 inverted is 0x0D, the CR, while each 0x80 becomes a harmless 0x7F. The letter after the
  // last escape must not be a hex digit, or the compiler would read it as part of the escape.
  const std::string unstorable = "p\xF2\x80\x80\x80w";

  // The known good state that every refused command below must leave as it is.
  ASSERT_EQ(Field(SendCommand("SET_HTTP_CLIENT_PROXY_DATA",
                              "<proxyEnabled>false</proxyEnabled><ip>127.0.0.1</ip><port>3128</port>"
                              "<username>up</username><password>old</password>"), "result"), "true");
  // Likewise a line break in any other value (every later save of the engine's settings failed).
  for (const std::string& values :
       {"<ip>127.0.0.2</ip><port>8000</port><username>new</username><password>" + unstorable,
        std::string("<ip>127.0.0.2&#13;&#10;x=1</ip><port>8000</port><username>new</username><password>n"),
        std::string("<ip>127.0.0.2</ip><port>80&#10;00</port><username>new</username><password>n"),
        std::string("<ip>127.0.0.2</ip><port>8000</port><username>n&#13;ew</username><password>n")}) {
    // Each entry stops inside its password element, which the command below closes. One value per
    // entry is bad and the others are new and storable, so a partial store would show after the
    // restart.
    SCOPED_TRACE(values);
    EXPECT_EQ(Field(SendCommand("SET_HTTP_CLIENT_PROXY_DATA",
                                "<proxyEnabled>true</proxyEnabled>" + values + "</password>"),
                    "result"), "false");
    // Asked after every refusal, so a failing save is tied to the values that caused it.
    EXPECT_EQ(Field(SendCommand("CHECK_CONNECTION"), "result"), "true") << "a save failed";
  }

  const std::string domain = "<dynamicDNSDomainName>a.example.com</dynamicDNSDomainName>";
  ASSERT_EQ(Field(SendCommand("ADD_DYN_DNS_DOMAIN", domain), "result"), "true");
  const std::string set = SendCommand("SET_DYNAMIC_DNS_PARAMETERS",
      domain + "<userName>user</userName><password>" + unstorable + "</password>"
      "<dynamicDNSType>0</dynamicDNSType><autoDetectWANIP>false</autoDetectWANIP>"
      "<manualDYNDNSEnabled>198.51.100.9</manualDYNDNSEnabled>");
  // Here the refusal is read from the status text, not from a "result" field.
  EXPECT_NE(Field(set, "dynDNSStatus").find("password cannot be stored"), std::string::npos) << set;
  // A second domain is added after the refusal to show that the section can still be saved; the
  // restart below proves that it was.
  EXPECT_EQ(Field(SendCommand("ADD_DYN_DNS_DOMAIN",
                              "<dynamicDNSDomainName>b.example.com</dynamicDNSDomainName>"), "result"),
            "true");

  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  engine = StartReadyEngine();
  const std::string proxy = SendCommand("GET_HTTP_CLIENT_PROXY_DATA", "<result>true</result>");
  EXPECT_EQ(Field(proxy, "proxyEnabled"), "false");
  EXPECT_EQ(Field(proxy, "ip"), "127.0.0.1");
  EXPECT_EQ(Field(proxy, "password"), "old");
  EXPECT_EQ(Field(SendCommand("GET_DYNAMIC_DNS_DOMAINS"), "dynamicDNSDomainList"),
            "a.example.com,b.example.com");
  const std::string params = SendCommand("GET_DYNAMIC_DNS_PARAMETERS", domain);
  // The user name was storable, yet it is empty too: one bad value refuses the whole command,
  // while the domain added before it stays.
  EXPECT_EQ(Field(params, "userName"), "");
  EXPECT_EQ(Field(params, "password"), "");
}

}  // namespace
}  // namespace zv::e2e
