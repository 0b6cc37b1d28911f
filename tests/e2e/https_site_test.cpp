// A site's HTTPS listener in the real engine, seen by openssl s_client and curl: each server name
// gets its own certificate and an unknown or absent one the default "*" certificate, sessions
// resume under the name they were made for only, TLS 1.0 and 1.1 are refused, requests reach the
// back end, certificates and signing requests made by administration commands work at once
// without the plain-HTTP listener noticing, and a key that does not load keeps only the HTTPS
// listener from starting.
#include <sys/stat.h>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

class HttpsSiteTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    const std::array<int, 3> ports = FreePortSet<3>();
    SitePort = ports[0];
    SiteTlsPort = ports[1];
    BackendPort = ports[2];
    for (const char* name : {"star.example.com", "a.example.com", "b.example.com"}) {
      ASSERT_TRUE(MakeTestCertificate(Home + "/" + name, name)) << name;
    }
    ASSERT_EQ(
        std::system(
            ("mkdir -p '" + Home + "/www' && printf hello > '" + Home + "/www/hello.txt'").c_str()),
        0);
  }

  // "ZV.ini" naming the one site "Shop", and Shop's file: both listeners on loopback, its
  // default rule forwarding to the back end, logging to "access.log", and `tls` added.
  void WriteShop(const std::string& tls) {
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
    const std::string backend = "127.0.0.1:" + std::to_string(BackendPort);
    platform::TMemIniFile site(Home + "/ZV - Shop.ini");
    site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                 std::to_string(SitePort) + "\nSecureWebServerPort=" + std::to_string(SiteTlsPort) +
                 "\nRunWebServerNextTime=1\nRunSecureWebServerNextTime=1\n"
                 "[HTTPServerData]\nDomain Count=1\nDomain0=*://*\n"
                 "Servers=" +
                 backend + "/*50*-2*128*0*0*http://" + backend +
                 "/\n"
                 "Settings=No***0**0***0*0****\nTargetServers=http://" +
                 backend +
                 "/\n"
                 "FileLoggingEnabled=1\nHTTPLogFile=" +
                 Home + "/access.log\n" + tls);
    site.UpdateFile();
  }
  // The three domains of the test: "*" and two names, each with its own certificate.
  std::string ThreeDomains() const {
    std::string text =
        "[EncryptionSettings]\nSNIDomainCount=3\nSNIDomainName0=*\n"
        "SNIDomainName1=A.Example.com\nSNIDomainName2=b.example.com\n";
    for (const auto& [section, file] :
         {std::pair<const char*, const char*>{"*", "star.example.com"},
          {"a.example.com", "a.example.com"},
          {"b.example.com", "b.example.com"}}) {
      text += std::string("[SNIDomain-") + section + "]\nCertFile=" + Home + "/" + file +
              ".pem\nPrivateKey=" + Home + "/" + file + ".key\n";
    }
    return text;
  }
  std::unique_ptr<ChildProcess> StartBackend() {
    auto backend = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(BackendPort),
                                 "--bind", "127.0.0.1", "--directory", Home + "/www"},
        std::map<std::string, std::string>{}, Home + "/backend-stderr.txt");
    EXPECT_TRUE(WaitForPort(BackendPort));
    return backend;
  }

  // openssl s_client against the site's HTTPS listener (or another port) with `options`, its
  // standard input from `input`; standard output and error together.
  ProcessResult Handshake(const std::string& options, const std::string& input = "", int port = 0) {
    const std::string command = "printf '" + input + "' | openssl s_client -connect 127.0.0.1:" +
                                std::to_string(port != 0 ? port : SiteTlsPort) + " " + options +
                                " 2>&1";
    return RunClient({"bash", "-c", command}, 20s);
  }
  // The subject line of the certificate the listener presented for `options`.
  std::string PeerSubject(const std::string& options, int port = 0) {
    const std::string output = Handshake(options, "", port).Output;
    const std::size_t at = output.find("subject=");
    return at == std::string::npos ? "none: " + output
                                   : output.substr(at, output.find('\n', at) - at);
  }
  // The data of a request that creates a key: every field of the request types, empty unless
  // given in `fields` (XML element text).
  static std::string KeyRequest(const std::map<std::string, std::string>& fields) {
    std::string data;
    for (const char* name :
         {"SNIDomain", "commonName", "countryCode", "state", "city", "contactEmail", "keySize",
          "organization", "organizationUnit", "assignCertToServer", "certFile", "privateKey"}) {
      const auto given = fields.find(name);
      data += std::string("<") + name + ">" + (given != fields.end() ? given->second : "") + "</" +
              name + ">";
    }
    return data;
  }
  // The data of RPROXY_SET_SNI_DOMAIN_SETTINGS.
  std::string DomainSettings(const std::string& domain, const std::string& certFile,
                             const std::string& keyFile) {
    return "<SNIDomain>" + domain + "</SNIDomain><certFile>" + certFile +
           "</certFile><privateKey>" + keyFile + "</privateKey><caFile></caFile><acceptedHosts>" +
           domain +
           "</acceptedHosts><useSSLv2>false</useSSLv2><useSSLv3>false</useSSLv3>"
           "<useTLSv1>true</useTLSv1>";
  }
  std::string Send(const std::string& type, const std::string& data) {
    const ProcessResult r = AdminCommand(type, "<serverName>Shop</serverName>" + data);
    EXPECT_EQ(r.ExitCode, 0) << type;
    return r.Output;
  }
  std::string HttpGet() {
    return RunClient({"curl", "-s", "--max-time", "10",
                      "http://127.0.0.1:" + std::to_string(SitePort) + "/hello.txt"},
                     15s)
        .Output;
  }
  std::string SiteKey(const std::string& section, const std::string& key) {
    const platform::TMemIniFile ini(Home + "/ZV - Shop.ini");
    return ini.ReadString(section, key, "<none>");
  }

  int SitePort = 0;
  int SiteTlsPort = 0;
  int BackendPort = 0;
};

TEST_F(HttpsSiteTest, EachNameGetsItsCertificateSessionsResumeAndOldProtocolsAreRefused) {
  WriteShop(ThreeDomains());
  auto backend = StartBackend();
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SiteTlsPort, 5s)) << Stderr();

  const struct {
    const char* Options;
    const char* Subject;
  } Cases[] = {
      {"-servername a.example.com", "CN = a.example.com"},
      {"-servername B.EXAMPLE.COM", "CN = b.example.com"},
      {"-servername c.example.net", "CN = star.example.com"},
      {"-noservername", "CN = star.example.com"},
  };
  for (const auto& c : Cases) {
    EXPECT_NE(PeerSubject(c.Options).find(c.Subject), std::string::npos) << c.Options;
  }

  // Resumption through the listener's session cache, with TLS 1.2 session ids and TLS 1.3: a
  // session is resumed under the name it was made for; made under one name and offered under
  // another, it gets a full handshake, and with it the certificate of the name asked for.
  const struct {
    const char* Made;     // options of the first handshake
    const char* Offered;  // options of the second one
    bool Resumed;
    const char* Subject;  // presented by the second handshake when it is a full one
  } Resumptions[] = {
      {"-servername a.example.com", "-servername A.Example.COM", true, nullptr},
      {"-servername a.example.com", "-servername b.example.com", false, "CN = b.example.com"},
      {"-servername a.example.com", "-noservername", false, "CN = star.example.com"},
      {"-noservername", "-servername a.example.com", false, "CN = a.example.com"},
      {"-servername c.example.net", "-servername b.example.com", false, "CN = b.example.com"},
  };
  // A request makes the client wait for the answer, and with it for a TLS 1.3 ticket.
  const std::string request = "GET /hello.txt HTTP/1.0\\r\\nHost: a.example.com\\r\\n\\r\\n";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    for (const auto& r : Resumptions) {
      SCOPED_TRACE(std::string(version) + " " + r.Made + " then " + r.Offered);
      const std::string session = Home + "/session";
      std::remove(session.c_str());
      const std::string options = std::string(version) + " -ign_eof ";
      const ProcessResult first = Handshake(options + r.Made + " -sess_out " + session, request);
      ASSERT_NE(first.Output.find("New, TLS"), std::string::npos) << first.Output;
      EXPECT_NE(first.Output.find("hello"), std::string::npos) << first.Output;
      const ProcessResult again = Handshake(options + r.Offered + " -sess_in " + session, request);
      EXPECT_EQ(again.Output.find("Reused, TLS") != std::string::npos, r.Resumed) << again.Output;
      EXPECT_NE(again.Output.find("hello"), std::string::npos) << again.Output;
      if (r.Subject != nullptr) {
        EXPECT_NE(again.Output.find(r.Subject), std::string::npos) << again.Output;
      }
    }
  }

  // The client offers the old protocols and the server refuses them.
  for (const char* version : {"-tls1", "-tls1_1"}) {
    const ProcessResult old = Handshake(std::string(version) + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_NE(old.ExitCode, 0) << old.Output;
    EXPECT_NE(old.Output.find("alert protocol version"), std::string::npos) << old.Output;
  }

  // A request over HTTPS reaches the back end.
  const std::string host = "shop.example.com:" + std::to_string(SiteTlsPort);
  const ProcessResult viaTls = RunClient({"curl", "-sk", "--max-time", "10", "--resolve",
                                          host + ":127.0.0.1", "https://" + host + "/hello.txt"},
                                         15s);
  EXPECT_EQ(viaTls.Output, "hello");
  // A client that asks for the close gets the whole answer and an orderly end (close_notify, then
  // the proxy's close) over TLS too.
  for (const char* closing : {"-HConnection: close", "--http1.0"}) {
    SCOPED_TRACE(closing);
    const ProcessResult closed =
        RunClient({"curl", "-sSk", "--max-time", "10", closing, "--resolve", host + ":127.0.0.1",
                   "https://" + host + "/hello.txt"},
                  15s);
    EXPECT_EQ(closed.ExitCode, 0) << closed.Output;
    EXPECT_EQ(closed.Output, "hello");
  }
  EXPECT_TRUE(StopEngine(engine));
  EXPECT_EQ(SiteKey("ServerData", "RunSecureWebServerNextTime"), "1");
  EXPECT_EQ(SiteKey("EncryptionSettings", "SNIDomainName1"), "a.example.com");
}

TEST_F(HttpsSiteTest, CommandsMakeCertificatesAndRequestsThatWorkAtOnce) {
  WriteShop(ThreeDomains());
  auto backend = StartBackend();
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SiteTlsPort, 5s)) << Stderr();
  ASSERT_EQ(HttpGet(), "hello");

  // A new name, then a certificate made for it and assigned: the next handshake shows it.
  EXPECT_EQ(
      Field(Send("RPROXY_ADD_SNI_DOMAIN", "<SNIDomain>New.Example.com</SNIDomain>"), "result"),
      "true");
  EXPECT_EQ(
      Field(Send("RPROXY_ADD_SNI_DOMAIN", "<SNIDomain>new.example.COM</SNIDomain>"), "result"),
      "false");
  const std::string created =
      Send("CREATE_CERTIFICATE", KeyRequest({{"SNIDomain", "NEW.example.com"},
                                             {"commonName", "new.example.com"},
                                             {"countryCode", "US"},
                                             {"organization", "Example"},
                                             {"keySize", "512"},
                                             {"certFile", "new.pem"},
                                             {"privateKey", "new.key"},
                                             {"assignCertToServer", "true"}}));
  EXPECT_EQ(Field(created, "result"), "true") << created;
  EXPECT_NE(PeerSubject("-servername new.example.com").find("CN = new.example.com"),
            std::string::npos);
  EXPECT_NE(PeerSubject("-servername a.example.com").find("CN = a.example.com"), std::string::npos);
  EXPECT_EQ(HttpGet(), "hello");
  struct stat key {};
  ASSERT_EQ(stat((Home + "/new.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const std::string text =
      RunClient({"openssl", "x509", "-in", Home + "/new.pem", "-noout", "-text"}, 10s).Output;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  // Browsers match the name against the subjectAltName only: it holds the common name, in the
  // IP form for an address; a folder that does not exist is an error the reply reports.
  const struct {
    const char* CommonName;
    const char* File;
    const char* AltName;  // nullptr: the command fails
  } made[] = {{"new.example.com", "new.pem", "DNS:new.example.com"},
              {"127.0.0.1", "ip.pem", "IP Address:127.0.0.1"},
              {"x.example.com", "no-such-folder/x.pem", nullptr}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.File);
    if (std::string(m.File) != "new.pem") {
      const std::string reply =
          Send("CREATE_ADMIN_CERTIFICATE", KeyRequest({{"commonName", m.CommonName},
                                                        {"certFile", m.File},
                                                        {"privateKey", "other.key"}}));
      EXPECT_EQ(Field(reply, "result"), m.AltName != nullptr ? "true" : "false") << reply;
      if (m.AltName == nullptr) {
        EXPECT_NE(Field(reply, "errorMessage").find("no-such-folder/x.pem"), std::string::npos)
            << reply;
        continue;
      }
    }
    const std::string ext = RunClient({"openssl", "x509", "-in", Home + "/" + m.File, "-noout",
                                       "-ext", "subjectAltName"},
                                      10s)
                                .Output;
    EXPECT_NE(ext.find(m.AltName), std::string::npos) << ext;
  }
  // Saved at once.
  EXPECT_EQ(SiteKey("SNIDomain-new.example.com", "CertFile"), Home + "/new.pem");
  EXPECT_EQ(Field(Send("RPROXY_GET_SNI_DOMAINS", ""), "SNIDomainList"),
            "*,a.example.com,b.example.com,new.example.com");
  EXPECT_EQ(Field(Send("RPROXY_GET_SNI_DOMAIN_SETTINGS", "<SNIDomain>c.example.net</SNIDomain>"),
                  "certFile"),
            Home + "/star.example.com.pem");

  // A signing request verifies with its own key.
  const std::string csr = Send("CREATE_CSR", KeyRequest({{"commonName", "shop.example.com"},
                                                         {"keySize", ""},
                                                         {"certFile", "shop.csr"},
                                                         {"privateKey", "shop.key"}}));
  EXPECT_EQ(Field(csr, "result"), "true") << csr;
  const ProcessResult verified = RunClient(
      {"bash", "-c", "openssl req -verify -noout -text -in '" + Home + "/shop.csr' 2>&1"}, 20s);
  EXPECT_EQ(verified.ExitCode, 0) << verified.Output;
  EXPECT_NE(verified.Output.find("verify OK"), std::string::npos) << verified.Output;
  EXPECT_NE(verified.Output.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(verified.Output.find("sha256WithRSAEncryption"), std::string::npos);
  const std::string badCsr = Send(
      "CREATE_CSR", KeyRequest({{"certFile", "no-such-folder/x.csr"}, {"privateKey", "x.key"}}));
  EXPECT_EQ(Field(badCsr, "result"), "false");
  EXPECT_EQ(Field(badCsr, "errorMessage"), "The Certificate Signing Request could not be created.");

  // A key that went away since the listener started: after the next certificate the listener
  // does not come back. The certificate is made and assigned all the same ("true"), the log says
  // why the listener is off, and the plain-HTTP listener goes on.
  ASSERT_EQ(std::remove((Home + "/b.example.com.key").c_str()), 0);
  const std::string again =
      Send("CREATE_CERTIFICATE", KeyRequest({{"SNIDomain", "new.example.com"},
                                             {"commonName", "new.example.com"},
                                             {"certFile", "new.pem"},
                                             {"privateKey", "new.key"},
                                             {"assignCertToServer", "true"}}));
  EXPECT_EQ(Field(again, "result"), "true") << again;
  EXPECT_EQ(StderrLinesWith("CREATE_CERTIFICATE for site \"Shop\": the change is stored, but the "
                            "HTTPS listener did not start again: HTTPS reverse proxy server cannot "
                            "start. Possible reason: the SSL cert for the domain \"b.example.com\" "
                            "cannot be initialized!"),
            1)
      << Stderr();
  EXPECT_EQ(SiteKey("SNIDomain-new.example.com", "CertFile"), Home + "/new.pem");
  EXPECT_EQ(HttpGet(), "hello");
  EXPECT_NE(Handshake("-servername a.example.com").ExitCode, 0);
  const std::string broken =
      Send("RPROXY_SET_SNI_DOMAIN_SETTINGS",
           DomainSettings("b.example.com", Home + "/b.example.com.pem", Home + "/missing.key"));
  EXPECT_EQ(Field(broken, "result"), "false");
  EXPECT_EQ(HttpGet(), "hello");
  EXPECT_NE(Handshake("-servername a.example.com").ExitCode, 0);
  // Removing the broken name and assigning a new certificate brings it back.
  EXPECT_EQ(
      Field(Send("RPROXY_EDIT_SNI_DOMAIN", "<SNIDomain>*</SNIDomain><URL>x.example.com</URL>"),
            "result"),
      "false");
  EXPECT_EQ(Field(Send("RPROXY_EDIT_SNI_DOMAIN",
                       "<SNIDomain>B.example.com</SNIDomain><URL>C.Example.net</URL>"),
                  "result"),
            "true");
  EXPECT_EQ(SiteKey("EncryptionSettings", "SNIDomainName2"), "c.example.net");
  EXPECT_EQ(
      Field(Send("RPROXY_REMOVE_SNI_DOMAIN", "<SNIDomain>c.example.NET</SNIDomain>"), "result"),
      "true");
  EXPECT_EQ(Field(Send("RPROXY_REMOVE_SNI_DOMAIN", "<SNIDomain>*</SNIDomain>"), "result"), "false");
  const std::string restored = Send(
      "RPROXY_SET_SNI_DOMAIN_SETTINGS",
      DomainSettings("a.example.com", Home + "/a.example.com.pem", Home + "/a.example.com.key"));
  EXPECT_EQ(Field(restored, "result"), "true");
  EXPECT_NE(PeerSubject("-servername b.example.com").find("CN = star.example.com"),
            std::string::npos);
  EXPECT_NE(PeerSubject("-servername new.example.com").find("CN = new.example.com"),
            std::string::npos);

  // The administration server's own certificate, assigned: its HTTPS listener comes up with it.
  const std::string admin =
      AdminCommand("CREATE_ADMIN_CERTIFICATE", KeyRequest({{"commonName", "admin.example.com"},
                                                           {"certFile", "admin.pem"},
                                                           {"privateKey", "admin.key"},
                                                           {"assignCertToServer", "true"}}))
          .Output;
  EXPECT_EQ(Field(admin, "result"), "true") << admin;
  ASSERT_TRUE(WaitForPort(SecurePort, 10s));
  EXPECT_NE(PeerSubject("", SecurePort).find("CN = admin.example.com"), std::string::npos);

  EXPECT_EQ(Field(AdminCommand("RPROXY_GET_SNI_DOMAINS", "<serverName>Blog</serverName>").Output,
                  "warningMessage"),
            "XML command processing error!");
  EXPECT_TRUE(StopEngine(engine));
  EXPECT_EQ(SiteKey("EncryptionSettings", "SNIDomainCount"), "3");
}

// A name added and saved without files (the administration program's first save of a new name)
// is served with the certificate of "*"; the listener goes on serving every other name, also
// when it starts from such a file.
TEST_F(HttpsSiteTest, ANameWithoutFilesIsServedWithTheDefaultCertificate) {
  WriteShop(ThreeDomains());
  auto backend = StartBackend();
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SiteTlsPort, 5s)) << Stderr();
  ASSERT_EQ(
      Field(Send("RPROXY_ADD_SNI_DOMAIN", "<SNIDomain>new.example.com</SNIDomain>"), "result"),
      "true");
  const std::string saved =
      Send("RPROXY_SET_SNI_DOMAIN_SETTINGS", DomainSettings("new.example.com", "", ""));
  EXPECT_EQ(Field(saved, "result"), "true") << saved << Stderr();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "after the command" : "after a start from the file");
    ASSERT_TRUE(WaitForPort(SiteTlsPort, 5s)) << Stderr();
    EXPECT_NE(PeerSubject("-servername new.example.com").find("CN = star.example.com"),
              std::string::npos);
    EXPECT_NE(PeerSubject("-servername a.example.com").find("CN = a.example.com"),
              std::string::npos);
    EXPECT_NE(PeerSubject("-servername b.example.com").find("CN = b.example.com"),
              std::string::npos);
    const ProcessResult get =
        RunClient({"curl", "-sk", "--max-time", "10", "--resolve",
                   "new.example.com:" + std::to_string(SiteTlsPort) + ":127.0.0.1",
                   "https://new.example.com:" + std::to_string(SiteTlsPort) + "/hello.txt"},
                  15s);
    EXPECT_EQ(get.Output, "hello");
    if (start == 0) {
      EXPECT_TRUE(StopEngine(engine));
      EXPECT_EQ(SiteKey("SNIDomain-new.example.com", "CertFile"), "");
      engine = StartReadyEngine();
    }
  }
  EXPECT_EQ(StderrLinesWith("cannot be initialized"), 0) << Stderr();
  ExpectCleanStop(engine);
}

TEST_F(HttpsSiteTest, AWorkerStartedAfterItsFilesBrokeServesTheNameItsCertificate) {
  // One connection per worker: a new connection while every worker holds one starts a worker,
  // which loads the domains' files as they are then.
  WriteShop(ThreeDomains() + "[ServerData]\nClientsPerThread=1\n");
  auto backend = StartBackend();
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SiteTlsPort, 5s)) << Stderr();
  // Every worker of the start holds a connection; then a.example.com's key is replaced by one
  // that does not match its certificate, and a new connection asks for a.example.com.
  const char* script = R"(
import os, shutil, socket, ssl, subprocess, sys
port, home = int(sys.argv[1]), sys.argv[2]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = [context.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                            server_hostname="a.example.com")
        for _ in range(len(os.sched_getaffinity(0)) + 1)]
shutil.copy(home + "/b.example.com.key", home + "/a.example.com.key")
for name in ("a.example.com", "b.example.com"):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                          "-servername", name], input=b"", capture_output=True).stdout.decode()
    print(name, [line for line in out.splitlines() if line.startswith("subject=")])
)";
  const ProcessResult seen =
      RunClient({"python3", "-c", script, std::to_string(SiteTlsPort), Home}, 60s);
  EXPECT_EQ(seen.Output,
            "a.example.com ['subject=CN = a.example.com']\n"
            "b.example.com ['subject=CN = b.example.com']\n");
  EXPECT_TRUE(StopEngine(engine));
}

TEST_F(HttpsSiteTest, AKeyThatDoesNotLoadStopsOnlyTheHTTPSListener) {
  // The older single-certificate form, naming a key file that does not exist.
  WriteShop("[EncryptionSettings]\nCertFile=" + Home + "/star.example.com.pem\nPrivateKey=" + Home +
            "/missing.key\n");
  auto backend = StartBackend();
  auto engine = StartReadyEngine();
  EXPECT_EQ(HttpGet(), "hello");
  EXPECT_FALSE(WaitForPort(SiteTlsPort, 200ms));
  EXPECT_TRUE(StopEngine(engine));
  // The log file's name carries its date.
  const std::string log = RunClient({"bash", "-c", "cat '" + Home + "'/access*.log"}, 10s).Output;
  EXPECT_NE(log.find("! HTTPS reverse proxy server cannot start. Possible reason: the SSL cert "
                     "for the domain \"*\" cannot be initialized!"),
            std::string::npos)
      << log;
  // A listener that could not start is tried again at the next start: the switch stays on.
  EXPECT_EQ(SiteKey("ServerData", "RunSecureWebServerNextTime"), "1");
  EXPECT_EQ(SiteKey("EncryptionSettings", "SNIDomainCount"), "1");
  EXPECT_EQ(SiteKey("SNIDomain-*", "PrivateKey"), Home + "/missing.key");
}

}  // namespace
}  // namespace zv::e2e
