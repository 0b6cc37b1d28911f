/*
 * Checks that SYN-flood reports from the fake driver reach whichever site or content proxy listens
 * on the reported port, and that the logging thread ends cleanly. Reports arrive asynchronously,
 * so the tests pump messages until the expected events appear.
 */
#include "engine/service/syn_flood_logging_thread.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "engine/service/tests/fakes.h"

namespace zv {
namespace {

using testing_fakes::ContainerFixture;

class SynFloodLoggingTest : public ContainerFixture {};

TEST_F(SynFloodLoggingTest, DriverReportsReachTheOwnerOfThePortOnTheServiceThread) {
  WriteIni("[Web Listeners]\nCount=1\n0=Shop\n");
  Make();
  auto* site = Sites["Shop"];
  auto* proxy = ContentProxies["Default"];
  site->HttpPort = 80;
  site->HttpsPort = 443;
  proxy->ListenPort = 80;  // shared with the site: the site gets it
  ASSERT_GE(Driver.EventFd, 0) << "the thread gave the driver its event";

  Driver.Report(5, htons(80));
  Driver.Report(0, htons(443));
  Driver.Report(9, htons(8080));  // nobody listens there
  auto count = [&] {
    std::lock_guard<std::mutex> lock(site->SynLock);
    return site->SynEvents.size();
  };
  ASSERT_TRUE(PumpUntil([&] { return count() == 2; }));
  // Pumps once more, so that a wrongly delivered report for port 8080 would show up in the
  // comparison below.
  PumpQueued();
  EXPECT_EQ(site->SynEvents, (std::vector<std::string>{"http:5", "https:0"}));
  EXPECT_TRUE(proxy->SynEvents.empty());

  // With the site moved to 81, the content proxy is the only listener left on port 80.
  site->HttpPort = 81;
  Driver.Report(3, htons(80));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(proxy->SynLock);
    return !proxy->SynEvents.empty();
  }));
  EXPECT_EQ(proxy->SynEvents, std::vector<std::string>{"3"});
}

TEST_F(SynFloodLoggingTest, EndsWithoutAnySignalAndWithoutDriver) {
  Make(false);
  Container.reset();  // joins the thread; a hang here would time the test out
  SUCCEED();
}

}  // namespace
}  // namespace zv
