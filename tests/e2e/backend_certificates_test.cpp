// A site that checks its back ends' certificates, with TLS back ends whose certificates openssl
// made for the test: an expired one, a self-signed one, one issued for another name and a right
// one (by the test's authority, for the rule's host name and 127.0.0.1). Requests reach only the right one; the others get
// the 503 page and the log names each certificate's fault; and the latency probe checks the
// certificates as the requests do: only the right back end is counted up.
#include <algorithm>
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
  Make("ca", "/CN=Test Authority", "");
  const std::string byAuthority = "-CA '" + Home + "/ca.pem' -CAkey '" + Home + "/ca.key' ";
  MakeExpired("expired");
  Make("selfsigned", "/CN=127.0.0.1", "-addext subjectAltName=IP:127.0.0.1");
  Make("othername", "/CN=other.example", byAuthority + "-addext subjectAltName=DNS:other.example");
  // The requests name the rule's host to the back end (and check it), the probe the address.
  Make("right", "/CN=127.0.0.1", byAuthority + "-addext subjectAltName=DNS:right,IP:127.0.0.1");
  const struct {
    const char* Name;  // the certificate, the back end's name and the host its rule serves
    const char* Fault;  // what the log says of it; nullptr: the right one
  } servers[] = {
      {"expired", "certificate has expired"},
      {"selfsigned", "self-signed certificate"},
      {"othername", "certificate does not match the host name"},
      {"right", nullptr},
  };
  std::vector<std::unique_ptr<PythonBackend>> backends;
  std::string domains, list, settings, sections;
  int n = 0;
  for (const auto& s : servers) {
    const std::string base = Home + "/" + s.Name;
    backends.push_back(std::make_unique<PythonBackend>(s.Name, base + ".pem", base + ".key"));
    ASSERT_NE(backends.back()->Port(), 0) << s.Name;
    const std::string address = "127.0.0.1:" + std::to_string(backends.back()->Port());
    // The probe asks for "/echo" (200), the requests for the rule's paths.
    list += (list.empty() ? "" : ",") + address + "/*50*-2*128*0*0*https://" + address + "/echo";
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
      EXPECT_NE(answer.Head.find("X-Server: right\r\n"), std::string::npos) << answer.Head;
    } else {
      EXPECT_EQ(answer.Head.rfind("HTTP/1.1 503 ", 0), 0u) << answer.Head;
      EXPECT_EQ(answer.Head.find("X-Server:"), std::string::npos) << answer.Head;
    }
  }
  // The log names each refused certificate's fault (said once a minute per server).
  const std::string log = Stderr();
  for (const auto& s : servers) {
    if (s.Fault == nullptr) continue;
    SCOPED_TRACE(s.Name);
    const size_t line = log.find(":" + std::to_string(backends[&s - servers]->Port()) + "/ failed (");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.compare(log.find('(', line) + 1, std::string(s.Fault).size(), s.Fault), 0)
        << log.substr(line, 200);
  }
  EXPECT_EQ(log.find("Unknown Error"), std::string::npos) << log;

  // The probe of each server has come back (the started listener probes them at once): the
  // right one has its time, each other one -1 and failures.
  std::vector<std::vector<std::string>> probed;
  ASSERT_TRUE(Within(60s, [&] {
    probed.clear();
    const std::string data =
        Field(SendCommand("GET_SERVERS_DATA", "<serverName>Shop</serverName>"), "serversData");
    for (const std::string& item : platform::ParseCommaText(data)) {
      std::vector<std::string> parts;
      std::stringstream fields(item);
      for (std::string part; std::getline(fields, part, '*');) parts.push_back(part);
      if (parts.size() < 6 || parts[2] == "-2") return false;
      probed.push_back(parts);
    }
    return probed.size() == std::size(servers);
  }));
  for (const auto& parts : probed) {
    SCOPED_TRACE(parts[0]);
    const size_t s = static_cast<size_t>(
        std::find_if(backends.begin(), backends.end(),
                     [&](const auto& b) {
                       return parts[0].find(":" + std::to_string(b->Port()) + "/") != std::string::npos;
                     }) -
        backends.begin());
    ASSERT_LT(s, std::size(servers));
    if (servers[s].Fault == nullptr) {
      EXPECT_GE(std::stoi(parts[2]), 0);
    } else {
      EXPECT_EQ(parts[2], "-1") << servers[s].Name;
      EXPECT_GE(std::stoi(parts[5]), 1) << servers[s].Name;
    }
  }
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
