// Messages of a content proxy's threads: the thread messages between the container's timer, the
// listener thread and its workers, and the window messages the listener sends to the
// container's window once a second (LParam: the proxy's identity). Every heap record travels
// as an owned payload: the sender makes it, the receiver (or the queue, for a message that is
// never delivered) frees it.
#pragma once

#include <cstdint>

namespace zv {

// --- Thread messages to the listener (WM_APP + n) ---------------------------------------------
// The container's 200 ms tick. WParam: owned std::uint64_t copy of its millisecond count.
inline constexpr std::uint32_t WM_CPROXY_TICK = 0x8000 + 101;             // 32869
// A connection handed back. WParam: the connection; LParam: its outgoing client or 0.
inline constexpr std::uint32_t WM_CPROXY_CONNECTION_DONE = 0x8000 + 103;  // 32871
// Close every connection of one client. WParam: owned std::string holding the address.
inline constexpr std::uint32_t WM_CPROXY_CLOSE_IP = 0x8000 + 104;         // 32872
// A worker's once-a-second report. WParam: owned StatusLineBlock of status lines;
// LParam: the requests the worker counted in that second.
inline constexpr std::uint32_t WM_CPROXY_STATUS_LINES = 0x8000 + 105;     // 32873
// Look the countries and host names of live connections up again (also sent on to each worker).
inline constexpr std::uint32_t WM_CPROXY_REFRESH = 0x8000 + 106;          // 32874

// --- Thread messages to a worker --------------------------------------------------------------
// WParam: the connection object (not owned: it stays the pool's); LParam: the accepted handle.
inline constexpr std::uint32_t WM_CPROXY_NEW_CONNECTION = 0x8000 + 110;   // 32878
inline constexpr std::uint32_t WM_CPROXY_WORKER_TICK = 0x8000 + 111;      // 32879
// WParam: one connection or 0; LParam: owned std::string client address, or none. Both empty:
// close every connection (the listener is stopping).
inline constexpr std::uint32_t WM_CPROXY_WORKER_CLOSE = 0x8000 + 112;     // 32880

// --- Window messages to the container (WM_USER + n) -------------------------------------------
inline constexpr std::uint32_t WM_CP_TRAFFIC = 0x400 + 125;       // 1149 owned ListenerByteTotals
inline constexpr std::uint32_t WM_CP_CLIENTS = 0x400 + 126;       // 1150 client count (number)
inline constexpr std::uint32_t WM_CP_STATUS_LINES = 0x400 + 129;  // 1153 owned StatusLineBlocks
inline constexpr std::uint32_t WM_CP_HITS = 0x400 + 132;          // 1156 owned std::uint64_t

}  // namespace zv
