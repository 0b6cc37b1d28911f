// A content proxy in transparent mode in the real engine, with a stand-in for the packet
// redirector (tests/fixtures/fake_zvndis.py) on a control socket of the test's own: the rule
// reaches the driver at start and leaves it at stop, an origin-form request goes to the
// destination the driver reports (on the redirection port, whatever the Host line says), a
// connection the driver does not know gets the 404 page with nothing connected, and requests
// that name their target still work as through a forward proxy.
#include <sys/stat.h>

#include "tests/e2e/content_proxy_fixture.h"
#include "tests/e2e/source_tree.h"

namespace zv::e2e {
namespace {

class TransparentProxyTest : public ContentProxyFixture {
 protected:
  // The stand-in driver on Home/zvndis.sock; the socket exists when this returns.
  void StartDriver() {
    SocketPath = Home + "/zvndis.sock";
    const std::string script = FixturePath("fake_zvndis.py");
    Driver = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", script, SocketPath, Home},
        std::map<std::string, std::string>{}, Home + "/driver-stderr.txt");
    struct stat st{};
    for (int i = 0; i < 3000 && stat(SocketPath.c_str(), &st) != 0; ++i) poll(nullptr, 0, 10);
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << ReadFile(Home + "/driver-stderr.txt");
  }
  void SetDestination(const std::string& address) {
    std::ofstream(Home + "/destination") << address << "\n";
  }
  std::vector<std::string> DriverLog(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : LogLines(Home, "driver.log"))
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }
  // A request sent straight to the proxy's port, as a diverted client sends it.
  std::string Direct(const std::string& path, const std::string& host) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
    if (!host.empty()) argv.insert(argv.end(), {"-H", "Host: " + host});
    argv.push_back("http://127.0.0.1:" + std::to_string(ProxyPort) + path);
    return RunClient(argv, std::chrono::seconds(30)).Output;
  }
  void TearDown() override {
    ContentProxyFixture::TearDown();
    Driver.reset();
  }
  std::string SocketPath;
  std::unique_ptr<ChildProcess> Driver;
};

TEST_F(TransparentProxyTest, DivertedRequestsReachTheirFirstDestination) {
  StartDriver();
  Backend = std::make_unique<PythonBackend>("origin");
  ASSERT_NE(Backend->Port(), 0);
  const std::string backendPort = std::to_string(Backend->Port());
  // Every address: the client network's side is where the driver diverts to.
  WriteProxyFile("UserSetHTTPServerIP=0.0.0.0\nProxyMode=1\nTransparentProxyRedirectionPort=" +
                 backendPort + "\nTransparentProxyNetworkIP=192.0.2.1\n"
                 "transparentProxyNetworkMask=255.255.255.0\n");
  Engine = StartReadyEngine({{"ZV_NDIS_SOCKET", SocketPath}});
  ASSERT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"),
            "true");
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  const std::string options = Command("GET_CPROXY_OPTIONS");
  EXPECT_EQ(Field(options, "proxyMode"), "1") << Stderr();
  EXPECT_EQ(Field(options, "transparentRedirectionPort"), backendPort);
  EXPECT_EQ(Field(options, "transparentNetworkIP"), "192.0.2.1");
  EXPECT_EQ(Field(options, "transparentNetworkMask"), "255.255.255.0");
  EXPECT_EQ(DriverLog("SET"),
            std::vector<std::string>{"SET 192.0.2.1 255.255.255.0 " + backendPort +
                                     " 192.0.2.1 " + std::to_string(ProxyPort)});

  SetDestination("127.0.0.1");
  const struct {
    const char* Name;
    std::string Host;
  } Hosts[] = {{"a name that is the destination", "localhost:8081"},
               {"the destination's address", "127.0.0.1"},
               {"another address: still the destination", "192.0.2.99"},
               {"no Host line", ""}};
  for (const auto& c : Hosts) {
    SCOPED_TRACE(c.Name);
    const std::string answer = Direct("/echo?x=1", c.Host);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << Stderr();
    EXPECT_NE(answer.find("X-Server: origin"), std::string::npos) << answer;
    EXPECT_NE(answer.find("GET /echo?x=1 HTTP/1.1"), std::string::npos) << answer;
  }
  // The cache: a Host name that leads to the destination keys the copy (the second request is
  // answered from it); a Host line naming another host never gets an answer from the cache.
  const auto twice = [this](const std::string& path, const std::string& host) {
    std::string answers;
    for (const char* seq : {"1", "2"}) {
      answers += RunClient({"curl", "-s", "-i", "--max-time", "20", "-H", "Host: " + host, "-H",
                            std::string("X-Seq: ") + seq,
                            "http://127.0.0.1:" + std::to_string(ProxyPort) + path},
                           std::chrono::seconds(30))
                     .Output;
    }
    return answers;
  };
  const std::string counted = twice("/echo?cache=1", "localhost:" + backendPort);
  EXPECT_EQ(counted.find("X-Seq: 2"), std::string::npos) << "the second answer is the copy\n"
                                                         << counted;
  const std::string other = twice("/echo?cache=2", "192.0.2.99");
  EXPECT_NE(other.find("X-Seq: 1"), std::string::npos) << other;
  EXPECT_NE(other.find("X-Seq: 2"), std::string::npos) << "never served from the cache\n" << other;

  // The driver was asked for the connection of this client, by its address.
  const std::vector<std::string> queries = DriverLog("QUERY");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back().rfind("QUERY 127.0.0.1 ", 0), 0u) << queries.back();

  // A domain allow list: the name that resolves to the destination passes; a Host line that
  // does not name the destination cannot pass an allow list.
  const auto allowList = [this](const std::string& mode, const std::string& data) {
    return Field(Command("SET_CPROXY_DOMAIN_FILTER_MODE_DATA",
                         "<filterMode>" + mode + "</filterMode><filterData>" + data +
                             "</filterData>"),
                 "result");
  };
  ASSERT_EQ(allowList("0", "localhost,192.0.2.99"), "true");
  EXPECT_NE(Direct("/echo", "localhost").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(Direct("/echo", "192.0.2.99").find("HTTP/1.1 403"), std::string::npos);
  ASSERT_EQ(allowList("-1", ""), "true");

  // A request that names its target is served as by a forward proxy.
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200");

  // A connection the driver does not know: the 404 page, and nothing reached the back end.
  SetDestination("");
  const std::string unknown = Direct("/echo?unknown=1", "127.0.0.1");
  EXPECT_NE(unknown.find("HTTP/1.1 404"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("X-Server: origin"), std::string::npos) << unknown;

  // The stop takes the rule out; the mode stays in the file.
  ExpectCleanStop(Engine);
  EXPECT_EQ(DriverLog("REMOVE"),
            std::vector<std::string>{"REMOVE 192.0.2.1 255.255.255.0 " + backendPort});
  EXPECT_EQ(ReadFile(ProgramFolder + "/ZV - fwd.ini").find("ProxyMode=1") != std::string::npos,
            true);
}

// A driver that does not answer: the proxy loads as a forward proxy and says why; the command
// that asks for transparent mode answers "false" and keeps the old values.
TEST_F(TransparentProxyTest, WithoutTheDriverTheProxyStaysAForwardProxy) {
  SocketPath = Home + "/none.sock";
  Backend = std::make_unique<PythonBackend>("origin");
  WriteProxyFile("UserSetHTTPServerIP=0.0.0.0\nProxyMode=1\n"
                 "TransparentProxyNetworkIP=192.0.2.1\n");
  Engine = StartReadyEngine({{"ZV_NDIS_SOCKET", SocketPath}});
  ASSERT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"),
            "true");
  ASSERT_TRUE(WaitForPort(ProxyPort)) << Stderr();
  EXPECT_EQ(Field(Command("GET_CPROXY_OPTIONS"), "proxyMode"), "0");
  EXPECT_NE(Stderr().find("transparent mode is off"), std::string::npos) << Stderr();
  // Every field of the request type.
  const std::string set =
      "<ip>0.0.0.0</ip><listeningPort>" + std::to_string(ProxyPort) +
      "</listeningPort><connectionLimit>100</connectionLimit><cacheExceptionsExtensions>"
      "</cacheExceptionsExtensions><keepAliveEnabled>true</keepAliveEnabled><keepAliveTimeout>30"
      "</keepAliveTimeout><keepAliveMaxRequests>20</keepAliveMaxRequests><clientsPerThread>512"
      "</clientsPerThread><maxThreadsPooled>64</maxThreadsPooled><requestTimeout>5"
      "</requestTimeout><bandwidthLimit>0</bandwidthLimit><ulbwLimit>0</ulbwLimit><dlbwLimit>0"
      "</dlbwLimit><connectionsPerIP>0</connectionsPerIP><requestSizeLimit>65536"
      "</requestSizeLimit><serverStringMode>0</serverStringMode><serveStaleCache>"
      "</serveStaleCache><requestTotalTime>10</requestTotalTime><clientTransferTimeout>16"
      "</clientTransferTimeout><serverTransferTimeout>60</serverTransferTimeout><proxyMode>1"
      "</proxyMode><transparentRedirectionPort>80</transparentRedirectionPort>"
      "<transparentNetworkIP>192.0.2.1</transparentNetworkIP><transparentNetworkMask>"
      "255.255.255.0</transparentNetworkMask><TCPWindowSize>65536</TCPWindowSize>"
      "<sendBufferSize>16384</sendBufferSize><receiveBufferSize>16384</receiveBufferSize>"
      "<sendBulkSize>1460</sendBulkSize>";
  EXPECT_EQ(Field(Command("SET_CPROXY_SERVER_OPTIONS", set), "result"), "false");
  const std::string kept = Command("GET_CPROXY_OPTIONS");
  EXPECT_EQ(Field(kept, "proxyMode"), "0");
  EXPECT_EQ(Field(kept, "connectionLimit"), "4000") << "nothing of the command was stored";
  EXPECT_EQ(StatusOf(Origin() + "/echo"), "200");
}

}  // namespace
}  // namespace zv::e2e
