// The packet redirector's device commands as both sides see them: the control codes, the packed
// request and answer records, and the framing of one command on the control socket.
//
// Shared by the driver (zvndis) and the engine's driver client; depends on nothing but <cstdint>
// so either side can include it. Every record is packed and little-endian; addresses and ports
// are in network byte order unless a field says otherwise.
//
// Differences from the records of a kernel device: no record carries a pointer into the caller's
// memory. Packet records travel inline in the request and the answer, adapter handles are opaque
// ids the driver hands out, and event handles are eventfds passed with the request (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::ndisapi {

// --- Framing on the control socket ------------------------------------------------------------
// One request is one SEQPACKET message: DeviceRequestHeader, then the input bytes. Event
// registrations attach one eventfd (SCM_RIGHTS) when their event-handle word is not 0.
// One answer is one message: DeviceReplyHeader, then exactly Bytes output bytes.
#pragma pack(push, 1)
struct DeviceRequestHeader {
  uint32_t Code;
  uint32_t OutputLength;  // room the caller has for the answer's output bytes
};
struct DeviceReplyHeader {
  uint32_t Status;  // STATUS_SUCCESS, STATUS_INVALID_PARAMETER, or an NDIS status (pass-through)
  uint32_t Bytes;   // output bytes that follow; 0 on every failure
};
#pragma pack(pop)
static_assert(sizeof(DeviceRequestHeader) == 8);
static_assert(sizeof(DeviceReplyHeader) == 8);

// Largest input and largest output of one command (the biggest answer is RAS_LINKS).
inline constexpr uint32_t kMaxDeviceInput = 300000;
inline constexpr uint32_t kMaxDeviceOutput = 300000;

inline constexpr uint32_t STATUS_SUCCESS = 0;
// The one failure status of every command but the pass-through request.
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;

inline constexpr uint32_t kDriverVersion = 0x00083000;

// --- Control codes ----------------------------------------------------------------------------
namespace code {
inline constexpr uint32_t GetVersion = 0x830020C0;
inline constexpr uint32_t GetTcpipBoundAdaptersInfo = 0x830020C4;
inline constexpr uint32_t SendPacketToAdapter = 0x830020C8;
inline constexpr uint32_t SendPacketToMstcp = 0x830020CC;
inline constexpr uint32_t ReadPacket = 0x830020D0;
inline constexpr uint32_t SetAdapterMode = 0x830020D4;
inline constexpr uint32_t FlushAdapterPacketQueue = 0x830020D8;
inline constexpr uint32_t SetPacketEvent = 0x830020DC;
inline constexpr uint32_t PktvecRequestSet = 0x830020E0;
inline constexpr uint32_t PktvecRequestQuery = 0x830020E4;
inline constexpr uint32_t SetWANEvent = 0x830020E8;
inline constexpr uint32_t SetAdapterListChangeEvent = 0x830020EC;
inline constexpr uint32_t GetAdapterPacketQueueSize = 0x830020F0;
inline constexpr uint32_t GetAdapterMode = 0x830020F4;
inline constexpr uint32_t SetPacketFilterTable = 0x830020F8;
inline constexpr uint32_t ResetPacketFilterTable = 0x830020FC;
inline constexpr uint32_t GetPacketFilterTableSize = 0x83002100;
inline constexpr uint32_t GetPacketFilterTable = 0x83002104;
inline constexpr uint32_t GetPacketFilterTableResetStats = 0x83002108;
inline constexpr uint32_t GetRasLinks = 0x8300210C;
inline constexpr uint32_t SendPacketsToAdapter = 0x83002110;
inline constexpr uint32_t SendPacketsToMstcp = 0x83002114;
inline constexpr uint32_t ReadPackets = 0x83002118;
inline constexpr uint32_t SetRedirectFilter = 0x8300211C;
inline constexpr uint32_t GetRedirectFiltersNum = 0x83002120;
inline constexpr uint32_t GetRedirectFiltersList = 0x83002124;
inline constexpr uint32_t RemoveRedirectFilter = 0x83002128;
inline constexpr uint32_t QueryRedirectDestination = 0x8300212C;
inline constexpr uint32_t SetProviderToNAT = 0x83002130;
inline constexpr uint32_t SetClientToNAT = 0x83002134;
inline constexpr uint32_t SetBlockedNATAddress = 0x83002138;
inline constexpr uint32_t RemoveBlockedNATAddress = 0x8300213C;
inline constexpr uint32_t GetNATPortsTable = 0x83002140;
inline constexpr uint32_t GetNATPortsTableSize = 0x83002144;
inline constexpr uint32_t SetProxyRedirectionRule = 0x83002148;
inline constexpr uint32_t RemoveProxyRedirectionRule = 0x8300214C;
inline constexpr uint32_t GetProxyPortInfo = 0x83002150;
inline constexpr uint32_t SetLogEvent = 0x83002154;
inline constexpr uint32_t GetNATCounters = 0x83002158;
inline constexpr uint32_t GetLogEntry = 0x8300215C;
inline constexpr uint32_t SetSYNEvent = 0x83002160;
inline constexpr uint32_t GetSYNEntry = 0x83002164;
inline constexpr uint32_t SetSYNPort = 0x83002168;
inline constexpr uint32_t StoreThreeWords = 0x8300216C;  // no client method; stored, no effect
inline constexpr uint32_t SetFirewallRule = 0x83002170;
inline constexpr uint32_t RemoveFirewallRule = 0x83002174;
inline constexpr uint32_t StoreOneWord = 0x83002178;  // no client method; stored, no effect
inline constexpr uint32_t ResetFirewallPort = 0x8300217C;
inline constexpr uint32_t SetProxyExclude = 0x83002180;
inline constexpr uint32_t RemoveProxyExclude = 0x83002184;
inline constexpr uint32_t RemoveSYNPort = 0x83002188;
inline constexpr uint32_t EnableWANLB = 0x8300218C;
inline constexpr uint32_t AddWANLBConfiguration = 0x83002190;
inline constexpr uint32_t First = GetVersion;
inline constexpr uint32_t Last = AddWANLBConfiguration;
}  // namespace code

// --- Limits -----------------------------------------------------------------------------------
inline constexpr uint32_t kMaxFrameLength = 1514;
inline constexpr uint32_t kMaxAdapters = 32;
inline constexpr uint32_t kMaxRasLinks = 256;
inline constexpr uint32_t kMaxPacketsPerRequest = 64;
inline constexpr uint32_t kStaticFilterSize = 116;
inline constexpr uint32_t kRedirectFilterSize = 181;

// Adapter queue mode flags the driver acts on.
inline constexpr uint32_t MSTCP_FLAG_SENT_LISTEN = 0x20;      // own-source frames take the chains
inline constexpr uint32_t MSTCP_FLAG_LOOPBACK_FILTER = 0x40;  // own-source unicast frames dropped

// Direction flags of a packet record.
inline constexpr uint32_t PACKET_FLAG_ON_SEND = 1;     // from the protocol towards the adapter
inline constexpr uint32_t PACKET_FLAG_ON_RECEIVE = 2;  // from the adapter towards the protocol

#pragma pack(push, 1)

// One packet as the driver handles it. The link and the header-pointer bytes are the driver's
// own; they are zero in every record the driver copies out.
struct PacketRecord {
  uint8_t Link[8];
  uint32_t DeviceFlags;  // PACKET_FLAG_ON_SEND or PACKET_FLAG_ON_RECEIVE
  uint32_t Length;       // frame bytes used, at most kMaxFrameLength
  uint32_t Flags;        // packet flags of the protocol's send
  uint8_t Protocol;      // IP protocol number of the parsed frame
  uint8_t HeaderPointers[20];
  uint8_t Buffer[kMaxFrameLength];
};
inline constexpr uint32_t kPacketRecordHeader = 41;  // bytes before Buffer

// SendPacketToAdapter, SendPacketToMstcp, ReadPacket: the record follows the handle inline. A
// request may stop after Packet.Buffer[Length - 1].
struct ETH_REQUEST {
  uint32_t AdapterHandle;
  PacketRecord Packet;
};
inline constexpr uint32_t kEthRequestHeader = 4 + kPacketRecordHeader;

// SendPacketsToAdapter, SendPacketsToMstcp, ReadPackets: PacketsNumber whole records follow.
struct ETH_M_REQUEST {
  uint32_t AdapterHandle;
  uint32_t PacketsNumber;
  uint32_t PacketsSuccess;  // written by ReadPackets
  // PacketRecord Packets[PacketsNumber] follow
};

struct ADAPTER_MODE {
  uint32_t AdapterHandle;
  uint32_t Flags;
};

struct PACKET_OID_DATA {
  uint32_t AdapterHandle;
  uint32_t Oid;
  uint32_t Length;
  // uint8_t Data[Length] follows
};

struct TCP_AdapterList {
  uint32_t AdapterCount;
  uint8_t AdapterNameList[kMaxAdapters][256];
  uint32_t AdapterHandle[kMaxAdapters];
  uint32_t AdapterMediumList[kMaxAdapters];
  uint8_t CurrentAddress[kMaxAdapters][6];
  uint16_t MTU[kMaxAdapters];
};

struct RAS_LINK_INFO {
  uint32_t LinkSpeed;
  uint32_t MaximumTotalSize;
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
  uint32_t ProtocolBufferLength;
  uint8_t ProtocolBuffer[1024];
};

struct RAS_LINKS {
  uint32_t nNumberOfLinks;
  RAS_LINK_INFO RasLinks[kMaxRasLinks];
};

// SetPacketFilterTable: count, then count filters of kStaticFilterSize bytes. The driver writes
// only the time stamp and the four counters of each filter.
struct STATIC_FILTER_TABLE {
  uint32_t TableSize;
  // uint8_t Filters[TableSize][kStaticFilterSize] follow
};
inline constexpr uint32_t kStaticFilterStampOffset = 20;     // u32 seconds since 1980-01-01
inline constexpr uint32_t kStaticFilterCountersOffset = 24;  // four u32 counters

struct FWDRV_REDIRECT_FILTER {
  uint32_t AdapterHandle;
  uint32_t FilterId;
  uint32_t Flags;
  uint32_t SourceAddressType;
  uint32_t SourceAddress;
  uint32_t SourceMask;
  uint32_t DestAddressType;
  uint32_t DestAddress;
  uint32_t DestMask;
  uint16_t SourcePortLow;
  uint16_t SourcePortHigh;
  uint16_t DestPortLow;
  uint16_t DestPortHigh;
  uint8_t Protocol;
  uint32_t RedirectAddress;
  uint16_t RedirectPortLow;
  uint16_t RedirectPortHigh;
  uint8_t Reserved[128];
};

struct FWDRV_REDIRECTOR_FILTER_LIST {
  uint32_t AdapterHandle;
  uint32_t FiltersNumber;
  // FWDRV_REDIRECT_FILTER Filters[FiltersNumber] follow
};

struct FWDRV_REMOVE_REDIRECT {
  uint32_t AdapterHandle;
  uint32_t FilterId;
};

// QueryRedirectDestination and GetProxyPortInfo (FWDRV_QUERY_FORWARD_DEST) share this layout.
struct FWDRV_QUERY_FORWARD_DEST {
  uint32_t Address;
  uint16_t Port;
  uint32_t AnswerAddress;
  uint16_t AnswerPort;
  uint8_t Protocol;
};

struct IP_ADDRESS_V4 {
  uint32_t Type;  // 1 = address and mask, 2 = per-octet range
  uint32_t Address;
  uint32_t Mask;
};

struct PROXY_REDIRECTION_RULE {
  IP_ADDRESS_V4 ClientNetwork;
  uint16_t DestPort;
  uint32_t RedirectAddress;
  uint16_t RedirectPort;
};

struct NAT_PROVIDER {  // SetProviderToNAT
  uint32_t AdapterHandle;
  uint32_t PublicAddress;
  uint32_t DialUp;
};

struct NAT_CLIENT {  // SetClientToNAT
  uint32_t AdapterHandle;
  uint32_t DnsServer;
  uint32_t Unused;
};

struct PORT_NAT_DATA {
  uint8_t Protocol;
  uint32_t RemoteAddress;
  uint32_t PrivateAddress;
  uint16_t RemotePort;
  uint16_t PrivatePort;
  uint16_t PublicPort;  // host byte order
};

struct NAT_COUNT_DATA {
  uint64_t BytesToPublic;
  uint64_t BytesToPrivate;
};

struct SYN_PORT {
  uint16_t Port;
  uint32_t LevelValue[256];
  uint32_t LowerThreshold[256];
  uint32_t Lifetime[256];
  uint32_t SynAckRetries[256];
};

struct SYN_ATTACKER_DATA {
  uint32_t LevelValue;
  uint16_t Port;
};

struct FIREWALL_RULE {
  uint32_t Address;
  uint16_t Port;
};

struct LB_AdapterList {
  uint32_t Count;
  uint8_t AdapterAddress[kMaxAdapters][6];
  uint8_t GatewayAddress[kMaxAdapters][6];
  uint32_t PublicAddress[kMaxAdapters];
  uint32_t Networks[kMaxAdapters][16];
  uint32_t Masks[kMaxAdapters][16];
  uint32_t Weight[kMaxAdapters];
  uint32_t Available[kMaxAdapters];
};

#pragma pack(pop)

static_assert(sizeof(PacketRecord) == 1555);
static_assert(offsetof(PacketRecord, Buffer) == kPacketRecordHeader);
static_assert(sizeof(ETH_REQUEST) == 1559);
static_assert(sizeof(ETH_M_REQUEST) == 12);
static_assert(sizeof(ADAPTER_MODE) == 8);
static_assert(sizeof(PACKET_OID_DATA) == 12);
static_assert(sizeof(TCP_AdapterList) == 8708);
static_assert(offsetof(TCP_AdapterList, AdapterHandle) == 8196);
static_assert(offsetof(TCP_AdapterList, AdapterMediumList) == 8324);
static_assert(offsetof(TCP_AdapterList, CurrentAddress) == 8452);
static_assert(offsetof(TCP_AdapterList, MTU) == 8644);
static_assert(sizeof(RAS_LINK_INFO) == 1048);
static_assert(sizeof(RAS_LINKS) == 268292);
static_assert(sizeof(STATIC_FILTER_TABLE) == 4);
static_assert(sizeof(FWDRV_REDIRECT_FILTER) == kRedirectFilterSize);
static_assert(offsetof(FWDRV_REDIRECT_FILTER, Protocol) == 44);
static_assert(offsetof(FWDRV_REDIRECT_FILTER, RedirectPortLow) == 49);
static_assert(offsetof(FWDRV_REDIRECT_FILTER, Reserved) == 53);
static_assert(sizeof(FWDRV_REDIRECTOR_FILTER_LIST) == 8);
static_assert(sizeof(FWDRV_REMOVE_REDIRECT) == 8);
static_assert(sizeof(FWDRV_QUERY_FORWARD_DEST) == 13);
static_assert(sizeof(IP_ADDRESS_V4) == 12);
static_assert(sizeof(PROXY_REDIRECTION_RULE) == 20);
static_assert(sizeof(NAT_PROVIDER) == 12);
static_assert(sizeof(NAT_CLIENT) == 12);
static_assert(sizeof(PORT_NAT_DATA) == 15);
static_assert(sizeof(NAT_COUNT_DATA) == 16);
static_assert(sizeof(SYN_PORT) == 4098);
static_assert(offsetof(SYN_PORT, LowerThreshold) == 1026);
static_assert(sizeof(SYN_ATTACKER_DATA) == 6);
static_assert(sizeof(FIREWALL_RULE) == 6);
static_assert(sizeof(LB_AdapterList) == 4868);
static_assert(offsetof(LB_AdapterList, Available) == 4740);

}  // namespace zv::ndisapi
