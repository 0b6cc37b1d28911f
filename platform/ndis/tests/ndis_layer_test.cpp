/*
 * Drives the NDIS layer with in-memory ends: frames go up from an adapter to a protocol and down
 * again, with and without an interceptor in the open, until a removal or deregistration cuts the
 * path. The interceptor forwards what it counts, so both ends still see the traffic. Separate
 * tests cover adapter requests, event descriptors and the periodic timer, whose callback shares a
 * counter with the test under a mutex.
 */
#include "platform/ndis/ndis.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/ndis/memory_backend.h"
#include "platform/ndis/ndis_event.h"
#include "platform/ndis/ndis_timer.h"

namespace zv::platform::ndis {
namespace {

// Sits in every open and counts what passes.
class CountingInterceptor : public Interceptor, public ProtocolEntries, public AdapterEntries {
 public:
  void ProtocolRegistered(Protocol& p) override { Registered.push_back(p.Name()); }
  void ProtocolDeregistered(Protocol&) override { ++Deregistered; }
  bool AdapterOpening(Protocol& p, Miniport& a, Hook& hook) override {
    // Only the latest pair is kept, so the forwarding methods serve one open at a time; a second
    // open would redirect the first one's traffic.
    FProtocol = &p;
    FAdapter = &a;
    // One object fills the whole hook, and AdapterClosed expects the same pointer back as its
    // context.
    hook = {this, this, this};
    return true;
  }
  void AdapterClosed(Protocol&, Miniport&, void* context) override {
    EXPECT_EQ(context, this);
    ++Closed;
  }
  NdisStatus Receive(std::span<const uint8_t> frame) override {
    ++Received;
    return FProtocol->Receive(frame);
  }
  void Status(NdisStatus s, void* b) override { FProtocol->Status(s, b); }
  void RequestComplete(NdisRequest& r, NdisStatus s) override { FProtocol->RequestComplete(r, s); }
  NdisStatus Send(std::span<const uint8_t> frame, uint32_t flags) override {
    ++Sent;
    return FAdapter->Send(frame, flags);
  }
  NdisStatus Request(NdisRequest& r) override { return FAdapter->Request(r); }

  std::vector<std::string> Registered;
  int Deregistered = 0, Closed = 0, Received = 0, Sent = 0;

 private:
  Protocol* FProtocol = nullptr;
  Miniport* FAdapter = nullptr;
};

// Just an Ethernet header without payload: two 6-byte addresses, then type 0x0806 (ARP), 14 bytes
// in all.
const Frame kFrame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x06};

TEST(NdisLayerTest, WithoutAnInterceptorProtocolAndAdapterTalkDirectly) {
  NdisLayer layer;
  MemoryAdapter eth0("eth0", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 1});
  MemoryProtocol tcpip("TCPIP");
  layer.AddMiniport(eth0);
  EXPECT_FALSE(tcpip.Open(layer, "eth0"));  // not registered
  layer.RegisterProtocol(tcpip);
  EXPECT_FALSE(tcpip.Open(layer, "eth9"));
  ASSERT_TRUE(tcpip.Open(layer, "eth0"));
  EXPECT_FALSE(tcpip.Open(layer, "eth0"));  // already open
  EXPECT_EQ(eth0.IndicateReceive(kFrame), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tcpip.TakeReceived(), std::vector<Frame>{kFrame});
  EXPECT_EQ(tcpip.SendFrame("eth0", kFrame), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(eth0.TakeSent(), std::vector<Frame>{kFrame});
  layer.RemoveMiniport(eth0);
  EXPECT_EQ(eth0.IndicateReceive(kFrame), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(tcpip.SendFrame("eth0", kFrame), NDIS_STATUS_ADAPTER_NOT_FOUND);
}

TEST(NdisLayerTest, AnInterceptorSitsInEveryOpenUntilItCloses) {
  NdisLayer layer;
  CountingInterceptor interceptor;
  layer.SetInterceptor(&interceptor);
  MemoryAdapter eth0("eth0", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 1});
  MemoryProtocol tcpip("TCPIP");
  layer.AddMiniport(eth0);
  layer.RegisterProtocol(tcpip);
  ASSERT_TRUE(tcpip.Open(layer, "eth0"));
  eth0.IndicateReceive(kFrame);
  tcpip.SendFrame("eth0", kFrame);
  EXPECT_EQ(interceptor.Received, 1);
  EXPECT_EQ(interceptor.Sent, 1);
  EXPECT_EQ(tcpip.TakeReceived().size(), 1u);
  EXPECT_EQ(eth0.TakeSent().size(), 1u);
  // The protocol is deregistered while its open still stands, so the layer has to close that open
  // itself for Closed to reach 1.
  layer.DeregisterProtocol(tcpip);
  EXPECT_EQ(interceptor.Registered, std::vector<std::string>{"TCPIP"});
  EXPECT_EQ(interceptor.Closed, 1);
  EXPECT_EQ(interceptor.Deregistered, 1);
  EXPECT_EQ(eth0.IndicateReceive(kFrame), NDIS_STATUS_NOT_ACCEPTED);
}

TEST(NdisLayerTest, MemoryAdapterRefusesShortBuffersAndUnknownOids) {
  MemoryAdapter eth0("eth0", NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 1}, 1500);
  uint8_t small[2];
  NdisRequest tooSmall;
  tooSmall.Oid = OID_802_3_CURRENT_ADDRESS;
  tooSmall.Information = small;
  // The address takes 6 bytes and the buffer holds 2, so the request fails and reports the size it
  // needs.
  EXPECT_EQ(eth0.Request(tooSmall), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tooSmall.BytesNeeded, 6u);
  NdisRequest unknown;
  unknown.Oid = 0x12345678;
  EXPECT_EQ(eth0.Request(unknown), NDIS_STATUS_INVALID_OID);
}

TEST(NdisEventTest, OnlyEventfdsBecomeEvents) {
  EXPECT_EQ(NdisEvent::FromDescriptor(-1), nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(NdisEvent::FromDescriptor(pipeFds[0]), nullptr);  // closed by the refusal
  // Only the write end is left to close; closing pipeFds[0] again could hit an unrelated
  // descriptor that has reused its number.
  close(pipeFds[1]);
  auto event = NdisEvent::FromDescriptor(eventfd(0, EFD_CLOEXEC));
  ASSERT_NE(event, nullptr);
  event->Signal();
  event->Signal();
  uint64_t count = 0;
  // An eventfd read returns the 8-byte counter, in which signals add up: two before one read give
  // 2.
  ASSERT_EQ(read(event->Descriptor(), &count, sizeof(count)), 8);
  EXPECT_EQ(count, 2u);
}

TEST(NdisTimerTest, RunsAgainAfterEachPeriodUntilStopped) {
  NdisTimer timer;
  std::mutex lock;
  std::condition_variable ran;
  int runs = 0;
  timer.Start(std::chrono::milliseconds(1), [&] {
    std::lock_guard guard(lock);
    ++runs;
    ran.notify_all();
  });
  {
    std::unique_lock guard(lock);
    // The wait releases the mutex so the callback can count, and the predicate also catches runs
    // made before the wait began. The guard's scope ends before Stop, since a Stop that waits for
    // a running callback would deadlock with the mutex held.
    ASSERT_TRUE(ran.wait_for(guard, std::chrono::seconds(10), [&] { return runs >= 3; }));
  }
  timer.Stop();
  EXPECT_FALSE(timer.Running());
  // Read without the mutex, which relies on no callback running once Stop has returned.
  const int after = runs;
  timer.Stop();
  EXPECT_EQ(runs, after);
}

}  // namespace
}  // namespace zv::platform::ndis
