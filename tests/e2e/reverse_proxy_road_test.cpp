// The request road through the real engine: a site configured in "ZV.ini" relays curl's
// requests to a Python back end from tests/fixtures and back, for each body mode, and answers
// the 503 page when its only server refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/process.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

// Ports the kernel gives for `count` sockets bound together (so none is handed out twice).
std::vector<int> FreePorts(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReverseProxyRoadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_e2e_road_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    const std::vector<int> ports = FreePorts(4);
    AdminPort = ports[0];
    SecurePort = ports[1];
    SitePort = ports[2];
    DeadPort = ports[3];  // nothing listens there
    // The back end: prints "PORT n", ends when its standard input closes.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    BackendPid = fork();
    if (BackendPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = std::string(std::getenv("ZV_SOURCE_DIR")) + "/tests/fixtures/rproxy_backend.py";
      execlp("python3", "python3", script.c_str(), "one", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    BackendStdin = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    BackendPort = std::stoi(line.substr(5));

    NotifyPath = Home + "/notify";
    NotifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, NotifyPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(NotifyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    close(BackendStdin);
    int status;
    waitpid(BackendPid, &status, 0);
    close(NotifyFd);
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void StartEngine() {
    const std::string a = "127.0.0.1:" + std::to_string(BackendPort);
    const std::string dead = "127.0.0.1:" + std::to_string(DeadPort);
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(AdminPort) +
                "\nSecurePort=" + std::to_string(SecurePort) +
                "\n[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=0\n");
    ini.UpdateFile();
    platform::TMemIniFile site(Home + "/ZV - Shop.ini");
    site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" + std::to_string(SitePort) +
                 "\n[HTTPServerData]\nDomain Count=2\nDomain0=*://dead/\nDomain1=*://*\n"
                 "Servers=" + a + "/*50*-2*128*0*0*http://" + a + "/," + dead +
                 "/*50*-2*128*0*0*http://" + dead + "/\n"
                 "Settings=No***0**0***0*0****,No***0**0***0*0****\n"
                 "Compression Type Count=1\nCompression Type 0=text/html*6\n"
                 "TargetServers=http://" + a + "/\n"
                 "[HTTPServerData-*://dead/]\nTargetServers=http://" + dead + "/\n");
    site.UpdateFile();
    Engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZVENGINE_PATH},
        std::map<std::string, std::string>{{"ZV_HOME", Home}, {"NOTIFY_SOCKET", NotifyPath}},
        Home + "/stderr.txt");
    pollfd p{NotifyFd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0) << Slurp(Home + "/stderr.txt");
    char buffer[64];
    ASSERT_GT(recv(NotifyFd, buffer, sizeof buffer, 0), 0);
  }
  void StopEngine() {
    Engine->Signal(SIGTERM);
    const ProcessResult end = Engine->Wait(60s);
    EXPECT_EQ(end.ExitCode, 0) << Slurp(Home + "/stderr.txt");
    EXPECT_EQ(Slurp(Home + "/stderr.txt").find("Sanitizer"), std::string::npos)
        << Slurp(Home + "/stderr.txt");
  }
  struct Answer {
    std::string Head, Body;
  };
  // curl through the site with a Host of its own.
  Answer Curl(const std::string& host, const std::string& path, const std::string& options = "") {
    const std::string base = Home + "/curl";
    const std::string url = "http://" + host + ":" + std::to_string(SitePort) + path;
    const std::string cmd = "curl -s --max-time 20 --resolve " + host + ":" + std::to_string(SitePort) +
                            ":127.0.0.1 -D " + base + ".h -o " + base + ".b " + options + " '" + url + "'";
    std::system(cmd.c_str());
    return {Slurp(base + ".h"), Slurp(base + ".b")};
  }

  std::string Home, NotifyPath;
  int NotifyFd = -1, AdminPort = 0, SecurePort = 0, SitePort = 0, DeadPort = 0, BackendPort = 0;
  pid_t BackendPid = -1;
  int BackendStdin = -1;
  std::unique_ptr<ChildProcess> Engine;
};

TEST_F(ReverseProxyRoadProcessTest, CurlReachesTheBackEndAndBackForEachBodyMode) {
  StartEngine();
  const Answer big = Curl("shop", "/big?bytes=1000000");
  EXPECT_NE(big.Head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << big.Head;
  ASSERT_EQ(big.Body.size(), 1000000u);
  bool exact = true;
  for (size_t i = 0; i < big.Body.size() && exact; ++i) {
    exact = static_cast<unsigned char>(big.Body[i]) == (((i % 65536) * 7 + 3) & 0xFF);
  }
  EXPECT_TRUE(exact);

  const std::string bodyFile = Home + "/post.bin";
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 13);
  std::ofstream(bodyFile, std::ios::binary) << body;
  const Answer post = Curl("shop", "/echo", "--data-binary @" + bodyFile);
  const size_t split = post.Body.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << post.Head;
  EXPECT_EQ(post.Body.substr(split + 4), body);

  const Answer head = Curl("shop", "/big?bytes=777", "-I");
  EXPECT_NE(head.Head.find("Content-Length: 777\r\n"), std::string::npos) << head.Head;

  const Answer chunked = Curl("shop", "/chunked?n=20&size=500");
  EXPECT_NE(chunked.Head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked.Head;
  EXPECT_EQ(chunked.Body.size(), 10000u);

  const Answer plain = Curl("shop", "/page?bytes=50000");
  const Answer compressed = Curl("shop", "/page?bytes=50000", "--compressed");
  EXPECT_NE(compressed.Head.find("Content-Encoding: gzip\r\n"), std::string::npos) << compressed.Head;
  EXPECT_EQ(compressed.Body, plain.Body);

  const Answer unavailable = Curl("dead", "/");
  EXPECT_NE(unavailable.Head.find("HTTP/1.1 503 Server Unavailable\r\n"), std::string::npos)
      << unavailable.Head;
  EXPECT_NE(unavailable.Head.find("Content-Length: 1025\r\n"), std::string::npos);

  const Answer trace = Curl("shop", "/echo", "-X TRACE");
  EXPECT_NE(trace.Head.find("HTTP/1.1 501 Not Implemented\r\n"), std::string::npos) << trace.Head;
  StopEngine();
}

}  // namespace
}  // namespace zv::e2e
