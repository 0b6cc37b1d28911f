// Transparent mode of a content proxy: its four settings, the redirection rule the packet
// redirector gets for them, the driver calls the proxy makes, and the target of a request the
// driver diverted to the proxy (an origin-form request: the connection goes to the address the
// client first addressed, on the redirection port).
//
// Stateless functions; callable from any thread. Addresses and ports in the rule and in the
// driver calls are in network byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

struct RequestHead;

// Keys "ProxyMode", "TransparentProxyRedirectionPort", "TransparentProxyNetworkIP",
// "transparentProxyNetworkMask" of "CProxyServerData".
// The texts are kept as stored or sent; an empty one stands for its default where the rule is
// made (MakeRedirectionRule): port 80, the machine's first address, mask 255.255.255.0.
inline constexpr const char* kDefaultTransparentNetworkMask = "255.255.255.0";
struct TransparentProxySettings {
  int32_t ProxyMode = 0;                       // 0 forward proxy, 1 transparent proxy
  std::string RedirectionPort = "80";          // the destination port the driver diverts
  std::string NetworkIP;                       // the client network's address
  std::string NetworkMask = kDefaultTransparentNetworkMask;
  bool operator==(const TransparentProxySettings&) const = default;
};

// The rule as the driver takes it: connections from the client network (address and mask) to
// Port are diverted to RedirectAddress:RedirectPort.
struct ProxyRedirectionRule {
  uint32_t NetworkAddress = 0;
  uint32_t NetworkMask = 0;
  uint16_t Port = 0;
  uint32_t RedirectAddress = 0;
  uint16_t RedirectPort = 0;
  bool operator==(const ProxyRedirectionRule&) const = default;
};

// The packet redirector as a content proxy uses it. Any thread.
class TransparentProxyDriver {
 public:
  virtual ~TransparentProxyDriver() = default;
  // False when the driver is absent or refuses the rule.
  virtual bool SetProxyRedirectionRule(const ProxyRedirectionRule& rule) = 0;
  // Removes the first rule of the same client network and port.
  virtual void RemoveProxyRedirectionRule(const ProxyRedirectionRule& rule) = 0;
  // The address a diverted client (address and port) first addressed; nothing when the driver
  // does not know the connection.
  virtual std::optional<uint32_t> GetProxyPortInfo(uint32_t clientAddress, uint16_t clientPort) = 0;
};

// A dotted address in network order; 0xFFFFFFFF for any other text.
uint32_t RuleAddress(std::string_view text);
// A port text as a number 1..65535; `fallback` for any other text.
uint16_t RulePort(std::string_view text, uint16_t fallback);
// The machine's first address (127.0.0.1 when it has none): the client network's address where
// none is set.
std::string DefaultTransparentNetworkIP();
// The rule for the settings and the proxy's listening address and port: an empty network
// address is DefaultTransparentNetworkIP(), an empty mask 255.255.255.0, an empty port 80; the
// listening address "" or "0.0.0.0" redirects to the network address instead; a text that is
// not an address is sent as 0xFFFFFFFF, a port that is not one as 80 (diverted port) or 8080
// (listening port).
ProxyRedirectionRule MakeRedirectionRule(const TransparentProxySettings& settings,
                                         std::string_view listenAddress,
                                         std::string_view listenPort);
// True for a listening address the client network cannot reach (127.0.0.0/8, "localhost").
bool IsLoopbackListenAddress(std::string_view address);

// Reads a Host line's value: user information dropped, the host lower-cased without a trailing
// dot (IPv6 without brackets), the port ("80" when none). False for a host or port that is not
// usable.
bool ParseHostLine(std::string_view value, std::string& host, std::string& port);

// The target of a diverted origin-form request.
struct TransparentTarget {
  std::string Host;  // the Host line's name; the destination when the request has none
  std::string Port;  // the redirection port, never the Host line's
  std::string IP;    // the destination the driver reported: the address connected to
  // The Host line names the destination itself (or is missing): the name needs no lookup to
  // count for the cache and the target-domain filter.
  bool HostIsDestination = false;
};
// False for a Host line that is not usable (400).
bool TakeTransparentTarget(const RequestHead& head, uint32_t destination,
                           std::string_view redirectionPort, TransparentTarget& target);

}  // namespace zv
