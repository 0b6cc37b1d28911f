// Fuzz target: the request-path normaliser on arbitrary text. What it accepts must be a fixed
// point (normalising it again changes nothing), hold no dot segment in either form, and never be
// longer than the text it came from; a path the quick check takes as it is must come out of the
// full reading unchanged in both forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/request_path.h"

namespace {

bool HasDotSegment(const std::string& path) {
  for (const char* dot : {"/./", "/../"}) {
    if (path.find(dot) != std::string::npos) return true;
  }
  return path.ends_with("/.") || path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  zv::NormalisedRequestPath out;
  const bool normal = zv::IsNormalRequestPath(input);
  if (!zv::NormaliseRequestPath(input, out)) {
    if (normal) __builtin_trap();  // the quick check took a path the full reading refuses
    return 0;
  }
  if (normal && (out.Path != input || out.Match != input)) __builtin_trap();
  if (out.Path.size() > input.size() + 1 || HasDotSegment(out.Path) || HasDotSegment(out.Match))
    __builtin_trap();
  zv::NormalisedRequestPath again;
  if (!zv::NormaliseRequestPath(out.Path, again) || again.Path != out.Path || again.Match != out.Match)
    __builtin_trap();
  (void)zv::SkipPathSegments(out.Path, size % 5);
  std::string host;
  (void)zv::NormaliseRequestHost(input, host);
  return 0;
}
