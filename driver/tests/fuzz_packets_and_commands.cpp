// Frames from the wire and commands from callers are outside input. Any bytes must parse, any
// checksum routine must stay inside the datagram, and any command must complete once with a
// bounded answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver_stages.h"
#include "driver/packet_parser.h"
#include "driver/zvndis.h"
#include "platform/ndis/memory_backend.h"

namespace {

using namespace zv;

// Turns fuzzer bytes into either a frame or a device command and traps when a result breaks a
// rule. Frames go to the parser and checksum routines on a local packet, and those forced to IPv4
// also pass through a complete driver. Commands go to that same driver, which lives for the whole
// process, so rules and mappings left by one input affect later ones.
void FuzzChains(const uint8_t* data, size_t size);

void FuzzFrame(const uint8_t* data, size_t size, bool forceIpv4) {
  driver::PacketBuffer packet{};
  const size_t length = size < ndisapi::kMaxFrameLength ? size : ndisapi::kMaxFrameLength;
  std::memcpy(packet.Record.Buffer, data, length);
  // Only a frame longer than 14 bytes has a version byte to set. The low nibble stays as fuzzed,
  // so 0x63 becomes 0x43 and odd header lengths still get through.
  if (forceIpv4 && length > 14) {
    packet.Record.Buffer[12] = 0x08;
    packet.Record.Buffer[13] = 0x00;
    packet.Record.Buffer[14] = static_cast<uint8_t>(0x40 | (packet.Record.Buffer[14] & 0x0F));
  }
  packet.Record.Length = static_cast<uint32_t>(length);
  if (forceIpv4) FuzzChains(packet.Record.Buffer, length);
  // A copy of the buffer beyond the frame; the comparison at the end traps if parsing or a
  // checksum routine wrote there.
  std::vector<uint8_t> after(packet.Record.Buffer + length,
                             packet.Record.Buffer + ndisapi::kMaxFrameLength);
  driver::ParsePacket(packet);
  // Each routine runs whatever protocol the frame holds, so each has to cope with packets that are
  // not its own.
  driver::RecomputeIpChecksum(packet);
  driver::RecomputeTcpChecksum(packet);
  driver::RecomputeUdpChecksum(packet);
  driver::RecomputeIcmpChecksum(packet);
  driver::RecomputeEmbeddedIpChecksum(packet);
  if (std::memcmp(after.data(), packet.Record.Buffer + length, after.size()) != 0)
    __builtin_trap();
}

// Member order matters: Stages takes the address of Nat, and Driver takes Layer and Stages, so
// each is built after what it uses and destroyed before it.
struct Bench {
  platform::ndis::NdisLayer Layer;
  platform::ndis::MemoryAdapter Eth0{"eth0", platform::ndis::NdisMedium::Medium802_3,
                                     {2, 0, 0, 0, 0, 1}};
  platform::ndis::MemoryProtocol Tcpip{"TCPIP"};
  driver::NatStages Nat;
  driver::DriverStages Stages{&Nat};
  driver::ZvNdis Driver{Layer, {}, &Stages};
  uint32_t Handle = 0;
  Bench() {
    Stages.Attach(Driver);
    driver::NatEngine& nat = Nat.Start(Driver);
    nat.SetFtpDataForwarding(&Stages);
    Stages.SetFtpPortRelease([&nat](uint16_t port) { nat.ReleaseFtpDataPort(port); });
    Driver.Start(false);
    Layer.AddMiniport(Eth0);
    Layer.RegisterProtocol(Tcpip);
    Tcpip.Open(Layer, "eth0");
    // Read only after Open, because front() needs a hook and a binding to exist.
    Handle = Driver.Hooks().front()->Bindings().front()->Handle();
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// A frame through both chains and a timer tick, against the tables earlier commands filled.
void FuzzChains(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  const size_t length = size < ndisapi::kMaxFrameLength ? size : ndisapi::kMaxFrameLength;
  bench.Eth0.IndicateReceive(std::span(data, length));
  bench.Tcpip.SendFrame("eth0", std::span(data, length));
  bench.Driver.RunSecondTimer();
  // Emptied after each input, since the bench outlives it and frames would otherwise pile up.
  bench.Eth0.TakeSent();
  bench.Tcpip.TakeReceived();
}

void FuzzCommand(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  if (size < 3) return;
  driver::DeviceCommand command;
  // The remainder is 0 to 52, and codes lie 4 apart: a first byte of 0x80 gives 128 % 53 = 22, so
  // First + 88.
  command.Code = ndisapi::code::First + 4u * (data[0] % 0x35u);
  // Two little-endian bytes times 8 give lengths from 0 to 524280 in steps of 8.
  command.OutputLength = static_cast<uint32_t>(data[1] | data[2] << 8) * 8u;
  command.Input.assign(data + 3, data + size);
  // Most commands name the adapter first: give the fuzzer the real handle half the time.
  if (command.Input.size() >= 4 && (data[0] & 0x80)) std::memcpy(command.Input.data(), &bench.Handle, 4);
  // Kept apart because command is moved from before the callback's check needs the length.
  const uint32_t outputLength = command.OutputLength;
  int completions = 0;
  bench.Driver.DeviceControl(std::move(command),
                             [&](uint32_t status, std::span<const uint8_t> output) {
                               ++completions;
                               if (output.size() > outputLength ||
                                   (status != ndisapi::STATUS_SUCCESS && !output.empty()))
                                 __builtin_trap();
                             });
  // Checked right after the call, so a command that completes late traps just like one that
  // completes twice.
  if (completions != 1) __builtin_trap();
  bench.Eth0.TakeSent();
  bench.Tcpip.TakeReceived();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte only picks the target and is not passed on: 3 gives a raw frame, 4 a forced
  // IPv4 frame and 5 a command.
  switch (data[0] % 3) {
    case 0: FuzzFrame(data + 1, size - 1, false); break;
    case 1: FuzzFrame(data + 1, size - 1, true); break;
    default: FuzzCommand(data + 1, size - 1); break;
  }
  return 0;
}
