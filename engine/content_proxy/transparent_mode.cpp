/*
 * Turns transparent-mode settings into the packet redirector's rule, and a diverted request into
 * the target to connect to. Bad texts in the settings do not stop a rule from being made, as
 * RuleAddress and RulePort put a fixed value in their place, whereas a bad Host line makes
 * ParseHostLine and TakeTransparentTarget return false. RulePort reads the redirection port for
 * both jobs with the same fallback of 80, so the port diverted and the port connected to agree.
 */
#include "engine/content_proxy/transparent_mode.h"

#include <arpa/inet.h>

#include <memory>

#include "engine/core/address_utils.h"
#include "engine/proxy/connection/request_head.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

uint32_t RuleAddress(std::string_view text) {
  in_addr address{};
  if (!IsDottedIPAddress(text) || inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
    return 0xFFFFFFFF;
  }
  return address.s_addr;
}

uint16_t RulePort(std::string_view text, uint16_t fallback) {
  int32_t port = 0;
  // The range is checked on the 32-bit number before the cast; otherwise 65536 would wrap to port
  // 0.
  if (!platform::TryStrToInt(std::string(text), port) || port < 1 || port > 65535) return fallback;
  return static_cast<uint16_t>(port);
}

std::string DefaultTransparentNetworkIP() {
  const std::unique_ptr<platform::TStringList> own = GetLocalIPAddresses();
  return own->Count() > 0 ? own->Strings(0) : "127.0.0.1";
}

ProxyRedirectionRule MakeRedirectionRule(const TransparentProxySettings& settings,
                                         std::string_view listenAddress,
                                         std::string_view listenPort) {
  ProxyRedirectionRule rule;
  // Settled once, because the redirect address below may need the same text.
  const std::string network =
      settings.NetworkIP.empty() ? DefaultTransparentNetworkIP() : settings.NetworkIP;
  rule.NetworkAddress = RuleAddress(network);
  rule.NetworkMask = RuleAddress(settings.NetworkMask.empty() ? kDefaultTransparentNetworkMask
                                                              : settings.NetworkMask);
  rule.Port = htons(RulePort(settings.RedirectionPort, 80));
  // A proxy listening on every address is reached on the client network's side.
  const bool everyAddress = listenAddress.empty() || listenAddress == "0.0.0.0";
  rule.RedirectAddress = RuleAddress(everyAddress ? std::string_view(network) : listenAddress);
  rule.RedirectPort = htons(RulePort(listenPort, 8080));
  return rule;
}

bool IsLoopbackListenAddress(std::string_view address) {
  return address.substr(0, 4) == "127." || address == "::1" || platform::SameText(address, "localhost");
}

bool ParseHostLine(std::string_view value, std::string& host, std::string& port) {
  std::string text(value);
  const size_t at = text.rfind('@');
  if (at != std::string::npos) text.erase(0, at + 1);
  port = "80";
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8081" gives
  // host "::1" and port "8081".
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
    text = text.substr(1, close - 1);
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      port = text.substr(colon + 1);
      text.erase(colon);
    }
  }
  int32_t number = 0;
  if (!platform::TryStrToInt(port, number) || number < 1 || number > 65535) return false;
  text = platform::LowerCase(text);
  if (!text.empty() && text.back() == '.') text.pop_back();
  // Checked after the dot is dropped, so a host of just one dot counts as empty and is refused.
  if (text.empty() || text.find_first_of("/\\\"<>?#,; ") != std::string::npos) return false;
  // The host is written only on success, while port may already hold unchecked text when false is
  // returned.
  host = std::move(text);
  port = std::to_string(number);
  return true;
}

bool TakeTransparentTarget(const RequestHead& head, uint32_t destination,
                           std::string_view redirectionPort, TransparentTarget& target) {
  target.IP = FormatIPv4Address(destination);
  target.Port = std::to_string(RulePort(redirectionPort, 80));
  if (head.Host.empty()) {
    target.Host = target.IP;
    target.HostIsDestination = true;
    return true;
  }
  std::string port;
  // The Host line's port is checked but not used: a bad one refuses the request, a good one gives
  // way to the redirection port.
  if (!ParseHostLine(head.Host, target.Host, port)) return false;
  target.HostIsDestination =
      target.Host == target.IP || (target.Host == "localhost" && target.IP == "127.0.0.1");
  return true;
}

}  // namespace zv
