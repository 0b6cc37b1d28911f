/*
 * Collects the machine's IPv4 addresses from getifaddrs, then sorts and deduplicates them before
 * appending.
 */
#include "platform/os/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace zv::platform {

bool GetIpAddrTable(std::vector<uint32_t>& addresses) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<uint32_t> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    found.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  std::sort(found.begin(), found.end(), [](uint32_t x, uint32_t y) { return ntohl(x) < ntohl(y); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  addresses.insert(addresses.end(), found.begin(), found.end());
  return true;
}

}  // namespace zv::platform
