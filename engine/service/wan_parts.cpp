// The WAN-address getter and the dynamic-DNS updater wired into the container, and the
// administration commands that read and change them.
#include "engine/service/wan_parts.h"

#include "engine/admin/admin_server.h"
#include "engine/admin/site_command_fields.h"
#include "engine/service/container_messages.h"
#include "engine/service/server_container.h"
#include "protocol/shared_utils.h"
#include "platform/loop/event_loop.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

// ================================================================================================
// The container's objects

DynDnsPart::DynDnsPart(serverContainer& container)
    : FContainer(container), FUpdater(std::make_unique<dynDNSContainer>(static_cast<DynDnsHost&>(*this))) {}

// The updater calls this before each update request, so a changed upstream proxy applies from the
// next request on.
void DynDnsPart::ApplyProxyChain(platform::THttpCli& client) const {
  FContainer.ApplyProxyChain(client);
}

WanGetterPart::WanGetterPart(serverContainer& container)
    : FContainer(container), FClient(std::make_unique<WebClient>(static_cast<WanGetterHost&>(*this))) {}

// This and the next three hand out references to the container's own fields, so what the getter
// writes is at once the container's state and no copy has to be kept in step.
std::vector<std::string>& WanGetterPart::IPGetterURLs() { return FContainer.ipGetterURLs; }
platform::TDateTime& WanGetterPart::IPGetterListTime() { return FContainer.ipGetterListTime; }
std::int32_t& WanGetterPart::IPGetterStart() { return FContainer.ipGetterStart; }
std::string& WanGetterPart::WanAddress() { return FContainer.wanAddress; }
std::string WanGetterPart::IPGetterListURL() const { return FContainer.ipGetterListURL; }

void WanGetterPart::ApplyProxyChain(platform::THttpCli& client) const {
  FContainer.ApplyProxyChain(client);
}

void WanGetterPart::SetIPStatusText(const std::string& text) {
  // The container is created before the administration server and destroyed after it. A text that
  // arrives outside the server's lifetime is dropped.
  if (AdminServerInstance != nullptr) AdminServerInstance->ipStatusText = text;
}

void WanGetterPart::PostReply(std::uint16_t errorCode) {
  // The outcome goes through the container's message queue instead of a direct call, with the
  // error code as the message's first parameter.
  platform::PostMessage(FContainer.WindowHandle(), WM_WAN_REPLY, errorCode, 0);
}

void WanGetterPart::CheckForUpdates(const std::string& wanAddress) {
  // The container may have no updater; a new address then has no effect on dynamic DNS.
  if (DynDnsUpdater* updater = FContainer.DynDNS()) updater->CheckForUpdates(wanAddress);
}

// ================================================================================================
// Commands

namespace {

// The dynamic-DNS services: 0 DynDNS, 1 No-IP, 2 TZO.
constexpr int32_t kFirstDynDNSType = 0;
// Taken from the updater, so the commands accept the same range of types that LoadSettings accepts
// from the file.
constexpr int32_t kLastDynDNSType = dynDNSContainer::kLastDynDNSType;

// The container knows its updater only by the DynDnsUpdater interface, while the commands need the
// full object behind it. The result is null when there is no updater or when it is another
// implementation, such as a test's fake, and each handler has to cope with that.
dynDNSContainer* Updater(serverContainer& container) {
  auto* part = dynamic_cast<DynDnsPart*>(container.DynDNS());
  return part ? &part->Updater() : nullptr;
}

}  // namespace

// The handlers capture a plain pointer to the container, so the container has to outlive the
// server; ServiceShutdown deletes the server first for that reason. The updater is looked up anew
// on each call and not captured.
void AddWanAdminCommands(AdminServer& server, serverContainer& container) {
  serverContainer* c = &container;
  server.AddCommand(qbw::GET_DYNAMIC_DNS_DOMAINS, [c](AdminCommandCall& call) {
    dynDNSContainer* dns = Updater(*c);
    call.Reply.SetValue(qbw::dynamicDNSDomainList,
                        dns ? platform::CommaTextOf(dns->GetDomainNames()) : std::string());
  });
  server.AddCommand(qbw::GET_DYNAMIC_DNS_PARAMETERS, [c](AdminCommandCall& call) {
    dynDNSContainer* dns = Updater(*c);
    const std::string name = call.Request.GetValue(qbw::dynamicDNSDomainName);
    // Without an updater the reply carries none of the fields below.
    if (!dns) return;
    // For an unknown name the getters return empty texts, and automatic detection reads as true.
    call.Reply.SetValue(qbw::userName, dns->GetDomainUserName(name));
    call.Reply.SetValue(qbw::password, dns->GetDomainPassword(name));
    call.Reply.SetValue(qbw::dynamicDNSType, dns->GetDomainType(name));
    call.Reply.SetValue(qbw::autoDetectWANIP,
                        dns->GetDomainAutoDetectIP(name) ? qbw::True : qbw::False);
    call.Reply.SetValue(qbw::manualDYNDNSEnabled, dns->GetDomainManualIP(name));
    // Setting the marker back makes the next line return the whole log. GET_DYNAMIC_DNS_STATUS
    // then continues from there with newer lines only.
    dns->ResetStatusReadMarker(name);
    call.Reply.SetValue(qbw::dynDNSStatus, dns->GetNewStatusLines(name));
  });
  server.AddCommand(qbw::SET_DYNAMIC_DNS_PARAMETERS, [c](AdminCommandCall& call) {
    dynDNSContainer* dns = Updater(*c);
    if (!dns) return;
    const std::string name = call.Request.GetValue(qbw::dynamicDNSDomainName);
    // The type is read as a number from 0 to 2 and passed on as text, which SetDomainParameters
    // parses again.
    const int32_t type =
        ReadMode(call.Request, qbw::dynamicDNSType, 0, kFirstDynDNSType, kLastDynDNSType);
    const bool autoDetect = ReadBool(call.Request, qbw::autoDetectWANIP);
    const std::string manualIP = ReadAddress(call.Request, qbw::manualDYNDNSEnabled);
    // A real change starts an update request at once. Its first status lines are already in the
    // reply below, while the service's answer arrives later and is fetched with
    // GET_DYNAMIC_DNS_STATUS.
    dns->SetDomainParameters(name, call.Request.GetValue(qbw::userName),
                             call.Request.GetValue(qbw::password), std::to_string(type),
                             autoDetect, manualIP);
    // The reply has no `result`, so the dispatcher's save step does not run: save here.
    dns->SaveSettings();
    call.Reply.SetValue(qbw::dynDNSStatus, dns->GetNewStatusLines(name));
  });
  server.AddCommand(qbw::ADD_DYN_DNS_DOMAIN, [c](AdminCommandCall& call) {
    const std::string name = ReadName(call.Request, qbw::dynamicDNSDomainName);
    if (dynDNSContainer* dns = Updater(*c)) dns->AddDomain(name);
    // With a `result` in the reply, saving is left to the dispatcher's save step. The answer is
    // True even when there is no updater.
    call.Reply.SetValue(qbw::result, qbw::True);
  });
  server.AddCommand(qbw::DELETE_DYN_DNS_DOMAIN, [c](AdminCommandCall& call) {
    if (dynDNSContainer* dns = Updater(*c))
      dns->DeleteDomain(call.Request.GetValue(qbw::dynamicDNSDomainName));
    // DeleteDomain ignores an unknown name, so deleting the same domain twice answers True both
    // times.
    call.Reply.SetValue(qbw::result, qbw::True);
  });
  server.AddCommand(qbw::GET_DYNAMIC_DNS_STATUS, [c](AdminCommandCall& call) {
    dynDNSContainer* dns = Updater(*c);
    // Reading moves the domain's marker, so a second call right after this one returns an empty
    // text unless a line was added in between.
    call.Reply.SetValue(qbw::dynDNSStatus,
                        dns ? dns->GetNewStatusLines(call.Request.GetValue(qbw::dynamicDNSDomainName))
                            : std::string());
  });
  server.AddCommand(qbw::GET_HTTP_CLIENT_PROXY_DATA, [c](AdminCommandCall& call) {
    bool enabled = false;
    std::string address, port, user, password;
    c->GetHttpClientProxyData(enabled, address, port, user, password);
    call.Reply.SetValue(qbw::proxyEnabled, enabled ? qbw::True : qbw::False);
    call.Reply.SetValue(qbw::ip, address);
    call.Reply.SetValue(qbw::port, port);
    call.Reply.SetValue(qbw::username, user);
    call.Reply.SetValue(qbw::password, password);
  });
  server.AddCommand(qbw::SET_HTTP_CLIENT_PROXY_DATA, [c](AdminCommandCall& call) {
    const bool enabled = ReadBool(call.Request, qbw::proxyEnabled);
    const std::string address = ReadHost(call.Request, qbw::ip);
    const int32_t portNumber = ReadPort(call.Request, qbw::port, 0);
    // Port 0 stands for no port and is kept as an empty text; 3128 becomes "3128".
    const std::string port = portNumber == 0 ? std::string() : std::to_string(portNumber);
    const std::string user = call.Request.GetValue(qbw::username);
    const std::string password = call.Request.GetValue(qbw::password);
    // Each value is kept on one line of the settings file, the password byte-inverted: one that
    // would hold a line break there could never be saved (and would fail every later save of
    // the engine's settings), so it is refused and nothing changes.
    for (const std::string& stored : {address, port, user, InvertTextBytes(password)}) {
      if (!platform::TMemIniFile::IsStorableValue(stored)) {
        Refuse(call.Request, call.Reply, "a value holds a line break");
        return;
      }
    }
    c->SetHttpClientProxyData(enabled, address, port, user, password);
    call.Reply.SetValue(qbw::result, qbw::True);
  });
}

// Has to run before the parts are handed to the service, which uses them while starting. The two
// factories replace whatever was set, whereas the command registration is chained, so commands
// added by earlier features stay.
void AddWanParts(EngineParts& parts) {
  parts.MakeWanAddressGetter = [](serverContainer& c) { return std::make_unique<WanGetterPart>(c); };
  parts.MakeDynDnsUpdater = [](serverContainer& c) { return std::make_unique<DynDnsPart>(c); };
  // An empty function is a valid previous value: it tests false in the lambda and is skipped.
  auto previous = std::move(parts.AddAdminCommands);
  parts.AddAdminCommands = [previous](AdminServer& server, serverContainer& container) {
    if (previous) previous(server, container);
    AddWanAdminCommands(server, container);
  };
}

}  // namespace zv
