// The NAT engine: the last translation stage of both chains. On the public side (a binding with
// a NAT address) LAN hosts' packets leave with the public address and a public port, ICMP
// identifier or PPTP call id from 50000 to 59999, and replies are turned back; on the private
// side (a NAT client binding) DNS queries go to the configured server. ICMP errors about a
// translated flow and the later pieces of a fragmented datagram follow their flow's translation.
// Also the blocked addresses, the FTP "PORT" rewrite, the NAT log, the byte counters, the
// one-second expiry and, through WanBalancer, the spreading of new mappings over several public
// adapters.
//
// Threads: packets come on the back end's receive threads, commands on connection threads, the
// sweep on the timer thread.
// Lock order: a table's Lock (the GRE table's after the TCP table's), then the balancer's locks,
// then NatRoles' lock, then the driver's own locks. FBlockedLock, FLogLock, FDialUpLock and
// FFragments' lock are leaves. No lock is held while a packet is sent or indicated, nor while the
// FTP forwarding seam is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "driver/classification.h"
#include "driver/fragment_translations.h"
#include "driver/nat_dns.h"
#include "driver/nat_roles.h"
#include "driver/nat_tables.h"
#include "driver/wan_balancer.h"
#include "protocol/redirector/zvndis_api.h"

namespace zv::driver {

class ZvNdis;

// The data connection of a rewritten "PORT" command, to be forwarded by port forwarding: the
// server's connection from RemoteAddress:RemotePort to PublicAddress:PublicPort goes to
// RedirectAddress:RedirectPort. Addresses and ports in network order.
struct FtpDataSession {
  uint32_t RemoteAddress;
  uint16_t RemotePort;
  uint32_t PublicAddress;
  uint16_t PublicPort;
  uint8_t Protocol;
  uint32_t RedirectAddress;
  uint16_t RedirectPort;
};

// What port forwarding offers the NAT: a session for an FTP data connection. The forwarding side
// hands the public port back with NatEngine::ReleaseFtpDataPort when the session expires; false
// (no session made) gives it back at once.
class FtpDataForwarding {
 public:
  virtual ~FtpDataForwarding() = default;
  virtual bool AddFtpDataSession(AdapterBinding& binding, const FtpDataSession& session) = 0;
};

class NatEngine {
 public:
  static constexpr size_t kLogCapacity = 4096;  // records kept; the oldest is dropped

  // tick: the millisecond tick count the balancer spreads its choices by.
  explicit NatEngine(ZvNdis& driver, std::function<uint32_t()> tick = {});
  NatEngine(const NatEngine&) = delete;
  NatEngine& operator=(const NatEngine&) = delete;

  // The NAT stage of the two chains.
  StageResult Inbound(AdapterBinding& binding, PacketBuffer& packet);
  StageResult Outbound(AdapterBinding& binding, PacketBuffer& packet);

  // The one-second work: the balancer's health check, then the expiry of mappings and queries.
  void OnSecondTimer();

  // True for the commands below; RunCommand runs one (lengths already checked).
  static bool OwnsCommand(uint32_t code);
  bool RunCommand(uint32_t code, AdapterBinding* adapter, std::span<const uint8_t> input,
                  std::span<uint8_t> output, uint32_t& bytes);

  // Port forwarding's side of the FTP rewrite; null (the default) adds no data session and
  // gives the data port straight back.
  void SetFtpDataForwarding(FtpDataForwarding* forwarding);
  // A public FTP data port (host order) is free again.
  void ReleaseFtpDataPort(uint16_t port);

  WanBalancer& Balancer() { return FBalancer; }
  NatRoles& Roles() { return FRoles; }

 private:
  struct Verdict {
    StageResult Result = StageResult::Pass;
    std::shared_ptr<AdapterBinding> MoveTo;  // load balancing: the binding the packet goes to
  };
  StageResult Run(AdapterBinding& binding, PacketBuffer& packet, bool inbound);
  bool RedirectDns(AdapterBinding& binding, const NatRole& role, PacketBuffer& packet,
                   bool inbound);
  bool IsBlocked(uint32_t address) const;
  // A piece of a fragmented datagram after the first: the address its first piece was given.
  StageResult TranslateLaterPiece(PacketBuffer& packet, bool inbound);

  Verdict TcpOutbound(AdapterBinding& binding, const NatRole& role, PacketBuffer& packet,
                      bool balancing);
  Verdict PortInbound(NatTable& table, AdapterBinding& binding, PacketBuffer& packet,
                      bool balancing);
  Verdict UdpOutbound(AdapterBinding& binding, const NatRole& role, PacketBuffer& packet,
                      bool balancing);
  Verdict IcmpOutbound(AdapterBinding& binding, const NatRole& role, PacketBuffer& packet,
                       bool balancing);
  Verdict IcmpInbound(AdapterBinding& binding, PacketBuffer& packet, bool balancing);
  // ICMP errors about translated TCP and UDP flows, both ways.
  Verdict FlowErrorInbound(AdapterBinding& binding, PacketBuffer& packet, uint8_t* inner,
                           uint32_t innerHeader, bool balancing);
  Verdict FlowErrorOutbound(AdapterBinding& binding, PacketBuffer& packet, bool balancing);
  Verdict GreOutbound(const NatRole& role, PacketBuffer& packet, bool balancing);
  Verdict GreInbound(PacketBuffer& packet);

  // Helpers of the handlers, called with the table's lock held.
  enum class Choice { None, Balanced, Sticky };  // how load balancing picks a new adapter
  // Opens and logs the mapping of a new flow of packet (from its source to its destination),
  // on the adapter the choice gives (chosen; null to stay on binding).
  NatMapping* OpenMapping(NatTable& table, uint8_t protocol, AdapterBinding& binding,
                          const NatRole& role, const PacketBuffer& packet, uint16_t remotePort,
                          uint16_t privatePort, Choice choice,
                          std::shared_ptr<AdapterBinding>& chosen);
  // The outbound rewrite of a mapped packet: the public port at portField, the move to the
  // balanced adapter, the public source address, checksums, counter and countdown.
  Verdict Translate(AdapterBinding& binding, NatMapping& mapping,
                    std::shared_ptr<AdapterBinding> chosen, PacketBuffer& packet,
                    uint8_t* portField, bool balancing, bool countUnanswered);
  std::shared_ptr<AdapterBinding> MoveOutbound(AdapterBinding& binding, const NatMapping& mapping,
                                               std::shared_ptr<AdapterBinding> chosen,
                                               PacketBuffer& packet, bool countUnanswered);
  std::shared_ptr<AdapterBinding> MoveInbound(AdapterBinding& binding, const NatMapping& mapping,
                                              PacketBuffer& packet);
  void RewritePortCommand(AdapterBinding& binding, NatMapping& mapping, PacketBuffer& packet,
                          std::vector<FtpDataSession>& sessions);
  void TrackPptpCall(const NatMapping& mapping, PacketBuffer& packet, bool balancing);
  void Log(uint8_t protocol, const NatMapping& mapping);

  ZvNdis& FDriver;
  NatRoles FRoles;
  WanBalancer FBalancer;
  DnsRedirections FDns;
  FragmentTranslations FFragments;
  NatTable FTcp, FUdp, FIcmp, FGre;
  FtpDataPorts FFtpPorts;  // guarded by FTcp.Lock
  std::atomic<FtpDataForwarding*> FFtpForwarding{nullptr};
  std::atomic<uint64_t> FBytesToPublic{0};
  std::atomic<uint64_t> FBytesToPrivate{0};

  mutable std::mutex FBlockedLock;  // guards FBlocked
  std::vector<ndisapi::IP_ADDRESS_V4> FBlocked;

  std::mutex FLogLock;  // guards FLog
  std::deque<ndisapi::PORT_NAT_DATA> FLog;

  mutable std::mutex FDialUpLock;  // guards the three fields below
  bool FDialUp = false;  // never cleared once set
  uint8_t FDialUpLocal[6] = {};
  uint8_t FDialUpRemote[6] = {};
};

// Plugs the NAT engine into the classification chains. Made before the driver and destroyed
// after it, so the engine outlives every packet and timer run.
class NatStages : public TranslationStages {
 public:
  // Makes the engine for driver; call before the driver starts. Until then every packet passes.
  NatEngine& Start(ZvNdis& driver, std::function<uint32_t()> tick = {}) {
    FNat = std::make_unique<NatEngine>(driver, std::move(tick));
    return *FNat;
  }
  NatEngine* Engine() const { return FNat.get(); }

  StageResult NatInbound(AdapterBinding& binding, PacketBuffer& packet) override;
  StageResult NatOutbound(AdapterBinding& binding, PacketBuffer& packet) override;
  void OnSecondTimer() override;
  bool RunCommand(uint32_t code, AdapterBinding* adapter, std::span<const uint8_t> input,
                  std::span<uint8_t> output, uint32_t& bytes) override;

 private:
  std::unique_ptr<NatEngine> FNat;
};

}  // namespace zv::driver
