// The packet redirector in process for the engine's tests: the driver core (ZvNdis) between an
// in-memory "TCPIP" protocol and two in-memory Ethernet adapters ("lan0", "wan0"), served on a
// control socket at a temporary path. Its translation stages record every command they get and
// answer the queries from tables the test fills (counters, NAT log entries, SYN reports), so a
// test sees exactly what reached the driver. A NetworkInfo of the same two interfaces stands in
// for the machine's configuration.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/adapter_binding.h"
#include "driver/classification.h"
#include "driver/device_channel.h"
#include "driver/zvndis.h"
#include "protocol/redirector/zvndis_api.h"
#include "engine/nat/network_info.h"
#include "platform/ndis/memory_backend.h"

namespace zv::nat::testing {

namespace api = ::zv::ndisapi;

// Stages that keep what the commands ask and answer from the test's tables.
class RecordingStages : public driver::TranslationStages {
 public:
  // One command as it reached the stages. Adapter is 0 when the command named no adapter, and
  // Input is a copy because the span passed to RunCommand is only a view of the caller's bytes.
  struct Command {
    uint32_t Code;
    uint32_t Adapter;
    std::vector<uint8_t> Input;
  };

  // Records the command, then answers it from the tables. The return value is the command's
  // success and bytes is the length of the answer, which stays 0 for commands that only set
  // something.
  bool RunCommand(uint32_t code, driver::AdapterBinding* adapter, std::span<const uint8_t> input,
                  std::span<uint8_t> output, uint32_t& bytes) override {
    std::lock_guard<std::mutex> hold(FLock);
    const uint32_t handle = adapter ? adapter->Handle() : 0;
    // Recording comes before the switch, so a command that is refused below, such as GetLogEntry
    // on an empty queue, still shows up in Inputs and Commands.
    FCommands.push_back({code, handle, {input.begin(), input.end()}});
    bytes = 0;
    switch (code) {
      case api::code::GetNATCounters:
        std::memcpy(output.data(), &Counters, sizeof(Counters));
        bytes = sizeof(Counters);
        return true;
      case api::code::GetLogEntry:
        return Take(LogEntries, output, bytes);
      case api::code::GetSYNEntry:
        return Take(SynEntries, output, bytes);
      case api::code::GetNATPortsTableSize: {
        // The first input byte is the IP protocol number: 6 is TCP and counts TcpPorts, any other
        // value such as 17 (UDP) counts 0.
        const uint32_t count = input[0] == 6 ? static_cast<uint32_t>(TcpPorts.size()) : 0;
        std::memcpy(output.data(), &count, 4);
        bytes = 4;
        return true;
      }
      case api::code::GetNATPortsTable: {
        // A protocol other than TCP succeeds with bytes still 0, which is an empty table and not
        // an error.
        if (input[0] != 6) return true;
        // Only whole records that fit are returned: with two mappings set and room for one record,
        // n is 1 and bytes is the size of one record.
        const size_t n = std::min(TcpPorts.size(), output.size() / sizeof(api::PORT_NAT_DATA));
        if (n > 0) std::memcpy(output.data(), TcpPorts.data(), n * sizeof(api::PORT_NAT_DATA));
        bytes = static_cast<uint32_t>(n * sizeof(api::PORT_NAT_DATA));
        return true;
      }
      case api::code::SetRedirectFilter: {
        api::FWDRV_REDIRECT_FILTER filter;
        std::memcpy(&filter, input.data(), sizeof(filter));
        auto& list = Filters[handle];
        // A filter whose FilterId is already in this adapter's list is not added again, yet the
        // command still succeeds. The same id may appear under another adapter, since each handle
        // has its own list.
        if (std::none_of(list.begin(), list.end(),
                         [&](const auto& f) { return f.FilterId == filter.FilterId; }))
          list.push_back(filter);
        return true;
      }
      case api::code::GetRedirectFiltersNum: {
        const uint32_t count = static_cast<uint32_t>(Filters[handle].size());
        std::memcpy(output.data(), &count, 4);
        bytes = 4;
        return true;
      }
      case api::code::GetRedirectFiltersList: {
        const auto& list = Filters[handle];
        uint32_t room;
        // The caller's room, counted in filters, sits after the first 4 input bytes. The answer is
        // a head with the handle and the number returned, followed by that many filters: room 1
        // with three stored gives a head saying 1 and one filter.
        std::memcpy(&room, input.data() + 4, 4);
        const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(list.size()));
        const api::FWDRV_REDIRECTOR_FILTER_LIST head{handle, n};
        std::memcpy(output.data(), &head, sizeof(head));
        if (n > 0) std::memcpy(output.data() + sizeof(head), list.data(), n * sizeof(list[0]));
        bytes = static_cast<uint32_t>(sizeof(head) + n * sizeof(list[0]));
        return true;
      }
      case api::code::RemoveRedirectFilter: {
        api::FWDRV_REMOVE_REDIRECT record;
        std::memcpy(&record, input.data(), sizeof(record));
        auto& list = Filters[handle];
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const auto& f) { return f.FilterId == record.FilterId; });
        // Removing an id this adapter does not have is the failing case; the list stays as it was.
        if (it == list.end()) return false;
        list.erase(it);
        return true;
      }
      // Commands without a table of their own succeed with no output, so tests check them through
      // the recorded input.
      default:
        return true;
    }
  }

  // The inputs of every command with this code, oldest first.
  std::vector<std::vector<uint8_t>> Inputs(uint32_t code) const {
    std::lock_guard<std::mutex> hold(FLock);
    std::vector<std::vector<uint8_t>> inputs;
    for (const auto& c : FCommands)
      if (c.Code == code) inputs.push_back(c.Input);
    return inputs;
  }
  std::vector<Command> Commands() const {
    std::lock_guard<std::mutex> hold(FLock);
    return FCommands;
  }
  // Reads the recorded inputs back as Record values. It takes no lock itself because Inputs does,
  // and FLock is not recursive.
  template <class Record>
  std::vector<Record> Records(uint32_t code) const {
    std::vector<Record> records;
    for (const auto& input : Inputs(code)) {
      // A wrong size fails the test without ending it, so the copy below is limited to the smaller
      // of the two sizes.
      EXPECT_EQ(input.size(), sizeof(Record));
      Record r;
      std::memcpy(&r, input.data(), std::min(sizeof(r), input.size()));
      records.push_back(r);
    }
    return records;
  }
  // Not const, because looking up a handle that has no filters yet adds an empty list for it.
  std::vector<api::FWDRV_REDIRECT_FILTER> FiltersOf(uint32_t handle) {
    std::lock_guard<std::mutex> hold(FLock);
    return Filters[handle];
  }
  // Forgets the recorded commands only; filters, queued entries, counters and ports stay.
  void Clear() {
    std::lock_guard<std::mutex> hold(FLock);
    FCommands.clear();
  }
  // Stores the record's raw bytes for a later query. GetLogEntry selects the NAT log queue and
  // every other code selects the SYN queue.
  template <class Record>
  void Queue(uint32_t code, const Record& record) {
    std::lock_guard<std::mutex> hold(FLock);
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    (code == api::code::GetLogEntry ? LogEntries : SynEntries).push_back(std::move(bytes));
  }
  // The TCP mappings GetNATPortsTable answers (UDP has none).
  void SetTcpPorts(std::vector<api::PORT_NAT_DATA> ports) {
    std::lock_guard<std::mutex> hold(FLock);
    TcpPorts = std::move(ports);
  }
  void SetCounters(uint64_t first, uint64_t second) {
    std::lock_guard<std::mutex> hold(FLock);
    Counters = {first, second};
  }

 private:
  // Hands out the oldest record and removes it, so each one is delivered once. The caller must
  // hold FLock. An empty queue returns false and leaves output and bytes alone, which is how a
  // reader learns that it has drained the queue.
  static bool Take(std::deque<std::vector<uint8_t>>& queue, std::span<uint8_t> output,
                   uint32_t& bytes) {
    if (queue.empty()) return false;
    std::memcpy(output.data(), queue.front().data(), queue.front().size());
    bytes = static_cast<uint32_t>(queue.front().size());
    queue.pop_front();
    return true;
  }

  // Guards all the members below, so a test can fill or read them while commands are being
  // answered.
  mutable std::mutex FLock;
  std::vector<Command> FCommands;
  std::map<uint32_t, std::vector<api::FWDRV_REDIRECT_FILTER>> Filters;
  std::deque<std::vector<uint8_t>> LogEntries, SynEntries;
  api::NAT_COUNT_DATA Counters{};
  std::vector<api::PORT_NAT_DATA> TcpPorts;
};

// The result is in network byte order, so it compares directly with the address fields of the
// driver's records.
inline uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The machine as the tests describe it: "lan0" 192.0.2.1/24 and "wan0" 203.0.113.5/24 with the
// gateway 203.0.113.1 (known in the neighbour table), one DNS server 198.51.100.53.
class FakeNetwork : public NetworkInfo {
 public:
  FakeNetwork() {
    // The index (2 here, 3 for wan0) and the MAC matter to the tests: the MACs equal those of the
    // rig's Lan and Wan adapters, which is what links an interface to a driver adapter.
    InterfaceInfo lan{"lan0", 2, kLinkEthernet, {2, 0, 0, 0, 0, 1}, {{Address("192.0.2.1"), Address("255.255.255.0")}}};
    InterfaceInfo wan{"wan0", 3, kLinkEthernet, {2, 0, 0, 0, 0, 2}, {{Address("203.0.113.5"), Address("255.255.255.0")}}};
    Links = {lan, wan};
  }
  std::vector<InterfaceInfo> Interfaces() const override {
    std::lock_guard<std::mutex> hold(FLock);
    return Links;
  }
  // Only wan0 has a gateway; 0 means none.
  uint32_t DefaultGateway(const std::string& name) const override {
    return name == "wan0" ? Address("203.0.113.1") : 0;
  }
  std::vector<uint32_t> DnsServers() const override { return {Address("198.51.100.53")}; }
  bool NeighbourMac(uint32_t address, uint8_t mac[6]) const override {
    std::lock_guard<std::mutex> hold(FLock);
    if (address != Address("203.0.113.1") || !GatewayKnown) return false;
    // This MAC ends in 0x99 and the one from ResolveNeighbour in 0x98, so a test can tell from the
    // last byte which lookup supplied the gateway.
    const uint8_t known[6] = {2, 0, 0, 0, 0, 0x99};
    std::memcpy(mac, known, 6);
    return true;
  }
  // ARP reaches the gateway even when the neighbour table does not hold it (ArpAnswers).
  bool ResolveNeighbour(uint32_t address, uint8_t mac[6]) const override {
    std::lock_guard<std::mutex> hold(FLock);
    // Counted before the address is checked, so failed requests count too.
    ++ArpRequests;
    if (address != Address("203.0.113.1") || !ArpAnswers) return false;
    const uint8_t known[6] = {2, 0, 0, 0, 0, 0x98};
    std::memcpy(mac, known, 6);
    return true;
  }
  // The two MTUs differ so that a mix-up of the interfaces shows; an unknown name gives 0.
  uint32_t InterfaceMtu(const std::string& name) const override {
    return name == "wan0" ? 1492 : name == "lan0" ? 1500 : 0;
  }
  void SetArpAnswers(bool answers) {
    std::lock_guard<std::mutex> hold(FLock);
    ArpAnswers = answers;
  }
  int ArpRequestCount() const {
    std::lock_guard<std::mutex> hold(FLock);
    return ArpRequests;
  }
  // An interface listed before the others (as the veth under a TAP of the same MAC is).
  void AddFirst(InterfaceInfo link) {
    std::lock_guard<std::mutex> hold(FLock);
    Links.insert(Links.begin(), std::move(link));
  }
  void SetGatewayKnown(bool known) {
    std::lock_guard<std::mutex> hold(FLock);
    GatewayKnown = known;
  }

 private:
  mutable std::mutex FLock;
  std::vector<InterfaceInfo> Links;
  bool GatewayKnown = true;
  bool ArpAnswers = false;
  mutable int ArpRequests = 0;
};

class DriverRig {
 public:
  // Starts the driver before the adapters and the protocol are added, then opens the protocol on
  // both adapters. The control socket is served last, when both bindings exist, so a client that
  // connects finds the complete setup.
  DriverRig() : Driver(Layer, {}, &Stages) {
    Driver.Start(false);
    Layer.AddMiniport(Lan);
    Layer.AddMiniport(Wan);
    Layer.RegisterProtocol(Tcpip);
    EXPECT_TRUE(Tcpip.Open(Layer, "lan0"));
    EXPECT_TRUE(Tcpip.Open(Layer, "wan0"));
    // The process id and the object's address keep the path unique among test processes and among
    // rigs alive at the same time.
    SocketPath = ::testing::TempDir() + "/zv_nat_" + std::to_string(getpid()) + "_" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".sock";
    Server = std::make_unique<driver::DeviceServer>(Driver, driver::DeviceServerOptions{SocketPath, 0, 0});
    std::string error;
    EXPECT_TRUE(Server->Start(error)) << error;
  }
  ~DriverRig() {
    // The server goes first, so that no client request is served while the protocol and the
    // adapters are being taken away.
    Server.reset();
    Layer.DeregisterProtocol(Tcpip);
    Layer.RemoveMiniport(Lan);
    Layer.RemoveMiniport(Wan);
  }
  // Searches the driver's current bindings by adapter name; 0 means that no adapter of that name
  // is bound.
  uint32_t Handle(const std::string& name) const {
    for (const auto& hook : Driver.Hooks())
      for (const auto& binding : hook->Bindings())
        if (binding->Name() == name) return binding->Handle();
    return 0;
  }
  // The driver reports a new translation or a SYN flood, as its stages would.
  void ReportNat(const api::PORT_NAT_DATA& entry) {
    // The entry is queued before the signal, so a reader woken by the event finds it. In the
    // reverse order it could find an empty queue and go back to sleep.
    Stages.Queue(api::code::GetLogEntry, entry);
    Driver.SignalGlobalEvent(driver::GlobalEvent::NatLog);
  }
  void ReportSyn(const api::SYN_ATTACKER_DATA& entry) {
    Stages.Queue(api::code::GetSYNEntry, entry);
    Driver.SignalGlobalEvent(driver::GlobalEvent::Syn);
  }

  platform::ndis::NdisLayer Layer;
  platform::ndis::MemoryAdapter Lan{"lan0", platform::ndis::NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 1}, 1500};
  platform::ndis::MemoryAdapter Wan{"wan0", platform::ndis::NdisMedium::Medium802_3, {2, 0, 0, 0, 0, 2}, 1500};
  platform::ndis::MemoryProtocol Tcpip{"TCPIP"};
  // Declared before Driver, which is given its address: members are built in this order and
  // destroyed in reverse, so the stages outlive the driver.
  RecordingStages Stages;
  driver::ZvNdis Driver;
  std::string SocketPath;
  std::unique_ptr<driver::DeviceServer> Server;
};

}  // namespace zv::nat::testing
