// Message numbers and heap records between the listener threads, the administration server and
// the container's window. Every record travels as an owned payload: the sender makes it, the
// receiver (or the queue, for a message that is never delivered) frees it.
//
// The reverse-proxy listeners' own numbers (WM_LISTENER_TICK, WM_RP_*) and ListenerByteTotals
// live with them in the site module, the content proxies' (WM_CPROXY_*, WM_CP_*) in theirs; the
// rest are the container's.
#pragma once

#include <cstdint>

#include "engine/content_proxy/content_proxy_messages.h"
#include "engine/reverse_proxy/site/site_messages.h"

namespace zv {

// Window messages of the container (WM_USER + n). WParam as noted, LParam the sending proxy's
// identity (ReverseProxySite::Identity / ContentProxySite::Identity) unless noted.
inline constexpr std::uint32_t WM_ADMIN_RESTART = 0x400 + 127;     // 1151 WParam 0, LParam 0
inline constexpr std::uint32_t WM_WAN_REPLY = 0x400 + 133;         // 1157 error code, LParam 0
// A SYN-flood report read from the packet driver by the SYN-flood logging thread, handed to the
// service thread so the proxy lists are only read there. WParam: owned SynAttackerData.
inline constexpr std::uint32_t WM_SYN_FLOOD_EVENT = 0x400 + 134;   // 1158

// The packet driver's SYN attacker record (_SYN_ATTACKER_DATA): level 0 = the attack ended.
struct SynAttackerData {
  std::uint32_t level = 0;
  std::uint16_t port = 0;  // network byte order
};

// Most status lines kept from one report.
inline constexpr int kMaxSiteStatusLinesPerReport = 2000;
inline constexpr int kMaxContentProxyStatusLines = 10000;

}  // namespace zv
