// Large TCP segments on the TAP side of the Linux back end (tap_backend.h).
//
// The TAP carries a virtio-net header in front of each frame and has TCP segmentation and
// checksum offloads on, so the host stack hands over (and takes) TCP segments of up to 64 KiB in
// one read (or write) instead of one per 1514-byte frame. The driver only ever sees finished
// Ethernet frames of at most MTU + 14 bytes with their checksums filled in:
//   - `SegmentFrame` cuts what the stack sent into such frames (and completes a checksum the
//     stack left partial);
//   - `TcpCoalescer` joins consecutive frames of one TCP flow that the driver indicates into one
//     large segment for the stack, as the kernel's receive offload would.
// Both keep every header field the kernel's own segmentation and receive offload keep, so what
// the stack sees and what leaves on the wire are the frames it would have seen without them.
//
// Not thread-safe: each object belongs to the back end's receive thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zv::platform::ndis {

// The virtio-net header the TAP reads and writes in front of every frame (TUNSETVNETHDRSZ), in
// the host's byte order. (<linux/virtio_net.h> is not C++: a field there is named "class".)
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;      // Ethernet + IP + TCP headers
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksum's sum starts
  uint16_t csum_offset = 0;  // where the checksum goes, from csum_start
};
inline constexpr size_t kVnetHeaderSize = sizeof(VnetHeader);
static_assert(kVnetHeaderSize == 10);
inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Called with each finished frame; the span is valid only during the call.
using FrameSink = std::function<void(std::span<const uint8_t> frame)>;

// Hands each finished frame of what the TAP gave (header, then the frame) to sink: the frame
// itself, with a partial checksum completed, or its segments when it is a large TCP segment.
// Each segment starts from the frame's own headers, whatever the sink did to the one before it.
// False (nothing handed over) for a frame whose header cannot be followed (an unknown
// segmentation type, a checksum position outside the frame). The frame may be changed.
bool SegmentFrame(const VnetHeader& header, std::span<uint8_t> frame, const FrameSink& sink);

// Joins consecutive TCP frames of a flow (same addresses, ports, acknowledgement, window and
// options; sequence numbers that follow on; only ACK, PSH set; checksums right) up to 64 KiB, a
// few flows at a time. Frames that cannot join (other protocols, control flags, pure acknowledgements) pass
// through at once, after what is held of their flow, so no flow is reordered.
class TcpCoalescer {
 public:
  // Called with the header and frame to write to the TAP.
  using Writer = std::function<void(const VnetHeader& header, std::span<const uint8_t> frame)>;
  // Called instead of the writer with a frame the coalescer held (joined or not): the keeper may
  // take it, leaving an empty vector (or one of its own, emptied) in its place.
  using Keeper = std::function<void(const VnetHeader& header, std::vector<uint8_t>& frame)>;
  static constexpr size_t kFlows = 8;
  static constexpr size_t kMaxSegment = 65535;

  explicit TcpCoalescer(Writer writer, Keeper keeper = {});
  // Takes one finished Ethernet frame.
  void Add(std::span<const uint8_t> frame);
  // Writes everything held.
  void Flush();

 private:
  struct Flow {
    std::vector<uint8_t> Frame;  // the joined frame (empty: slot free)
    size_t HeaderLength = 0;     // Ethernet + IP + TCP
    size_t SegmentSize = 0;      // payload of the first frame (the segment size to restore)
    uint32_t NextSequence = 0;
    int Segments = 0;
    uint64_t Age = 0;
  };
  void WriteFlow(Flow& flow);

  Writer FWriter;
  Keeper FKeeper;
  std::array<Flow, kFlows> FFlows;
  uint64_t FClock = 0;
};

}  // namespace zv::platform::ndis
