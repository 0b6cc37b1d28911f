// A site that checks its back ends' certificates, with TLS back ends whose certificates openssl
// made for the test: an expired one, a self-signed one, one issued for another name and right
// ones (by the test's authority, for the rule's host name, with and without 127.0.0.1).
// Requests reach only the right ones; the others get the 503 page and the log names each
// certificate's fault. The latency probe refuses the same expired and untrusted certificates,
// and checks the name only where its URL names the server by a host name: a probe URL with the
// server's address cannot know the name a request checks (its Host), so a right certificate
// that does not name the address keeps its server in use.
#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vcl/string_list.h"
#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class BackendCertificatesTest : public EngineProcessTest {
 protected:
  // A key and certificate `name`.key/.pem in Home: `subject`, `extra` options of openssl req.
  void Make(const std::string& name, const std::string& subject, const std::string& extra) {
    const std::string base = Home + "/" + name;
    const ProcessResult made = RunClient(
        {"bash", "-c",
         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
         "-keyout '" + base + ".key' -out '" + base + ".pem' -subj '" + subject + "' " + extra +
             " 2>&1"},
        20s);
    ASSERT_EQ(made.ExitCode, 0) << name << ": " << made.Output;
  }
  // The test's authority.
  void MakeAuthority() { Make("ca", "/CN=Test Authority", ""); }
  // A certificate by the test's authority for the subject alternative names `names`.
  void MakeByAuthority(const std::string& name, const std::string& names) {
    Make(name, "/CN=" + name,
         "-CA '" + Home + "/ca.pem' -CAkey '" + Home + "/ca.key' -addext subjectAltName=" + names);
  }
  // The servers' entries as GET_SERVERS_DATA gives them (fields split at "*"), once every
  // server's probe has come back and `ready` holds for every entry; empty after 60 s.
  std::vector<std::vector<std::string>> ProbedServers(
      size_t count, const std::function<bool(const std::vector<std::string>&)>& ready) {
    std::vector<std::vector<std::string>> probed;
    const bool came = Within(60s, [&] {
      probed.clear();
      const std::string data =
          Field(SendCommand("GET_SERVERS_DATA", "<serverName>Shop</serverName>"), "serversData");
      for (const std::string& item : platform::ParseCommaText(data)) {
        std::vector<std::string> parts;
        std::stringstream fields(item);
        for (std::string part; std::getline(fields, part, '*');) parts.push_back(part);
        if (parts.size() < 6 || parts[2] == "-2" || !ready(parts)) return false;
        probed.push_back(parts);
      }
      return probed.size() == count;
    });
    if (!came) probed.clear();
    return probed;
  }
  // A certificate for 127.0.0.1 and the name "expired" issued by the test's authority, expired
  // a day ago.
  void MakeExpired(const std::string& name) {
    const std::string base = Home + "/" + name;
    const ProcessResult made = RunClient(
        {"bash", "-c",
         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + base +
             ".key' -out '" + base + ".csr' -subj /CN=127.0.0.1 2>&1 && printf "
             "'subjectAltName=DNS:expired,IP:127.0.0.1' > '" + base + ".ext' && openssl x509 -req -in '" +
             base + ".csr' -CA '" + Home + "/ca.pem' -CAkey '" + Home + "/ca.key' -days -1 "
             "-extfile '" + base + ".ext' -out '" + base + ".pem' 2>&1"},
        20s);
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  }
};

TEST_F(BackendCertificatesTest, OnlyTheRightCertificatePassesTheRequestsAndTheProbe) {
  MakeAuthority();
  MakeExpired("expired");
  Make("selfsigned", "/CN=127.0.0.1", "-addext subjectAltName=IP:127.0.0.1");
  MakeByAuthority("othername", "DNS:other.example");
  // The requests name the rule's host to the back end (and check it); the probes name the
  // address, or "localhost" where the name is to be checked.
  MakeByAuthority("right", "DNS:right,IP:127.0.0.1");
  MakeByAuthority("dnsonly", "DNS:dnsonly");
  const char* const certificateByName = "certificate does not match the host name";
  const struct {
    const char* Name;        // the certificate, the back end's name and the host its rule serves
    const char* Fault;       // what the log says of it for a request; nullptr: the right one
    const char* ProbeHost;   // the host of its probe URL
    const char* ProbeFault;  // what the log says of its probe; nullptr: the probe passes
  } servers[] = {
      {"expired", "certificate has expired", "127.0.0.1", "certificate has expired"},
      {"selfsigned", "self-signed certificate", "127.0.0.1", "self-signed certificate"},
      {"othername", certificateByName, "localhost", certificateByName},
      {"right", nullptr, "127.0.0.1", nullptr},
      {"dnsonly", nullptr, "127.0.0.1", nullptr},
  };
  std::vector<std::unique_ptr<PythonBackend>> backends;
  std::string domains, list, settings, sections;
  int n = 0;
  for (const auto& s : servers) {
    const std::string base = Home + "/" + s.Name;
    backends.push_back(std::make_unique<PythonBackend>(s.Name, base + ".pem", base + ".key"));
    ASSERT_NE(backends.back()->Port(), 0) << s.Name;
    const std::string port = std::to_string(backends.back()->Port());
    const std::string address = "127.0.0.1:" + port;
    // The probe asks for "/echo" (200), the requests for the rule's paths.
    list += (list.empty() ? "" : ",") + address + "/*50*-2*128*0*0*https://" + s.ProbeHost + ":" +
            port + "/echo";
    settings += std::string(settings.empty() ? "" : ",") + "Yes***1*ca.pem*0***0*0****";
    domains += "Domain" + std::to_string(n++) + "=*://" + s.Name + "/\n";
    sections += std::string("[HTTPServerData-*://") + s.Name + "/]\nTargetServers=ssl://" +
                address + "/\n";
  }
  ASSERT_EQ(ProgramFolder, Home);  // "ca.pem", named without a folder, is the program folder's
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\nDomain Count=" + std::to_string(n) + "\n" + domains +
                "Servers=" + list + "\nSettings=" + settings +
                "\nMax Failure Limit=100000\nTargetServers=\n" + sections);
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  for (const auto& s : servers) {
    SCOPED_TRACE(s.Name);
    const SiteAnswer answer = CurlSite(s.Name, "/echo");
    if (s.Fault == nullptr) {
      EXPECT_NE(answer.Head.find("X-Server: " + std::string(s.Name) + "\r\n"), std::string::npos)
          << answer.Head;
    } else {
      EXPECT_EQ(answer.Head.rfind("HTTP/1.1 503 ", 0), 0u) << answer.Head;
      EXPECT_EQ(answer.Head.find("X-Server:"), std::string::npos) << answer.Head;
    }
  }
  // The log names each refused certificate's fault (said once a minute per server).
  std::string log = Stderr();
  for (const auto& s : servers) {
    if (s.Fault == nullptr) continue;
    SCOPED_TRACE(s.Name);
    const size_t line = log.find(":" + std::to_string(backends[&s - servers]->Port()) + "/ failed (");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.compare(log.find('(', line) + 1, std::string(s.Fault).size(), s.Fault), 0)
        << log.substr(line, 200);
  }
  EXPECT_EQ(log.find("Unknown Error"), std::string::npos) << log;

  // The probes come back at the listener's start and every 16 s: wait for the second round,
  // where each refused server has failed twice. A passing server has its time, a refused one -1
  // and its failures.
  const auto serverOf = [&](const std::vector<std::string>& parts) {
    for (size_t i = 0; i < backends.size(); ++i) {
      const std::string port = ":" + std::to_string(backends[i]->Port()) + "/";
      if (parts[0].find(port) != std::string::npos) return i;
    }
    return backends.size();
  };
  const auto probed = ProbedServers(std::size(servers), [&](const std::vector<std::string>& parts) {
    const size_t s = serverOf(parts);
    return s < std::size(servers) && (servers[s].ProbeFault == nullptr || std::stoi(parts[5]) >= 2);
  });
  ASSERT_EQ(probed.size(), std::size(servers))
      << "waited 60 s for every probe, and a second failure of each refused server; "
      << Field(SendCommand("GET_SERVERS_DATA", "<serverName>Shop</serverName>"), "serversData");
  log = Stderr();
  for (const auto& parts : probed) {
    const size_t s = serverOf(parts);
    ASSERT_LT(s, std::size(servers));
    SCOPED_TRACE(servers[s].Name);
    const std::string probeURL = std::string("https://") + servers[s].ProbeHost + ":" +
                                 std::to_string(backends[s]->Port()) + "/echo";
    const std::string said =
        "Site Shop: the probe of the back-end server " + probeURL + " failed (";
    if (servers[s].ProbeFault == nullptr) {
      EXPECT_GE(std::stoi(parts[2]), 0);
      EXPECT_EQ(parts[5], "0");
      EXPECT_EQ(StderrLinesWith(said), 0) << log;
    } else {
      EXPECT_EQ(parts[2], "-1");
      // Said once, not at every probe.
      EXPECT_EQ(StderrLinesWith(said + servers[s].ProbeFault + ")"), 1) << log;
    }
  }
  ExpectCleanStop(engine);
}

// A pool entry 127.0.0.1:P whose certificate names only the name its rule sends: at the default
// probe URL (the address), the probe passes, and with a failure limit of one the server stays in
// use once the probes are back.
TEST_F(BackendCertificatesTest, AProbeByAddressKeepsABackEndWhoseCertificateNamesTheHostInUse) {
  MakeAuthority();
  MakeByAuthority("dnsonly", "DNS:dnsonly");
  PythonBackend backend("dnsonly", Home + "/dnsonly.pem", Home + "/dnsonly.key");
  ASSERT_NE(backend.Port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(backend.Port());
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\nDomain Count=1\nDomain0=*://dnsonly/\nServers=" + address +
                "/*50*-2*128*0*0*https://" + address +
                "/echo\nSettings=Yes***1*ca.pem*0***0*0****\nMax Failure Limit=1\nTargetServers="
                "\n[HTTPServerData-*://dnsonly/]\nTargetServers=ssl://" + address + "/\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  const auto probed = ProbedServers(1, [](const std::vector<std::string>&) { return true; });
  ASSERT_EQ(probed.size(), 1u) << "waited 60 s for the probe to come back";
  EXPECT_GE(std::stoi(probed[0][2]), 0) << probed[0][0];
  EXPECT_EQ(probed[0][5], "0") << probed[0][0];
  const SiteAnswer answer = CurlSite("dnsonly", "/echo");
  EXPECT_NE(answer.Head.find("X-Server: dnsonly\r\n"), std::string::npos) << answer.Head;
  EXPECT_EQ(StderrLinesWith("the probe of the back-end server"), 0) << Stderr();
  ExpectCleanStop(engine);
}

// A catch-all rule to one back end whose certificate names only "dnsonly", checked against the
// Host each request sends: requests for a name the certificate lacks get the 503 page and
// leave the server's failure count alone (any client can send such a name), and the log says
// so once, naming the server, the name and the fault. A back end whose certificate has expired
// is taken out by its latency probe alone: with the default failure limit (3), by the third
// round, its own requests' refused handshakes counting nothing either.
TEST_F(BackendCertificatesTest, ANameAClientSendsNeverTakesABackEndOutOfUse) {
  MakeAuthority();
  MakeByAuthority("dnsonly", "DNS:dnsonly");
  MakeExpired("expired");
  PythonBackend dnsonly("dnsonly", Home + "/dnsonly.pem", Home + "/dnsonly.key");
  PythonBackend expired("expired", Home + "/expired.pem", Home + "/expired.key");
  ASSERT_NE(dnsonly.Port(), 0);
  ASSERT_NE(expired.Port(), 0);
  const std::string good = "127.0.0.1:" + std::to_string(dnsonly.Port());
  const std::string bad = "127.0.0.1:" + std::to_string(expired.Port());
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\nDomain Count=2\nDomain0=*://expired/\nDomain1=*://*\nServers=" +
                good + "/*50*-2*128*0*0*https://" + good + "/echo," + bad +
                "/*50*-2*128*0*0*https://" + bad +
                "/echo\nSettings=Yes***1*ca.pem*0***0*0****,Yes***1*ca.pem*0***0*0****\n"
                "TargetServers=ssl://" + good + "/\n[HTTPServerData-*://expired/]\nTargetServers=ssl://" +
                bad + "/\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  // Each request asks for a URL of its own: none is answered from the cache.
  int asked = 0;
  const auto served = [&](const std::string& host) {
    return CurlSite(host, "/echo?" + std::to_string(++asked)).Head.find("X-Server: dnsonly\r\n") !=
           std::string::npos;
  };
  const auto unavailable = [&](const std::string& host) {
    const SiteAnswer answer = CurlSite(host, "/echo?" + std::to_string(++asked));
    return answer.Head.rfind("HTTP/1.1 503 ", 0) == 0 &&
           answer.Body.find("Target Server Unavailable") != std::string::npos;
  };
  EXPECT_TRUE(served("dnsonly")) << Stderr();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(unavailable("evil.example")) << i;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(unavailable("expired")) << i;
  EXPECT_TRUE(served("dnsonly")) << Stderr();

  // Each probe round adds a failure to the expired server: out of use at the third.
  const auto probed = ProbedServers(2, [&](const std::vector<std::string>& parts) {
    return parts[0].rfind(good + "/", 0) == 0 ? std::stoi(parts[2]) >= 0
                                               : std::stoi(parts[5]) >= 3;
  });
  ASSERT_EQ(probed.size(), 2u)
      << "waited 60 s for three probe rounds; "
      << Field(SendCommand("GET_SERVERS_DATA", "<serverName>Shop</serverName>"), "serversData");
  for (const auto& parts : probed) {
    SCOPED_TRACE(parts[0]);
    if (parts[0].rfind(good + "/", 0) == 0) {
      EXPECT_EQ(parts[5], "0");
    } else {
      EXPECT_EQ(parts[2], "-1");
      EXPECT_EQ(parts[5], "3") << "the probes' failures alone";
    }
  }
  EXPECT_TRUE(served("dnsonly")) << Stderr();
  EXPECT_TRUE(unavailable("expired"));

  // One line a minute per server, naming it, the name asked and the fault.
  const struct {
    const char* Name;
    std::string Server;
    const char* Fault;
  } said[] = {
      {"evil.example", good, "certificate does not match the host name"},
      {"expired", bad, "certificate has expired"},
  };
  for (const auto& s : said) {
    SCOPED_TRACE(s.Name);
    const std::string name = std::string("for the name \"") + s.Name + "\"";
    EXPECT_EQ(StderrLinesWith(name), 1) << Stderr();
    EXPECT_EQ(StderrLinesWith("the back-end server ssl://" + s.Server + "/ failed (" + s.Fault +
                              ") in the TLS handshake of a request " + name),
              1)
        << Stderr();
  }
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
