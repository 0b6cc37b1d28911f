// The web-proxy form's refusal of targets that would reach the engine itself or the
// machine's link-local services. The connection calls it with the address it is about to
// connect to and answers 403 when it says so.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zv {

// True when a web-proxy fetch of `address`:`port` must be refused:
// - a link-local address (169.254.0.0/16, fe80::/10), on any port;
// - a local address (loopback 127.0.0.0/8 or ::1, unspecified 0.0.0.0/8 or ::, or one of
//   `ownAddresses`, the machine's own addresses) on one of `enginePorts`, the ports the engine
//   itself listens on (administration, site and content-proxy ports).
// `address` is the numeric IPv4 or IPv6 address the fetch will connect to, after name
// resolution (IPv4-mapped IPv6 counts as IPv4). Any other text is refused: a name must be
// resolved before it is judged.
bool IsRefusedWebProxyTarget(std::string_view address, uint16_t port,
                             std::span<const uint16_t> enginePorts,
                             std::span<const std::string> ownAddresses);

}  // namespace zv
