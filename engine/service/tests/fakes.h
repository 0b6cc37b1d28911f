// Test doubles of the objects the container owns, recording what the container asks of them,
// and a fixture that gives each test its own program folder and settings-file lock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/service/container_messages.h"
#include "engine/service/server_container.h"
#include "platform/loop/event_loop.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::testing_fakes {

// Calls are recorded as "Name" or "Name:argument" texts, in order.
struct CallLog {
  std::vector<std::string> calls;
  void Add(std::string call) { calls.push_back(std::move(call)); }
  // Counts exact matches of the whole text, so "StartSite" does not find "StartSite:Shop".
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

// Actions the container orders go to the shared log, while figures it pushes, such as totals and
// client counts, land in public fields. In the other direction, tests set ports, thread ids and
// FailurePeriod to decide what the getters answer.
class FakeSite : public ReverseProxySite {
 public:
  // The log is borrowed and has to outlive the site; ContainerFixture ensures this by dropping the
  // container before its own members go.
  explicit FakeSite(std::string name, CallLog* log) : Name(std::move(name)), Log(log) {}
  void StartSite() override { Log->Add("StartSite:" + Name); }
  void StopSite() override { Log->Add("StopSite:" + Name); }
  bool SaveSiteSettings() override { Log->Add("SaveSiteSettings:" + Name); return true; }
  bool SavePermissions() override { Log->Add("SavePermissions:" + Name); return true; }
  // Derived from the thread id, so a test starts a listener by giving it a non-zero id, and the
  // two answers cannot contradict each other.
  bool IsHTTPListenerRunning() const override { return HttpThread != 0; }
  bool IsHTTPSListenerRunning() const override { return HttpsThread != 0; }
  platform::ThreadId HTTPListenerThreadId() const override { return HttpThread; }
  platform::ThreadId HTTPSListenerThreadId() const override { return HttpsThread; }
  std::uint16_t HTTPPort() const override { return HttpPort; }
  std::uint16_t HTTPSPort() const override { return HttpsPort; }
  void SetHTTPTrafficTotals(std::uint64_t up, std::uint64_t down) override { HttpTotals = {up, down}; }
  void SetHTTPSTrafficTotals(std::uint64_t up, std::uint64_t down) override { HttpsTotals = {up, down}; }
  void SetHTTPClientCount(std::uint32_t count) override { HttpClients = count; }
  void SetHTTPSClientCount(std::uint32_t count) override { HttpsClients = count; }
  void SetHTTPHitCount(std::uint64_t count) override { HttpHits = count; }
  void SetHTTPSHitCount(std::uint64_t count) override { HttpsHits = count; }
  void ClearConnectionStatus() override {
    Status.clear();
    Log->Add("ClearConnectionStatus");
  }
  // Adds to the lines already held and writes nothing to the log; only the clearing is logged. A
  // status sent in several batches therefore ends up as one list.
  void AppendConnectionStatus(std::vector<std::string> lines) override {
    Status.insert(Status.end(), std::make_move_iterator(lines.begin()),
                  std::make_move_iterator(lines.end()));
  }
  void ClearClientHostNameCache() override { Log->Add("ClearClientHostNameCache"); }
  std::int64_t GetFailureExpirePeriod() const override { return FailurePeriod; }
  void ResetServerFailureCounts() override { Log->Add("ResetServerFailureCounts"); }
  void ResetDDoSDataIfDue(std::uint64_t secs) override { Log->Add("ResetDDoSDataIfDue:" + std::to_string(secs)); }
  // Kept apart from the log because CallLog has no lock. A test that reads SynEvents while the
  // container may still report must hold SynLock. Level 3 on the plain listener is stored as
  // "http:3".
  void LogSYNFloodEvent(bool https, std::uint32_t level) override {
    std::lock_guard<std::mutex> lock(SynLock);
    SynEvents.push_back(std::string(https ? "https:" : "http:") + std::to_string(level));
  }
  void SetVerifyFrequencyOverride(bool on) override { Log->Add(std::string("VerifyOverride:") + (on ? "1" : "0")); }
  void SetVerifyFrequencyTypes(const std::string& types) override { Log->Add("VerifyTypes:" + types); }

  std::string Name;
  CallLog* Log;
  platform::ThreadId HttpThread = 0;
  platform::ThreadId HttpsThread = 0;
  std::uint16_t HttpPort = 0;
  std::uint16_t HttpsPort = 0;
  std::pair<std::uint64_t, std::uint64_t> HttpTotals{}, HttpsTotals{};
  std::uint32_t HttpClients = 0, HttpsClients = 0;
  std::uint64_t HttpHits = 0, HttpsHits = 0;
  std::vector<std::string> Status;
  std::int64_t FailurePeriod = 600;
  std::mutex SynLock;
  std::vector<std::string> SynEvents;
};

// Works like FakeSite but with a single listener. Both write to the same log, so calls that the
// two interfaces share by name get a CP mark here, as in "CPVerifyTypes:" against "VerifyTypes:",
// and a test can tell which object was asked.
class FakeContentProxy : public ContentProxySite {
 public:
  explicit FakeContentProxy(std::string name, CallLog* log) : Name(std::move(name)), Log(log) {}
  void StartProxy() override { Log->Add("StartProxy:" + Name); }
  void StopProxy() override { Log->Add("StopProxy:" + Name); }
  bool SaveProxySettings() override { Log->Add("SaveProxySettings:" + Name); return true; }
  bool SavePermissions() override { Log->Add("SaveCPPermissions:" + Name); return true; }
  bool IsListenerRunning() const override { return Thread != 0; }
  platform::ThreadId ListenerThreadId() const override { return Thread; }
  std::uint16_t Port() const override { return ListenPort; }
  void SetTrafficTotals(std::uint64_t up, std::uint64_t down) override { Totals = {up, down}; }
  void SetClientCount(std::uint32_t count) override { Clients = count; }
  void SetHitCount(std::uint64_t count) override { Hits = count; }
  void SetStatusText(const std::string& text) override { StatusText = text; }
  void ClearDNSCaches() override { Log->Add("ClearDNSCaches"); }
  void ResetDDoSDataIfDue(std::uint64_t secs) override { Log->Add("CPResetDDoSDataIfDue:" + std::to_string(secs)); }
  // With one listener there is no scheme to record, so level 3 is stored as plain "3".
  void LogSYNFloodEvent(std::uint32_t level) override {
    std::lock_guard<std::mutex> lock(SynLock);
    SynEvents.push_back(std::to_string(level));
  }
  void SetVerifyFrequencyOverride(bool on) override { Log->Add(std::string("CPVerifyOverride:") + (on ? "1" : "0")); }
  void SetVerifyFrequencyTypes(const std::string& types) override { Log->Add("CPVerifyTypes:" + types); }

  std::string Name;
  CallLog* Log;
  platform::ThreadId Thread = 0;
  std::uint16_t ListenPort = 0;
  std::pair<std::uint64_t, std::uint64_t> Totals{};
  std::uint32_t Clients = 0;
  std::uint64_t Hits = 0;
  std::string StatusText;
  std::mutex SynLock;
  std::vector<std::string> SynEvents;
};

// Holds no content: sizes, limits and folder are stored and handed back unchanged, and requests to
// make room or do maintenance are only logged. Setting a smaller size therefore evicts nothing by
// itself.
class FakeCache : public ProxyCacheStore {
 public:
  explicit FakeCache(CallLog* log) : Log(log) {}
  void SetCacheSizes(std::uint64_t ram, std::uint64_t disk) override { Ram = ram; Disk = disk; }
  void GetCacheSizes(std::uint64_t& ram, std::uint64_t& disk) const override { ram = Ram; disk = Disk; }
  void MakeRoomInRAM(std::uint64_t bytes) override { Log->Add("MakeRoomInRAM:" + std::to_string(bytes)); }
  void MakeRoomOnDisk(std::uint64_t bytes) override { Log->Add("MakeRoomOnDisk:" + std::to_string(bytes)); }
  void SetMaxFileSizes(std::uint64_t ram, std::uint64_t disk) override { RamMax = ram; DiskMax = disk; }
  void GetMaxFileSizes(std::uint64_t& ram, std::uint64_t& disk) const override { ram = RamMax; disk = DiskMax; }
  void SetDiskCacheFolder(const std::string& folder) override { Folder = folder; }
  std::string GetDiskCacheFolder() const override { return Folder; }
  void LoadDiskCacheIndex() override { Log->Add("LoadDiskCacheIndex"); }
  void PeriodicMaintenance(std::uint64_t secs) override { Log->Add("PeriodicMaintenance:" + std::to_string(secs)); }
  CallLog* Log;
  std::uint64_t Ram = 0, Disk = 0, RamMax = 0, DiskMax = 0;
  std::string Folder;
};

// Plays the driver's side of SYN reporting: the container hands over a descriptor through
// SetSYNEvent, Report queues an entry and signals that descriptor, and GetSYNEntry takes entries
// out in the order they were queued. Firewall calls are recorded as they arrive, without any
// conversion of address or port.
class FakeDriver : public PacketDriverClient {
 public:
  void SetFirewallRule(std::uint32_t address, std::uint16_t port) override { Rules.emplace_back(address, port); }
  void ResetFirewallPort(std::uint16_t port) override { ResetPorts.push_back(port); }
  void SetSYNEvent(int fd) override { EventFd = fd; }
  // Returns false on an empty queue and leaves the entry untouched. Signals can merge before the
  // reader wakes, so a reader should call this until it returns false and not once per signal.
  bool GetSYNEntry(SynAttackerData& entry) override {
    std::lock_guard<std::mutex> lock(Lock);
    if (Pending.empty()) return false;
    entry = Pending.front();
    Pending.pop_front();
    return true;
  }
  // SetSYNEvent must have been called first, since the write to the initial descriptor of -1 fails
  // the expectation.
  void Report(std::uint32_t level, std::uint16_t networkPort) {
    {
      // The entry is queued before the signal, so a woken reader finds it, and the lock is
      // released before the write, so that reader does not have to wait for it.
      std::lock_guard<std::mutex> lock(Lock);
      Pending.push_back({level, networkPort});
    }
    // An eventfd takes exactly eight bytes, a 64-bit number that is added to its counter.
    const std::uint64_t one = 1;
    EXPECT_EQ(write(EventFd, &one, sizeof one), 8);
  }
  // Refuses each rule and records nothing; the transparent mode is tested in NatPartsTest against
  // the driver core instead.
  bool SetProxyRedirectionRule(std::uint32_t, std::uint32_t, std::uint16_t, std::uint32_t,
                               std::uint16_t) override {
    return false;
  }
  void RemoveProxyRedirectionRule(std::uint32_t, std::uint32_t, std::uint16_t) override {}
  bool GetProxyPortInfo(std::uint32_t, std::uint16_t, std::uint32_t&) override { return false; }
  std::vector<std::pair<std::uint32_t, std::uint16_t>> Rules;
  std::vector<std::uint16_t> ResetPorts;
  int EventFd = -1;
  std::mutex Lock;
  std::deque<SynAttackerData> Pending;
};

// Lends out a driver it does not own, so what the driver recorded can still be read after the
// container has destroyed this object.
class FakeNat : public NatController {
 public:
  explicit FakeNat(FakeDriver* driver) : Driver(driver) {}
  PacketDriverClient* DriverClient() override { return Driver; }
  // Replaces the port's earlier thresholds, so the map shows the state after the last call and not
  // a history.
  void SetSYNPortThresholds(std::uint16_t port, const std::vector<std::string>& t) override {
    SynPorts[port] = t;
  }
  void RemoveSYNPort(std::uint16_t port) override { SynPorts.erase(port); }
  FakeDriver* Driver;
  std::map<std::uint16_t, std::vector<std::string>> SynPorts;
};

class FakeWanGetter : public WanAddressGetter {
 public:
  FakeWanGetter(serverContainer& container, CallLog* log) : Container(container), Log(log) {}
  // Writes the address straight into the container before returning, with no request in between.
  // While NextAddress is empty the container keeps the address it has, which lets a test run an
  // update that brings no result.
  void UpdateWANAddress() override {
    Log->Add("UpdateWANAddress");
    if (!NextAddress.empty()) Container.wanAddress = NextAddress;
  }
  void ProcessReply(std::uint16_t code) override { Log->Add("ProcessReply:" + std::to_string(code)); }
  serverContainer& Container;
  CallLog* Log;
  std::string NextAddress;
};

class FakeDynDns : public DynDnsUpdater {
 public:
  explicit FakeDynDns(CallLog* log) : Log(log) {}
  // Logging the destruction lets a test see when the container releases the updater and what was
  // called before it. The log must still exist at that moment.
  ~FakeDynDns() override { Log->Add("DynDnsDestroyed"); }
  void CheckForUpdates(const std::string& address) override { Log->Add("CheckForUpdates:" + address); }
  bool SaveSettings() override { Log->Add("DynDnsSave"); return true; }
  void CheckRequestTimeouts() override { Log->Add("CheckRequestTimeouts"); }
  CallLog* Log;
};

// A fresh program folder and settings-file lock per test; `Parts` builds doubles that stay
// reachable through the maps below.
class ContainerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zv_container_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Home = pattern;
    // Set before the settings globals and any container are created, so that both are made with
    // this test's folder in place.
    setenv("ZV_HOME", Home.c_str(), 1);
    CreateSettingsFileGlobals();
  }
  void TearDown() override {
    // The container goes first, while the settings lock, the folder and the log its doubles write
    // to still exist; the remaining steps undo SetUp in reverse.
    Container.reset();
    DestroySettingsFileGlobals();
    unsetenv("ZV_HOME");
    const std::string cmd = "rm -rf '" + Home + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // With withObjects false every maker stays unset, which gives a container without these objects.
  // The makers capture the fixture, so the returned parts must not be used after it is gone.
  EngineParts Parts(bool withObjects = true) {
    EngineParts parts;
    if (!withObjects) return parts;
    // The container owns the site; the map keeps only a raw pointer, which dangles once the
    // container destroys the site. Making a second site of the same name replaces the entry.
    parts.MakeReverseProxy = [this](const std::string& name) {
      auto site = std::make_unique<FakeSite>(name, &Log);
      Sites[name] = site.get();
      return site;
    };
    parts.MakeContentProxy = [this](const std::string& name) {
      auto proxy = std::make_unique<FakeContentProxy>(name, &Log);
      ContentProxies[name] = proxy.get();
      return proxy;
    };
    parts.MakeProxyCache = [this]() {
      auto cache = std::make_unique<FakeCache>(&Log);
      Cache = cache.get();
      return cache;
    };
    parts.MakeNatController = [this]() { return std::make_unique<FakeNat>(&Driver); };
    parts.MakeWanAddressGetter = [this](serverContainer& c) {
      auto getter = std::make_unique<FakeWanGetter>(c, &Log);
      Wan = getter.get();
      return getter;
    };
    parts.MakeDynDnsUpdater = [this](serverContainer&) { return std::make_unique<FakeDynDns>(&Log); };
    return parts;
  }
  // Has to run before the container is made if its constructor is to see the values, such as the
  // list of sites to build.
  void WriteIni(const std::string& text) {
    platform::TMemIniFile ini(Home + "/ZV.ini");
    ini.SetText(text);
    ini.UpdateFile();
  }
  // Loads the file anew on each call, so a test sees what has really been saved and not what the
  // container holds in memory.
  platform::TMemIniFile ReadIni() { return platform::TMemIniFile(Home + "/ZV.ini"); }
  void Make(bool withObjects = true) { Container = std::make_unique<serverContainer>(Parts(withObjects)); }
  // Runs the current thread's loop until `done` holds or 5 s pass.
  template <class Pred>
  bool PumpUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    platform::Message msg;
    while (!done()) {
      // The condition is tested before the deadline, so one that already holds returns true
      // without handling a message. A false result means the time ran out.
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (platform::EventLoop::Current().PeekMessage(msg)) {
        // A message with window 0 has no receiver and is dropped, but its payloads still have to
        // be freed.
        if (msg.hwnd != 0) platform::EventLoop::DispatchMessage(msg);
        // Freed only after dispatch, because the handler may read them.
        msg.FreePayloads();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  // Handles every message already queued on the current thread's loop.
  void PumpQueued() {
    platform::Message msg;
    // Ends only when the queue is empty, so messages that a handler posts to this loop meanwhile
    // are handled too; a handler that always posts again would keep it running forever.
    while (platform::EventLoop::Current().PeekMessage(msg)) {
      if (msg.hwnd != 0) platform::EventLoop::DispatchMessage(msg);
      msg.FreePayloads();
    }
  }

  std::string Home;
  CallLog Log;
  std::map<std::string, FakeSite*> Sites;
  std::map<std::string, FakeContentProxy*> ContentProxies;
  FakeCache* Cache = nullptr;
  FakeDriver Driver;
  FakeWanGetter* Wan = nullptr;
  // Declared last and so destroyed first, ahead of the log and driver its doubles point to, even
  // if TearDown did not reset it.
  std::unique_ptr<serverContainer> Container;
};

}  // namespace zv::testing_fakes
