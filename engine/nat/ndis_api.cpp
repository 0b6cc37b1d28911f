/*
 * Sends the engine's orders and queries to the packet redirector over a Unix sequenced-packet
 * socket, and answers questions about interfaces, gateways and DNS from the host's network data.
 * Requests go through DeviceIoControl to Request, which sends one record and waits for its reply
 * under FRequestLock; typed helpers above it check the reply's size before passing data on. The
 * WAN load-balancing table is kept here under FWanLock, which is taken before FRequestLock and
 * never after it. A monitor thread, running from constructor to destructor, checks that table
 * again when the host's IPv4 addresses change.
 */
#include "engine/nat/ndis_api.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/redirector/device_request.h"

namespace zv::nat {

namespace k = api::code;

namespace {

// Compares all six bytes; both pointers must reach that many.
bool SameMac(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// Addresses holds pairs of address and mask; only the address is compared, so the mask plays no
// part in the match.
bool HoldsAddress(const InterfaceInfo& link, uint32_t address) {
  return std::any_of(link.Addresses.begin(), link.Addresses.end(),
                     [address](const auto& held) { return held.first == address; });
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names are matched after the asked name has gone through Lower, so an entry added here with a
// capital letter in DeviceName would never match.
struct WanPseudoAdapter {
  const char* DeviceName;  // lower case
  const char* FriendlyName;
};
constexpr WanPseudoAdapter kWanPseudoAdapters[] = {
    {"\\device\\ndiswanip", "WAN Network Interface (IP)"},
    {"\\device\\ndiswanbh", "WAN Network Interface (BH)"},
    {"\\device\\ndiswanipv6", "WAN Network Interface (IPv6)"},
};

}  // namespace

// A path that is empty, too long or not answered does not fail construction: the object then works
// without a driver, and its requests return false while the host lookups still answer.
CNdisApi::CNdisApi(const std::string& socketPath, const NetworkInfo& network) : FNetwork(network) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that at least one zero of the cleared structure
  // stays behind it as the terminator.
  if (!socketPath.empty() && socketPath.size() < sizeof(address.sun_path)) {
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // SOCK_SEQPACKET keeps message borders, so one recvmsg in Request takes exactly one reply and
    // no length framing is needed.
    FFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (FFd >= 0 && connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(FFd);
      FFd = -1;
    }
  }
  FStopFd = eventfd(0, EFD_CLOEXEC);
  // Started last, because MonitorLoop reads FStopFd and, through AddressesChanged, FFd as soon as
  // it runs.
  FMonitor = std::thread([this] { MonitorLoop(); });
}

// Stops the monitor thread first and closes the descriptors after the join, since until then the
// thread may be polling FStopFd or sending a request on FFd.
CNdisApi::~CNdisApi() {
  if (FStopFd >= 0) {
    const uint64_t one = 1;
    // Adding one to the eventfd's counter makes it readable, which ends the endless poll in
    // MonitorLoop. Nothing reads the counter back, so the signal stays up until the thread sees
    // it.
    [[maybe_unused]] ssize_t n = write(FStopFd, &one, sizeof(one));
  }
  if (FMonitor.joinable()) FMonitor.join();
  if (FStopFd >= 0) close(FStopFd);
  if (FFd >= 0) close(FFd);
}

// ---- The channel ------------------------------------------------------------------------------

bool CNdisApi::DeviceIoControl(uint32_t code, const void* input, uint32_t inSize, void* output,
                               uint32_t outSize, uint32_t* bytesReturned, int eventFd) {
  // A caller without a word of its own leaves the count in the object's word.
  uint32_t ownWord = 0;
  const bool own = bytesReturned == nullptr;
  if (own) bytesReturned = &ownWord;
  *bytesReturned = 0;
  const bool done = Request(code, input, inSize, output, outSize, *bytesReturned, eventFd);
  if (own) FBytesReturned = *bytesReturned;
  return done;
}

// Sends one request and takes its reply. True means that the driver reported success and that the
// byte count in its header matches what arrived. The payload is received straight into output
// before those checks, so after a false return output may already be changed; helpers that must
// keep the caller's data pass a buffer of their own.
bool CNdisApi::Request(uint32_t code, const void* input, uint32_t inSize, void* output,
                       uint32_t outSize, uint32_t& bytesReturned, int eventFd) {
  // Sizes over the limits are refused before anything is sent, so the channel stays in step for
  // the next request.
  if (!IsDriverLoaded() || inSize > api::kMaxDeviceInput || outSize > api::kMaxDeviceOutput)
    return false;
  api::DeviceReplyHeader answer{};
  // The reply is scattered in one read: the header into answer, the rest into the caller's buffer,
  // with no copy between them.
  iovec reply[2] = {{&answer, sizeof(answer)}, {output, outSize}};
  msghdr received{};
  received.msg_iov = reply;
  // Without an output buffer only the header is expected; a payload that comes anyway sets
  // MSG_TRUNC and fails the request below.
  received.msg_iovlen = outSize > 0 ? 2 : 1;
  alignas(cmsghdr) char receivedControl[CMSG_SPACE(sizeof(int))];
  received.msg_control = receivedControl;
  received.msg_controllen = sizeof(receivedControl);
  ssize_t n;
  {
    // Held from the send until the reply is in. Replies are matched to requests only by order, so
    // a second thread sending in between could take the wrong one.
    std::lock_guard<std::mutex> hold(FRequestLock);
    if (!api::SendDeviceRequest(FFd, code, input, inSize, outSize, eventFd)) {
      // These errors mean that the other end is gone, not that this one request was bad, so they
      // are reported through DaemonGone.
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) DaemonGone();
      return false;
    }
    // A signal may interrupt the wait. The request is already sent, so the read is repeated;
    // giving up here would leave its reply for the next caller.
    do {
      n = recvmsg(FFd, &received, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Zero bytes is the end of the connection on this socket, as every proper reply carries at
    // least a header.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) DaemonGone();
  }
  // The driver sends no descriptors; one that arrives anyway is not kept.
  for (cmsghdr* c = CMSG_FIRSTHDR(&received); c != nullptr; c = CMSG_NXTHDR(&received, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fds; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        close(fd);
      }
    }
  }
  // A reply shorter than its header, or one cut because it was larger than the buffers, is refused
  // whole.
  if (n < static_cast<ssize_t>(sizeof(answer)) || (received.msg_flags & MSG_TRUNC) != 0) return false;
  // The count in the header must be exactly what followed it: with a payload of 4 bytes, n is
  // sizeof(answer) + 4 and Bytes must be 4.
  if (answer.Status != api::STATUS_SUCCESS || answer.Bytes != n - sizeof(answer)) return false;
  bytesReturned = answer.Bytes;
  return true;
}

// The exchange lets only the first caller print, however many requests or threads meet the closed
// socket.
void CNdisApi::DaemonGone() {
  if (!FDaemonGone.exchange(true))
    std::fprintf(stderr,
                 "zvengine: the packet redirector (zvndis) closed its socket; NAT and the "
                 "driver's settings are off until the engine starts again\n");
}

// ---- Requests ---------------------------------------------------------------------------------

template <class Record>
bool CNdisApi::Exchange(uint32_t code, Record& record) {
  // The request is made on a copy, which serves as input and output, so the caller's record
  // changes only when a full-sized answer has come back.
  Record answer = record;
  uint32_t bytes = 0;
  if (!DeviceIoControl(code, &answer, sizeof(answer), &answer, sizeof(answer), &bytes) ||
      bytes != sizeof(answer))
    return false;
  record = answer;
  return true;
}

// Returns kVersionUnknown when the driver can't be asked or answers with another size, so callers
// need no separate error result.
uint32_t CNdisApi::GetVersion() {
  uint32_t version = kVersionUnknown;
  uint32_t bytes = 0;
  if (!DeviceIoControl(k::GetVersion, &version, sizeof(version), &version, sizeof(version), &bytes) ||
      bytes != sizeof(version))
    return kVersionUnknown;
  return version;
}

// The list is handed over only when AdapterCount is within kMaxAdapters; CheckStoredTable and
// InitFullIPInformationByAdapterIndex index its arrays by that count without a check of their own.
bool CNdisApi::GetTcpipBoundAdaptersInfo(api::TCP_AdapterList& list) {
  api::TCP_AdapterList answer{};
  uint32_t bytes = 0;
  if (!DeviceIoControl(k::GetTcpipBoundAdaptersInfo, &answer, sizeof(answer), &answer,
                       sizeof(answer), &bytes) ||
      bytes != sizeof(answer) || answer.AdapterCount > api::kMaxAdapters)
    return false;
  list = answer;
  return true;
}

// ---- Packets and adapter queues ---------------------------------------------------------------

bool CNdisApi::SendPacketToAdapter(const api::ETH_REQUEST& request) {
  // Tested before the size is worked out, because Length decides how many bytes are read from the
  // caller's structure.
  if (request.Packet.Length > api::kMaxFrameLength) return false;
  // Only the used part of the frame buffer travels: a frame of 60 bytes sends kEthRequestHeader +
  // 60 bytes, not the whole ETH_REQUEST.
  return DeviceIoControl(k::SendPacketToAdapter, &request, api::kEthRequestHeader + request.Packet.Length,
                         nullptr, 0);
}

bool CNdisApi::SendPacketToMstcp(const api::ETH_REQUEST& request) {
  if (request.Packet.Length > api::kMaxFrameLength) return false;
  return DeviceIoControl(k::SendPacketToMstcp, &request, api::kEthRequestHeader + request.Packet.Length,
                         nullptr, 0);
}

// Only the adapter handle of request is sent. The frame is received into a buffer of its own and
// copied after the checks, so on failure request keeps its old packet.
bool CNdisApi::ReadPacket(api::ETH_REQUEST& request) {
  auto answer = std::make_unique<api::ETH_REQUEST>();
  uint32_t bytes = 0;
  // The header's size is tested first, since Packet.Length means something only once those bytes
  // have arrived; then the total must be header plus frame.
  if (!DeviceIoControl(k::ReadPacket, &request.AdapterHandle, sizeof(request.AdapterHandle),
                       answer.get(), sizeof(*answer), &bytes) ||
      bytes < api::kEthRequestHeader || bytes != api::kEthRequestHeader + answer->Packet.Length)
    return false;
  // Copies from Packet on, which is why the handle's size is taken off the count; the caller's
  // AdapterHandle stays as it was.
  std::memcpy(&request.Packet, &answer->Packet, bytes - sizeof(request.AdapterHandle));
  return true;
}

// Builds one contiguous record, an ETH_M_REQUEST followed by the packet records at their full
// size, for both directions. An empty batch or one above kMaxPacketsPerRequest is refused, not
// split, so the caller must divide larger batches.
bool CNdisApi::SendPackets(uint32_t code, uint32_t adapter,
                           std::span<const api::PacketRecord> packets) {
  if (packets.empty() || packets.size() > api::kMaxPacketsPerRequest) return false;
  std::vector<uint8_t> request(sizeof(api::ETH_M_REQUEST) + packets.size_bytes());
  const api::ETH_M_REQUEST head{adapter, static_cast<uint32_t>(packets.size()), 0};
  std::memcpy(request.data(), &head, sizeof(head));
  std::memcpy(request.data() + sizeof(head), packets.data(), packets.size_bytes());
  return DeviceIoControl(code, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0);
}

bool CNdisApi::SendPacketsToAdapter(uint32_t adapter, std::span<const api::PacketRecord> packets) {
  return SendPackets(k::SendPacketsToAdapter, adapter, packets);
}

bool CNdisApi::SendPacketsToMstcp(uint32_t adapter, std::span<const api::PacketRecord> packets) {
  return SendPackets(k::SendPacketsToMstcp, adapter, packets);
}

// Asks for up to packets.size() frames. One buffer serves as request and reply, and the reply must
// have the same full size however few frames it holds; read tells how many records are filled.
bool CNdisApi::ReadPackets(uint32_t adapter, std::span<api::PacketRecord> packets, uint32_t& read) {
  if (packets.empty() || packets.size() > api::kMaxPacketsPerRequest) return false;
  const uint32_t size = static_cast<uint32_t>(sizeof(api::ETH_M_REQUEST) + packets.size_bytes());
  std::vector<uint8_t> request(size);
  const api::ETH_M_REQUEST head{adapter, static_cast<uint32_t>(packets.size()), 0};
  std::memcpy(request.data(), &head, sizeof(head));
  uint32_t bytes = 0;
  if (!DeviceIoControl(k::ReadPackets, request.data(), size, request.data(), size, &bytes) ||
      bytes != size)
    return false;
  api::ETH_M_REQUEST answered;
  std::memcpy(&answered, request.data(), sizeof(answered));
  // Clamped to the room given, as the number comes from the driver. Asked for 8 with 3 delivered,
  // read is 3 and the last 5 records of the caller stay untouched.
  read = std::min<uint32_t>(answered.PacketsSuccess, static_cast<uint32_t>(packets.size()));
  std::memcpy(packets.data(), request.data() + sizeof(head), read * sizeof(api::PacketRecord));
  return true;
}

bool CNdisApi::SetAdapterMode(const api::ADAPTER_MODE& mode) {
  return DeviceIoControl(k::SetAdapterMode, &mode, sizeof(mode), nullptr, 0);
}

bool CNdisApi::GetAdapterMode(api::ADAPTER_MODE& mode) { return Exchange(k::GetAdapterMode, mode); }

bool CNdisApi::FlushAdapterPacketQueue(uint32_t adapter) {
  return DeviceIoControl(k::FlushAdapterPacketQueue, &adapter, sizeof(adapter), nullptr, 0);
}

// Shared by the queries that answer with a single 32-bit number; value is left alone unless
// exactly four bytes came back.
bool CNdisApi::QueryWord(uint32_t code, const void* input, uint32_t inSize, uint32_t& value) {
  uint32_t answer = 0, bytes = 0;
  if (!DeviceIoControl(code, input, inSize, &answer, sizeof(answer), &bytes) ||
      bytes != sizeof(answer))
    return false;
  value = answer;
  return true;
}

bool CNdisApi::GetAdapterPacketQueueSize(uint32_t adapter, uint32_t& size) {
  return QueryWord(k::GetAdapterPacketQueueSize, &adapter, sizeof(adapter), size);
}

// The event-handle word that ends the record is 1 when an eventfd travels with it, else 0.
bool CNdisApi::SetEvent(uint32_t code, std::span<const uint8_t> head, int eventFd) {
  // Room for a head of at most four bytes and the handle word behind it. With an adapter the
  // record is 8 bytes long, without one 4.
  uint8_t record[8] = {};
  if (!head.empty()) std::memcpy(record, head.data(), head.size());
  const uint32_t handle = eventFd >= 0 ? 1 : 0;
  std::memcpy(record + head.size(), &handle, sizeof(handle));
  // The descriptor's number would mean nothing in another process, so it is handed down as
  // eventFd, apart from the record.
  return DeviceIoControl(code, record, static_cast<uint32_t>(head.size() + sizeof(handle)), nullptr,
                         0, nullptr, eventFd);
}

bool CNdisApi::SetPacketEvent(uint32_t adapter, int eventFd) {
  return SetEvent(k::SetPacketEvent,
                  std::span(reinterpret_cast<const uint8_t*>(&adapter), sizeof(adapter)), eventFd);
}

bool CNdisApi::SetWANEvent(int eventFd) { return SetEvent(k::SetWANEvent, {}, eventFd); }

bool CNdisApi::SetAdapterListChangeEvent(int eventFd) {
  return SetEvent(k::SetAdapterListChangeEvent, {}, eventFd);
}

// ---- Requests passed to the adapter -------------------------------------------------------------

bool CNdisApi::PktvecRequest(std::vector<uint8_t>& record, bool set) {
  if (record.size() < sizeof(api::PACKET_OID_DATA)) return false;
  api::PACKET_OID_DATA head;
  std::memcpy(&head, record.data(), sizeof(head));
  // Widened to 64 bits so that a huge Length can't wrap the sum round to a size that happens to
  // match.
  if (record.size() != sizeof(head) + uint64_t{head.Length}) return false;
  std::vector<uint8_t> answer = record;
  uint32_t bytes = 0;
  const uint32_t size = static_cast<uint32_t>(record.size());
  if (!DeviceIoControl(set ? k::PktvecRequestSet : k::PktvecRequestQuery, answer.data(), size,
                       answer.data(), size, &bytes) ||
      bytes != size)
    return false;
  // From here the caller has the answer, even if the last comparison returns false because Length
  // was changed.
  record = std::move(answer);
  api::PACKET_OID_DATA after;
  std::memcpy(&after, record.data(), sizeof(after));
  return after.Length == head.Length;
}

namespace {
constexpr uint32_t kOidGenCurrentPacketFilter = 0x0001010E;

// Builds the head and the four-byte filter behind it, the layout PktvecRequest insists on: Length
// is 4 and the record is sizeof(PACKET_OID_DATA) + 4 bytes.
std::vector<uint8_t> FilterRecord(uint32_t adapter, uint32_t filter) {
  std::vector<uint8_t> record(sizeof(api::PACKET_OID_DATA) + 4);
  const api::PACKET_OID_DATA head{adapter, kOidGenCurrentPacketFilter, 4};
  std::memcpy(record.data(), &head, sizeof(head));
  std::memcpy(record.data() + sizeof(head), &filter, 4);
  return record;
}
}  // namespace

bool CNdisApi::SetHwPacketFilter(uint32_t adapter, uint32_t filter) {
  std::vector<uint8_t> record = FilterRecord(adapter, filter);
  return PktvecRequest(record, true);
}

bool CNdisApi::GetHwPacketFilter(uint32_t adapter, uint32_t& filter) {
  // The zero only reserves the four bytes in which the answer comes back, since query and answer
  // share one record size.
  std::vector<uint8_t> record = FilterRecord(adapter, 0);
  if (!PktvecRequest(record, false)) return false;
  std::memcpy(&filter, record.data() + sizeof(api::PACKET_OID_DATA), 4);
  return true;
}

// ---- Static filters -----------------------------------------------------------------------------

bool CNdisApi::SetPacketFilterTable(std::span<const uint8_t> table) {
  // The table goes out as the raw bytes given; their layout is the caller's business, and only the
  // limit in Request bounds their size.
  return DeviceIoControl(k::SetPacketFilterTable, table.data(),
                         static_cast<uint32_t>(table.size()), nullptr, 0);
}

bool CNdisApi::ResetPacketFilterTable() {
  return DeviceIoControl(k::ResetPacketFilterTable, nullptr, 0, nullptr, 0);
}

bool CNdisApi::GetPacketFilterTableSize(uint32_t& count) {
  return QueryWord(k::GetPacketFilterTableSize, nullptr, 0, count);
}

// The size of table on entry says how many bytes are wanted; its content isn't sent. A reply of
// any other size fails and leaves table as it was, so it must be sized for the current number of
// filters beforehand.
bool CNdisApi::CopyFilterTable(uint32_t code, std::vector<uint8_t>& table) {
  if (table.size() < sizeof(api::STATIC_FILTER_TABLE)) return false;
  std::vector<uint8_t> answer(table.size());
  uint32_t bytes = 0;
  if (!DeviceIoControl(code, nullptr, 0, answer.data(), static_cast<uint32_t>(answer.size()),
                       &bytes) ||
      bytes != answer.size())
    return false;
  table = std::move(answer);
  return true;
}

bool CNdisApi::GetPacketFilterTable(std::vector<uint8_t>& table) {
  return CopyFilterTable(k::GetPacketFilterTable, table);
}

bool CNdisApi::GetPacketFilterTableResetStats(std::vector<uint8_t>& table) {
  return CopyFilterTable(k::GetPacketFilterTableResetStats, table);
}

// The answer is received directly into links, so its content counts only when the result is true.
bool CNdisApi::GetRasLinks(uint32_t adapter, api::RAS_LINKS& links) {
  uint32_t bytes = 0;
  return DeviceIoControl(k::GetRasLinks, &adapter, sizeof(adapter), &links, sizeof(links),
                         &bytes) &&
         bytes == sizeof(links);
}

bool CNdisApi::GetNATPortsTableSize(uint8_t protocol, uint32_t& count) {
  return QueryWord(k::GetNATPortsTableSize, &protocol, sizeof(protocol), count);
}

bool CNdisApi::GetNATPortsTable(uint8_t protocol, std::span<api::PORT_NAT_DATA> entries,
                                uint32_t& got) {
  // The size is checked here in full width, before it is narrowed to 32 bits for the request.
  if (entries.empty() ||
      entries.size_bytes() > api::kMaxDeviceOutput)
    return false;
  uint32_t bytes = 0;
  if (!DeviceIoControl(k::GetNATPortsTable, &protocol, sizeof(protocol), entries.data(),
                       static_cast<uint32_t>(entries.size_bytes()), &bytes) ||
      bytes % sizeof(api::PORT_NAT_DATA) != 0)
    return false;
  // The reply may fill fewer entries than offered; only the first got entries hold data from it,
  // and a reply ending inside an entry was refused above.
  got = bytes / static_cast<uint32_t>(sizeof(api::PORT_NAT_DATA));
  return true;
}

// ---- Port forwarding ----------------------------------------------------------------------------

bool CNdisApi::SetRedirectFilter(const api::FWDRV_REDIRECT_FILTER& filter) {
  return DeviceIoControl(k::SetRedirectFilter, &filter, sizeof(filter), nullptr, 0);
}

uint32_t CNdisApi::GetRedirectFiltersNum(uint32_t adapter) {
  uint32_t count = 0;
  // A failed query gives 0 as well, so the result can't tell an adapter without filters from a
  // driver that did not answer.
  return QueryWord(k::GetRedirectFiltersNum, &adapter, sizeof(adapter), count) ? count : 0;
}

bool CNdisApi::GetRedirectFiltersList(uint32_t adapter, uint32_t count,
                                      std::vector<api::FWDRV_REDIRECT_FILTER>& filters) {
  // Cleared first, so a failure leaves the list empty and no filters from an earlier call.
  filters.clear();
  // Dividing the limit, not multiplying count, keeps a large count from overflowing the size
  // computed below.
  if (count > (api::kMaxDeviceOutput - sizeof(api::FWDRV_REDIRECTOR_FILTER_LIST)) /
                  sizeof(api::FWDRV_REDIRECT_FILTER))
    return false;
  const uint32_t size = static_cast<uint32_t>(sizeof(api::FWDRV_REDIRECTOR_FILTER_LIST) +
                                              count * sizeof(api::FWDRV_REDIRECT_FILTER));
  std::vector<uint8_t> list(size);
  const api::FWDRV_REDIRECTOR_FILTER_LIST head{adapter, count};
  std::memcpy(list.data(), &head, sizeof(head));
  uint32_t bytes = 0;
  if (!DeviceIoControl(k::GetRedirectFiltersList, list.data(), size, list.data(), size, &bytes) ||
      bytes < sizeof(head))
    return false;
  api::FWDRV_REDIRECTOR_FILTER_LIST answered;
  std::memcpy(&answered, list.data(), sizeof(answered));
  // Takes the smallest of what the driver reports, what was asked for and what arrived complete:
  // 12 reported, 10 asked and room for 8 in the reply give 8.
  const uint32_t returned = std::min(
      {answered.FiltersNumber, count,
       static_cast<uint32_t>((bytes - sizeof(head)) / sizeof(api::FWDRV_REDIRECT_FILTER))});
  filters.resize(returned);
  if (returned > 0)
    std::memcpy(filters.data(), list.data() + sizeof(head),
                returned * sizeof(api::FWDRV_REDIRECT_FILTER));
  return true;
}

bool CNdisApi::RemoveRedirectFilter(uint32_t adapter, uint32_t filterId) {
  const api::FWDRV_REMOVE_REDIRECT record{adapter, filterId};
  return DeviceIoControl(k::RemoveRedirectFilter, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::SetProviderToNAT(uint32_t adapter, uint32_t address, uint32_t flag) {
  const api::NAT_PROVIDER record{adapter, address, flag};
  return DeviceIoControl(k::SetProviderToNAT, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::SetClientToNAT(uint32_t adapter, uint32_t dnsAddress) {
  const api::NAT_CLIENT record{adapter, dnsAddress, 0};
  return DeviceIoControl(k::SetClientToNAT, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::SetBlockedNATAddress(const api::IP_ADDRESS_V4& address) {
  return DeviceIoControl(k::SetBlockedNATAddress, &address, sizeof(address), nullptr, 0);
}

bool CNdisApi::RemoveBlockedNATAddress(const api::IP_ADDRESS_V4& address) {
  return DeviceIoControl(k::RemoveBlockedNATAddress, &address, sizeof(address), nullptr, 0);
}

bool CNdisApi::GetNATCounters(api::NAT_COUNT_DATA& counters) {
  uint32_t bytes = 0;
  return DeviceIoControl(k::GetNATCounters, nullptr, 0, &counters, sizeof(counters), &bytes) &&
         bytes == sizeof(counters);
}

bool CNdisApi::SetLogEvent(int eventFd) { return SetEvent(k::SetLogEvent, {}, eventFd); }

bool CNdisApi::GetLogEntry(api::PORT_NAT_DATA& entry) { return Exchange(k::GetLogEntry, entry); }

bool CNdisApi::SetProxyRedirectionRule(const api::IP_ADDRESS_V4& network, uint16_t port,
                                       uint32_t redirectAddress, uint16_t redirectPort) {
  const api::PROXY_REDIRECTION_RULE record{network, port, redirectAddress, redirectPort};
  return DeviceIoControl(k::SetProxyRedirectionRule, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::RemoveProxyRedirectionRule(const api::IP_ADDRESS_V4& network, uint16_t port) {
  // The rule to remove is given by network and port alone; the two destination fields go out as
  // zero.
  const api::PROXY_REDIRECTION_RULE record{network, port, 0, 0};
  return DeviceIoControl(k::RemoveProxyRedirectionRule, &record, sizeof(record), nullptr, 0);
}

// query carries the question in and the answer out; it keeps the question if the exchange fails.
bool CNdisApi::GetProxyPortInfo(api::FWDRV_QUERY_FORWARD_DEST& query) {
  return Exchange(k::GetProxyPortInfo, query);
}

bool CNdisApi::SetProxyExclude(uint32_t address) {
  return DeviceIoControl(k::SetProxyExclude, &address, sizeof(address), nullptr, 0);
}

bool CNdisApi::RemoveProxyExclude(uint32_t address) {
  return DeviceIoControl(k::RemoveProxyExclude, &address, sizeof(address), nullptr, 0);
}

bool CNdisApi::SetFirewallRule(uint32_t address, uint16_t port) {
  const api::FIREWALL_RULE record{address, port};
  return DeviceIoControl(k::SetFirewallRule, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::RemoveFirewallRule(uint32_t address, uint16_t port) {
  const api::FIREWALL_RULE record{address, port};
  return DeviceIoControl(k::RemoveFirewallRule, &record, sizeof(record), nullptr, 0);
}

bool CNdisApi::ResetFirewallPort(uint16_t port) {
  return DeviceIoControl(k::ResetFirewallPort, &port, sizeof(port), nullptr, 0);
}

bool CNdisApi::SetSYNPort(const api::SYN_PORT& port) {
  return DeviceIoControl(k::SetSYNPort, &port, sizeof(port), nullptr, 0);
}

bool CNdisApi::RemoveSYNPort(uint16_t port) {
  return DeviceIoControl(k::RemoveSYNPort, &port, sizeof(port), nullptr, 0);
}

bool CNdisApi::SetSYNEvent(int eventFd) { return SetEvent(k::SetSYNEvent, {}, eventFd); }

bool CNdisApi::GetSYNEntry(api::SYN_ATTACKER_DATA& entry) { return Exchange(k::GetSYNEntry, entry); }

// ---- WAN load balancing -----------------------------------------------------------------------

bool CNdisApi::EnableWANLB(uint32_t value) {
  if (!DeviceIoControl(k::EnableWANLB, &value, sizeof(value), nullptr, 0)) return false;
  std::lock_guard<std::mutex> hold(FWanLock);
  // Stored only after the driver has accepted it. AddressesChanged reads this value, and zero
  // keeps it from sending anything.
  FWanLBValue = value;
  return true;
}

// Tests every stored WAN entry against the host's present state and packs those that pass into
// checked. FWanLock must be held, because Available and GatewayAddress of the stored table are
// updated on the way. If the adapter list can't be read, checked is empty and the stored table
// unchanged.
bool CNdisApi::CheckStoredTable(api::LB_AdapterList& checked) {
  checked = api::LB_AdapterList{};
  api::TCP_AdapterList adapters;
  if (!GetTcpipBoundAdaptersInfo(adapters)) return false;
  const uint32_t entries = std::min(FWanTable.Count, api::kMaxAdapters);
  for (uint32_t e = 0; e < entries; ++e) {
    // Marked down first, so each continue below leaves the entry stored but unavailable.
    FWanTable.Available[e] = 0;
    const uint8_t* mac = FWanTable.AdapterAddress[e];
    bool bound = false;
    for (uint32_t a = 0; a < adapters.AdapterCount && !bound; ++a)
      bound = SameMac(adapters.CurrentAddress[a], mac);
    if (!bound) continue;
    // The first four addresses of the adapter: a WAN address further down does not resolve.
    uint32_t addresses[16] = {}, masks[16] = {};
    // Goes in as the capacity and comes back as the number found. The arrays are longer because
    // all 16 words are copied to checked, the unused ones as zeros.
    uint32_t count = 4;
    if (!InitFullIPInformation(mac, false, addresses, masks, count)) continue;
    const uint32_t wanAddress = FWanTable.PublicAddress[e];
    if (std::find(addresses, addresses + count, wanAddress) == addresses + count) continue;
    const uint32_t gateway = UpdateGatewayByIp(wanAddress);
    // Zero means that no gateway was found, and the all-ones broadcast address can't be one
    // either.
    if (gateway == 0 || gateway == 0xFFFFFFFF) continue;
    if (!UpdateRouter(gateway, FWanTable.GatewayAddress[e])) continue;
    FWanTable.Available[e] = 1;
    // checked has its own index, so it has no gaps: if the second of three entries fails, the
    // third, e = 2, lands at i = 1 and Count ends at 2.
    const uint32_t i = checked.Count++;
    std::memcpy(checked.AdapterAddress[i], mac, 6);
    std::memcpy(checked.GatewayAddress[i], FWanTable.GatewayAddress[e], 6);
    std::memcpy(checked.Networks[i], addresses, sizeof(addresses));
    std::memcpy(checked.Masks[i], masks, sizeof(masks));
    checked.Weight[i] = FWanTable.Weight[e];
    checked.PublicAddress[i] = wanAddress;
  }
  return true;
}

bool CNdisApi::CheckWANLBConfiguration(api::LB_AdapterList& checked) {
  std::lock_guard<std::mutex> hold(FWanLock);
  return CheckStoredTable(checked);
}

// Needs FWanLock, as it may write FWanLBValue. Balancing is switched on before the table is sent,
// but only for a table with entries; an empty one is still sent, and a failed switch-on doesn't
// hold the table back.
bool CNdisApi::SendCheckedTable(const api::LB_AdapterList& checked) {
  if (checked.Count > 0) {
    const uint32_t on = 1;
    if (DeviceIoControl(k::EnableWANLB, &on, sizeof(on), nullptr, 0)) FWanLBValue = on;
  }
  return DeviceIoControl(k::AddWANLBConfiguration, &checked, sizeof(checked), nullptr, 0);
}

bool CNdisApi::AddWANLBConfiguration(const api::LB_AdapterList& table) {
  std::lock_guard<std::mutex> hold(FWanLock);
  // The table is stored whole, with entries that fail the check now, so that a later address
  // change can bring them back without the caller supplying them again.
  FWanTable = table;
  // Bounded before use, since Count is the loop limit over fixed arrays.
  FWanTable.Count = std::min(FWanTable.Count, api::kMaxAdapters);
  api::LB_AdapterList checked;
  CheckStoredTable(checked);
  return SendCheckedTable(checked);
}

void CNdisApi::GetCurrentLBConfiguration(api::LB_AdapterList& table) {
  std::lock_guard<std::mutex> hold(FWanLock);
  // Hands out the stored table, failed entries included, with the Available marks of the latest
  // check.
  table = FWanTable;
}

void CNdisApi::AddressesChanged() {
  if (FFd < 0) return;
  std::lock_guard<std::mutex> hold(FWanLock);
  if (FWanLBValue == 0 || FWanTable.Count == 0) return;
  // CheckStoredTable changes only the Available marks and gateway MACs of the stored table, so
  // comparing it with this copy shows whether either moved. If both stay the same, or the adapter
  // list could not be read, nothing is sent to the driver.
  const api::LB_AdapterList before = FWanTable;
  api::LB_AdapterList checked;
  CheckStoredTable(checked);
  if (std::memcmp(&before, &FWanTable, sizeof(before)) != 0) SendCheckedTable(checked);
}

// Waits for the kernel's IPv4 address notices and the stop signal. If the netlink socket can't be
// opened or bound, the thread just ends, and the WAN table is then checked only on request.
void CNdisApi::MonitorLoop() {
  const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(netlink, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(netlink);
    return;
  }
  pollfd waits[2] = {{FStopFd, POLLIN, 0}, {netlink, POLLIN, 0}};
  std::vector<char> buffer(8192);
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the netlink socket, so a steady flow of address changes can't delay the
    // destructor.
    if (waits[0].revents != 0) break;
    if (waits[1].revents == 0) continue;
    // One wake for every message queued now.
    bool changed = false;
    while (recv(netlink, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) changed = true;
    // The notices are not parsed: each only says that something changed, and the check reads the
    // present state itself. Many queued notices therefore cost one check.
    if (changed) AddressesChanged();
  }
  close(netlink);
}

// ---- Adapter and address information ----------------------------------------------------------

bool CNdisApi::IsWanPseudoAdapter(const std::string& deviceName) {
  const std::string lower = Lower(deviceName);
  for (const auto& w : kWanPseudoAdapters)
    if (lower == w.DeviceName) return true;
  return false;
}

std::string CNdisApi::AdapterFriendlyName(const std::string& deviceName) {
  const std::string lower = Lower(deviceName);
  for (const auto& w : kWanPseudoAdapters)
    if (lower == w.DeviceName) return w.FriendlyName;
  // The prefix is compared in lower case but cut from the original text, so the rest keeps its
  // capitals: \DEVICE\Eth0 gives Eth0. A name without the prefix is returned unchanged.
  constexpr std::string_view kPrefix = "\\device\\";
  if (lower.rfind(kPrefix, 0) == 0) return deviceName.substr(kPrefix.size());
  return deviceName;
}

// The MAC alone is not enough: an interface of another link type with the same MAC doesn't count.
bool CNdisApi::isEthernetAdapter(const uint8_t mac[6]) const {
  for (const InterfaceInfo& i : FNetwork.Interfaces())
    if (i.LinkType == kLinkEthernet && SameMac(i.Mac, mac)) return true;
  return false;
}

// count is the capacity of addresses, and of masks if given, on entry and the number written on
// return. An interface without addresses still gives true with count 0; false means that no
// interface matched, and the outputs are then untouched.
bool CNdisApi::InitFullIPInformation(const uint8_t mac[6], bool wan, uint32_t* addresses,
                                     uint32_t* masks, uint32_t& count,
                                     uint32_t* interfaceIndex) const {
  const uint32_t capacity = count;
  // The driver's adapter and the TAP that stands for it in the stack share the MAC; the
  // addresses sit on the TAP, so an interface with addresses is taken before one without.
  const std::vector<InterfaceInfo> links = FNetwork.Interfaces();
  const InterfaceInfo* chosen = nullptr;
  for (const InterfaceInfo& i : links) {
    const bool serial = i.LinkType == kLinkPpp || i.LinkType == kLinkSlip;
    // With wan set, a PPP or SLIP link is accepted whatever its MAC; other links must match the
    // MAC.
    if (!(wan && serial) && !SameMac(i.Mac, mac)) continue;
    // The first match is kept unless it has no addresses and a later one has; once a match with
    // addresses is chosen, nothing replaces it.
    if (chosen == nullptr || (chosen->Addresses.empty() && !i.Addresses.empty())) chosen = &i;
  }
  if (chosen != nullptr) {
    const InterfaceInfo& i = *chosen;
    uint32_t written = 0;
    for (const auto& [address, mask] : i.Addresses) {
      // Further addresses are dropped without an error: with room for 4 and 6 held, the first 4
      // are written and count is 4.
      if (written == capacity) break;
      addresses[written] = address;
      if (masks) masks[written] = mask;
      ++written;
    }
    count = written;
    if (interfaceIndex) *interfaceIndex = i.Index;
    return true;
  }
  return false;
}

// position counts in the driver's adapter list and is not the system's interface index.
bool CNdisApi::InitFullIPInformationByAdapterIndex(uint32_t position, uint32_t* addresses,
                                                   uint32_t& count) {
  api::TCP_AdapterList adapters;
  if (!GetTcpipBoundAdaptersInfo(adapters) || position >= adapters.AdapterCount) return false;
  // strnlen bounds the read, so a name that fills its whole field without a terminating zero is
  // still taken correctly.
  const std::string name(reinterpret_cast<const char*>(adapters.AdapterNameList[position]),
                         strnlen(reinterpret_cast<const char*>(adapters.AdapterNameList[position]),
                                 sizeof(adapters.AdapterNameList[position])));
  return InitFullIPInformation(adapters.CurrentAddress[position], IsWanPseudoAdapter(name),
                               addresses, nullptr, count);
}

uint32_t CNdisApi::UpdateGatewayByIp(uint32_t address) const {
  uint32_t gateway = 0;
  // When several interfaces hold the address, the last one listed decides.
  for (const InterfaceInfo& i : FNetwork.Interfaces())
    if (HoldsAddress(i, address)) gateway = FNetwork.DefaultGateway(i.Name);
  return gateway;
}

bool CNdisApi::InitIPInformation(const uint8_t mac[6], bool wan, uint32_t& address,
                                 uint32_t& interfaceIndex) const {
  uint32_t first[1] = {0};
  // Room for one, so the first address listed for the interface is the one reported.
  uint32_t count = 1;
  uint32_t index = 0;
  if (!InitFullIPInformation(mac, wan, first, nullptr, count, &index)) return false;
  // An interface without addresses succeeds with address 0, so callers must test the address as
  // well as the result.
  address = count > 0 ? first[0] : 0;
  interfaceIndex = index;
  return true;
}

// Zero stands for an unknown interface index.
uint16_t CNdisApi::InitMTUInformation(uint32_t interfaceIndex) const {
  for (const InterfaceInfo& i : FNetwork.Interfaces())
    if (i.Index == interfaceIndex) return static_cast<uint16_t>(FNetwork.InterfaceMtu(i.Name));
  return 0;
}

// address only decides whether there is an answer: if an interface holds it, the result is the
// host's first DNS server, not one tied to that interface.
uint32_t CNdisApi::UpdateDNSByIp(uint32_t address) const {
  const std::vector<InterfaceInfo> links = FNetwork.Interfaces();
  if (std::none_of(links.begin(), links.end(),
                   [address](const InterfaceInfo& i) { return HoldsAddress(i, address); }))
    return 0;
  return GetDNSIp();
}

bool CNdisApi::UpdateRouter(uint32_t gateway, uint8_t mac[6]) const {
  // As an ARP request would: a gateway that is not in the table yet is asked.
  return FNetwork.NeighbourMac(gateway, mac) || FNetwork.ResolveNeighbour(gateway, mac);
}

// The first server listed wins; zero means that none is configured.
uint32_t CNdisApi::GetDNSIp() const {
  const std::vector<uint32_t> servers = FNetwork.DnsServers();
  return servers.empty() ? 0 : servers.front();
}

}  // namespace zv::nat
