// The IP configuration of an interface that the TAP back end moves while it binds it: the
// interface's IPv4 and IPv6 addresses, the routes that leave through it and its permanent
// neighbour entries (which binding would otherwise lose: the kernel flushes an interface's
// neighbours when its MAC or ARP flag changes). They are taken as rtnetlink messages and replayed
// on another interface (the TAP "zv<name>" while bound, the interface itself again when it is
// given back).
//
// What a binding changed is also kept in a state file per interface ("<folder>/<name>.state")
// from before the first change until everything is given back, so an interface whose daemon was
// killed (SIGKILL, a crash) is put back by the next start or by `zvndisctl restore`.
//
// Not moved: IPv6 link-local addresses (each interface has its own), the kernel's own routes
// (connected prefixes, the local table), cached and multipath routes, neighbour entries the
// kernel learnt (they are learnt again) and proxy entries.
//
// Every call opens its own rtnetlink socket in the calling thread's network namespace and takes
// no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/net_device.h"

namespace zv::platform::ndis {

// Where the daemon keeps the state files unless its ini names another folder.
inline constexpr const char* kDefaultStateFolder = "/run/zvndis";

struct InterfaceConfig {
  std::vector<std::vector<uint8_t>> Addresses;  // RTM_NEWADDR messages as the kernel gave them
  std::vector<std::vector<uint8_t>> Routes;     // RTM_NEWROUTE messages as the kernel gave them
  std::vector<std::vector<uint8_t>> Neighbours;  // RTM_NEWNEIGH messages of permanent entries
  bool HasIpv6() const;
};

// Reads the addresses, routes and permanent neighbours of the interface; false with error set
// when the kernel cannot be asked.
bool CaptureInterfaceConfig(const std::string& name, InterfaceConfig& config, std::string& error);
// Adds the addresses, then the routes, then the neighbours to the target interface (which must
// be up); one already there is replaced. False with error set at the first one refused.
bool ApplyInterfaceConfig(const InterfaceConfig& config, const std::string& target,
                          std::string& error);
// Deletes the captured addresses from the named interface (its routes through them go too).
void RemoveInterfaceAddresses(const InterfaceConfig& config, const std::string& name);

// What binding changes on an interface, as it was before.
struct SavedInterface {
  std::string Name;
  MacAddress Mac{};
  uint32_t Flags = 0;         // IFF_* (IFF_NOARP is what binding changes)
  std::string DisableIpv6;    // the sysctl's text; empty when the interface has no IPv6
  std::string RpFilter;       // net.ipv4.conf.<name>.rp_filter (a layer-3 link's is changed)
  InterfaceConfig Config;
  OffloadState Offloads;  // binding turns them off
};

// The name of the TAP device that stands for interface name: "zv" + name. Empty when that does
// not fit an interface name.
std::string TapNameFor(const std::string& interfaceName);

// Reads what binding will change on the interface; nothing when it does not exist.
std::optional<SavedInterface> SaveableState(const std::string& name, std::string& error);
// Writes the state file (the folder is made, mode 0700); false with error set when it cannot.
bool WriteInterfaceState(const std::string& folder, const SavedInterface& state,
                         std::string& error);
std::optional<SavedInterface> ReadInterfaceState(const std::string& folder,
                                                 const std::string& name);
void ForgetInterfaceState(const std::string& folder, const std::string& name);
// Names of the interfaces the folder holds states for.
std::vector<std::string> SavedInterfaceNames(const std::string& folder);

// Gives the interface back as the state says: address, offloads, ARP, IPv6, then addresses,
// routes and neighbours.
// Refused (false, error set) while the interface's TAP exists: a running daemon holds it.
bool RestoreInterface(const SavedInterface& state, std::string& error);

}  // namespace zv::platform::ndis
