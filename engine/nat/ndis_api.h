// CNdisApi: the engine's client of the packet redirector zvndis. Every request is one command
// on the driver's control socket (protocol/redirector/zvndis_api.h: {code, output length,
// input} -> {status, output}); event handles are eventfds sent with the command that registers them.
//
// The device is "opened" once, in the constructor, by connecting to the control socket. When no
// daemon answers there the driver is absent for the object's whole life: IsDriverLoaded is false,
// every request fails at once and GetVersion answers 0xFFFFFFFF. A daemon that closes the
// connection later (it stopped or restarted, and its state went with it) leaves the driver
// absent in the same way from then on; that is logged once.
//
// Besides the requests the object completes the WAN load-balancing table from the machine's
// configuration (adapter addresses, gateways, gateway MACs) and keeps it current: a monitor
// thread, started by the constructor and ended by the destructor, listens to rtnetlink address
// changes and re-sends the table when a gateway or its reachability changed.
//
// Threads: any thread may call. Requests are serialised on the channel (FRequestLock); the stored
// WAN table and the load-balancing value are guarded by FWanLock (the monitor thread and the
// service thread both write them). Lock order: FWanLock, then FRequestLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/redirector/zvndis_api.h"
#include "engine/nat/network_info.h"

namespace zv::nat {

namespace api = ::zv::ndisapi;

// The control socket when nothing else is configured.
inline constexpr const char* kDefaultDriverSocket = "/run/zvndis.sock";
inline constexpr uint32_t kVersionUnknown = 0xFFFFFFFF;

class CNdisApi {
 public:
  // socketPath: the driver's control socket. network: the machine's configuration (not owned;
  // outlives the object).
  CNdisApi(const std::string& socketPath, const NetworkInfo& network);
  virtual ~CNdisApi();
  CNdisApi(const CNdisApi&) = delete;
  CNdisApi& operator=(const CNdisApi&) = delete;

  bool IsDriverLoaded() const { return FFd >= 0 && !FDaemonGone.load(); }

  // One command. output receives exactly outSize bytes or the call fails; bytesReturned (may be
  // null) gets the count the driver answered. eventFd, when not -1, travels with the command.
  bool DeviceIoControl(uint32_t code, const void* input, uint32_t inSize, void* output,
                       uint32_t outSize, uint32_t* bytesReturned = nullptr, int eventFd = -1);

  uint32_t GetVersion();
  // The byte count of the last request that was not given a bytesReturned word of its own.
  uint32_t GetBytesReturned() const { return FBytesReturned.load(); }
  bool GetTcpipBoundAdaptersInfo(api::TCP_AdapterList& list);

  // --- Packets and adapter queues ---
  // One frame of request.Packet (Length bytes) to the wire or up to the stack.
  bool SendPacketToAdapter(const api::ETH_REQUEST& request);
  bool SendPacketToMstcp(const api::ETH_REQUEST& request);
  // The oldest queued frame into request.Packet; false when the queue is empty.
  bool ReadPacket(api::ETH_REQUEST& request);
  // Several frames (at most api::kMaxPacketsPerRequest) to the wire or up to the stack.
  bool SendPacketsToAdapter(uint32_t adapter, std::span<const api::PacketRecord> packets);
  bool SendPacketsToMstcp(uint32_t adapter, std::span<const api::PacketRecord> packets);
  // Up to packets.size() queued frames; read gets how many. False when none was queued.
  bool ReadPackets(uint32_t adapter, std::span<api::PacketRecord> packets, uint32_t& read);
  bool SetAdapterMode(const api::ADAPTER_MODE& mode);
  bool GetAdapterMode(api::ADAPTER_MODE& mode);  // mode.Flags filled on success
  bool FlushAdapterPacketQueue(uint32_t adapter);
  bool GetAdapterPacketQueueSize(uint32_t adapter, uint32_t& size);
  // Event registrations; -1 clears the driver's event. The driver never signals the packet event.
  bool SetPacketEvent(uint32_t adapter, int eventFd);
  bool SetWANEvent(int eventFd);
  bool SetAdapterListChangeEvent(int eventFd);

  // --- Requests passed to the adapter ---
  // record: PACKET_OID_DATA followed by its Length data bytes. True only when the adapter
  // answered and the data length it reports is the length sent.
  bool PktvecRequest(std::vector<uint8_t>& record, bool set);
  bool SetHwPacketFilter(uint32_t adapter, uint32_t filter);
  bool GetHwPacketFilter(uint32_t adapter, uint32_t& filter);  // filter untouched on failure

  // --- Static filters (kept by the driver, not applied) ---
  // table: STATIC_FILTER_TABLE followed by TableSize filters of api::kStaticFilterSize bytes.
  bool SetPacketFilterTable(std::span<const uint8_t> table);
  bool ResetPacketFilterTable();
  bool GetPacketFilterTableSize(uint32_t& count);
  // table is sized by the caller (room for its TableSize filters) and filled.
  bool GetPacketFilterTable(std::vector<uint8_t>& table);
  bool GetPacketFilterTableResetStats(std::vector<uint8_t>& table);

  // --- WAN links ---
  bool GetRasLinks(uint32_t adapter, api::RAS_LINKS& links);

  // --- NAT tables (protocol 6 or 17) ---
  bool GetNATPortsTableSize(uint8_t protocol, uint32_t& count);
  // Fills up to entries.size() mappings; got gets how many.
  bool GetNATPortsTable(uint8_t protocol, std::span<api::PORT_NAT_DATA> entries, uint32_t& got);

  // Port forwarding.
  bool SetRedirectFilter(const api::FWDRV_REDIRECT_FILTER& filter);
  uint32_t GetRedirectFiltersNum(uint32_t adapter);  // 0 on failure
  // Reads up to `count` filters of the adapter; the list holds the ones returned.
  bool GetRedirectFiltersList(uint32_t adapter, uint32_t count,
                              std::vector<api::FWDRV_REDIRECT_FILTER>& filters);
  bool RemoveRedirectFilter(uint32_t adapter, uint32_t filterId);

  // NAT.
  bool SetProviderToNAT(uint32_t adapter, uint32_t address, uint32_t flag);
  bool SetClientToNAT(uint32_t adapter, uint32_t dnsAddress);
  bool SetBlockedNATAddress(const api::IP_ADDRESS_V4& address);
  bool RemoveBlockedNATAddress(const api::IP_ADDRESS_V4& address);
  bool GetNATCounters(api::NAT_COUNT_DATA& counters);
  bool SetLogEvent(int eventFd);  // -1 clears the driver's event
  bool GetLogEntry(api::PORT_NAT_DATA& entry);  // false when the driver's queue is empty

  // Transparent-proxy redirection. Ports in network order.
  bool SetProxyRedirectionRule(const api::IP_ADDRESS_V4& network, uint16_t port,
                               uint32_t redirectAddress, uint16_t redirectPort);
  bool RemoveProxyRedirectionRule(const api::IP_ADDRESS_V4& network, uint16_t port);
  bool GetProxyPortInfo(api::FWDRV_QUERY_FORWARD_DEST& query);
  bool SetProxyExclude(uint32_t address);
  bool RemoveProxyExclude(uint32_t address);

  // Client blocks and SYN-flood protection. Ports in network order.
  bool SetFirewallRule(uint32_t address, uint16_t port);
  bool RemoveFirewallRule(uint32_t address, uint16_t port);
  bool ResetFirewallPort(uint16_t port);
  bool SetSYNPort(const api::SYN_PORT& port);
  bool RemoveSYNPort(uint16_t port);
  bool SetSYNEvent(int eventFd);  // -1 clears the driver's event
  bool GetSYNEntry(api::SYN_ATTACKER_DATA& entry);  // false when none is pending

  // WAN load balancing.
  bool EnableWANLB(uint32_t value);  // remembered on success
  // Stores the administrator's table, completes and sends the entries that can be served.
  bool AddWANLBConfiguration(const api::LB_AdapterList& table);
  // Completes the stored entries into `checked` (resolved entries only); false when the adapter
  // list could not be fetched.
  bool CheckWANLBConfiguration(api::LB_AdapterList& checked);
  void GetCurrentLBConfiguration(api::LB_AdapterList& table);
  // What the monitor does on an address change: re-checks the stored table and re-sends it when
  // a gateway or a resolved mark changed.
  void AddressesChanged();

  // --- Adapter and address information ---
  // The adapter's name for the administrator: the interface name the driver reports (a
  // "\Device\" prefix dropped), or the WAN pseudo-adapter's fixed name.
  static std::string AdapterFriendlyName(const std::string& deviceName);
  static bool IsWanPseudoAdapter(const std::string& deviceName);
  bool isEthernetAdapter(const uint8_t mac[6]) const;
  // Addresses (and masks, when wanted) of the interface with that MAC, or with the WAN flag of
  // the first PPP or SLIP interface. count: room in entries on entry, entries written on return.
  bool InitFullIPInformation(const uint8_t mac[6], bool wan, uint32_t* addresses, uint32_t* masks,
                             uint32_t& count, uint32_t* interfaceIndex = nullptr) const;
  bool InitFullIPInformationByAdapterIndex(uint32_t position, uint32_t* addresses, uint32_t& count);
  // The first address and the interface index of the interface chosen as above.
  bool InitIPInformation(const uint8_t mac[6], bool wan, uint32_t& address,
                         uint32_t& interfaceIndex) const;
  // The MTU of the interface with that index (low 16 bits); 0 when unknown.
  uint16_t InitMTUInformation(uint32_t interfaceIndex) const;
  uint32_t UpdateGatewayByIp(uint32_t address) const;
  // The first DNS server of the interface that holds the address; 0 when no interface holds it.
  // Name servers are configured for the whole machine here, so every interface has the same.
  uint32_t UpdateDNSByIp(uint32_t address) const;
  // The gateway's MAC from the neighbour table, or else from an ARP request to it.
  bool UpdateRouter(uint32_t gateway, uint8_t mac[6]) const;
  uint32_t GetDNSIp() const;

 private:
  void MonitorLoop();
  // Marks the driver absent from now on (the daemon closed the connection); logged once.
  void DaemonGone();
  bool Request(uint32_t code, const void* input, uint32_t inSize, void* output, uint32_t outSize,
               uint32_t& bytesReturned, int eventFd);
  // Sends the record and takes the driver's answer of the same size into it (left as it was on
  // failure).
  template <class Record>
  bool Exchange(uint32_t code, Record& record);
  bool SendPackets(uint32_t code, uint32_t adapter, std::span<const api::PacketRecord> packets);
  bool SetEvent(uint32_t code, std::span<const uint8_t> head, int eventFd);
  // A request whose answer is one u32.
  bool QueryWord(uint32_t code, const void* input, uint32_t inSize, uint32_t& value);
  bool CopyFilterTable(uint32_t code, std::vector<uint8_t>& table);
  // Caller holds FWanLock.
  bool CheckStoredTable(api::LB_AdapterList& checked);
  bool SendCheckedTable(const api::LB_AdapterList& checked);

  const NetworkInfo& FNetwork;
  int FFd = -1;  // the control socket; -1 when the driver is absent
  std::atomic<bool> FDaemonGone{false};  // the daemon closed the connection
  std::atomic<uint32_t> FBytesReturned{0};
  std::mutex FRequestLock;
  std::mutex FWanLock;
  uint32_t FWanLBValue = 0;                  // FWanLock
  api::LB_AdapterList FWanTable{};           // FWanLock
  int FStopFd = -1;                          // eventfd: readable once the object is ending
  std::thread FMonitor;
};

}  // namespace zv::nat
