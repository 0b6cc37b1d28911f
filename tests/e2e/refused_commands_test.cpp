// Commands the engine refuses, through a running engine: a refused command changes no file, no
// setting and no listener (its files are written whole or not at all, never two to one file,
// files that do not load are never stored, a server list with an entry that does not read is
// not applied, a site whose settings file did not load is not changed in memory), and every
// refusal says why on one line of standard error. The administration server's HTTPS listener keeps a working certificate and
// restarts with each good one.
#include <dirent.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/vcl/string_list.h"
#include "tests/e2e/site_command_fixture.h"

namespace zv::e2e {
namespace {

class RefusedCommandsTest : public SiteCommandTest {
 protected:
  void SetUp() override {
    SiteCommandTest::SetUp();
    SiteName = "Shop";
    const std::array<int, 3> ports = FreePortSet<3>();
    SiteTlsPort = ports[0];
    BackendPort = ports[1];
    BlogPort = ports[2];
    for (const char* name : {"shop", "admin", "other"}) {
      ASSERT_TRUE(MakeTestCertificate(Home + "/" + name, name)) << name;
    }
    // The back end's latency probe asks for /echo: a failed probe counts against the server,
    // and three would take it out of use in a run that lasts longer than two probe rounds.
    ASSERT_EQ(std::system(("mkdir -p '" + Home + "/www' && printf hello > '" + Home +
                           "/www/hello.txt' && printf ok > '" + Home + "/www/echo'")
                              .c_str()),
              0);
  }

  // The engine with its administration HTTPS listener on admin.pem, the site "Shop" serving the
  // back end over HTTP and over HTTPS (its default name on shop.pem), and the site "Blog",
  // whose settings file holds section lines only (it does not load; the site stays stopped),
  // and the content proxies "Default" (stopped) and "Office", whose file does not load either.
  // `moreServers` follows the back end in Shop's pool, `moreKeys` its rule keys.
  std::unique_ptr<ChildProcess> StartEngineWithSites(const std::string& moreServers = "",
                                                     const std::string& moreKeys = "") {
    WriteAdminSection("CertFile=" + Home + "/admin.pem\nPrivateKey=" + Home +
                      "/admin.key\n[Web Listeners]\nCount=2\n0=Shop\n1=Blog\n"
                      "[Content Web Listeners]\nCount=2\n0=Default\n1=Office\n");
    const std::string backend = "127.0.0.1:" + std::to_string(BackendPort);
    std::ofstream(Home + "/ZV - Shop.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\nSecureWebServerPort=" << SiteTlsPort
        << "\nRunWebServerNextTime=1\nRunSecureWebServerNextTime=1\n"
           "[HTTPServerData]\nDomain Count=1\nDomain0=*://*\nServers="
        << EchoProbedServer(backend) << moreServers
        << "\nSettings=No***0**0***0*0****\nTargetServers=http://" << backend << "/\n"
        << moreKeys << "[EncryptionSettings]\nSNIDomainCount=1\nSNIDomainName0=*\n"
        << "[SNIDomain-*]\nCertFile=" << Home << "/shop.pem\nPrivateKey=" << Home
        << "/shop.key\n";
    std::ofstream(Home + "/ZV - Blog.ini", std::ios::binary) << "[ServerData]\n[HTTPServerData]\n";
    std::ofstream(Home + "/ZV - Office.ini", std::ios::binary) << "[CProxyServerData]\n";
    Backend = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(BackendPort),
                                 "--bind", "127.0.0.1", "--directory", Home + "/www"},
        std::map<std::string, std::string>{}, Home + "/backend-stderr.txt");
    EXPECT_TRUE(WaitForPort(BackendPort));
    auto engine = StartReadyEngine();
    EnginePid = engine->Pid();
    EXPECT_TRUE(WaitForPort(SiteTlsPort)) << Stderr();
    EXPECT_TRUE(WaitForPort(SecurePort)) << Stderr();
    return engine;
  }

  // The subject of the certificate served on the loopback port; "none" when no handshake.
  std::string PeerSubject(int port) {
    const std::string output =
        RunClient({"bash", "-c",
                   "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " </dev/null 2>&1"},
                  20s)
            .Output;
    const std::size_t at = output.find("subject=");
    return at == std::string::npos ? "none" : output.substr(at, output.find('\n', at) - at);
  }
  // What the listeners serve: the site over HTTP and HTTPS (with its subject) and the
  // administration server's subject.
  std::string Served() {
    const std::string site = "127.0.0.1:" + std::to_string(SitePort) + "/hello.txt";
    const std::string secure = "127.0.0.1:" + std::to_string(SiteTlsPort) + "/hello.txt";
    return HttpGet("http://" + site).Body + " " +
           RunClient({"curl", "-sk", "--max-time", "10", "https://" + secure}, 15s).Output + " " +
           PeerSubject(SiteTlsPort) + " " + PeerSubject(SecurePort);
  }
  // The files of the program folder (temporary ones included) with their bytes; the engine's
  // standard error and the readiness socket left out.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    if (DIR* dir = opendir(Home.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (entry->d_type != DT_REG || name == "stderr.txt" || name == "backend-stderr.txt") {
          continue;
        }
        files[name] = ReadFile(Home + "/" + name);
      }
      closedir(dir);
    }
    return files;
  }
  // The names of the files added, removed or changed since `before` was taken.
  std::string ChangedFiles(const std::map<std::string, std::string>& before) {
    const std::map<std::string, std::string> now = Files();
    std::string changed;
    for (const auto& [name, bytes] : now) {
      const auto was = before.find(name);
      if (was == before.end() || was->second != bytes) changed += name + " ";
    }
    for (const auto& [name, bytes] : before) {
      if (now.count(name) == 0) changed += name + " (gone) ";
    }
    return changed;
  }
  // A server list as GET_SERVERS_DATA answers it, without the counts the engine changes on its
  // own (latency, connections, failures).
  static std::string StableServers(const std::string& reply) {
    std::string servers;
    for (const std::string& item : platform::ParseCommaText(Field(reply, "serversData"))) {
      const std::vector<std::string> parts = SplitAtStars(item);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i < 2 || i > 5) servers += parts[i] + "*";
      }
      servers += ",";
    }
    return servers;
  }
  // What the GETs answer of every setting the refused commands aim at.
  std::string Settings() {
    return StableServers(Send("GET_SERVERS_DATA")) + Send("GET_REDIRECT_SERVERS_DATA") +
           Send("RPROXY_GET_SNI_DOMAIN_SETTINGS", {{"SNIDomain", "*"}}) +
           Send("GET_ADMIN_ENCRYPTION_SETTINGS") +
           StableServers(Send("GET_SERVERS_DATA", {{"serverName", "Blog"}})) +
           Send("GET_ANTI_HOTLINK_SETTINGS", {{"serverName", "Blog"}});
  }

  // With OwnMounts the engine runs in a mount namespace of its own, where the program folder is
  // a mount of its own that SetReadOnly makes read-only and writable again: a save then fails
  // as on a read-only disk, for root too.
  std::vector<std::string> EngineCommand() override {
    if (!OwnMounts) return SiteCommandTest::EngineCommand();
    return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            "mount --bind \"$1\" \"$1\" && exec \"$0\"", ZVENGINE_PATH, ProgramFolder};
  }
  void SetReadOnly(bool on) {
    ASSERT_TRUE(EnginePid > 0);
    const ProcessResult r = RunClient(
        {"nsenter", "-t", std::to_string(EnginePid), "-m", "mount", "-o",
         on ? "remount,bind,ro" : "remount,bind,rw", ProgramFolder},
        20s);
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }

  bool OwnMounts = false;
  pid_t EnginePid = 0;
  int SiteTlsPort = 0;
  int BackendPort = 0;
  int BlogPort = 0;
  std::unique_ptr<ChildProcess> Backend;
};

TEST_F(RefusedCommandsTest, ARefusedCommandChangesNothingAndSaysWhy) {
  auto engine = StartEngineWithSites();
  const std::string shopKey = Home + "/shop.key";
  const std::string adminKey = Home + "/admin.key";
  const std::string unwritable = Home + "/no-such-folder/x.pem";
  const std::string notWritten = "Failed to open output file: " + unwritable;
  const std::string hundredKB(100000, 'c');
  const std::string backend = EchoProbedServer("127.0.0.1:" + std::to_string(BackendPort));
  const std::string blogNotLoaded =
      "refused: nothing was written: its settings file \"ZV - Blog.ini\" did not load at start";
  // A second name of the administration certificate.
  ASSERT_EQ(symlink((Home + "/admin.pem").c_str(), (Home + "/link.key").c_str()), 0);
  const auto oneFile = [](const std::string& cert, const std::string& key) {
    return "certFile and privateKey name one file (\"" + cert + "\", \"" + key +
           "\"): the key and the certificate need a file each";
  };
  const struct {
    const char* What;
    const char* Type;
    Fields Sent;
    std::string ErrorMessage;  // "-": the reply has none
    std::string Said;          // the line on standard error
  } cases[] = {
      // The key in use and a certificate (or request) that cannot be written: neither is.
      {"certificate unwritable",
       "CREATE_CERTIFICATE",
       {{"SNIDomain", "*"},
        {"commonName", "shop"},
        {"assignCertToServer", "true"},
        {"certFile", unwritable},
        {"privateKey", shopKey}},
       notWritten,
       "CREATE_CERTIFICATE for site \"Shop\" refused: " + notWritten},
      {"admin certificate unwritable",
       "CREATE_ADMIN_CERTIFICATE",
       {{"commonName", "admin"},
        {"assignCertToServer", "true"},
        {"certFile", unwritable},
        {"privateKey", adminKey}},
       notWritten,
       "CREATE_ADMIN_CERTIFICATE refused: " + notWritten},
      {"request unwritable",
       "CREATE_CSR",
       {{"commonName", "shop"}, {"certFile", unwritable}, {"privateKey", shopKey}},
       "The Certificate Signing Request could not be created.",
       "CREATE_CSR for site \"Shop\" refused: " + notWritten},
      // One file cannot hold the key and the certificate (or request): nothing is written.
      {"key and certificate one file", "CREATE_CERTIFICATE",
       {{"SNIDomain", "*"}, {"commonName", "shop"}, {"assignCertToServer", "true"},
        {"certFile", "one.pem"}, {"privateKey", Home + "/one.pem"}},
       oneFile(Home + "/one.pem", Home + "/one.pem"),
       "CREATE_CERTIFICATE for site \"Shop\" refused: " +
           oneFile(Home + "/one.pem", Home + "/one.pem")},
      {"key a link to the certificate", "CREATE_ADMIN_CERTIFICATE",
       {{"commonName", "admin"}, {"assignCertToServer", "true"}, {"certFile", Home + "/admin.pem"},
        {"privateKey", "link.key"}},
       oneFile(Home + "/admin.pem", Home + "/link.key"),
       "CREATE_ADMIN_CERTIFICATE refused: " + oneFile(Home + "/admin.pem", Home + "/link.key")},
      {"key and request one file", "CREATE_CSR",
       {{"commonName", "shop"}, {"certFile", "one.csr"}, {"privateKey", "./one.csr"}},
       "The Certificate Signing Request could not be created.",
       "CREATE_CSR for site \"Shop\" refused: " + oneFile(Home + "/one.csr", Home + "/./one.csr")},
      // Subject values beyond X.509's bounds would make a certificate no client takes.
      {"common name of 100 KB",
       "CREATE_CERTIFICATE",
       {{"SNIDomain", "*"},
        {"commonName", hundredKB},
        {"assignCertToServer", "true"},
        {"certFile", Home + "/shop.pem"},
        {"privateKey", shopKey}},
       "The common name is longer than 64 characters",
       "CREATE_CERTIFICATE for site \"Shop\" refused: The common name is longer than 64 "
       "characters"},
      {"e-mail address of 256",
       "CREATE_ADMIN_CERTIFICATE",
       {{"commonName", "admin"},
        {"contactEmail", std::string(244, 'e') + "@example.net"},
        {"assignCertToServer", "true"},
        {"certFile", Home + "/admin.pem"},
        {"privateKey", adminKey}},
       "The e-mail address is longer than 255 characters",
       "CREATE_ADMIN_CERTIFICATE refused: The e-mail address is longer than 255 characters"},
      // TLS files the listener could not load are not stored.
      {"domain certificate missing",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS",
       {{"SNIDomain", "*"},
        {"certFile", Home + "/missing.pem"},
        {"privateKey", shopKey},
        {"acceptedHosts", "*"}},
       "-",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS for site \"Shop\" refused: \"" + Home +
           "/missing.pem\" does not exist"},
      {"domain key not the certificate's",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS",
       {{"SNIDomain", "*"},
        {"certFile", Home + "/shop.pem"},
        {"privateKey", adminKey},
        {"acceptedHosts", "*"}},
       "-",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS for site \"Shop\" refused: \"" + Home + "/shop.pem\" or \"" +
           adminKey + "\" cannot be used: cannot load private key file \"" + adminKey +
           "\": error:05800074:x509 certificate routines::key values mismatch"},
      // One file named and the other not; the default name without files while the listener
      // runs on it.
      {"domain key not named",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS",
       {{"SNIDomain", "*"}, {"certFile", Home + "/shop.pem"}, {"acceptedHosts", "*"}},
       "-",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS for site \"Shop\" refused: no certificate or private key "
       "file is set"},
      {"default domain without files",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS",
       {{"SNIDomain", "*"}, {"acceptedHosts", "*"}},
       "-",
       "RPROXY_SET_SNI_DOMAIN_SETTINGS for site \"Shop\" refused: the SNI domain \"*\" needs a "
       "certificate and private key file while the site's HTTPS listener runs"},
      {"admin certificate missing",
       "CHANGE_ADMIN_SETTINGS",
       {{"certFile", Home + "/missing.pem"},
        {"privateKey", adminKey},
        {"acceptedHosts", "localhost"}},
       "-",
       "CHANGE_ADMIN_SETTINGS refused: the certificate or private key cannot be used: cannot load "
       "certificate file \"" +
           Home + "/missing.pem\""},
      // A server list with an entry that does not read is not applied: the pool stays.
      {"servers garbage",
       "SET_SERVERS_DATA",
       {{"serversData", "garbage"}},
       "-",
       "SET_SERVERS_DATA for site \"Shop\" refused: serversData: \"garbage\" has the port "
       "\"garbage\", not a number from 1 to 65535"},
      {"server port 99999",
       "SET_SERVERS_DATA",
       {{"serversData", backend + ",127.0.0.1:99999/*50*-2*128*0*0*No*http://127.0.0.1:99999/"}},
       "-",
       "refused: serversData: \"127.0.0.1:99999/*50*-2*128*0*0*No*http://127.0.0.1:99999/\" "
       "has the port \"99999\""},
      {"redirection port 99999",
       "SET_REDIRECT_SERVERS_DATA",
       {{"redirectServersData", "127.0.0.1:99999/*50*-2*No*No*301*http://127.0.0.1:99999/*0"}},
       "-",
       "SET_REDIRECT_SERVERS_DATA for site \"Shop\" refused: redirectServersData: "
       "\"127.0.0.1:99999/*50*-2*No*No*301*http://127.0.0.1:99999/*0\" has the port"},
      // A site whose settings file did not load is not changed in memory either.
      {"server of a site not loaded",
       "SET_SERVERS_DATA",
       {{"serverName", "Blog"}, {"serversData", EchoProbedServer("127.0.0.1:9")}},
       "-",
       "SET_SERVERS_DATA for site \"Blog\" " + blogNotLoaded},
      {"hot-linking of a site not loaded",
       "SET_ANTI_HOTLINK_SETTINGS",
       {{"serverName", "Blog"}, {"antiHotlinkEnabled", "true"}, {"antiHotlinkExtensions", "gif"}},
       "-",
       "SET_ANTI_HOTLINK_SETTINGS for site \"Blog\" " + blogNotLoaded},
  };
  // Saved once in the engine's own form: a refused command's save writes the same bytes.
  ASSERT_EQ(Field(CheckConnection().Output, "result"), "true");
  ASSERT_EQ(Result("SET_SERVERS_DATA", {{"serversData", Field(Send("GET_SERVERS_DATA"),
                                                               "serversData")}}),
            "true");
  const std::map<std::string, std::string> files = Files();
  const std::string settings = Settings();
  const std::string served = Served();
  ASSERT_EQ(served, "hello hello subject=CN = shop subject=CN = admin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string reply = Send(c.Type, c.Sent);
    EXPECT_EQ(Field(reply, "result"), "false") << reply;
    if (c.ErrorMessage != "-") {
      EXPECT_EQ(Field(reply, "errorMessage"), c.ErrorMessage);
    }
    EXPECT_EQ(StderrLinesWith(c.Said), 1) << Stderr();
    EXPECT_EQ(ChangedFiles(files), "");
    EXPECT_EQ(Settings(), settings);
    EXPECT_EQ(Served(), served);
  }

  // The file mended, the site started by command runs on what the file holds.
  const std::string blogServer = "127.0.0.1:" + std::to_string(BackendPort);
  std::ofstream(Home + "/ZV - Blog.ini", std::ios::binary | std::ios::trunc)
      << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << BlogPort
      << "\n[HTTPServerData]\n" << OneBackendRule(BackendPort);
  EXPECT_EQ(Result("RESTART_RPROXY_SERVER", {{"serverName", "Blog"}, {"serverType", "http"}}),
            "true");
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(BlogPort) + "/hello.txt").Body, "hello");
  EXPECT_EQ(StableServers(Send("GET_SERVERS_DATA", {{"serverName", "Blog"}})),
            StableServers("<serversData>" + blogServer + "/*50*-2*128*0*0*No*http://" + blogServer +
                          "/echo</serversData>"));
  EXPECT_EQ(Field(Send("GET_ANTI_HOTLINK_SETTINGS", {{"serverName", "Blog"}}),
                  "antiHotlinkEnabled"),
            "false");
  ExpectCleanStop(engine);
  EXPECT_EQ(ReadFile(Home + "/ZV - Blog.ini").find("127.0.0.1:9/"), std::string::npos);
}

// Where a step of a command fails, the answer says what was done. A change whose save fails (the
// program folder read-only) is put back in memory and refused, so no later save writes it; a
// command that would change a content proxy whose file did not load is refused before it
// changes anything; a change that cannot be made whole (key and certificate to one file) is
// refused before anything is written, with the listener off as with it on; a change that is
// stored stands and answers "true", and the listener restart after it that fails (its port
// taken) is logged on one line, not answered as a refusal.
TEST_F(RefusedCommandsTest, TheAnswerSaysWhatWasDone) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs root for a mount namespace of its own";
  OwnMounts = true;
  auto engine = StartEngineWithSites();
  const int taken = FreePortSet<1>()[0];
  const int holder = ListenOn(taken);
  ASSERT_GE(holder, 0);
  // The HTTPS listener's next start is on a port another program holds.
  ASSERT_EQ(Result("SET_RPROXY_SERVER_OPTIONS", {{"ip", "127.0.0.1"},
                                                 {"listeningPort", std::to_string(SitePort)},
                                                 {"secureServerPort", std::to_string(taken)}}),
            "true");
  const std::string notWritten = "\" refused: the settings file could not be written";
  const std::string notRestarted =
      "\": the change is stored, but the HTTPS listener did not start again: ";
  const auto domainCert = [this] {
    return Field(Send("RPROXY_GET_SNI_DOMAIN_SETTINGS", {{"SNIDomain", "*"}}), "certFile");
  };
  const auto cacheOptions = [this](const std::string& proxy) {
    return [this, proxy] { return Send("GET_CPROXY_CACHE_OPTIONS", {{"serverName", proxy}}); };
  };
  const Fields cacheChange = {{"cacheWaitTimeout", "4321"}, {"enableRAMCache", "true"},
                              {"cacheExceptionsExtensions", "zzexe"}};
  const auto withProxy = [](Fields fields, const std::string& proxy) {
    fields.emplace_back("serverName", proxy);
    return fields;
  };
  const std::string backend = EchoProbedServer("127.0.0.1:" + std::to_string(BackendPort));
  const struct {
    const char* What;
    bool ReadOnly;  // the program folder is read-only while the command runs
    const char* Type;
    Fields Sent;
    const char* Result;
    std::string Said;                // the one line on standard error
    std::function<std::string()> Shown;  // what the GETs show of it
    std::string After;               // what they show afterwards; "" for as before
  } cases[] = {
      {"a site option not saved", true, "SET_ANTI_HOTLINK_SETTINGS",
       {{"antiHotlinkEnabled", "true"}, {"antiHotlinkExtensions", "zzgif"}}, "false",
       "SET_ANTI_HOTLINK_SETTINGS for site \"Shop" + notWritten,
       [this] { return Send("GET_ANTI_HOTLINK_SETTINGS"); }, ""},
      {"a rule's settings not saved", true, "SET_URL_RULE_OPTIONS",
       {{"URL", "*://*"}, {"preservePath", "true"}, {"preserveRequestHost", "false"}}, "false",
       "SET_URL_RULE_OPTIONS for site \"Shop" + notWritten,
       [this] { return Send("GET_URL_DATA", {{"URL", "*://*"}}); }, ""},
      {"a new rule not saved", true, "ADD_URL_DATA", {{"URL", "added.example.com/*"}}, "false",
       "ADD_URL_DATA for site \"Shop" + notWritten, [this] { return Send("GET_URL_LIST"); }, ""},
      {"a back-end server not saved", true, "SET_SERVERS_DATA",
       {{"serversData", backend + ",127.0.0.1:9/*50*-2*128*0*0*http://127.0.0.1:9/"}}, "false",
       "SET_SERVERS_DATA for site \"Shop" + notWritten,
       [this] { return StableServers(Send("GET_SERVERS_DATA")); }, ""},
      {"a content proxy's cache options not saved", true, "SET_CPROXY_CACHE_OPTIONS",
       withProxy(cacheChange, "Default"), "false",
       "SET_CPROXY_CACHE_OPTIONS for content proxy \"Default" + notWritten,
       cacheOptions("Default"), ""},
      {"a content proxy whose file did not load", false, "SET_CPROXY_CACHE_OPTIONS",
       withProxy(cacheChange, "Office"), "false",
       "SET_CPROXY_CACHE_OPTIONS for content proxy \"Office\" refused: nothing was written: its "
       "settings file \"ZV - Office.ini\" did not load at start",
       cacheOptions("Office"), ""},
      {"restart after a new certificate fails", false, "CREATE_CERTIFICATE",
       {{"SNIDomain", "*"}, {"commonName", "new"}, {"assignCertToServer", "true"},
        {"certFile", Home + "/new.pem"}, {"privateKey", Home + "/new.key"}},
       "true", "CREATE_CERTIFICATE for site \"Shop" + notRestarted, domainCert,
       Home + "/new.pem"},
      {"restart after new domain settings fails", false, "RPROXY_SET_SNI_DOMAIN_SETTINGS",
       {{"SNIDomain", "*"}, {"certFile", Home + "/shop.pem"}, {"privateKey", Home + "/shop.key"},
        {"acceptedHosts", "*"}},
       "true", "RPROXY_SET_SNI_DOMAIN_SETTINGS for site \"Shop" + notRestarted, domainCert,
       Home + "/shop.pem"},
      // With the listener off, as with it on: nothing written, nothing assigned.
      {"key and certificate one file", false, "CREATE_CERTIFICATE",
       {{"SNIDomain", "*"}, {"commonName", "one"}, {"assignCertToServer", "true"},
        {"certFile", Home + "/one.pem"}, {"privateKey", "one.pem"}},
       "false",
       "CREATE_CERTIFICATE for site \"Shop\" refused: certFile and privateKey name one file",
       domainCert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string before = c.Shown();
    if (c.ReadOnly) SetReadOnly(true);
    const std::string reply = Send(c.Type, c.Sent);
    if (c.ReadOnly) SetReadOnly(false);
    EXPECT_EQ(Field(reply, "result"), c.Result) << reply;
    EXPECT_EQ(StderrLinesWith(c.Said), 1) << Stderr();
    if (std::string(c.Result) == "true") {
      EXPECT_EQ(StderrLinesWith(std::string(c.Type) + " for site \"Shop\" refused"), 0)
          << Stderr();
    }
    EXPECT_EQ(c.Shown(), c.After.empty() ? before : c.After);
  }
  EXPECT_FALSE(std::ifstream(Home + "/one.pem").good());
  EXPECT_EQ(Field(Send("RPROXY_SERVER_ACTIVE"), "secureServerRunning"), "false");
  // The port free again, the listener starts with what was stored.
  close(holder);
  EXPECT_EQ(Result("RESTART_RPROXY_SERVER", {{"serverType", "secure"}}), "true");
  EXPECT_EQ(PeerSubject(taken), "subject=CN = shop");
  // The engine's stop saves everything it holds: nothing of the changes that were put back.
  ExpectCleanStop(engine);
  const std::string files = ReadFile(Home + "/ZV - Shop.ini") + ReadFile(Home + "/ZV.ini");
  for (const char* change : {"zzgif", "added.example.com", "127.0.0.1:9/", "4321", "zzexe"}) {
    EXPECT_EQ(files.find(change), std::string::npos) << change;
  }
}

// No log line shows the user information of a URL in a server entry (a latency probe's user
// and password): each line that quotes an entry, as the site loads or as a command refuses
// one, quotes it without.
TEST_F(RefusedCommandsTest, NoLogLineShowsAPassword) {
  const std::string probe = "http://probe:secret@127.0.0.1:9/";
  const std::string route = "127.0.0.1:9/*lots*-2*128*0*0*";
  const std::string redirection = "127.0.0.1:9/*soon*-2*No*No*301*";
  auto engine = StartEngineWithSites(
      "," + route + probe, "Redirection Servers=" + redirection + probe + "*0\n" +
                               "Redirection Servers=" + redirection + probe + "*1\n");
  const std::string shown = "http://127.0.0.1:9/";
  const std::string file = Home + "/ZV - Shop.ini:";
  const struct {
    const char* What;
    const char* Type;  // the command that refuses the entry, "" for the load
    Fields Sent;
    std::string Said;  // a part of the one line that quotes it
  } cases[] = {
      {"a back-end entry loaded", "", {},
       "[HTTPServerData] Servers: \"" + route + shown + "\": its weight \"lots\""},
      {"a redirection entry loaded", "", {},
       "[HTTPServerData] Redirection Servers: \"" + redirection + shown +
           "*0\": its capacity \"soon\""},
      {"a settings line skipped", "", {},
       "\"Redirection Servers=" + redirection + shown +
           "*1\" skipped: Redirection Servers is set already"},
      {"a back-end entry refused", "SET_SERVERS_DATA",
       {{"serversData", "127.0.0.1:99999/*50*-2*128*0*0*" + probe}},
       "SET_SERVERS_DATA for site \"Shop\" refused: serversData: \"127.0.0.1:99999/*50*-2*128*0*"
       "0*" + shown + "\" has the port \"99999\""},
      {"a back-end server with user information refused", "SET_SERVERS_DATA",
       {{"serversData", "probe:secret@127.0.0.1:9/*50*-2*128*0*0*" + probe}},
       "SET_SERVERS_DATA for site \"Shop\" refused: serversData: \"127.0.0.1:9/*50*-2*128*0*0*" +
           shown + "\" has the port \"127.0.0.1:9\""},
      {"a redirection entry refused", "SET_REDIRECT_SERVERS_DATA",
       {{"redirectServersData", "127.0.0.1:0/*50*-2*No*No*301*" + probe + "*0"}},
       "SET_REDIRECT_SERVERS_DATA for site \"Shop\" refused: redirectServersData: \"127.0.0.1:0/"
       "*50*-2*No*No*301*" + shown + "*0\" has the port \"0\""},
      {"a back-end entry with a part it cannot hold refused", "SET_SERVERS_DATA",
       {{"serversData", "127.0.0.1:9/*abc*-2*128*0*0*No*" + probe}},
       "SET_SERVERS_DATA for site \"Shop\" refused: field \"serversData\" item 1 \"127.0.0.1:9/"
       "*abc*-2*128*0*0*No*" + shown + "\": its weight is \"abc\": not a number of 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    if (*c.Type != '\0') {
      EXPECT_EQ(Result(c.Type, c.Sent), "false");
    }
    EXPECT_EQ(StderrLinesWith(c.Said), 1) << Stderr();
  }
  EXPECT_EQ(Stderr().find("secret"), std::string::npos) << Stderr();
  ExpectCleanStop(engine);
}

// Every refusal says why on one line naming the command: those answered "false" and those
// answered with the processing-error warning (a site or rule the command needs does not exist).
TEST_F(RefusedCommandsTest, EveryRefusalSaysWhyOnOneLine) {
  auto engine = StartEngineWithSites();
  ASSERT_EQ(Result("ADD_AUTH_USER", {{"URL", "*://*"}, {"authUsername", "al"}}), "true");
  ASSERT_EQ(Result("ADD_CPROXY_AUTH_USER", {{"serverName", "Default"}, {"authUsername", "bo"}}),
            "true");
  const Fields nope = {{"serverName", "Nope"}, {"URL", "*://*"}};
  const std::string blogNotLoaded =
      "for site \"Blog\" refused: nothing was written: its settings file \"ZV - Blog.ini\" did "
      "not load at start";
  const struct {
    const char* Type;
    Fields Sent;
    std::string Said;
  } cases[] = {
      {"SET_URL_EXACT_MATCH", {{"URL", "*://x/"}},
       "SET_URL_EXACT_MATCH for site \"Shop\" refused: no URL rule \"*://x/\""},
      {"SET_URL_DATA", {{"URL", "*://x/"}},
       "SET_URL_DATA for site \"Shop\" refused: no URL rule \"*://x/\""},
      {"REMOVE_URL_DATA", {{"URL", "*://x/"}},
       "REMOVE_URL_DATA for site \"Shop\" refused: no URL rule \"*://x/\""},
      {"SET_ANTI_HOTLINK_SETTINGS", nope,
       "SET_ANTI_HOTLINK_SETTINGS for site \"Nope\" refused: no site of that name"},
      {"SET_REG_EX_RULES", nope,
       "SET_REG_EX_RULES for site \"Nope\" refused: no site of that name"},
      {"COPY_URL_DATA", nope, "COPY_URL_DATA for site \"Nope\" refused: no site of that name"},
      {"EDIT_URL_DATA", nope, "EDIT_URL_DATA for site \"Nope\" refused: no site of that name"},
      {"ADD_URL_DATA", nope, "ADD_URL_DATA for site \"Nope\" refused: no site of that name"},
      {"SET_RPROXY_DDOS_EXCEPTIONS", nope,
       "SET_RPROXY_DDOS_EXCEPTIONS for site \"Nope\" refused: nothing has that name"},
      {"SET_CPROXY_DDOS_EXCEPTIONS", nope,
       "SET_CPROXY_DDOS_EXCEPTIONS for content proxy \"Nope\" refused: nothing has that name"},
      {"ADD_AUTH_USER", {{"URL", "*://*"}, {"authUsername", "AL"}},
       "ADD_AUTH_USER for site \"Shop\" refused: the rule has a user \"AL\""},
      {"REMOVE_AUTH_USER", {{"URL", "*://*"}, {"authUsername", "cy"}},
       "REMOVE_AUTH_USER for site \"Shop\" refused: the rule has no user \"cy\""},
      {"ADD_CPROXY_AUTH_USER", {{"serverName", "Default"}, {"authUsername", "bo"}},
       "ADD_CPROXY_AUTH_USER for content proxy \"Default\" refused: the proxy has a user \"bo\""},
      {"REMOVE_CPROXY_AUTH_USER", {{"serverName", "Default"}, {"authUsername", "cy"}},
       "REMOVE_CPROXY_AUTH_USER for content proxy \"Default\" refused: the proxy has no user "
       "\"cy\""},
      {"DELETE_CACHE_ENTRY", {{"URL", "http://x/"}, {"ramOrDisk", "disk"}},
       "DELETE_CACHE_ENTRY refused: the disk tier holds no object \"http://x/\""},
      {"RPROXY_REMOVE_SNI_DOMAIN", {{"SNIDomain", "*"}},
       "RPROXY_REMOVE_SNI_DOMAIN for site \"Shop\" refused: the default SNI domain \"*\" keeps"},
      {"RPROXY_EDIT_SNI_DOMAIN", {{"SNIDomain", "*"}, {"URL", "x.example.com"}},
       "RPROXY_EDIT_SNI_DOMAIN for site \"Shop\" refused: the default SNI domain \"*\" keeps"},
      {"RPROXY_ADD_SNI_DOMAIN", {{"SNIDomain", "*"}},
       "RPROXY_ADD_SNI_DOMAIN for site \"Shop\" refused: the site has an SNI domain \"*\""},
      {"CHANGE_ADMIN_PASSWORD", {}, "CHANGE_ADMIN_PASSWORD refused: an empty password"},
      {"ADD_AUTH_USER", {{"serverName", "Blog"}, {"URL", "*://*"}, {"authUsername", "al"}},
       "ADD_AUTH_USER " + blogNotLoaded},
      {"SET_AUTH_MODE", {{"serverName", "Blog"}, {"URL", "*://*"}},
       "SET_AUTH_MODE " + blogNotLoaded},
      {"SET_URL_DATA", {{"serverName", "Blog"}, {"URL", "*://*"}}, "SET_URL_DATA " + blogNotLoaded},
      {"SET_URL_RULE_OPTIONS", {{"serverName", "Blog"}, {"URL", "*://*"}},
       "SET_URL_RULE_OPTIONS " + blogNotLoaded},
      // The processing-error warning.
      {"RPROXY_GET_SNI_DOMAINS", nope,
       "RPROXY_GET_SNI_DOMAINS for site \"Nope\" refused: no site of that name"},
      {"GET_SERVERS_DATA", nope,
       "GET_SERVERS_DATA for site \"Nope\" refused: no site of that name"},
      {"SET_AUTH_MODE", {{"URL", "*://x/"}},
       "SET_AUTH_MODE for site \"Shop\" refused: no URL rule \"*://x/\""},
      {"GET_CPROXY_OPTIONS", nope,
       "GET_CPROXY_OPTIONS for content proxy \"Nope\" refused: no content proxy of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Said);
    const std::string reply = Send(c.Type, c.Sent);
    const std::string warning = Field(reply, "warningMessage");
    EXPECT_TRUE(Field(reply, "result") == "false" || warning == "XML command processing error!")
        << reply;
    EXPECT_EQ(StderrLinesWith(c.Said), 1) << Stderr();
  }
  ExpectCleanStop(engine);
}

// The administration server's HTTPS listener keeps its certificate when new files do not load,
// restarts with good ones, goes off without any and starts again with the next good ones.
TEST_F(RefusedCommandsTest, AdminHttpsListenerRestartsWithEachGoodCertificate) {
  auto engine = StartEngineWithSites();
  const auto change = [&](const std::string& cert, const std::string& key) {
    return Result("CHANGE_ADMIN_SETTINGS", {{"certFile", cert.empty() ? "" : Home + "/" + cert},
                                            {"privateKey", key.empty() ? "" : Home + "/" + key},
                                            {"acceptedHosts", "localhost"}});
  };
  const auto serves = [&](const std::string& subject) {
    return Within(20s, [&] { return PeerSubject(SecurePort) == subject; });
  };
  ASSERT_TRUE(serves("subject=CN = admin"));
  const struct {
    const char* Cert;
    const char* Key;
    const char* Result;
    const char* Subject;
  } steps[] = {
      {"missing.pem", "admin.key", "false", "subject=CN = admin"},
      {"other.pem", "admin.key", "false", "subject=CN = admin"},
      {"other.pem", "other.key", "true", "subject=CN = other"},
      {"", "", "true", "none"},
      {"admin.pem", "", "false", "none"},
      {"admin.pem", "admin.key", "true", "subject=CN = admin"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.Cert) + " " + step.Key);
    EXPECT_EQ(change(step.Cert, step.Key), step.Result);
    EXPECT_TRUE(serves(step.Subject)) << PeerSubject(SecurePort);
    EXPECT_EQ(Field(CheckConnection().Output, "result"), "true");
  }
  EXPECT_EQ(StderrLinesWith("CHANGE_ADMIN_SETTINGS refused: "), 3) << Stderr();
  ExpectCleanStop(engine);
  const platform::TMemIniFile ini(Home + "/ZV.ini");
  EXPECT_EQ(ini.ReadString("AdminServer", "CertFile", ""), Home + "/admin.pem");
}

}  // namespace
}  // namespace zv::e2e
