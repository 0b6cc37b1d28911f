// The byte-range list of a "Range:" request header and the range stream built from it.
// Used by one connection on its worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mtserver/http_stream.h"

namespace zv {

// The fixed multipart boundary of answers with several ranges.
inline constexpr std::string_view HttpRangeBoundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";

// More ranges than this in one header make the header invalid (the whole file is sent):
// a list of many tiny ranges would cost far more to answer than the file itself.
inline constexpr std::size_t MaxHttpRanges = 64;

struct THttpRange {
  int64_t From;  // first byte, or -1 for a suffix range ("-N")
  int64_t To;    // last byte, -1 for an open end ("N-"); the length N for a suffix range
};

// A satisfiable range resolved against the whole size: first and last byte, inclusive.
struct THttpByteSpan {
  int64_t First;
  int64_t Last;
};

class THttpRangeList {
 public:
  // Parses "bytes=a-b, c-, -n" (unit in any case, blanks around items allowed). An invalid
  // header leaves the list empty, so the request is answered as if it had none.
  void InitFromString(std::string_view value);
  void Clear() { FRanges.clear(); }
  bool Valid() const { return !FRanges.empty(); }
  std::size_t Count() const { return FRanges.size(); }
  const std::vector<THttpRange>& Ranges() const { return FRanges; }

  // The ranges that can be served from a document of size whole, in request order.
  std::vector<THttpByteSpan> Resolve(int64_t whole) const;

  // True when the satisfiable ranges add up to more than the whole document (overlapping or
  // repeated ranges): such a list is answered as if there were none, with the whole document
  // once, instead of sending the same bytes many times over.
  bool ExceedsWhole(int64_t whole) const;

  // A stream over doc holding the body of the answer: the bytes of the single satisfiable
  // range, or the multipart/byteranges body when there are several. Nothing when no range
  // can be satisfied (doc is then released).
  std::unique_ptr<THttpDocStream> CreateRangeStream(std::unique_ptr<THttpDocStream> doc,
                                                    std::string_view contentType,
                                                    int64_t whole) const;

  // "first-last/whole" of the single satisfiable range, for "Content-Range: bytes ".
  std::string ContentRangeText(int64_t whole) const;

 private:
  std::vector<THttpRange> FRanges;
};

}  // namespace zv
