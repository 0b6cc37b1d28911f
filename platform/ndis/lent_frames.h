// Frames the back end lends to the parties it calls on its receive thread.
//
// The back end reads frames into memory of its own (a packet socket's receive ring, a TAP's read
// buffer, the frame it cut from a TAP's large segment) and leaves that memory alone while it
// hands the frames on. For that time it names the memory a lent region: a frame that lies in one
// may be changed in place by the party it is handed to (the driver's stages translate it there
// instead of in a copy of their own), up to its length; anything longer needs a copy.
//
// Some memory stays as it is longer: the receive ring's blocks go back to the kernel, and the
// frames cut from a TAP's segments are overwritten, only after the back end has flushed what it
// holds for the TAPs and interfaces. Frames lent until that flush may be held by reference by what
// the back end writes out (tcp_offload.h joins them into one segment without copying them).
//
// Thread: each region is seen only by the thread that lends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zv::platform::ndis {

// How long lent memory stays as it is.
enum class Lending {
  WhileLent,   // while the region lasts
  UntilFlush,  // until the back end's next flush of its writes and sends, also after the region
};

// Names [data, data + size) lent for its lifetime on the calling thread. Nested regions stack.
class LentRegion {
 public:
  LentRegion(const uint8_t* data, size_t size, Lending lending = Lending::WhileLent);
  ~LentRegion();
  LentRegion(const LentRegion&) = delete;
  LentRegion& operator=(const LentRegion&) = delete;

 private:
  bool FKept;
};

// True when the whole frame lies in a region the calling thread lends.
bool IsLentFrame(std::span<const uint8_t> frame);
// True when the whole frame lies in a region the calling thread lends until its next flush, so
// it may be referred to, unchanged, until then.
bool IsLentUntilFlush(std::span<const uint8_t> frame);

}  // namespace zv::platform::ndis
