// Messages of a reverse-proxy site's threads: the thread messages between the container's timer,
// the listener thread and its workers, and the window messages the listener sends to the
// container's window once a second. Every heap record travels as an owned payload: the sender
// makes it, the receiver (or the queue, for a message that is never delivered) frees it.
//
// WM_CONNECTION_FINISHED, the hand-back of a connection, is the connection's own message
// (engine/reverse_proxy/connection/reverse_proxy_site_link.h).
#pragma once

#include <cstdint>

#include "engine/mtserver/listener_reports.h"  // ListenerByteTotals

namespace zv {

// --- Thread messages to a listener (WM_APP + n) -------------------------------------------------
// The container's 200 ms tick. WParam: owned std::uint64_t copy of its millisecond count.
inline constexpr std::uint32_t WM_LISTENER_TICK = 0x8000 + 101;         // 32869
// A worker's once-a-second report. WParam: owned StatusLineBlock of status lines;
// LParam: the requests the worker counted in that second.
inline constexpr std::uint32_t WM_WORKER_STATUS_LINES = 0x8000 + 104;   // 32872
// Close every connection of one client. WParam: owned std::string holding the address.
inline constexpr std::uint32_t WM_CLOSE_CONNECTIONS_OF_IP = 0x8000 + 105;  // 32873
// Look the country and host name of live connections up again (also sent on to each worker).
inline constexpr std::uint32_t WM_RESOLVE_CONNECTIONS = 0x8000 + 106;   // 32874

// --- Thread messages to a worker ----------------------------------------------------------------
// WParam: the connection object (not owned: it stays the pool's); LParam: the accepted handle.
inline constexpr std::uint32_t WM_NEW_CONNECTION = 0x8000 + 120;        // 32888
inline constexpr std::uint32_t WM_WORKER_TICK = 0x8000 + 121;           // 32889
// WParam: one connection or 0; LParam: owned std::string client address, or none. Both empty:
// close every connection (the listener is stopping).
inline constexpr std::uint32_t WM_CLOSE_CONNECTIONS = 0x8000 + 122;     // 32890
inline constexpr std::uint32_t WM_COUNT_SERVER_CONNECTIONS = 0x8000 + 123;  // 32891

// --- Window messages to the container (WM_USER + n); LParam: the site's identity --------------
inline constexpr std::uint32_t WM_RP_HTTP_TRAFFIC = 0x400 + 121;   // 1145 owned ListenerByteTotals
inline constexpr std::uint32_t WM_RP_HTTPS_TRAFFIC = 0x400 + 122;  // 1146 owned ListenerByteTotals
inline constexpr std::uint32_t WM_RP_HTTP_CLIENTS = 0x400 + 123;   // 1147 client count (number)
inline constexpr std::uint32_t WM_RP_HTTPS_CLIENTS = 0x400 + 124;  // 1148 client count (number)
inline constexpr std::uint32_t WM_RP_STATUS_LINES = 0x400 + 128;   // 1152 owned StatusLineBlocks
inline constexpr std::uint32_t WM_RP_HTTP_HITS = 0x400 + 130;      // 1154 owned std::uint64_t
inline constexpr std::uint32_t WM_RP_HTTPS_HITS = 0x400 + 131;     // 1155 owned std::uint64_t


}  // namespace zv
