// The DDoS guard of a site in the real engine, asked with curl from several loopback source
// addresses through to a Python back end: a client whose 404 answers (or whose answers of one
// URL) reach the limit is refused without an answer while other addresses are answered, an
// excluded address never is, and a listener that starts again forgives every client.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/engine_fixture.h"
#include "tests/e2e/process.h"

namespace zv::e2e {
namespace {

class DDoSGuardProcessTest : public EngineProcessTest {};

TEST_F(DDoSGuardProcessTest, ClientsOverTheLimitsAreRefusedUntilTheListenerStartsAgain) {
  const std::string docs = Home + "/docs";
  ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
  std::ofstream(docs + "/a.txt") << "a";
  std::ofstream(docs + "/b.txt") << "b";
  const int backendPort = FreePorts().first;
  ChildProcess backend({"python3", "-m", "http.server", std::to_string(backendPort), "--bind",
                        "127.0.0.1", "--directory", docs},
                       {}, Home + "/backend-stderr.txt");
  ASSERT_TRUE(WaitForPort(backendPort));
  WriteAdminSection();
  WriteShopSite("[HTTPServerData]\n" + OneBackendRule(backendPort) +
                "DDoSFirewallEnabled=1\nDDoSFirewall404Times=4\nDDoSFirewallValidURLTimes=3\n"
                "DDoSFirewallExcludedIPs=127.0.0.3\n");
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // 404s: the fifth connection from the same address is refused at connect time.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SiteStatus("127.0.0.2", "/none" + std::to_string(i)), "404");
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "000");
  EXPECT_EQ(SiteStatus("127.0.0.4", "/none"), "404");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(SiteStatus("127.0.0.3", "/none"), "404") << i;

  // Answers of one URL, its query string ignored: the fourth request is refused, another URL
  // of the same client is still answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt?n=" + std::to_string(i)), "200");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt"), "000");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/b.txt"), "200");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();

  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  EXPECT_EQ(SiteStatus("127.0.0.2", "/a.txt"), "200");
  EXPECT_EQ(SiteStatus("127.0.0.5", "/a.txt"), "200");
  ASSERT_TRUE(StopEngine(engine)) << Stderr();
  EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
}

}  // namespace
}  // namespace zv::e2e
