// The machine's own IPv4 addresses, as the IP address table lists them.
#pragma once

#include <cstdint>
#include <vector>

namespace zv::platform {

// Appends the IPv4 address of every interface that is up (loopback included), in network byte
// order as stored in memory, sorted by address and without duplicates. False when the table
// cannot be read (nothing appended).
bool GetIpAddrTable(std::vector<uint32_t>& addresses);

}  // namespace zv::platform
