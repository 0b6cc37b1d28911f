/*
 * Reads and changes the settings of a Linux interface given by name. Request puts the name into a
 * zeroed ifreq, an IoctlSocket carries it to the kernel, and the caller reads the answer from the
 * same struct. The offload functions go through ethtool: feature names become a bit mask, which
 * then selects the bits to read or write in the feature words. Sysctls and receive queue masks are
 * files under /proc and /sys, so there the name is first checked as a path component. Nothing is
 * cached between calls; the caller keeps what DisableOffloads returns until it calls
 * RestoreOffloads.
 */
#include "platform/ndis/net_device.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace zv::platform::ndis {

namespace {

// A datagram socket for the interface ioctls, closed on scope exit.
class IoctlSocket {
 public:
  IoctlSocket() : FFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (FFd >= 0) close(FFd);
  }
  IoctlSocket(const IoctlSocket&) = delete;
  IoctlSocket& operator=(const IoctlSocket&) = delete;
  // False when the socket could not be made or the ioctl failed (errno tells why).
  bool Call(unsigned long request, ifreq& ifr) const { return FFd >= 0 && ioctl(FFd, request, &ifr) == 0; }

 private:
  const int FFd;
};

// Prepares ifr for an ioctl. The zeroing also ends the name: at most 15 characters go into the 16
// bytes of ifr_name. It clears the value fields too, so callers fill those in afterwards.
bool Request(const std::string& name, ifreq& ifr) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  std::memset(&ifr, 0, sizeof(ifr));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return true;
}

// The device's feature names (ETH_SS_FEATURES), by bit; empty when they cannot be read.
std::vector<std::string> FeatureNames(const IoctlSocket& s, const std::string& name) {
  ifreq ifr;
  if (!Request(name, ifr)) return {};
  // The answer: the header, then one count per set asked for.
  alignas(ethtool_sset_info) uint8_t ssetBuffer[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  auto* sset = reinterpret_cast<ethtool_sset_info*>(ssetBuffer);
  sset->cmd = ETHTOOL_GSSET_INFO;
  sset->sset_mask = 1ull << ETH_SS_FEATURES;
  ifr.ifr_data = reinterpret_cast<char*>(sset);
  // The kernel clears the mask bit of a string set it does not have, so a zero mask means that
  // data[0] holds no count.
  if (!s.Call(SIOCETHTOOL, ifr) || !sset->sset_mask) return {};
  const uint32_t count = sset->data[0];
  std::vector<uint8_t> buffer(sizeof(ethtool_gstrings) + size_t{count} * ETH_GSTRING_LEN);
  auto* strings = reinterpret_cast<ethtool_gstrings*>(buffer.data());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = count;
  ifr.ifr_data = reinterpret_cast<char*>(strings);
  if (!s.Call(SIOCETHTOOL, ifr)) return {};
  std::vector<std::string> names(count);
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = reinterpret_cast<const char*>(strings->data) + size_t{i} * ETH_GSTRING_LEN;
    // A name that fills its whole slot has no terminating zero, so the search for one stops at the
    // slot's end.
    names[i].assign(text, strnlen(text, ETH_GSTRING_LEN));
  }
  return names;
}

// The features that let a device pass frames longer than its MTU or with checksums left to
// the hardware: checksumming, every segmentation offload, receive coalescing.
bool IsOffload(const std::string& feature) {
  static const char* const kReceive[] = {"rx-checksum", "rx-gro", "rx-lro", "rx-gro-hw",
                                         "rx-gro-list", "rx-udp-gro-forwarding"};
  if (feature.starts_with("tx-checksum") || feature.starts_with("tx-gso")) return true;
  // Takes in tx-tcp-segmentation and tx-tcp6-segmentation, for example, but not tx-vlan-hw-insert.
  if (feature.starts_with("tx-") && feature.find("segmentation") != std::string::npos) return true;
  return std::find(std::begin(kReceive), std::end(kReceive), feature) != std::end(kReceive);
}

// Feature words of the device: requested and active bits, one word per 32 features.
struct FeatureWords {
  std::vector<uint32_t> Requested, Active;
};
std::optional<FeatureWords> GetFeatures(const IoctlSocket& s, const std::string& name,
                                        size_t words) {
  ifreq ifr;
  if (!Request(name, ifr)) return std::nullopt;
  std::vector<uint8_t> buffer(sizeof(ethtool_gfeatures) +
                              words * sizeof(ethtool_get_features_block));
  auto* get = reinterpret_cast<ethtool_gfeatures*>(buffer.data());
  get->cmd = ETHTOOL_GFEATURES;
  get->size = static_cast<uint32_t>(words);
  ifr.ifr_data = reinterpret_cast<char*>(get);
  if (!s.Call(SIOCETHTOOL, ifr)) return std::nullopt;
  FeatureWords result;
  for (size_t i = 0; i < words; ++i) {
    // A feature can be requested without being active. DisableOffloads saves the requested bits,
    // as these are what can be asked for again; OffloadsAreOff tests the active ones, which are in
    // effect.
    result.Requested.push_back(get->features[i].requested);
    result.Active.push_back(get->features[i].active);
  }
  return result;
}

void SetFeatures(const IoctlSocket& s, const std::string& name, const std::vector<uint32_t>& mask,
                 bool on) {
  ifreq ifr;
  if (!Request(name, ifr)) return;
  std::vector<uint8_t> buffer(sizeof(ethtool_sfeatures) +
                              mask.size() * sizeof(ethtool_set_features_block));
  auto* set = reinterpret_cast<ethtool_sfeatures*>(buffer.data());
  set->cmd = ETHTOOL_SFEATURES;
  set->size = static_cast<uint32_t>(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    // valid selects the bits to change and requested gives their new values, so bits outside the
    // mask are left alone. With a mask of 0x6 and on false, the kernel is asked to clear bits 1
    // and 2 only.
    set->features[i].valid = mask[i];
    set->features[i].requested = on ? mask[i] : 0;
  }
  ifr.ifr_data = reinterpret_cast<char*>(set);
  // Features the device cannot change stay as they are; the kernel then answers with a
  // warning status that needs no handling.
  s.Call(SIOCETHTOOL, ifr);
}

// The device's offload bits, as feature words.
std::vector<uint32_t> OffloadMask(const IoctlSocket& s, const std::string& name) {
  const std::vector<std::string> names = FeatureNames(s, name);
  // Rounded up to whole words: 33 names need (33 + 31) / 32 = 2 words, and bit 32 is then bit 0 of
  // mask[1].
  std::vector<uint32_t> mask((names.size() + 31) / 32, 0);
  for (size_t bit = 0; bit < names.size(); ++bit)
    if (IsOffload(names[bit])) mask[bit / 32] |= 1u << (bit % 32);
  return mask;
}

// Empty when name could climb out of the interface's folder.
// A name that can only name an interface's own entry in a folder of interfaces.
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An empty path marks a refused name, and callers stop there without opening a file. A name with a
// dot inside, such as eth0.100, is accepted.
std::string SysctlPath(const std::string& family, const std::string& name, const std::string& key) {
  if (!IsEntryName(name)) return {};
  return "/proc/sys/net/" + family + "/conf/" + name + "/" + key;
}

}  // namespace

uint32_t InterfaceIndex(const std::string& name) {
  return name.size() > kMaxInterfaceName ? 0 : if_nametoindex(name.c_str());
}

std::string InterfaceName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return index != 0 && if_indextoname(index, name) ? std::string(name) : std::string();
}

bool IsEthernetInterface(const std::string& name) {
  ifreq ifr;
  IoctlSocket s;
  // SIOCGIFHWADDR reports the link type in sa_family beside the address; a failed call counts as
  // not Ethernet.
  return Request(name, ifr) && s.Call(SIOCGIFHWADDR, ifr) &&
         ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

bool IsLayer3Interface(const std::string& name) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr) || !s.Call(SIOCGIFHWADDR, ifr)) return false;
  const auto type = ifr.ifr_hwaddr.sa_family;
  return type == ARPHRD_PPP || type == ARPHRD_NONE || type == ARPHRD_RAWIP;
}

std::optional<MacAddress> InterfaceAddress(const std::string& name) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr) || !s.Call(SIOCGIFHWADDR, ifr)) return std::nullopt;
  MacAddress address;
  // Copies six bytes without looking at the link type; they are a MAC address only on a link that
  // has one.
  std::memcpy(address.data(), ifr.ifr_hwaddr.sa_data, 6);
  return address;
}

bool SetInterfaceAddress(const std::string& name, const MacAddress& address) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr)) return false;
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, address.data(), 6);
  if (s.Call(SIOCSIFHWADDR, ifr)) return true;
  // Only EBUSY, a driver's refusal to change the address while the interface is up, is worth a
  // second try with it down. errno must be read before another call can overwrite it.
  if (errno != EBUSY) return false;
  const auto flags = InterfaceFlags(name);
  if (!flags || !SetInterfaceFlags(name, *flags & ~IFF_UP)) return false;
  const bool set = s.Call(SIOCSIFHWADDR, ifr);
  // The old flags go back even when the second try failed, so the interface does not stay down
  // because of it. The result is true only when both steps worked.
  return SetInterfaceFlags(name, *flags) && set;
}

std::optional<uint32_t> InterfaceMtu(const std::string& name) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr) || !s.Call(SIOCGIFMTU, ifr)) return std::nullopt;
  return static_cast<uint32_t>(ifr.ifr_mtu);
}

bool SetInterfaceMtu(const std::string& name, uint32_t mtu) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr)) return false;
  ifr.ifr_mtu = static_cast<int>(mtu);
  return s.Call(SIOCSIFMTU, ifr);
}

std::optional<uint32_t> InterfaceFlags(const std::string& name) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr) || !s.Call(SIOCGIFFLAGS, ifr)) return std::nullopt;
  // ifr_flags is a signed short; without the step through uint16_t, a set bit 15 would spread into
  // the upper half of the result.
  return static_cast<uint16_t>(ifr.ifr_flags);
}

bool SetInterfaceFlags(const std::string& name, uint32_t flags) {
  ifreq ifr;
  IoctlSocket s;
  if (!Request(name, ifr)) return false;
  // The ioctl takes the whole flag word, not a change to it, so callers start from InterfaceFlags
  // and alter single bits. Only the low 16 bits are passed on.
  ifr.ifr_flags = static_cast<short>(flags);
  return s.Call(SIOCSIFFLAGS, ifr);
}

OffloadState CurrentOffloads(const std::string& name) {
  IoctlSocket s;
  OffloadState now;
  const std::vector<uint32_t> mask = OffloadMask(s, name);
  const auto features = GetFeatures(s, name, mask.size());
  // Requested stays empty here, which DisableOffloads and RestoreOffloads take as nothing to do.
  if (!features) return now;
  for (size_t i = 0; i < mask.size(); ++i)
    now.Requested.push_back(features->Requested[i] & mask[i]);
  return now;
}

OffloadState DisableOffloads(const std::string& name) {
  // Taken before the change, because clearing the features also clears their requested bits.
  const OffloadState before = CurrentOffloads(name);
  if (before.Requested.empty()) return before;
  IoctlSocket s;
  SetFeatures(s, name, OffloadMask(s, name), false);
  return before;
}

void RestoreOffloads(const std::string& name, const OffloadState& before) {
  IoctlSocket s;
  // Sets only the bits saved as requested. If the offload mask is 0x7 and 0x5 was requested,
  // DisableOffloads clears bits 0 to 2 and this sets bits 0 and 2 again.
  if (!before.Requested.empty()) SetFeatures(s, name, before.Requested, true);
}

bool OffloadsAreOff(const std::string& name) {
  IoctlSocket s;
  const std::vector<uint32_t> mask = OffloadMask(s, name);
  const auto features = GetFeatures(s, name, mask.size());
  // A device whose features cannot be read is not reported as off.
  if (!features) return false;
  for (size_t i = 0; i < mask.size(); ++i)
    if (features->Active[i] & mask[i]) return false;
  return true;
}

std::optional<std::string> ReadInterfaceSysctl(const std::string& family, const std::string& name,
                                               const std::string& key) {
  const std::string path = SysctlPath(family, name, key);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  std::string value;
  // Reads up to the first white space; an empty file gives nothing, just like one that cannot be
  // opened.
  if (!(in >> value)) return std::nullopt;
  return value;
}

bool ReceiveIsSteered(const std::string& name) {
  if (!IsEntryName(name)) return false;
  std::error_code error;
  std::filesystem::directory_iterator queues("/sys/class/net/" + name + "/queues", error);
  bool any = false;
  for (; !error && queues != std::filesystem::directory_iterator(); queues.increment(error)) {
    if (!queues->path().filename().string().starts_with("rx-")) continue;
    // A mask of hexadecimal words ("00000000,00000090"): steered when some CPU is named.
    std::ifstream in(queues->path() / "rps_cpus");
    std::string mask;
    // One queue without a CPU decides for the whole interface: "00000000,00000000" holds only
    // zeros and commas and ends the search, while the 9 in "00000000,00000090" lets it go on. An
    // unreadable mask counts as none.
    if (!(in >> mask) || mask.find_first_not_of("0,") == std::string::npos) return false;
    any = true;
  }
  // False as well when no receive queue was found or the listing broke off with an error.
  return !error && any;
}

bool WriteInterfaceSysctl(const std::string& family, const std::string& name,
                          const std::string& key, const std::string& value) {
  const std::string path = SysctlPath(family, name, key);
  if (path.empty()) return false;
  std::ofstream out(path);
  out << value << '\n';
  // The kernel can refuse a value only when the write reaches it, so the buffer is flushed before
  // the stream's state is taken as the result.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace zv::platform::ndis
