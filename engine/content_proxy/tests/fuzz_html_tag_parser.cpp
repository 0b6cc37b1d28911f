// Response bodies are outside input: tokenize arbitrary bytes whole and in two pieces (which
// must give the same items), write every text back with entities, and take the body text the
// content-keyword check searches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/content_proxy/html_tag_parser.h"

namespace {

bool SameItem(const zv::THTMLItem& a, const zv::THTMLItem& b) {
  if (a.index() != b.index()) return false;
  if (const auto* tag = std::get_if<zv::THTMLTag>(&a)) {
    const auto& other = std::get<zv::THTMLTag>(b);
    if (tag->Raw() != other.Raw() || tag->Params.size() != other.Params.size()) return false;
    for (size_t i = 0; i < tag->Params.size(); ++i) {
      if (tag->Params[i].Raw() != other.Params[i].Raw()) return false;
    }
    return true;
  }
  return std::get<zv::THTMLText>(a).Raw() == std::get<zv::THTMLText>(b).Raw();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;

  zv::THTMLParser whole;
  whole.Feed(input);
  whole.FeedStop();
  zv::THTMLParser pieces;
  pieces.Feed(input.substr(0, cut));
  pieces.Feed(input.substr(cut));
  pieces.FeedStop();
  if (whole.parsed.size() != pieces.parsed.size()) __builtin_trap();
  for (size_t i = 0; i < whole.parsed.size(); ++i) {
    if (!SameItem(whole.parsed[i], pieces.parsed[i])) __builtin_trap();
    if (const auto* text = std::get_if<zv::THTMLText>(&whole.parsed[i])) {
      if (text->GetLine().size() < text->Line().size()) __builtin_trap();
    }
  }

  const std::string scanned = zv::ContentScanText(input);
  if (scanned.find('\0') != std::string::npos) __builtin_trap();
  if (!scanned.empty() && !scanned.ends_with("\r\n")) __builtin_trap();
  return 0;
}
