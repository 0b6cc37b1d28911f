#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <set>

#include "driver/tests/driver_fixture.h"

namespace zv::driver::test {
namespace {

namespace api = ndisapi;
namespace k = api::code;
using namespace platform::ndis;

// Answers every command of the stages with success, as an installed stage set would.
class RecordingStages : public TranslationStages {
 public:
  // Ignores the adapter, input and output and reports success with no bytes written. A refused
  // stage command therefore got its failure from the driver's own checks, not from here.
  bool RunCommand(uint32_t code, AdapterBinding*, std::span<const uint8_t>, std::span<uint8_t>,
                  uint32_t& bytes) override {
    Codes.insert(code);
    bytes = 0;
    return true;
  }
  // A set, so a code that is run several times with different lengths still counts once.
  std::set<uint32_t> Codes;
};

class CommandTableTest : public DriverFixture {
 protected:
  void SetUp() override { StartDriver({}, &Stages); }

  // The counter starts at 0, and the descriptor is non-blocking so that Signals can ask an event
  // that was never signalled without hanging the test.
  std::shared_ptr<NdisEvent> NewEvent() {
    return NdisEvent::FromDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  // Returns the signals since the previous call, because reading an eventfd also resets its
  // counter. Two signals followed by two calls give 2, then 0. On a zero counter the non-blocking
  // read fails, which is reported as 0.
  static uint64_t Signals(const std::shared_ptr<NdisEvent>& event) {
    uint64_t count = 0;
    return read(event->Descriptor(), &count, sizeof(count)) == sizeof(count) ? count : 0;
  }

  RecordingStages Stages;
};

// An input of the given size whose first word is the adapter handle (when it has room).
std::vector<uint8_t> InputOf(size_t size, uint32_t handle) {
  // Bytes past the handle stay zero. A size below 4 leaves the handle out, so a two-byte command
  // sees just zeros.
  std::vector<uint8_t> input(size, 0);
  if (size >= 4) std::memcpy(input.data(), &handle, 4);
  return input;
}

// Runs each code with its right lengths, then moves one length at a time by a single byte, so that
// a refusal points at that length.
TEST_F(CommandTableTest, EveryCodeAcceptsItsLengthsAndRefusesOthers) {
  const uint32_t pkt = sizeof(api::PacketRecord);
  // Code, the right input and output lengths, whether they must be exact (else "at least").
  const struct {
    uint32_t Code;
    uint32_t In, Out;
    // False means that a longer buffer is not tried; the buffer that is one byte short is refused
    // either way.
    bool ExactIn, ExactOut;
  } cases[] = {
      {k::GetVersion, 0, 4, false, false},
      {k::GetTcpipBoundAdaptersInfo, 0, 8708, false, false},
      {k::SendPacketToAdapter, 45, 0, false, false},
      {k::SendPacketToMstcp, 45, 0, false, false},
      {k::SetAdapterMode, 8, 0, false, false},
      {k::FlushAdapterPacketQueue, 4, 0, false, false},
      {k::SetPacketEvent, 8, 0, false, false},
      {k::SetWANEvent, 4, 0, false, false},
      {k::SetAdapterListChangeEvent, 4, 0, false, false},
      {k::GetAdapterPacketQueueSize, 4, 4, false, false},
      {k::GetAdapterMode, 8, 8, false, false},
      {k::GetPacketFilterTableSize, 0, 4, false, false},
      {k::GetRasLinks, 4, 268292, false, false},
      {k::SendPacketsToAdapter, 12 + pkt, 0, false, false},
      {k::SendPacketsToMstcp, 12 + pkt, 0, false, false},
      {k::SetRedirectFilter, 181, 0, true, false},
      {k::GetRedirectFiltersNum, 4, 4, true, true},
      {k::RemoveRedirectFilter, 8, 0, true, false},
      {k::QueryRedirectDestination, 13, 13, false, false},
      {k::SetProviderToNAT, 12, 0, true, false},
      {k::SetClientToNAT, 12, 0, true, false},
      {k::SetBlockedNATAddress, 12, 0, true, false},
      {k::RemoveBlockedNATAddress, 12, 0, true, false},
      {k::GetNATPortsTable, 1, 15, true, false},
      {k::GetNATPortsTableSize, 1, 4, true, true},
      {k::SetProxyRedirectionRule, 20, 0, true, false},
      {k::RemoveProxyRedirectionRule, 20, 0, true, false},
      {k::GetProxyPortInfo, 13, 13, false, false},
      {k::SetLogEvent, 4, 0, false, false},
      {k::GetNATCounters, 0, 16, false, false},
      {k::GetLogEntry, 0, 15, false, true},
      {k::SetSYNEvent, 4, 0, false, false},
      {k::GetSYNEntry, 0, 6, false, true},
      {k::SetSYNPort, 4098, 0, true, false},
      {k::StoreThreeWords, 12, 0, true, false},
      {k::SetFirewallRule, 6, 0, true, false},
      {k::RemoveFirewallRule, 6, 0, true, false},
      {k::StoreOneWord, 4, 0, true, false},
      {k::ResetFirewallPort, 2, 0, true, false},
      {k::SetProxyExclude, 4, 0, true, false},
      {k::RemoveProxyExclude, 4, 0, true, false},
      {k::RemoveSYNPort, 2, 0, true, false},
      {k::EnableWANLB, 4, 0, true, false},
      {k::AddWANLBConfiguration, 4868, 0, true, false},
  };
  const uint32_t handle = Eth0Handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Code);
    auto input = InputOf(c.In, handle);
    // Byte 4 is the low byte of the record count. Setting it to 1 matches the single record that
    // follows the 12-byte head.
    if (c.Code == k::SendPacketsToAdapter || c.Code == k::SendPacketsToMstcp) input[4] = 1;
    // The first word of these four is an event handle, not an adapter handle. Leaving the adapter
    // handle there would ask for a registration although no event is passed along.
    const bool globalEvent = c.Code == k::SetWANEvent || c.Code == k::SetAdapterListChangeEvent ||
                             c.Code == k::SetLogEvent || c.Code == k::SetSYNEvent;
    if (globalEvent) input.assign(c.In, 0);  // event handle 0: removes the registration
    EXPECT_EQ(Run(c.Code, input, c.Out), api::STATUS_SUCCESS);
    // Skipped for codes without input, where In - 1 would wrap around to 4294967295 bytes. The
    // output check below has the same guard.
    if (c.In > 0) {
      EXPECT_NE(Run(c.Code, InputOf(c.In - 1, handle), c.Out), api::STATUS_SUCCESS);
    }
    if (c.ExactIn) {
      EXPECT_NE(Run(c.Code, InputOf(c.In + 1, handle), c.Out), api::STATUS_SUCCESS);
    }
    if (c.Out > 0) {
      // Reuses the input that was just accepted, which leaves the output length as the one thing
      // wrong.
      EXPECT_NE(Run(c.Code, input, c.Out - 1), api::STATUS_SUCCESS);
    }
    if (c.ExactOut) {
      EXPECT_NE(Run(c.Code, input, c.Out + 1), api::STATUS_SUCCESS);
    }
  }
  // Codes outside the table, and the gap-free range's neighbours.
  for (uint32_t code : {k::First - 4, k::Last + 4, 0u, 0x830020C1u})
    EXPECT_NE(Run(code, {}, 64), api::STATUS_SUCCESS) << std::hex << code;
  // The filter list: input and output both exactly 8 + 181 x count.
  auto list = U32s({handle, 1});
  // One filter: 8 bytes of handle and count plus 181 make the 189 bytes used for input and output
  // below.
  list.resize(8 + 181, 0);
  EXPECT_EQ(Run(k::GetRedirectFiltersList, list, 189), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::GetRedirectFiltersList, list, 190), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::GetRedirectFiltersList, list, 188), api::STATUS_SUCCESS);
  // A count of 2 calls for 8 + 2 x 181 = 370 bytes, so the unchanged 189 no longer fit.
  list[4] = 2;
  EXPECT_NE(Run(k::GetRedirectFiltersList, list, 189), api::STATUS_SUCCESS);
  // Every command of the stages reached them once its lengths were right.
  EXPECT_EQ(Stages.Codes.size(), 26u);
}

TEST_F(CommandTableTest, CommandsThatNameAnAdapterRefuseUnknownHandles) {
  // One past the handle of eth0, the one adapter bound here. The lengths used below satisfy each
  // code, so the handle is what gets refused.
  const uint32_t stale = Eth0Handle() + 1;
  for (uint32_t code : {k::SetAdapterMode, k::GetAdapterMode, k::FlushAdapterPacketQueue,
                        k::GetAdapterPacketQueueSize, k::SetRedirectFilter, k::GetRasLinks})
    EXPECT_NE(Run(code, InputOf(code == k::SetRedirectFilter ? 181 : 8, stale), 268292),
              api::STATUS_SUCCESS)
        << std::hex << code;
  // SetProviderToNAT and SetClientToNAT take 0 as "no adapter".
  EXPECT_EQ(Run(k::SetProviderToNAT, InputOf(12, 0), 0), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::SetProviderToNAT, InputOf(12, stale), 0), api::STATUS_SUCCESS);
}

TEST_F(CommandTableTest, WithoutTranslationStagesTheirCommandsFail) {
  // SetUp has already started a driver with stages; it has to go before one without them can
  // start. The framework calls TearDown again after the test, so the fixture's version must bear
  // running twice.
  TearDown();
  Driver.reset();
  StartDriver();
  EXPECT_NE(Run(k::GetNATCounters, {}, 16), api::STATUS_SUCCESS);
  // The driver answers this code itself, which shows that it is running and that the failure above
  // comes from the absent stages.
  EXPECT_EQ(Run(k::GetVersion, {}, 4), api::STATUS_SUCCESS);
}

TEST_F(CommandTableTest, VersionModeAndQueue) {
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::GetVersion, {}, 4, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 0x00083000u);
  const uint32_t h = Eth0Handle();
  ASSERT_EQ(Run(k::SetAdapterMode, U32s({h, 0x40}), 0), api::STATUS_SUCCESS);
  ASSERT_EQ(Run(k::GetAdapterMode, U32s({h, 0}), 8, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(out, U32s({h, 0x40}));
  ASSERT_EQ(Run(k::GetAdapterPacketQueueSize, U32s({h}), 4, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 0u);
  // The queue was just reported empty, and a read is then expected to fail.
  EXPECT_NE(Run(k::ReadPacket, U32s({h}), sizeof(api::ETH_REQUEST)), api::STATUS_SUCCESS);
  // The last close resets the mode to 0.
  Driver->OpenDevice();
  // With two opens, the first close leaves the device in use and the mode stays 0x40; the second
  // close is the last one and clears it.
  Driver->OpenDevice();
  Driver->CloseDevice();
  ASSERT_EQ(Run(k::GetAdapterMode, U32s({h, 0}), 8, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 4), 0x40u);
  Driver->CloseDevice();
  ASSERT_EQ(Run(k::GetAdapterMode, U32s({h, 0}), 8, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 4), 0u);
}

TEST_F(CommandTableTest, AdapterListNamesTheHookedAdaptersAndSignalsChanges) {
  auto event = NewEvent();
  // The word 1 is merely a nonzero handle; the event itself travels beside the input.
  ASSERT_EQ(Run(k::SetAdapterListChangeEvent, U32s({1}), 0, nullptr, event), api::STATUS_SUCCESS);
  MemoryAdapter wan("ppp0", NdisMedium::MediumWan, {0, 0, 0, 0, 0, 0}, 1500);
  Layer.AddMiniport(wan);
  ASSERT_TRUE(Tcpip.Open(Layer, "ppp0"));
  // Opening the binding is what changes the list. This read also clears the counter, so the check
  // after Close sees that one signal alone.
  EXPECT_EQ(Signals(event), 1u);

  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::GetTcpipBoundAdaptersInfo, {}, 8708, &out), api::STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 8708u);
  api::TCP_AdapterList list;
  std::memcpy(&list, out.data(), sizeof(list));
  ASSERT_EQ(list.AdapterCount, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.AdapterNameList[0]), "ppp0");  // newest first
  EXPECT_STREQ(reinterpret_cast<const char*>(list.AdapterNameList[1]), "eth0");
  EXPECT_EQ(list.AdapterHandle[1], Eth0Handle());
  // 3 is the NDIS number of the WAN medium.
  EXPECT_EQ(list.AdapterMediumList[0], 3u);
  EXPECT_EQ(std::vector<uint8_t>(list.CurrentAddress[1], list.CurrentAddress[1] + 6),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(list.MTU[1], 1500);

  // A WAN line-up: the protocol sees the decremented size, the link is listed once.
  auto wanEvent = NewEvent();
  ASSERT_EQ(Run(k::SetWANEvent, U32s({7}), 0, nullptr, wanEvent), api::STATUS_SUCCESS);
  Tcpip.SetWanLocalAddress({0x20, 0x41, 1, 2, 3, 4});
  WanLineUp lineUp;
  lineUp.LinkSpeed = 576;
  lineUp.MaximumTotalSize = 1500;
  std::memcpy(lineUp.RemoteAddress, "\x20\x41\x09\x09\x09\x09", 6);
  // Longer than a link record keeps: of these 2000 bytes, the link reports 1024 below.
  lineUp.ProtocolBuffer.assign(2000, 0xAB);
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &lineUp);
  // The same remote address comes up a second time. The event is signalled for both line-ups, yet
  // the link list still holds one entry.
  WanLineUp again = lineUp;
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &again);
  EXPECT_EQ(Signals(wanEvent), 2u);
  const uint32_t wanHandle = list.AdapterHandle[0];
  ASSERT_EQ(Run(k::GetRasLinks, U32s({wanHandle}), 268292, &out), api::STATUS_SUCCESS);
  auto links = std::make_unique<api::RAS_LINKS>();
  std::memcpy(links.get(), out.data(), sizeof(*links));
  ASSERT_EQ(links->nNumberOfLinks, 1u);
  EXPECT_EQ(links->RasLinks[0].LinkSpeed, 576u);
  EXPECT_EQ(links->RasLinks[0].ProtocolBufferLength, 1024u);
  EXPECT_EQ(links->RasLinks[0].LocalAddress[5], 4);
  // The output must have room for the whole structure even though one link is listed.
  EXPECT_NE(Run(k::GetRasLinks, U32s({wanHandle}), 268291), api::STATUS_SUCCESS);

  WanLineDown lineDown;
  std::memcpy(lineDown.RemoteAddress, lineUp.RemoteAddress, 6);
  // The same local address that was set before the line-up; together with the remote address it
  // names the link to remove.
  std::memcpy(lineDown.LocalAddress, "\x20\x41\x01\x02\x03\x04", 6);
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_DOWN, &lineDown);
  ASSERT_EQ(Run(k::GetRasLinks, U32s({wanHandle}), 268292, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 0u);

  Tcpip.Close(Layer, "ppp0");
  EXPECT_EQ(Signals(event), 1u);
  EXPECT_NE(Run(k::GetAdapterMode, U32s({wanHandle, 0}), 8), api::STATUS_SUCCESS);
  // The adapter is a local of this test while the layer belongs to the fixture, so it must be
  // taken out before it is destroyed.
  Layer.RemoveMiniport(wan);
}

TEST_F(CommandTableTest, EventRegistrationNeedsAnEventfd) {
  // An open descriptor of the wrong kind, so the refusal rests on what it is and not on its being
  // closed.
  const int notEvent = dup(STDERR_FILENO);
  EXPECT_EQ(NdisEvent::FromDescriptor(notEvent), nullptr);
  auto event = NewEvent();
  // Registers first, so that the failing call below has something to clear.
  ASSERT_EQ(Run(k::SetWANEvent, U32s({1}), 0, nullptr, event), api::STATUS_SUCCESS);
  // A handle word without an event fails and leaves none registered.
  EXPECT_NE(Run(k::SetWANEvent, U32s({1}), 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Driver->GlobalEventOf(GlobalEvent::Wan), nullptr);
  ASSERT_EQ(Run(k::SetWANEvent, U32s({1}), 0, nullptr, event), api::STATUS_SUCCESS);
  ASSERT_EQ(Run(k::SetWANEvent, U32s({0}), 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Driver->GlobalEventOf(GlobalEvent::Wan), nullptr);
}

TEST_F(CommandTableTest, StaticFilterTableIsStampedAndBoundedByItsInput) {
  auto table = U32s({2});
  // Two filters of 116 bytes after the count, 236 bytes in all. The 0x5A filling tells bytes the
  // driver leaves alone from those it stamps or zeroes.
  table.resize(4 + 2 * 116, 0x5A);
  EXPECT_NE(Run(k::SetPacketFilterTable, std::vector<uint8_t>(table.begin(), table.end() - 1), 0),
            api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::SetPacketFilterTable, U32s({0}), 0), api::STATUS_SUCCESS);
  // Claims 4294967295 filters while the input has room for one.
  auto huge = U32s({0xFFFFFFFF});
  huge.resize(4 + 116, 0);
  EXPECT_NE(Run(k::SetPacketFilterTable, huge, 0), api::STATUS_SUCCESS);
  Now = 4242;
  ASSERT_EQ(Run(k::SetPacketFilterTable, table, 0), api::STATUS_SUCCESS);
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::GetPacketFilterTableSize, {}, 4, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 2u);
  EXPECT_NE(Run(k::GetPacketFilterTable, {}, 235), api::STATUS_SUCCESS);
  ASSERT_EQ(Run(k::GetPacketFilterTable, {}, 236, &out), api::STATUS_SUCCESS);
  // The filters start at bytes 4 and 120. In each, the word at 20 takes the time of the set and
  // the four words at 24 to 36 are zeroed, while bytes 0 and 40 keep their filling.
  for (size_t f = 0; f < 2; ++f) {
    const size_t at = 4 + f * 116;
    EXPECT_EQ(U32At(out, at + 20), 4242u);
    for (size_t w = 24; w < 40; w += 4) EXPECT_EQ(U32At(out, at + w), 0u);
    EXPECT_EQ(out[at], 0x5A);
    EXPECT_EQ(out[at + 40], 0x5A);
  }
  ASSERT_EQ(Run(k::ResetPacketFilterTable, {}, 0), api::STATUS_SUCCESS);
  // After the reset four bytes are enough, as the table is just its count of 0.
  ASSERT_EQ(Run(k::GetPacketFilterTable, {}, 4, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 0), 0u);
}

TEST_F(CommandTableTest, PacketRecordsTravelInlineAndAreBounded) {
  const uint32_t h = Eth0Handle();
  const auto frame = Ipv4Frame(UdpSegment(9));
  auto request = U32s({h, 0, 0});  // handle, link (8 bytes)
  request.resize(4 + 8, 0);
  auto header = U32s({ndisapi::PACKET_FLAG_ON_SEND, static_cast<uint32_t>(frame.size()), 0});
  request.insert(request.end(), header.begin(), header.end());
  // Zeroes the rest of the record header so that the frame starts right behind it.
  request.resize(4 + api::kPacketRecordHeader, 0);
  request.insert(request.end(), frame.begin(), frame.end());
  ASSERT_EQ(Run(k::SendPacketToAdapter, request, 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Eth0.TakeSent().at(0), frame);
  // The flag in the record still says "on send"; the command code alone decides which way the
  // frame goes.
  ASSERT_EQ(Run(k::SendPacketToMstcp, request, 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Tcpip.TakeReceived().at(0), frame);
  // A length past the input, or past 1514, is refused.
  EXPECT_NE(Run(k::SendPacketToAdapter, std::vector<uint8_t>(request.begin(), request.end() - 1),
                0),
            api::STATUS_SUCCESS);
  auto tooLong = request;
  const uint32_t length = 1515;
  // The length lies 12 bytes into the record, after the 8-byte link and the flags, and the record
  // follows the 4-byte handle. The input is then grown to hold all 1515 bytes, leaving the 1514
  // limit as the reason to refuse.
  std::memcpy(tooLong.data() + 4 + 12, &length, 4);
  tooLong.resize(4 + api::kPacketRecordHeader + 1515, 0);
  EXPECT_NE(Run(k::SendPacketToAdapter, tooLong, 0), api::STATUS_SUCCESS);
  // The first frame was already taken above, so an empty list shows that neither refused request
  // sent anything.
  EXPECT_TRUE(Eth0.TakeSent().empty());

  // Several records: the count is bounded by the records the input holds.
  std::vector<uint8_t> many = U32s({h, 2, 0});
  // In a batch each record takes its full fixed size whatever its frame length, so the short one
  // is copied into a zeroed full record, without the handle.
  std::vector<uint8_t> record(sizeof(api::PacketRecord), 0);
  std::memcpy(record.data(), request.data() + 4, request.size() - 4);
  // The count says 2 but one record is present, which is refused; adding the second makes the same
  // request valid.
  many.insert(many.end(), record.begin(), record.end());
  EXPECT_NE(Run(k::SendPacketsToAdapter, many, 0), api::STATUS_SUCCESS);
  many.insert(many.end(), record.begin(), record.end());
  ASSERT_EQ(Run(k::SendPacketsToAdapter, many, 0), api::STATUS_SUCCESS);
  EXPECT_EQ(Eth0.TakeSent().size(), 2u);
  std::memcpy(many.data() + 4, "\xff\xff\xff\xff", 4);
  EXPECT_NE(Run(k::SendPacketsToMstcp, many, 0), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::ReadPackets, many, static_cast<uint32_t>(many.size())), api::STATUS_SUCCESS);
}

TEST_F(CommandTableTest, PassThroughReachesTheAdapterUnadjustedAndMayCompleteLater) {
  const uint32_t h = Eth0Handle();
  // Handle, OID, data length and data: 12 bytes of head plus 4 of data give the 16-byte output,
  // where the adapter's answer replaces the data.
  auto query = U32s({h, OID_GEN_MAXIMUM_FRAME_SIZE, 4, 0});
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(k::PktvecRequestQuery, query, 16, &out), api::STATUS_SUCCESS);
  EXPECT_EQ(out, U32s({h, OID_GEN_MAXIMUM_FRAME_SIZE, 4, 1500}));

  const uint32_t requests = Eth0.RequestCount();
  EXPECT_NE(Run(k::PktvecRequestQuery, U32s({h, 1, 8, 0, 0}), 24), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::PktvecRequestQuery, U32s({h, 1, 8}), 12), api::STATUS_SUCCESS);
  // In 32 bits 0xFFFFFFF8 + 12 wraps to 4, which would seem to fit a 16-byte buffer, so the length
  // must be checked without that wrap.
  EXPECT_NE(Run(k::PktvecRequestQuery, U32s({h, 1, 0xFFFFFFF8, 0}), 16), api::STATUS_SUCCESS);
  EXPECT_NE(Run(k::PktvecRequestQuery, U32s({h + 1, OID_GEN_MAXIMUM_FRAME_SIZE, 4, 0}), 16),
            api::STATUS_SUCCESS);
  // An unchanged count shows that the four requests above were refused before reaching the
  // adapter.
  EXPECT_EQ(Eth0.RequestCount(), requests);
  // An OID the adapter does not know: the adapter's failure is the one failure status.
  EXPECT_EQ(Run(k::PktvecRequestQuery, U32s({h, 0x0102FFFF, 4, 0}), 16),
            api::STATUS_INVALID_PARAMETER);

  // A set that the adapter answers later.
  Eth0.SetPendRequests(true);
  // A value the completion does not deliver, so finding it still there after DeviceControl returns
  // proves that the command is pending.
  uint32_t status = 0xFFFFFFFF;
  DeviceCommand set;
  set.Code = k::PktvecRequestSet;
  set.Input = U32s({h, 0x00010118, 4, 0x1234});
  set.OutputLength = 16;
  // The callback writes to locals of this test, so the request has to be completed before the test
  // ends, as CompletePendingRequests does below.
  Driver->DeviceControl(std::move(set), [&](uint32_t s, std::span<const uint8_t> o) {
    status = s;
    out.assign(o.begin(), o.end());
  });
  EXPECT_EQ(status, 0xFFFFFFFFu);
  EXPECT_EQ(Eth0.CompletePendingRequests(), 1u);
  EXPECT_EQ(status, api::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 8), 4u);
  // The adapter received the four data bytes without the 12-byte head.
  EXPECT_EQ(Eth0.Oid(0x00010118), U32s({0x1234}));
}

}  // namespace
}  // namespace zv::driver::test

namespace zv::driver::test {
namespace {

// Has no SetUp of its own, so the test can start the driver with its own parameters.
class AdapterLimitTest : public DriverFixture {};

TEST_F(AdapterLimitTest, NewBindingsStartInStartupModeAndTheListStopsAt32) {
  DriverParameters parameters;
  parameters.StartupMode = 0x20;
  StartDriver(parameters);
  std::vector<std::unique_ptr<MemoryAdapter>> adapters;
  // Eight more than the list can hold. With the newest first, entries 0 to 31 are veth39 down to
  // veth8.
  for (int i = 0; i < 40; ++i) {
    adapters.push_back(std::make_unique<MemoryAdapter>(
        "veth" + std::to_string(i), NdisMedium::Medium802_3,
        std::array<uint8_t, 6>{2, 1, 0, 0, 0, static_cast<uint8_t>(i)}));
    Layer.AddMiniport(*adapters.back());
    ASSERT_TRUE(Tcpip.Open(Layer, adapters.back()->Name()));
  }
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(ndisapi::code::GetTcpipBoundAdaptersInfo, {}, 8708, &out),
            ndisapi::STATUS_SUCCESS);
  ndisapi::TCP_AdapterList list;
  std::memcpy(&list, out.data(), sizeof(list));
  // The count gives the entries listed, not the adapters bound, so a reader that trusts it stays
  // within the arrays.
  EXPECT_EQ(list.AdapterCount, 32u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.AdapterNameList[0]), "veth39");
  // The last listed adapter never had its mode set, so 0x20 can only come from the startup
  // parameter.
  ASSERT_EQ(Run(ndisapi::code::GetAdapterMode, U32s({list.AdapterHandle[31], 0}), 8, &out),
            ndisapi::STATUS_SUCCESS);
  EXPECT_EQ(U32At(out, 4), 0x20u);
  // The layer outlives this vector, so the adapters leave it before they are destroyed.
  for (auto& adapter : adapters) Layer.RemoveMiniport(*adapter);
}

}  // namespace
}  // namespace zv::driver::test
