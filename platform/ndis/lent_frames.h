// Frames the back end lends to the parties it calls on its receive thread.
//
// The back end reads frames into memory of its own (a packet socket's receive ring, a TAP's read
// buffer, where it cuts a TAP's large segment into frames) and leaves that memory alone while it
// hands the frames on. For that time it names the memory a lent region: a frame that lies in one
// may be changed in place by the party it is handed to (the driver's stages translate it there
// instead of in a copy of their own), up to its length; anything longer needs a copy.
//
// Thread: each region is seen only by the thread that lends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zv::platform::ndis {

// Names [data, data + size) lent for its lifetime on the calling thread. Nested regions stack.
class LentRegion {
 public:
  LentRegion(const uint8_t* data, size_t size);
  ~LentRegion();
  LentRegion(const LentRegion&) = delete;
  LentRegion& operator=(const LentRegion&) = delete;

 private:
  bool FKept;
};

// True when the whole frame lies in a region the calling thread lends.
bool IsLentFrame(std::span<const uint8_t> frame);

}  // namespace zv::platform::ndis
