// The address-translation controller wired into the container, and the administration commands
// that read and change it.
#include "engine/service/nat_parts.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/service/container_messages.h"
#include "engine/service/server_container.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The container's view of the driver client.
class DriverClientPart : public PacketDriverClient {
 public:
  // Keeps a reference to the driver object obtained from the NPATServer, so this client must be
  // gone before that server is.
  explicit DriverClientPart(nat::CNdisApi& driver) : FDriver(driver) {}
  void SetFirewallRule(std::uint32_t address, std::uint16_t port) override {
    FDriver.SetFirewallRule(address, port);
  }
  void ResetFirewallPort(std::uint16_t port) override { FDriver.ResetFirewallPort(port); }
  void SetSYNEvent(int eventFd) override { FDriver.SetSYNEvent(eventFd); }
  // The entry is written only when the driver delivers a report; on false it keeps what the caller
  // had in it.
  bool GetSYNEntry(SynAttackerData& entry) override {
    ndisapi::SYN_ATTACKER_DATA report{};
    if (!FDriver.GetSYNEntry(report)) return false;
    entry.level = report.LevelValue;
    entry.port = report.Port;
    return true;
  }
  bool SetProxyRedirectionRule(std::uint32_t networkAddress, std::uint32_t networkMask,
                               std::uint16_t port, std::uint32_t redirectAddress,
                               std::uint16_t redirectPort) override {
    return FDriver.SetProxyRedirectionRule(Network(networkAddress, networkMask), port,
                                           redirectAddress, redirectPort);
  }
  void RemoveProxyRedirectionRule(std::uint32_t networkAddress, std::uint32_t networkMask,
                                  std::uint16_t port) override {
    FDriver.RemoveProxyRedirectionRule(Network(networkAddress, networkMask), port);
  }
  bool GetProxyPortInfo(std::uint32_t clientAddress, std::uint16_t clientPort,
                        std::uint32_t& destination) override {
    // Zero-filled: nothing of an earlier query can pass for an answer.
    ndisapi::FWDRV_QUERY_FORWARD_DEST query{};
    // Address and port go to the driver exactly as given, and the answer comes back the same way;
    // no byte order is changed here.
    query.Address = clientAddress;
    query.Port = clientPort;
    query.Protocol = 6;  // TCP
    if (!FDriver.GetProxyPortInfo(query)) return false;
    // Reached only on success, so a failed query leaves the caller's variable untouched.
    destination = query.AnswerAddress;
    return true;
  }

 private:
  // Packs the container's separate address and mask into the driver's structure. Setting and
  // removing a rule both go through here, so a network is described to the driver the same way in
  // both.
  static ndisapi::IP_ADDRESS_V4 Network(std::uint32_t address, std::uint32_t mask) {
    ndisapi::IP_ADDRESS_V4 network{};
    network.Type = 1;  // address and mask
    network.Address = address;
    network.Mask = mask;
    return network;
  }
  nat::CNdisApi& FDriver;
};

// Null when the container has no NAT controller or one that is not a NatPart. The commands below
// look it up on every call and must check it: most refuse with an exception, the counters answer
// zero.
nat::NPATServer* Nat(serverContainer& container) {
  auto* part = dynamic_cast<NatPart*>(container.Nat());
  return part ? &part->Server() : nullptr;
}

std::string_view BoolText(bool value) { return value ? qbw::True : qbw::False; }

// NAT settings are saved after every command that changes them (nothing without the driver).
void SaveNat(nat::NPATServer& nat) {
  // Without the driver the stored settings are left as they are, even though the command itself
  // may have run.
  if (nat.IsDriverLoaded()) nat.SaveSettings();
}

}  // namespace

NatPart::NatPart(nat::NatOptions options) {
  // Copied before the options are moved into the server, because the message below still needs the
  // path.
  const std::string socketPath = options.SocketPath;
  FServer = std::make_unique<nat::NPATServer>(std::move(options));
  // The server exists either way, so the commands can still reach it without the driver; only the
  // client stays null then.
  if (FServer->IsDriverLoaded()) {
    FClient = std::make_unique<DriverClientPart>(FServer->Driver());
  } else {
    // Said once: without the daemon every NAT request fails quietly for the whole run.
    std::fprintf(stderr,
                 "zvengine: NAT, port forwarding, the transparent proxy and SYN-flood protection "
                 "are off for this run: they work through the packet redirector zvndis, and none "
                 "answers on %s (ZV_NDIS_SOCKET names another socket). To have them, start "
                 "zvndis as root, then restart the engine.\n",
                 socketPath.c_str());
  }
}

NatPart::~NatPart() {
  // The client refers to the driver inside the server, so it goes first. Spelling out the order
  // keeps it right however the members are declared.
  FClient.reset();
  FServer.reset();
}

nat::NatOptions EngineNatOptions() {
  nat::NatOptions options;
  // An empty variable counts as unset and leaves the default socket path in place.
  if (const char* socket = std::getenv("ZV_NDIS_SOCKET"); socket != nullptr && *socket != '\0')
    options.SocketPath = socket;
  return options;
}

void AddNatAdminCommands(AdminServer& server, serverContainer& container) {
  // The handlers copy this pointer, so the container must outlive the server's use of them. A
  // reference to the controller is not kept; each call asks the container for it.
  serverContainer* c = &container;
  server.AddCommand(qbw::GET_NPAT_SETTINGS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    std::string lan, dns;
    std::vector<std::string> blocked, rules;
    const std::vector<std::string> adapters = nat->GetEthernetAdapterNames();
    // Fills its four arguments by reference in the order adapter, blocked addresses, DNS, rules.
    // The lists travel in the reply as comma text, so each fits in a single field.
    nat->GetNATSettings(lan, blocked, dns, rules);
    call.Reply.SetValue(qbw::NPATEnabled, BoolText(nat->IsEnabled()));
    call.Reply.SetValue(qbw::adapterList, platform::CommaTextOf(adapters));
    call.Reply.SetValue(qbw::LANAdapter, lan);
    call.Reply.SetValue(qbw::blockedNATIPList, platform::CommaTextOf(blocked));
    call.Reply.SetValue(qbw::defaultDNS, dns);
    call.Reply.SetValue(qbw::PATRules, platform::CommaTextOf(rules));
    call.Reply.SetValue(qbw::fileLogsEnabled, BoolText(nat->loggingEnabled));
    call.Reply.SetValue(qbw::logRotationDay, std::to_string(nat->logRotationDays));
    call.Reply.SetValue(qbw::logRotationHour, std::to_string(nat->logRotationHours));
    call.Reply.SetValue(qbw::logFile, nat->logPath);
  });
  server.AddCommand(qbw::GET_NPAT_IP_LIST_PER_ADAPTER, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    // A missing controller and a driver that gives no list both end up as nullopt and share the
    // one error below. An empty list is a valid answer and is sent as such.
    const auto list = nat ? nat->GetAdapterIPList(call.Request.GetValue(qbw::LANAdapter))
                          : std::nullopt;
    if (!list) throw std::runtime_error("the driver gives no address list");
    call.Reply.SetValue(qbw::IPList, platform::CommaTextOf(*list));
  });
  server.AddCommand(qbw::SET_NPAT_SETTINGS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    const bool on = ReadBool(call.Request, qbw::NPATEnabled);
    // Switching off leaves adapter, blocked list and DNS as they were and does not even read them
    // from the request. When switching on, they are set before SetEnabled so that it starts with
    // the new values.
    if (on)
      nat->SetNATSettings(call.Request.GetValue(qbw::LANAdapter),
                          platform::ParseCommaText(call.Request.GetValue(qbw::blockedNATIPList)),
                          ReadAddress(call.Request, qbw::defaultDNS));
    // Set whatever SetEnabled does below; what went wrong is told through errorMessage alone.
    call.Reply.SetValue(qbw::result, qbw::True);
    std::string message;
    nat->SetEnabled(on, message);
    // Replaces whatever SetEnabled wrote, so that without the driver the administrator is told the
    // underlying cause.
    if (!nat->IsDriverLoaded()) message = nat::kDriverNotLoadedText;
    call.Reply.SetValue(qbw::errorMessage, message);
    SaveNat(*nat);
  });
  server.AddCommand(qbw::SET_PAT_RULES, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    // The request carries the whole rule list as comma text; it is parsed here and handed over in
    // one call, then saved.
    nat->ApplyPATRules(platform::ParseCommaText(call.Request.GetValue(qbw::PATRules)), false);
    SaveNat(*nat);
  });
  server.AddCommand(qbw::GET_NPAT_COUNTERS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    // Start at zero because this command does not refuse when there is no controller: a client
    // that polls it gets "0" for both directions instead of an error.
    std::uint64_t up = 0, down = 0;
    if (nat) nat->GetNATCounters(up, down);
    call.Reply.SetValue(qbw::uploadBytes, std::to_string(static_cast<std::int64_t>(up)));
    call.Reply.SetValue(qbw::downloadBytes, std::to_string(static_cast<std::int64_t>(down)));
  });
  server.AddCommand(qbw::SET_NPAT_LOG_SETTINGS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    // Switch, days and hours are read before anything is changed, so a read that throws leaves the
    // log settings as they were.
    const bool logging = ReadBool(call.Request, qbw::fileLogsEnabled);
    const int32_t days = ReadUnsigned(call.Request, qbw::logRotationDay, 0);
    const int32_t hours = ReadUnsigned(call.Request, qbw::logRotationHour, 0);
    nat->SetLogSettings(logging, call.Request.GetValue(qbw::logFile), days, hours);
    // Comes after the new log settings are stored and before the save, so it works with the new
    // values.
    nat->ApplyEnabledSetting();
    SaveNat(*nat);
  });
  server.AddCommand(qbw::GET_WANLB_SETTINGS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    call.Reply.SetValue(qbw::adapterList, platform::CommaTextOf(nat->GetEthernetAdapterNames()));
    call.Reply.SetValue(qbw::WANLBData, platform::CommaTextOf(nat->GetWANLBList()));
  });
  server.AddCommand(qbw::SET_WANLB_SETTINGS, [c](AdminCommandCall& call) {
    nat::NPATServer* nat = Nat(*c);
    if (!nat) throw std::runtime_error("no address translation");
    // Parsed into a list first and then handed over as a whole, like the port rules above.
    std::vector<std::string> entries = platform::ParseCommaText(call.Request.GetValue(qbw::WANLBData));
    nat->SetWANLBList(entries);
    SaveNat(*nat);
  });
}

void AddNatParts(EngineParts& parts) {
  // Only stores the recipe: the controller is made, and ZV_NDIS_SOCKET read, when the lambda is
  // called.
  parts.MakeNatController = [] { return std::make_unique<NatPart>(EngineNatOptions()); };
  // The slot holds one function, so the commands registered by parts added earlier are taken out
  // and called from the new one. Plain assignment would drop them. Each part that chains this way
  // can be added in any order.
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    // Empty when no earlier part has set the slot, hence the test. Earlier commands are added
    // first, then the NAT ones.
    if (previous) previous(server, container);
    AddNatAdminCommands(server, container);
  };
}

}  // namespace zv
