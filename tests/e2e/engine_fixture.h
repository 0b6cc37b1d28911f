// The fixture of the end-to-end tests: zvengine started in an empty program folder of its own
// with the administration listener on a port chosen at run time, readiness taken from its
// service-manager notification, administration commands sent with curl; optionally one
// published site "Shop" on a loopback port of its own, asked with curl from any 127.x.y.z.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/vcl/mem_ini_file.h"
#include "tests/e2e/engine_runner.h"
#include "tests/e2e/python_backend.h"
#include "tests/e2e/process.h"

namespace zv::e2e {

using namespace std::chrono_literals;

template <std::size_t N>
std::array<int, N> FreePortSet() {
  const std::vector<int> list = FreePortList(static_cast<int>(N));
  std::array<int, N> ports{};
  for (std::size_t i = 0; i < N; ++i) ports[i] = list[i];
  return ports;
}

inline std::pair<int, int> FreePorts() {
  const std::vector<int> ports = FreePortList(2);
  return {ports[0], ports[1]};
}

// The body tests/fixtures/cache_backend.py sends for a path at a version.
inline std::string CacheBackendBody(const std::string& path, int version, size_t size) {
  const std::string unit =
      path + "|v" + std::to_string(version) + "|0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string body;
  while (body.size() < size) body += unit;
  body.resize(size);
  return body;
}

// The text of the reply field `name`: "" for an empty one, "<missing>" when it is absent.
inline std::string Field(const std::string& reply, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::size_t start = reply.find(open);
  if (start == std::string::npos)
    return reply.find("<" + name + "/>") != std::string::npos ? "" : "<missing>";
  const std::size_t end = reply.find("</" + name + ">", start);
  return reply.substr(start + open.size(), end - start - open.size());
}

// `count` bytes of a fixed pseudo-random sequence (a damaged settings file).
inline std::string NoiseBytes(std::size_t count, unsigned seed) {
  std::string noise;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>((seed >> 16) & 0xFF);
  }
  return noise;
}

// Makes `base`.key and `base`.pem, a certificate for the common name `name` made by openssl
// itself (an EC key: quick to make). True when openssl made them.
inline bool MakeTestCertificate(const std::string& base, const std::string& name) {
  return RunClient({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                    base + ".pem", "-subj", "/CN=" + name, "-days", "2"},
                   std::chrono::seconds(20))
             .ExitCode == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of every file in `folder` whose name begins with `prefix` (rotated names carry a
// date after the base name).
inline std::vector<std::string> LogLines(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> lines;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) != 0) continue;
      std::istringstream in(ReadFile(folder + "/" + name));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    closedir(dir);
  }
  return lines;
}

// Whether `in` holds an answer whose head and Content-Length body have come whole.
inline bool ContentLengthAnswerWhole(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  const size_t length = in.find("Content-Length: ");
  return end != std::string::npos && length != std::string::npos &&
         in.size() >= end + 4 + std::stoul(in.substr(length + 16));
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    ProgramFolder = Home;
    const std::vector<int> ports = FreePortList(3);
    AdminPort = ports[0];
    SecurePort = ports[1];
    SitePort = ports[2];
    // The readiness notification arrives on this datagram socket, as it would to systemd.
    NotifyPath = Home + "/notify";
    NotifyFd = BindNotifySocket(NotifyPath);
    ASSERT_GE(NotifyFd, 0);
  }
  void TearDown() override {
    if (!SmallDisk.empty()) umount2(SmallDisk.c_str(), MNT_DETACH);
    close(NotifyFd);
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Mounts a 256 KiB tmpfs on `folder` (made here) for the full-disk tests; it is unmounted
  // when the test ends. An empty text when it is mounted, else why not (the caller skips).
  std::string MountSmallDisk(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0) return std::strerror(errno);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      return std::string("cannot mount a tmpfs here (") + std::strerror(errno) +
             "): the full-disk tests need root and CAP_SYS_ADMIN";
    }
    SmallDisk = folder;
    return "";
  }
  // Fills the disk of `folder` with the file "filler".
  static void FillDisk(const std::string& folder) {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  void WriteAdminSection(const std::string& extra = "") {
    platform::TMemIniFile ini(ProgramFolder + "/ZV.ini");
    ini.SetText("[AdminServer]\nIP=127.0.0.1\nPort=" + std::to_string(AdminPort) +
                "\nSecurePort=" + std::to_string(SecurePort) + "\n" + extra);
    // The sites these tests name ("Default", "Shop", "Blog") start with their listeners off
    // unless a test says otherwise: their default port 80 on every address is not for tests.
    if (!ini.ValueExists("ServerData", "RunWebServerNextTime"))
      ini.WriteString("ServerData", "RunWebServerNextTime", "0");
    // Nor is the "Default" content proxy's port 8080.
    if (!ini.ValueExists("CProxyServerData", "RunWebServerNextTime"))
      ini.WriteString("CProxyServerData", "RunWebServerNextTime", "0");
    ini.UpdateFile();
    for (const char* site : {"Shop", "Blog"}) {
      platform::TMemIniFile siteIni(ProgramFolder + "/ZV - " + site + ".ini");
      siteIni.WriteString("ServerData", "RunWebServerNextTime", "0");
      siteIni.UpdateFile();
    }
  }
  // Publishes the one site "Shop" on 127.0.0.1:SitePort, `siteText` added to its settings file
  // (after its "ServerData" section). Call after WriteAdminSection.
  void WriteShopSite(const std::string& siteText) {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.WriteString("Web Listeners", "Count", "1");
    ini.WriteString("Web Listeners", "0", "Shop");
    ini.WriteString("Content Web Listeners", "Count", "0");
    ini.UpdateFile();
    platform::TMemIniFile site(Home + "/ZV - Shop.ini");
    site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                 std::to_string(SitePort) + "\n" + siteText);
    site.UpdateFile();
  }
  // Publishes "Shop" on 127.0.0.1:SitePort with `siteRules` as its "HTTPServerData" section and
  // the content proxy "fwd" on 127.0.0.1:proxyPort, both started from their settings files with
  // the engine (call instead of WriteAdminSection); returns the engine once both listen.
  std::unique_ptr<ChildProcess> StartSiteAndProxy(const std::string& siteRules, int proxyPort) {
    WriteAdminSection("[Web Listeners]\nCount=1\n0=Shop\n[Content Web Listeners]\nCount=1\n0=fwd\n");
    std::ofstream(ProgramFolder + "/ZV - Shop.ini", std::ios::binary)
        << "[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << SitePort
        << "\n[HTTPServerData]\n" << siteRules;
    std::ofstream(ProgramFolder + "/ZV - fwd.ini", std::ios::binary)
        << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << proxyPort << "\n";
    auto engine = StartReadyEngine();
    EXPECT_TRUE(WaitForPort(SitePort)) << Stderr();
    EXPECT_TRUE(WaitForPort(proxyPort)) << Stderr();
    return engine;
  }
  // The entry of a site's server list for the back end at `address` ("host:port") under
  // `path`, whose health probe asks "/echo", which the Python back ends answer 200: a probe
  // answered 404 counts as a failure, and three (one every 16 s) would take the server out of
  // use part-way through a test that a loaded machine has slowed.
  static std::string EchoProbedServer(const std::string& address, const std::string& path = "/") {
    return address + path + "*50*-2*128*0*0*http://" + address + "/echo";
  }
  // The rule text of "Shop" that sends every request to the one back end at 127.0.0.1:port.
  static std::string OneBackendRule(int port) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    return "Domain Count=1\nDomain0=*://*\nServers=" + EchoProbedServer(server) +
           "\nSettings=No***0**0***0*0****\nTargetServers=http://" + server + "/\n";
  }
  // The status curl gets for `path` of "Shop" when it connects from the loopback address
  // `from`; "000" when the connection ends without an answer.
  std::string SiteStatus(const std::string& from, const std::string& path) {
    return RunClient({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                      "--interface", from,
                      "http://127.0.0.1:" + std::to_string(SitePort) + path},
                     15s)
        .Output;
  }
  // `env` adds variables to the engine's environment.
  std::unique_ptr<ChildProcess> StartEngine(std::map<std::string, std::string> env = {}) {
    // The engine listens on ports chosen at run time only: its built-in administration ports
    // may be held by an operator's engine on the same machine (WriteAdminSection first).
    platform::TMemIniFile ini(ProgramFolder + "/ZV.ini");
    EXPECT_TRUE(ini.ValueExists("AdminServer", "Port") &&
                ini.ValueExists("AdminServer", "SecurePort"))
        << "the test starts an engine on the built-in administration ports";
    env["ZV_HOME"] = ProgramFolder;
    env["NOTIFY_SOCKET"] = NotifyPath;
    return std::make_unique<ChildProcess>(EngineCommand(), env, Home + "/stderr.txt");
  }
  // The command that starts the engine; a test may wrap the engine (its pid stays the
  // engine's when the wrapper ends with exec).
  virtual std::vector<std::string> EngineCommand() { return {ZVENGINE_PATH}; }
  // The next notification line, "" when none comes within the limit.
  std::string NextNotification(std::chrono::milliseconds limit) {
    return e2e::NextNotification(NotifyFd, limit);
  }
  // A connection to 127.0.0.1:port; -1 when it is refused.
  static int ConnectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
  }
  // A client on 127.0.0.1:port that has sent `request` and reads slowly or not at all: its
  // receive buffer is 4 KiB (one that may grow would take megabytes of an answer at once), its
  // reads wait at most 20 s. -1 when it cannot connect or send.
  static int ConnectSlowReader(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      return fd;
    }
    close(fd);
    return -1;
  }
  // A socket listening on 127.0.0.1:port (a port taken for the engine); -1 when it cannot.
  static int ListenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Sends `text` on fd and reads one answer with a Content-Length; what came before a time-out
  // or close ("" when nothing did).
  static std::string Exchange(int fd, const std::string& text) {
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return "";
    std::string in;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
      if (ContentLengthAnswerWhole(in)) break;
    }
    return in;
  }
  // Polls `check` every 50 ms until it holds or `limit` has passed.
  template <class Check>
  static bool Within(std::chrono::milliseconds limit, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      poll(nullptr, 0, 50);
    }
    return true;
  }
  // Waits until a socket listens on the TCP port (on any local address), as the kernel's socket
  // tables show it, without connecting: a proxy logs every connection, a probe's too. False
  // after `limit`.
  static bool WaitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    return Within(limit, [&wanted] {
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
          std::istringstream fields(line);
          std::string slot, local, remote, state;
          fields >> slot >> local >> remote >> state;
          if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
            return true;
          }
        }
      }
      return false;
    });
  }
  // Waits until something accepts connections on the loopback port; false after `limit`.
  static bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ConnectTo(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      poll(nullptr, 0, 20);
    }
    return false;
  }
  // One administration command from loopback with the empty password; `data` is the inner
  // XML of the request's data element. The reply document, or "" when curl failed.
  ProcessResult AdminCommand(const std::string& type, const std::string& data = "") {
    const std::string body =
        "<message><type>request</type><adminlogindata><username>admin</username><password>"
        "</password></adminlogindata><requestType>" + type + "</requestType><data>" + data +
        "</data></message>";
    return RunClient({"curl", "-s", "--max-time", "20", "-H", "Content-Type: text/xml",
                      "--data-binary", body, "http://127.0.0.1:" + std::to_string(AdminPort) + "/"},
                     25s);
  }
  ProcessResult CheckConnection() { return AdminCommand("CHECK_CONNECTION"); }
  // AdminCommand that expects curl to succeed; the reply document.
  std::string SendCommand(const std::string& type, const std::string& data = "") {
    const ProcessResult r = AdminCommand(type, data);
    EXPECT_EQ(r.ExitCode, 0) << type;
    return r.Output;
  }
  // A Python http.server serving `folder` on 127.0.0.1:port, listening when this returns.
  std::unique_ptr<ChildProcess> StartFileServer(int port, const std::string& folder) {
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind",
                                 "127.0.0.1", "--directory", folder},
        std::map<std::string, std::string>{}, Home + "/file-server.txt");
    EXPECT_TRUE(WaitForPort(port));
    return server;
  }
  // curl through the site "Shop" with the host name `host` resolved to it: the header lines as
  // curl received them and the body.
  struct SiteAnswer {
    std::string Head, Body;
  };
  SiteAnswer CurlSite(const std::string& host, const std::string& path,
                      const std::vector<std::string>& options = {}) {
    const std::string base = Home + "/curl";
    std::remove((base + ".h").c_str());
    std::remove((base + ".b").c_str());
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "--resolve",
                                     host + ":" + std::to_string(SitePort) + ":127.0.0.1", "-D",
                                     base + ".h", "-o", base + ".b"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://" + host + ":" + std::to_string(SitePort) + path);
    RunClient(argv, 25s);
    return {ReadFile(base + ".h"), ReadFile(base + ".b")};
  }
  // A GET with curl: the status code (000 when no answer came) and the body.
  struct HttpAnswer {
    std::string Status;
    std::string Body;
  };
  static HttpAnswer HttpGet(const std::string& url) {
    const ProcessResult r = RunClient(
        {"curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", url}, 15s);
    const std::size_t end = r.Output.rfind('\n');
    if (end == std::string::npos) return {"000", ""};
    return {r.Output.substr(end + 1), r.Output.substr(0, end)};
  }
  // Starts the engine and waits for its readiness notification.
  std::unique_ptr<ChildProcess> StartReadyEngine(std::map<std::string, std::string> env = {}) {
    auto engine = StartEngine(std::move(env));
    EXPECT_EQ(NextNotification(std::chrono::seconds(60)), "READY=1") << Stderr();
    return engine;
  }
  // SIGTERM, then the end of the process; true when it exited 0.
  bool StopEngine(std::unique_ptr<ChildProcess>& engine) {
    engine->Signal(SIGTERM);
    EXPECT_EQ(NextNotification(std::chrono::seconds(30)), "STOPPING=1");
    const ProcessResult end = engine->Wait(std::chrono::seconds(60));
    engine.reset();
    return end.ExitCode == 0;
  }
  // StopEngine, which must end with exit 0 and without sanitizer reports.
  void ExpectCleanStop(std::unique_ptr<ChildProcess>& engine) {
    EXPECT_TRUE(StopEngine(engine)) << Stderr();
    EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  }
  std::string Stderr() { return ReadFile(Home + "/stderr.txt"); }
  // The number of lines of standard error that hold `text`.
  int StderrLinesWith(const std::string& text) {
    std::istringstream in(Stderr());
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  }

  std::string Home;
  std::string ProgramFolder;  // ZV_HOME of the engine: Home unless a test moves it
  std::string NotifyPath;
  int NotifyFd = -1;
  int AdminPort = 0;
  int SecurePort = 0;
  int SitePort = 0;
  std::string SmallDisk;  // the tmpfs of MountSmallDisk, if any
};

}  // namespace zv::e2e
