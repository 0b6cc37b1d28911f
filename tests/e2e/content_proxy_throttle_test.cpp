// The traffic limits of content proxies in the real engine, measured with curl: the proxy-wide
// quota ("Bandwidth") and the per-connection upload and download limits, through plain requests
// and CONNECT tunnels. Each limit is shown by a minimum duration for a transfer of known size
// (seven seconds' worth must take more than five seconds: no five seconds carry more than 1.2x
// the limit), never by a maximum, so a loaded machine cannot fail them. The quota set by command
// is the one counted against; whether connections count at all is decided when the proxy starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/content_proxy_fixture.h"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLimitKB = 200;
constexpr int64_t kLimitBytes = kLimitKB * 1024;
constexpr int64_t kSevenSeconds = 7 * kLimitBytes;
// More than five seconds: the first second's share can pass at once, each later one only after
// its second has begun.
constexpr double kMinSeconds = 5.0;
// What a limit here would hold for 40 s; unlimited, it passes in well under 30 s.
constexpr int64_t kUnlimited = 8 * 1024 * 1024;

// A transfer measured by curl: the status, the bytes down and up, and the seconds it took.
struct Transfer {
  std::string Status;
  int64_t Down = 0, Up = 0;
  double Seconds = 0;
  std::string Text() const {
    std::ostringstream out;
    out << Status << ": " << Down << " bytes down, " << Up << " up in " << Seconds << " s ("
        << (Seconds > 0 ? static_cast<double>(Down + Up) / 1024 / Seconds : 0) << " kB/s)";
    return out.str();
  }
};

class ContentProxyThrottleTest : public ContentProxyFixture {
 protected:
  // Starts the back end and the engine; each named proxy gets its port and `extra` keys (the
  // back end's port open to CONNECT).
  void StartProxies(const std::vector<std::pair<std::string, std::string>>& proxies) {
    Backend = std::make_unique<PythonBackend>("origin");
    ASSERT_NE(Backend->Port(), 0);
    Engine = StartReadyEngine();
    const std::vector<int> ports = FreePortList(static_cast<int>(proxies.size()));
    for (size_t i = 0; i < proxies.size(); ++i) {
      const std::string& name = proxies[i].first;
      std::ofstream(ProgramFolder + "/ZV - " + name + ".ini")
          << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << ports[i]
          << "\nConnectAllowedPorts=" << Backend->Port() << "\n" << proxies[i].second;
      ASSERT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>" + name + "</serverName>"),
                      "result"),
                "true");
      ASSERT_TRUE(WaitForPort(ports[i])) << Stderr();
      Ports[name] = ports[i];
    }
  }

  // curl through the proxy `name` (a tunnel when `tunnel`): GET `down` bytes of a page, or,
  // with `up` bytes, POST them to the echo (which sends them back).
  Transfer Run(const std::string& name, bool tunnel, int64_t down, int64_t up = 0) {
    static std::atomic<int> serial{0};
    const std::string id = std::to_string(++serial);
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-x",
                                     "http://127.0.0.1:" + std::to_string(Ports.at(name)), "-o",
                                     "/dev/null", "-w",
                                     "%{http_code} %{size_download} %{size_upload} %{time_total}"};
    if (tunnel) argv.push_back("-p");
    if (up > 0) {
      const std::string file = Home + "/up" + id + ".bin";
      std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(up), 'u');
      argv.insert(argv.end(), {"--data-binary", "@" + file, "-H", "Expect:"});
      argv.push_back(Origin() + "/echo?n=" + id);
    } else {
      argv.push_back(Origin() + "/page?bytes=" + std::to_string(down) + "&n=" + id);
    }
    const ProcessResult r = RunClient(argv, 70s);
    Transfer t;
    std::istringstream(r.Output) >> t.Status >> t.Down >> t.Up >> t.Seconds;
    std::printf("%s%s: %s\n", name.c_str(), tunnel ? " (tunnel)" : "", t.Text().c_str());
    return t;
  }

  // SET_CPROXY_SERVER_OPTIONS with the proxy's options as they are but the quota `kb`.
  void SetQuota(const std::string& name, int64_t kb) {
    const std::string server = "<serverName>" + name + "</serverName>";
    const std::string got = SendCommand("GET_CPROXY_OPTIONS", server);
    const size_t from = got.find("<data>"), to = got.find("</data>");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << got;
    std::string data = got.substr(from + 6, to - from - 6);
    const size_t at = data.find("<bandwidthLimit>"), end = data.find("</bandwidthLimit>");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << data;
    data.replace(at, end - at, "<bandwidthLimit>" + std::to_string(kb));
    ASSERT_EQ(Field(SendCommand("SET_CPROXY_SERVER_OPTIONS", server + data), "result"), "true");
    EXPECT_EQ(Field(SendCommand("GET_CPROXY_OPTIONS", server), "bandwidthLimit"),
              std::to_string(kb));
  }

  std::map<std::string, int> Ports;
};

// Held: seven seconds' worth took more than five seconds. Free: what the limit would hold for
// 40 s came whole within 30 s.
void ExpectHeld(const Transfer& t, int64_t bytes) {
  EXPECT_EQ(t.Status, "200") << t.Text();
  EXPECT_GE(t.Down + t.Up, bytes) << t.Text();
  EXPECT_GT(t.Seconds, kMinSeconds) << t.Text();
}

void ExpectFree(const Transfer& t) {
  EXPECT_EQ(t.Status, "200") << t.Text();
  EXPECT_EQ(t.Down, kUnlimited) << t.Text();
  EXPECT_LT(t.Seconds, 30) << t.Text();
}

// The quota set by command: from 0 it counts after the proxy restarts; between two limits it
// changes at once; set to 0 it ends at once (connections still count, against no quota).
TEST_F(ContentProxyThrottleTest, TheQuotaCountedIsTheOneSetLast) {
  StartProxies({{"fwd", "Bandwidth=0\n"}});
  SetQuota("fwd", kLimitKB);
  ExpectFree(Run("fwd", false, kUnlimited));  // the running listener counts nothing
  ASSERT_EQ(Field(SendCommand("RESTART_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"),
            "true");
  ASSERT_TRUE(WaitForPort(Ports.at("fwd"))) << Stderr();
  ExpectHeld(Run("fwd", false, kSevenSeconds), kSevenSeconds);
  SetQuota("fwd", 100000);
  ExpectFree(Run("fwd", true, kUnlimited));
  SetQuota("fwd", kLimitKB);
  ExpectHeld(Run("fwd", true, kSevenSeconds), kSevenSeconds);
  SetQuota("fwd", 0);
  ExpectFree(Run("fwd", false, kUnlimited));
}

// Each limit on each road, all at once on proxies of their own: the per-connection limits hold
// each direction, the quota both directions together (an echo carries half each way).
TEST_F(ContentProxyThrottleTest, LimitsHoldOnRequestsAndTunnels) {
  const std::string dl = "DLBWLimit=" + std::to_string(kLimitKB) + "\n";
  const std::string ul = "ULBWLimit=" + std::to_string(kLimitKB) + "\n";
  const std::string quota = "Bandwidth=" + std::to_string(kLimitKB) + "\n";
  StartProxies({{"down", dl}, {"up", ul}, {"quota-request", quota}, {"quota-tunnel", quota}});
  const struct {
    const char* Name;
    const char* Proxy;
    bool Tunnel;
    int64_t Down, Up;
  } cases[] = {
      {"download limit, request", "down", false, kSevenSeconds, 0},
      {"download limit, tunnel", "down", true, kSevenSeconds, 0},
      {"upload limit, request", "up", false, 0, kSevenSeconds},
      {"upload limit, tunnel", "up", true, 0, kSevenSeconds},
      {"quota both ways, request", "quota-request", false, 0, kSevenSeconds / 2},
      {"quota both ways, tunnel", "quota-tunnel", true, 0, kSevenSeconds / 2},
  };
  std::vector<std::future<Transfer>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async,
                              [&, c] { return Run(c.Proxy, c.Tunnel, c.Down, c.Up); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    ExpectHeld(runs[i].get(), kSevenSeconds);
  }
}

}  // namespace
}  // namespace zv::e2e
