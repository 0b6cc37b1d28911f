// The NDIS-like layer the packet redirector runs on: adapters (the wire side), protocols (the
// stack side), the open that binds one protocol to one adapter, and the point where a driver
// places itself between the two.
//
// A protocol registers by name and opens adapters by name. Without an interceptor the protocol
// calls the adapter's entries and the adapter indicates to the protocol directly. With one, every
// registration and open passes through it, and it may hand each side entries of its own: the
// adapter then indicates to the interceptor and the protocol sends through it.
//
// Threads: registration, opens and closes take the layer's lock; no lock of the layer is held
// while an entry of a protocol, an adapter or the interceptor is called. Entries are called on
// whichever thread the back end receives on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::ndis {

using NdisStatus = uint32_t;
inline constexpr NdisStatus NDIS_STATUS_SUCCESS = 0;
inline constexpr NdisStatus NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NdisStatus NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
inline constexpr NdisStatus NDIS_STATUS_WAN_LINE_UP = 0x40010008;
inline constexpr NdisStatus NDIS_STATUS_WAN_LINE_DOWN = 0x40010009;
inline constexpr NdisStatus NDIS_STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NdisStatus NDIS_STATUS_FAILURE = 0xC0000001;
inline constexpr NdisStatus NDIS_STATUS_RESOURCES = 0xC000009A;
inline constexpr NdisStatus NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NdisStatus NDIS_STATUS_INVALID_OID = 0xC0010017;
inline constexpr NdisStatus NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC001000A;
inline constexpr NdisStatus STATUS_NOT_FOUND = 0xC0000225;

enum class NdisMedium : uint32_t {
  Medium802_3 = 0,
  Medium802_5 = 1,
  MediumFddi = 2,
  MediumWan = 3,
  MediumDix = 5,
};

inline constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
inline constexpr uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;

// One query or set on an adapter. The information buffer belongs to the caller and must stay
// valid until the request completes (at once, or through RequestComplete).
struct NdisRequest {
  enum class Type { Query, Set };
  Type RequestType = Type::Query;
  uint32_t Oid = 0;
  std::span<uint8_t> Information;
  uint32_t BytesDone = 0;    // bytes written (query) or read (set)
  uint32_t BytesNeeded = 0;
};

// The status buffer of a WAN line-up indication. A receiver may lower MaximumTotalSize before
// passing it on, and the protocol fills LocalAddress.
struct WanLineUp {
  uint32_t LinkSpeed = 0;
  uint32_t MaximumTotalSize = 0;
  uint8_t RemoteAddress[6] = {};
  uint8_t LocalAddress[6] = {};
  std::vector<uint8_t> ProtocolBuffer;
};
// The status buffer of a WAN line-down indication.
struct WanLineDown {
  uint8_t RemoteAddress[6] = {};
  uint8_t LocalAddress[6] = {};
};

// What a bound party calls on an open adapter (the send and request entries of the open).
class AdapterEntries {
 public:
  virtual ~AdapterEntries() = default;
  // Sends one whole frame; the frame is copied before the call returns.
  virtual NdisStatus Send(std::span<const uint8_t> frame, uint32_t packetFlags) = 0;
  // Answers at once or returns NDIS_STATUS_PENDING and completes through RequestComplete of the
  // party bound to the adapter.
  virtual NdisStatus Request(NdisRequest& request) = 0;
};

// What an adapter calls on the party bound to it (the protocol's indication entries).
class ProtocolEntries {
 public:
  virtual ~ProtocolEntries() = default;
  // One whole received frame (header and data); the frame is valid only during the call.
  virtual NdisStatus Receive(std::span<const uint8_t> frame) = 0;
  virtual void ReceiveComplete() {}
  // statusBuffer points at a WanLineUp or WanLineDown for those two codes, else is null.
  virtual void Status(NdisStatus status, void* statusBuffer) = 0;
  virtual void StatusComplete() {}
  virtual void RequestComplete(NdisRequest& request, NdisStatus status) = 0;
};

// The wire side of one adapter, provided by a back end.
class Miniport : public AdapterEntries {
 public:
  virtual const std::string& Name() const = 0;
  virtual NdisMedium Medium() const = 0;
  // The party that gets this adapter's indications; null stops them.
  virtual void Bind(ProtocolEntries* receiver) = 0;
};

// The stack side: a protocol such as "TCPIP" that binds to adapters.
class Protocol : public ProtocolEntries {
 public:
  virtual const std::string& Name() const = 0;
  // The open of adapter ended (the protocol closed it, or the adapter or the protocol left the
  // layer); its entries must not be called any more.
  virtual void OpenClosed(Miniport& /*adapter*/) {}
};

class Interceptor;

// One protocol's open of one adapter.
struct AdapterOpen {
  Protocol* OpeningProtocol = nullptr;
  Miniport* Adapter = nullptr;
  AdapterEntries* Entries = nullptr;  // what the protocol calls: the adapter or the interceptor
  Interceptor* HookedBy = nullptr;  // the interceptor that sits in this open, if any
  void* InterceptorContext = nullptr;
};

// A driver that places itself between protocols and adapters (installed before protocols
// register, as a filter that catches every registration and open after it is in place).
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual void ProtocolRegistered(Protocol& protocol) = 0;
  virtual void ProtocolDeregistered(Protocol& protocol) = 0;
  // Called for every open of a registered protocol. To sit in between, returns the entries the
  // adapter indicates to and the entries the protocol calls, and a context handed back at close;
  // returning false leaves the open unhooked.
  struct Hook {
    ProtocolEntries* ForAdapter = nullptr;
    AdapterEntries* ForProtocol = nullptr;
    void* Context = nullptr;
  };
  virtual bool AdapterOpening(Protocol& protocol, Miniport& adapter, Hook& hook) = 0;
  // Called after the adapter's indications went to the hook's entries for the last time.
  virtual void AdapterClosed(Protocol& protocol, Miniport& adapter, void* context) = 0;
};

class NdisLayer {
 public:
  NdisLayer() = default;
  NdisLayer(const NdisLayer&) = delete;
  NdisLayer& operator=(const NdisLayer&) = delete;

  // Adapters a back end provides; the layer does not own them. Removing an adapter closes every
  // open of it.
  void AddMiniport(Miniport& adapter);
  void RemoveMiniport(Miniport& adapter);

  // Catches every registration and open made after this call; null removes it (opens already
  // hooked stay hooked until they close).
  void SetInterceptor(Interceptor* interceptor);

  void RegisterProtocol(Protocol& protocol);
  // Closes the protocol's opens, then forgets it.
  void DeregisterProtocol(Protocol& protocol);

  // Opens the named adapter for the protocol. Returns null when the protocol is not registered,
  // the adapter is unknown or the protocol already has it open.
  const AdapterOpen* OpenAdapter(Protocol& protocol, std::string_view adapterName);
  void CloseAdapter(Protocol& protocol, std::string_view adapterName);

  std::vector<std::string> AdapterNames() const;

 private:
  // Removes and returns the opens that match; caller holds FLock.
  std::vector<std::unique_ptr<AdapterOpen>> TakeOpens(
      const std::function<bool(const AdapterOpen&)>& which);
  static void CloseOpen(std::unique_ptr<AdapterOpen> open);

  mutable std::mutex FLock;  // guards every field below
  Interceptor* FInterceptor = nullptr;
  std::vector<Miniport*> FAdapters;
  std::vector<Protocol*> FProtocols;
  std::vector<std::unique_ptr<AdapterOpen>> FOpens;
};

}  // namespace zv::platform::ndis
