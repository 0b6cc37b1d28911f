/*
 * Copies an interface's addresses, routes and permanent neighbours as raw rtnetlink messages and
 * replays them on the same or another interface. CaptureInterfaceConfig dumps the kernel's tables
 * and keeps matching messages whole; ApplyInterfaceConfig has ForInterface rewrite each for the
 * target, then sends it. SaveableState adds hardware address, flags, sysctls and offloads, and
 * WriteInterfaceState puts it all in one file per interface. ReadInterfaceState checks the lengths
 * in that file, because later code walks the messages by them, and RestoreInterface puts the state
 * back.
 */
#include "platform/ndis/interface_config.h"

#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>


namespace zv::platform::ndis {

namespace {

constexpr char kStateMagic[8] = {'Z', 'V', 'N', 'D', 'I', 'S', '1', '\n'};
constexpr const char* kStateSuffix = ".state";
// Longest message the state file takes (a route or address message is a few hundred bytes).
constexpr uint32_t kMaxSavedMessage = 4096;
// Most feature words the offloads take (a word holds 32 ethtool features).
constexpr uint32_t kMaxOffloadWords = 64;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// One rtnetlink socket of the calling thread's namespace, closed with the object.
class RtNetlink {
 public:
  RtNetlink() : FFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RtNetlink() {
    if (FFd >= 0) close(FFd);
  }
  bool Ok() const { return FFd >= 0; }

  // Sends a dump request and hands every answer message to each.
  template <class Each>
  bool Dump(uint16_t type, const void* body, size_t bodySize, Each each) {
    std::vector<uint8_t> request(NLMSG_SPACE(bodySize));
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodySize));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++FSequence;
    std::memcpy(NLMSG_DATA(header), body, bodySize);
    if (send(FFd, request.data(), header->nlmsg_len, 0) < 0) return false;
    int outcome = 0;  // 1 done, -1 refused
    // Stops at the first DONE or ERROR message. An error means the kernel refused the dump, so the
    // result is false whatever was already handed to each.
    const bool read = ReadAnswers([&](const nlmsghdr* m) {
      if (m->nlmsg_type == NLMSG_DONE) outcome = 1;
      else if (m->nlmsg_type == NLMSG_ERROR) outcome = -1;
      else each(m);
      return outcome != 0;
    });
    return read && outcome == 1;
  }

  // Sends one change and waits for its acknowledgement; the kernel's errno (0 = done).
  int Change(std::vector<uint8_t>& message) {
    // Overwrites the sequence and port in the caller's message: a saved one still has those of the
    // dump it came from, and ReadAnswers matches answers by sequence. The flags are added to those
    // ForInterface chose.
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_seq = ++FSequence;
    header->nlmsg_pid = 0;
    header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    if (send(FFd, message.data(), header->nlmsg_len, 0) < 0) return errno;
    int failure = 0;
    const bool read = ReadAnswers([&](const nlmsghdr* m) {
      if (m->nlmsg_type != NLMSG_ERROR) return false;
      // An acknowledgement is an NLMSG_ERROR message with error 0; a refusal holds a negative
      // errno, so -17 comes back as 17 (EEXIST).
      failure = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
      return true;
    });
    return read ? failure : errno;
  }

 private:
  // Hands every answer to the current request to take until it returns true; false when the
  // socket fails first.
  template <class Take>
  bool ReadAnswers(Take take) {
    std::vector<uint8_t> buffer(32768);
    for (;;) {
      const ssize_t n = recv(FFd, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto length = static_cast<unsigned int>(n);
      // One datagram can hold several messages, and NLMSG_NEXT takes each one's size off length
      // until NLMSG_OK finds no whole one left. Messages with another sequence number, such as the
      // rest of an earlier request's answers, are passed over.
      for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, length);
           m = NLMSG_NEXT(m, length))
        if (m->nlmsg_seq == FSequence && take(m)) return true;
    }
  }

 private:
  int FFd;
  uint32_t FSequence = 0;
};

// The attributes of a message after its fixed part of bodySize bytes.
template <class Each>
void ForEachAttribute(const nlmsghdr* m, size_t bodySize, Each each) {
  const auto* attribute = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const uint8_t*>(NLMSG_DATA(m)) + NLMSG_ALIGN(bodySize));
  // What remains after the header and fixed part: an address message has 8 fixed bytes, so its
  // attributes start at byte 24. The message must be at least that long, or the unsigned
  // subtraction wraps and the walk runs past its end.
  auto length = static_cast<unsigned int>(m->nlmsg_len - NLMSG_SPACE(bodySize));
  for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) each(attribute);
}

std::vector<uint8_t> Copy(const nlmsghdr* m) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(m);
  return {bytes, bytes + m->nlmsg_len};
}

// An IPv4 address's label on the named interface: an alias ("eth0:1") keeps its part after the
// colon, so it comes back as the administrator set it; any other label is the interface's name.
std::string LabelFor(const rtattr* label, const std::string& name) {
  const auto* text = static_cast<const char*>(RTA_DATA(label));
  const std::string saved(text, strnlen(text, RTA_PAYLOAD(label)));
  // For "eth0:1" on "zveth0" the colon is at 4, so the new label has 6 + 6 - 4 = 8 characters,
  // "zveth0:1". One that would exceed the name limit falls back to the plain interface name.
  const size_t colon = saved.find(':');
  if (colon == std::string::npos || name.size() + saved.size() - colon > kMaxInterfaceName)
    return name;
  return name + saved.substr(colon);
}

// The size of a saved message's fixed part (an address's, a neighbour's or a route's).
size_t BodySize(uint16_t type) {
  return type == RTM_NEWADDR ? sizeof(ifaddrmsg) : type == RTM_NEWNEIGH ? sizeof(ndmsg) : sizeof(rtmsg);
}

// The message rebuilt for the named interface: its index put in, an IPv4 address's label made
// for that name, and of a neighbour entry only what makes it (its addresses), not the kernel's
// bookkeeping of it.
std::vector<uint8_t> ForInterface(const std::vector<uint8_t>& saved, uint32_t index,
                                  const std::string& name, uint16_t type) {
  const auto* m = reinterpret_cast<const nlmsghdr*>(saved.data());
  const bool address = m->nlmsg_type == RTM_NEWADDR;
  const bool neighbour = m->nlmsg_type == RTM_NEWNEIGH;
  // Sized by the saved message's own type, not the requested one: a delete is asked for as
  // RTM_DELADDR, which BodySize would take for a route.
  const size_t bodySize = BodySize(m->nlmsg_type);
  std::vector<uint8_t> out(NLMSG_SPACE(bodySize));
  auto* header = reinterpret_cast<nlmsghdr*>(out.data());
  *header = *m;
  header->nlmsg_type = type;
  header->nlmsg_flags = type == RTM_DELADDR ? 0 : NLM_F_CREATE | NLM_F_REPLACE;
  std::memcpy(NLMSG_DATA(header), NLMSG_DATA(m), bodySize);
  if (address) reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(header))->ifa_index = index;
  if (neighbour) reinterpret_cast<ndmsg*>(NLMSG_DATA(header))->ndm_ifindex = static_cast<int>(index);
  ForEachAttribute(m, bodySize, [&](const rtattr* a) {
    if (neighbour && a->rta_type != NDA_DST && a->rta_type != NDA_LLADDR) return;
    if (address && a->rta_type == IFA_LABEL) {
      const std::string label = LabelFor(a, name);
      const size_t at = out.size();
      // Room for attribute header, text and NUL, padded to four bytes: "zveth0:1" needs 4 + 8 + 1
      // = 13, which rta_len records, and takes up 16.
      out.resize(at + RTA_SPACE(label.size() + 1));
      auto* put = reinterpret_cast<rtattr*>(out.data() + at);
      put->rta_type = IFA_LABEL;
      put->rta_len = static_cast<unsigned short>(RTA_LENGTH(label.size() + 1));
      std::memcpy(RTA_DATA(put), label.c_str(), label.size() + 1);
      return;
    }
    const size_t at = out.size();
    out.resize(at + RTA_ALIGN(a->rta_len));
    std::memcpy(out.data() + at, a, a->rta_len);
    if (!address && !neighbour && a->rta_type == RTA_OIF)
      std::memcpy(out.data() + at + RTA_LENGTH(0), &index, sizeof(index));
  });
  // The header is looked up again because the resizes above may have moved the buffer, leaving the
  // earlier pointer dangling. The length is known only now that the attributes are in.
  reinterpret_cast<nlmsghdr*>(out.data())->nlmsg_len = static_cast<uint32_t>(out.size());
  return out;
}

std::string StatePath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + kStateSuffix;
}

// The name becomes part of a file name, and one with a slash could lead out of the state folder.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxInterfaceName &&
         name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

// Prefixes "zv", so "eth0" gives "zveth0". An empty result means this interface can have no tap
// name, and callers must test for it before looking the tap up.
std::string TapNameFor(const std::string& interfaceName) {
  std::string name = "zv" + interfaceName;
  return interfaceName.empty() || name.size() > kMaxInterfaceName ? std::string{} : name;
}

bool InterfaceConfig::HasIpv6() const {
  for (const auto& saved : Addresses)
    if (reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(
            reinterpret_cast<const nlmsghdr*>(saved.data())))->ifa_family == AF_INET6)
      return true;
  for (const auto& saved : Neighbours)
    if (reinterpret_cast<const ndmsg*>(NLMSG_DATA(
            reinterpret_cast<const nlmsghdr*>(saved.data())))->ndm_family == AF_INET6)
      return true;
  return false;
}

bool CaptureInterfaceConfig(const std::string& name, InterfaceConfig& config, std::string& error) {
  // Starts from empty, so nothing of an earlier capture remains; after a failure config may hold
  // part of the tables and must not be used.
  config = {};
  const uint32_t index = InterfaceIndex(name);
  RtNetlink netlink;
  if (index == 0 || !netlink.Ok()) {
    error = name + ": no such interface";
    return false;
  }
  ifaddrmsg addresses{};
  addresses.ifa_family = AF_UNSPEC;
  const bool addressesRead =
      netlink.Dump(RTM_GETADDR, &addresses, sizeof(addresses), [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        const auto* a = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(m));
        if (a->ifa_index != index || (a->ifa_family != AF_INET && a->ifa_family != AF_INET6)) return;
        // IPv6 link-local addresses are left out: the kernel normally makes one for each interface
        // by itself.
        if (a->ifa_family == AF_INET6 && a->ifa_scope == RT_SCOPE_LINK) return;
        config.Addresses.push_back(Copy(m));
      });
  rtmsg routes{};
  routes.rtm_family = AF_UNSPEC;
  const bool routesRead = netlink.Dump(RTM_GETROUTE, &routes, sizeof(routes), [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = reinterpret_cast<const rtmsg*>(NLMSG_DATA(m));
    // Keeps unicast routes that did not come from the kernel itself. Local-table and RTPROT_KERNEL
    // routes are left out since the kernel adds them again with the address, and cloned ones are
    // cache entries.
    if ((r->rtm_family != AF_INET && r->rtm_family != AF_INET6) || r->rtm_table == RT_TABLE_LOCAL ||
        r->rtm_protocol == RTPROT_KERNEL || r->rtm_type != RTN_UNICAST ||
        (r->rtm_flags & RTM_F_CLONED) != 0)
      return;
    // Stays 0 for a route without RTA_OIF, which then matches nothing, as index 0 was turned away
    // at the top.
    uint32_t oif = 0;
    ForEachAttribute(m, sizeof(rtmsg), [&](const rtattr* a) {
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof(oif));
    });
    if (oif == index) config.Routes.push_back(Copy(m));
  });
  // Entries the administrator made (NUD_PERMANENT); learnt ones come again by themselves.
  ndmsg neighbours{};
  neighbours.ndm_family = AF_UNSPEC;
  const bool neighboursRead =
      netlink.Dump(RTM_GETNEIGH, &neighbours, sizeof(neighbours), [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWNEIGH) return;
        const auto* n = reinterpret_cast<const ndmsg*>(NLMSG_DATA(m));
        if (static_cast<uint32_t>(n->ndm_ifindex) != index ||
            (n->ndm_family != AF_INET && n->ndm_family != AF_INET6) ||
            (n->ndm_state & NUD_PERMANENT) == 0 || (n->ndm_flags & NTF_PROXY) != 0)
          return;
        config.Neighbours.push_back(Copy(m));
      });
  if (!addressesRead || !routesRead || !neighboursRead) {
    error = Errno(name + ": reading addresses, routes and neighbours");
    return false;
  }
  return true;
}

bool ApplyInterfaceConfig(const InterfaceConfig& config, const std::string& target,
                          std::string& error) {
  const uint32_t index = InterfaceIndex(target);
  RtNetlink netlink;
  if (index == 0 || !netlink.Ok()) {
    error = target + ": no such interface";
    return false;
  }
  // The order matters: the kernel accepts a route through a gateway if it can reach that gateway,
  // which usually depends on an address added before.
  const struct {
    const std::vector<std::vector<uint8_t>>* List;
    uint16_t Type;
    const char* What;
  } steps[] = {{&config.Addresses, RTM_NEWADDR, ": adding an address"},
               {&config.Routes, RTM_NEWROUTE, ": adding a route"},
               {&config.Neighbours, RTM_NEWNEIGH, ": adding a neighbour"}};
  for (const auto& step : steps) {
    for (const auto& saved : *step.List) {
      std::vector<uint8_t> message = ForInterface(saved, index, target, step.Type);
      const int failure = netlink.Change(message);
      // An entry already there counts as done, so applying twice is no error. Any other failure
      // ends the run, and what was added before it stays.
      if (failure != 0 && failure != EEXIST) {
        errno = failure;
        error = Errno(target + step.What);
        return false;
      }
    }
  }
  return true;
}

// Best effort, with no result. Labels are rebuilt by the same rule as in ApplyInterfaceConfig, so
// a delete names the address as it was added there.
void RemoveInterfaceAddresses(const InterfaceConfig& config, const std::string& name) {
  const uint32_t index = InterfaceIndex(name);
  RtNetlink netlink;
  if (index == 0 || !netlink.Ok()) return;
  for (const auto& saved : config.Addresses) {
    std::vector<uint8_t> message = ForInterface(saved, index, name, RTM_DELADDR);
    netlink.Change(message);  // one already gone is what was wanted
  }
}

std::optional<SavedInterface> SaveableState(const std::string& name, std::string& error) {
  SavedInterface state;
  state.Name = name;
  const auto mac = InterfaceAddress(name);
  const auto flags = InterfaceFlags(name);
  if (!mac || !flags) {
    error = name + ": no such interface";
    return std::nullopt;
  }
  state.Mac = *mac;
  state.Flags = *flags;
  // A sysctl that can't be read is kept as an empty string, which makes RestoreInterface leave it
  // alone; unlike a missing hardware address or missing flags, it does not fail the save.
  state.DisableIpv6 = ReadInterfaceSysctl("ipv6", name, "disable_ipv6").value_or("");
  state.RpFilter = ReadInterfaceSysctl("ipv4", name, "rp_filter").value_or("");
  state.Offloads = CurrentOffloads(name);
  if (!CaptureInterfaceConfig(name, state.Config, error)) return std::nullopt;
  return state;
}

bool WriteInterfaceState(const std::string& folder, const SavedInterface& state,
                         std::string& error) {
  if (!ValidName(state.Name)) {
    error = "\"" + state.Name + "\" is not an interface name";
    return false;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Errno(folder);
    return false;
  }
  const std::string path = StatePath(folder, state.Name);
  // Written beside the target and renamed over it at the end, so a reader finds the old file or
  // the complete new one, not a half-written one.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // Numbers are in the machine's own byte order, as ReadInterfaceState expects. After 8 bytes of
    // magic, 6 of address and 4 of flags, the first string's length is at offset 18.
    auto put32 = [&out](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    out.write(kStateMagic, sizeof(kStateMagic));
    out.write(reinterpret_cast<const char*>(state.Mac.data()), 6);
    put32(state.Flags);
    put32(static_cast<uint32_t>(state.DisableIpv6.size()));
    out.write(state.DisableIpv6.data(), static_cast<std::streamsize>(state.DisableIpv6.size()));
    put32(static_cast<uint32_t>(state.RpFilter.size()));
    out.write(state.RpFilter.data(), static_cast<std::streamsize>(state.RpFilter.size()));
    auto putMessages = [&](const std::vector<std::vector<uint8_t>>& list) {
      put32(static_cast<uint32_t>(list.size()));
      for (const auto& message : list) {
        put32(static_cast<uint32_t>(message.size()));
        out.write(reinterpret_cast<const char*>(message.data()),
                  static_cast<std::streamsize>(message.size()));
      }
    };
    putMessages(state.Config.Addresses);
    putMessages(state.Config.Routes);
    // Later additions last, so a file written without them still reads.
    put32(static_cast<uint32_t>(state.Offloads.Requested.size()));
    for (const uint32_t word : state.Offloads.Requested) put32(word);
    putMessages(state.Config.Neighbours);
    // A failed write leaves the stream in its failed state, so this one check covers all the
    // writes above. The end of the block then closes the file before the rename.
    if (!out.flush()) {
      error = Errno(temporary);
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = Errno(path);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<SavedInterface> ReadInterfaceState(const std::string& folder,
                                                 const std::string& name) {
  if (!ValidName(name)) return std::nullopt;
  std::ifstream in(StatePath(folder, name), std::ios::binary);
  if (!in) return std::nullopt;
  auto get32 = [&in](uint32_t& value) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), 4));
  };
  char magic[sizeof(kStateMagic)];
  SavedInterface state;
  state.Name = name;
  uint32_t length = 0;
  // Fields are read in the order they were written. Each string length is limited to 16 before the
  // resize, so a damaged file can't ask for a huge buffer.
  if (!in.read(magic, sizeof(magic)) || std::memcmp(magic, kStateMagic, sizeof(magic)) != 0 ||
      !in.read(reinterpret_cast<char*>(state.Mac.data()), 6) || !get32(state.Flags) ||
      !get32(length) || length > 16)
    return std::nullopt;
  state.DisableIpv6.resize(length);
  if (!in.read(state.DisableIpv6.data(), length) || !get32(length) || length > 16) return std::nullopt;
  state.RpFilter.resize(length);
  if (!in.read(state.RpFilter.data(), length)) return std::nullopt;
  // A list of saved messages of one type, each with its fixed part and no longer than the file
  // takes.
  auto getMessages = [&](std::vector<std::vector<uint8_t>>& list, uint16_t type) {
    uint32_t count = 0;
    if (!get32(count) || count > 4096) return false;
    for (uint32_t i = 0; i < count; ++i) {
      // The lower bound (24 bytes for an address, 28 for a route or neighbour) is what lets
      // ForEachAttribute subtract the fixed part without wrapping.
      if (!get32(length) || length < NLMSG_SPACE(BodySize(type)) || length > kMaxSavedMessage)
        return false;
      std::vector<uint8_t> message(length);
      // The header must repeat the length and type expected here: later code goes by nlmsg_len,
      // not the vector's size, and picks the fixed part by nlmsg_type.
      if (!in.read(reinterpret_cast<char*>(message.data()), length) ||
          reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_len != length ||
          reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type != type)
        return false;
      list.push_back(std::move(message));
    }
    return true;
  };
  if (!getMessages(state.Config.Addresses, RTM_NEWADDR) ||
      !getMessages(state.Config.Routes, RTM_NEWROUTE))
    return std::nullopt;
  // The offloads, then the neighbours: a file of an earlier version ends before either.
  uint32_t words = 0;
  if (!get32(words)) return state;
  if (words > kMaxOffloadWords) return std::nullopt;
  state.Offloads.Requested.resize(words);
  for (uint32_t& word : state.Offloads.Requested)
    if (!get32(word)) return std::nullopt;
  // A file that ends right after the offloads is complete. Once a byte of the neighbour list is
  // there, the list must be whole or the entire read fails.
  if (in.peek() == std::ifstream::traits_type::eof()) return state;
  if (!getMessages(state.Config.Neighbours, RTM_NEWNEIGH)) return std::nullopt;
  return state;
}

void ForgetInterfaceState(const std::string& folder, const std::string& name) {
  if (ValidName(name)) unlink(StatePath(folder, name).c_str());
}

std::vector<std::string> SavedInterfaceNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  const std::string suffix = kStateSuffix;
  while (const dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    // The name must be longer than the suffix, so "eth0.state" gives "eth0" and a bare ".state"
    // gives nothing. A leftover "eth0.state.new" ends differently and is skipped.
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  closedir(dir);
  return names;
}

bool RestoreInterface(const SavedInterface& state, std::string& error) {
  if (InterfaceIndex(state.Name) == 0) {
    error = state.Name + ": no such interface";
    return false;
  }
  const std::string tap = TapNameFor(state.Name);
  // An existing tap means the interface is still in use through it, so the restore is refused
  // before anything is changed.
  if (!tap.empty() && InterfaceIndex(tap) != 0) {
    error = state.Name + ": still bound (" + tap + " exists)";
    return false;
  }
  if (IsEthernetInterface(state.Name) && !SetInterfaceAddress(state.Name, state.Mac)) {
    error = Errno(state.Name + ": address");
    return false;
  }
  RestoreOffloads(state.Name, state.Offloads);
  // Comes before the addresses are applied, since the kernel refuses IPv6 addresses on an
  // interface where IPv6 is disabled. An empty value was not readable at save time.
  if (!state.DisableIpv6.empty())
    WriteInterfaceSysctl("ipv6", state.Name, "disable_ipv6", state.DisableIpv6);
  if (!state.RpFilter.empty()) WriteInterfaceSysctl("ipv4", state.Name, "rp_filter", state.RpFilter);
  // Keeps the current flags but takes NOARP from the saved ones; UP is added if it was saved and
  // otherwise left as it is. With 0x80 (NOARP) now and 0x1 (UP) saved, the result is 0x1. This
  // precedes the routes because the kernel refuses them on an interface that is down.
  if (const auto flags = InterfaceFlags(state.Name))
    SetInterfaceFlags(state.Name, (*flags & ~IFF_NOARP) | (state.Flags & (IFF_NOARP | IFF_UP)));
  return ApplyInterfaceConfig(state.Config, state.Name, error);
}

}  // namespace zv::platform::ndis
