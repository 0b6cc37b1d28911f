// What the TAP and AF_PACKET back end changes on a Linux network interface, through ioctls on a
// datagram socket of the calling thread's network namespace: address, MTU, flags, the ethtool
// offloads and the per-interface sysctls. Every call is independent and takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform::ndis {

using MacAddress = std::array<uint8_t, 6>;

// Interface names hold at most this many characters (IFNAMSIZ less the terminating zero).
inline constexpr size_t kMaxInterfaceName = 15;

// The interface's index; 0 when there is no such interface.
uint32_t InterfaceIndex(const std::string& name);
// The interface's name now (it may have been renamed); empty when there is no such interface.
std::string InterfaceName(uint32_t index);
// True for an Ethernet interface (ARPHRD_ETHER).
bool IsEthernetInterface(const std::string& name);
// True for a point-to-point link that carries IP packets without a link header: PPP, a TUN
// device, raw IP (ARPHRD_PPP, ARPHRD_NONE, ARPHRD_RAWIP).
bool IsLayer3Interface(const std::string& name);

std::optional<MacAddress> InterfaceAddress(const std::string& name);
// Sets the address; an interface that refuses a live change is taken down and up around it.
bool SetInterfaceAddress(const std::string& name, const MacAddress& address);
std::optional<uint32_t> InterfaceMtu(const std::string& name);
bool SetInterfaceMtu(const std::string& name, uint32_t mtu);
std::optional<uint32_t> InterfaceFlags(const std::string& name);
bool SetInterfaceFlags(const std::string& name, uint32_t flags);

// The offloads that let a device hand on frames longer than its MTU or with checksums still to
// be filled in: checksumming, every segmentation offload (TSO, GSO and their kin), receive
// coalescing (GRO, LRO), found by their ethtool feature names.
struct OffloadState {
  std::vector<uint32_t> Requested;  // feature words: the offloads that were requested on
};
// Which of them are requested on now (nothing when the device does not say).
OffloadState CurrentOffloads(const std::string& name);
// Turns every one of them off; returns what was on before, to be given back to RestoreOffloads.
// A feature the device cannot change keeps its state.
OffloadState DisableOffloads(const std::string& name);
void RestoreOffloads(const std::string& name, const OffloadState& before);
// True when none of them is on.
bool OffloadsAreOff(const std::string& name);

// Reads and writes /proc/sys/net/<family>/conf/<name>/<key>; nothing when it cannot.
std::optional<std::string> ReadInterfaceSysctl(const std::string& family, const std::string& name,
                                               const std::string& key);
bool WriteInterfaceSysctl(const std::string& family, const std::string& name,
                          const std::string& key, const std::string& value);

// True when receive packet steering names CPUs for every receive queue of the interface: then
// the kernel takes each flow's frames in on one CPU chosen by the flow's hash, not on whichever
// CPU sent them.
bool ReceiveIsSteered(const std::string& name);

}  // namespace zv::platform::ndis
