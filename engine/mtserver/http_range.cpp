/*
 * Turns a "Range:" header into byte spans and builds the body that answers it. InitFromString
 * keeps the ranges as written, since open ends and suffixes need the document size. Resolve
 * applies that size, and the size check, the stream and the Content-Range text all go through it,
 * so they agree on which ranges can be served.
 */
#include "engine/mtserver/http_range.h"

#include "engine/mtserver/http_util.h"
#include "platform/vcl/ascii.h"

namespace zv {

namespace {

// Decimal digits only, at most 18 of them so the value fits a signed 64-bit integer.
bool ParseNumber(std::string_view s, int64_t& value) {
  if (s.empty() || s.size() > 18) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::string SpanText(const THttpByteSpan& span, int64_t whole) {
  return std::to_string(span.First) + "-" + std::to_string(span.Last) + "/" + std::to_string(whole);
}

}  // namespace

void THttpRangeList::InitFromString(std::string_view value) {
  FRanges.clear();
  value = platform::TrimBlanks(value);
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !platform::AsciiEqualNoCase(platform::TrimBlanks(value.substr(0, eq)), "bytes")) return;
  std::string_view rest = value.substr(eq + 1);
  // Collected apart from FRanges, which was cleared above, so each early return leaves the list
  // empty rather than half filled.
  std::vector<THttpRange> ranges;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = platform::TrimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return;
      const std::string_view a = platform::TrimBlanks(item.substr(0, dash));
      const std::string_view b = platform::TrimBlanks(item.substr(dash + 1));
      THttpRange r{};
      // "-500" is stored as From -1, To 500, and "500-" as From 500, To -1. "5-3" makes the whole
      // header invalid.
      if (a.empty()) {
        if (!ParseNumber(b, r.To)) return;
        r.From = -1;
      } else {
        if (!ParseNumber(a, r.From)) return;
        if (b.empty()) {
          r.To = -1;
        } else if (!ParseNumber(b, r.To) || r.To < r.From) {
          return;
        }
      }
      if (ranges.size() == MaxHttpRanges) return;
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  FRanges = std::move(ranges);
}

// For a size of 1000, "-200" gives 800-999, "-2000" gives 0-999 and "900-" gives 900-999. "1000-"
// and "-0" are dropped without affecting the other ranges, and an empty document yields no spans.
std::vector<THttpByteSpan> THttpRangeList::Resolve(int64_t whole) const {
  std::vector<THttpByteSpan> spans;
  for (const auto& r : FRanges) {
    if (whole <= 0) break;
    if (r.From < 0) {
      if (r.To == 0) continue;
      spans.push_back({r.To >= whole ? 0 : whole - r.To, whole - 1});
    } else {
      if (r.From >= whole) continue;
      spans.push_back({r.From, (r.To < 0 || r.To >= whole) ? whole - 1 : r.To});
    }
  }
  return spans;
}

// For a size of 100, "0-99,50-99" adds up to 150 and exceeds it; "0-49,50-99" adds up to exactly
// 100 and does not.
bool THttpRangeList::ExceedsWhole(int64_t whole) const {
  int64_t total = 0;
  for (const auto& span : Resolve(whole)) {
    total += span.Last - span.First + 1;
    if (total > whole) return true;
  }
  return false;
}

std::unique_ptr<THttpDocStream> THttpRangeList::CreateRangeStream(
    std::unique_ptr<THttpDocStream> doc, std::string_view contentType, int64_t whole) const {
  const std::vector<THttpByteSpan> spans = Resolve(whole);
  if (spans.empty()) return nullptr;
  auto stream = std::make_unique<THttpRangeStream>(std::move(doc));
  // A single span is sent as bare bytes without part headers, and contentType is not used.
  if (spans.size() == 1) {
    stream->AddSlice(spans[0].First, spans[0].Last - spans[0].First + 1);
    return stream;
  }
  bool first = true;
  for (const auto& span : spans) {
    // The line break before a boundary ends the preceding slice, so the first boundary goes
    // without one.
    std::string head = first ? "--" : "\r\n--";
    first = false;
    head.append(HttpRangeBoundary);
    head += "\r\nContent-Type: ";
    head.append(contentType);
    head += "\r\nContent-Range: bytes " + SpanText(span, whole) + "\r\n\r\n";
    stream->AddText(std::move(head));
    stream->AddSlice(span.First, span.Last - span.First + 1);
  }
  std::string tail = "\r\n--";
  tail.append(HttpRangeBoundary);
  tail += "--\r\n";
  stream->AddText(std::move(tail));
  return stream;
}

// Describes the first span only; with several, each part of the multipart body carries its own
// Content-Range line.
std::string THttpRangeList::ContentRangeText(int64_t whole) const {
  const std::vector<THttpByteSpan> spans = Resolve(whole);
  return spans.empty() ? std::string() : SpanText(spans[0], whole);
}

}  // namespace zv
