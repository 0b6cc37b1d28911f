#include "platform/net/http_cli_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vcl/ascii.h"
#include "platform/vcl/ascii_names.h"

namespace zv::platform {

namespace {

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `fn` for each trimmed element of a comma-separated list; empty elements are skipped.
template <typename Fn>
void ForEachListElement(std::string_view value, Fn fn) {
  while (true) {
    const size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The bytes of `w` that are zero flagged by their high bit: the lowest flag is exact (above a
// zero byte a 0x01 byte may be flagged too), and none is set when no byte is zero.
constexpr uint64_t ZeroBytes(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101u;
  return (w - ones) & ~w & (ones << 7);
}

// One walk of a header line, eight bytes at a time: false when it holds a CR or a NUL; else
// true with `colon` at its first colon (npos: none). For a line that was carried between reads;
// one that lies whole in a read is walked once with its end (TakeHeaderLine).
bool FindColonWithoutCRorNul(std::string_view line, size_t& colon) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr uint64_t ones = 0x0101010101010101u;
  const char* p = line.data();
  const size_t n = line.size();
  colon = std::string_view::npos;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\r' || p[i] == '\0') return false;
      if (p[i] == ':' && colon == std::string_view::npos) colon = i;
    }
    return true;
  }
  // The last word ends with the line and may overlap the one before: its bytes before `at`
  // held no colon when the colon is still looked for.
  for (size_t at = 0;; at += 8) {
    const bool last = at + 8 >= n;
    if (last) at = n - 8;
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    if ((ZeroBytes(w) | ZeroBytes(w ^ (ones * '\r'))) != 0) return false;
    if (colon == std::string_view::npos) {
      const uint64_t colons = ZeroBytes(w ^ (ones * ':'));
      if (colons != 0) colon = at + static_cast<size_t>(std::countr_zero(colons)) / 8;
    }
    if (last) return true;
  }
}

// Where a line of `p[0..count)` ends: the first LF (npos: none yet), with the first CR or NUL
// in `bad` (npos: none; one after the LF may be given, which the caller sees past the line's
// end) and its first colon in `colon` (npos: none; one after the LF is dropped), all in one
// walk, sixteen bytes at a time where the target has SSE2 (every x86-64 one).
// Inlined into its two callers: the bounds and the masks stay in registers.
[[gnu::always_inline]] inline size_t FindLineEnd(const char* p, size_t count, size_t& bad,
                                                size_t& colon) {
  constexpr size_t npos = std::string_view::npos;
  bad = npos;
  colon = npos;
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i lfs = _mm_set1_epi8('\n');
  const __m128i crs = _mm_set1_epi8('\r');
  const __m128i colons = _mm_set1_epi8(':');
  const __m128i nuls = _mm_setzero_si128();
  const auto lineEnds = [&](__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)));
  };
  const auto crsOrNuls = [&](__m128i v) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, crs), _mm_cmpeq_epi8(v, nuls))));
  };
  // The blocks up to the one with the first colon (most names end in the first)...
  for (; at + 16 <= count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const unsigned lf = lineEnds(v);
    const unsigned bads = crsOrNuls(v);
    const auto colonBits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colons)));
    if (bads != 0 && bad == npos) bad = at + static_cast<size_t>(std::countr_zero(bads));
    if (colonBits != 0) colon = at + static_cast<size_t>(std::countr_zero(colonBits));
    if (lf != 0) {
      const size_t end = at + static_cast<size_t>(std::countr_zero(lf));
      if (colon != npos && colon > end) colon = npos;
      return end;
    }
    if (colonBits != 0) {
      at += 16;
      break;
    }
  }
  // ... and those after it, which are not looked at for a colon.
  for (; at + 16 <= count; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const unsigned lf = lineEnds(v);
    const unsigned bads = crsOrNuls(v);
    if (bads != 0 && bad == npos) bad = at + static_cast<size_t>(std::countr_zero(bads));
    if (lf != 0) return at + static_cast<size_t>(std::countr_zero(lf));
  }
#endif
  for (; at < count; ++at) {
    const char c = p[at];
    if (c == '\n') return at;
    if ((c == '\r' || c == '\0') && bad == npos) bad = at;
    if (c == ':' && colon == npos) colon = at;
  }
  return npos;
}

// Longest decimal Content-Length accepted: 18 digits always fit in int64.
constexpr size_t MaxLengthDigits = 18;
// Longest chunk size accepted: 15 hexadecimal digits always fit in int64.
constexpr size_t MaxChunkSizeDigits = 15;

}  // namespace

const char* HttpParseErrorText(HttpParseError error) {
  switch (error) {
    case HttpParseError::None: return "no error";
    case HttpParseError::LineTooLong: return "response line too long";
    case HttpParseError::HeaderTooLarge: return "response header too large";
    case HttpParseError::BadStatusLine: return "invalid status line";
    case HttpParseError::BadHeaderLine: return "invalid header line";
    case HttpParseError::BadContentLength: return "invalid Content-Length";
    case HttpParseError::BadChunkSize: return "invalid chunk size";
    case HttpParseError::BadChunkEnd: return "chunk not followed by a line end";
    case HttpParseError::BadTransferCoding: return "invalid Transfer-Encoding";
    case HttpParseError::Truncated: return "response truncated";
    case HttpParseError::UnexpectedSwitch: return "unexpected protocol switch";
  }
  return "unknown error";
}

void HttpResponseParser::Reset(bool headRequest) {
  FState = State::WaitStatus;
  FError = HttpParseError::None;
  FHeadRequest = headRequest;
  FHeaderDone = false;
  FInterim = false;
  FLineCR = false;
  FLine.clear();
  FHeaderBytes = 0;
  FHeaderLines = 0;
  FInterimCount = 0;
  FStatusCode = 0;
  FReason.clear();
  FVersionMajor = 0;
  FVersionMinor = 0;
  ResetFraming();
  FFraming = Framing::None;
  FRemaining = 0;
}

void HttpResponseParser::ResetFraming() {
  FContentLength = -1;
  FHasTransferEncoding = false;
  FChunked = false;
  FConflictingFraming = false;
  FConnectionClose = false;
  FConnectionKeepAlive = false;
  FConnection.clear();
}

bool HttpResponseParser::KeepAlivePossible() const {
  if (FState == State::Error || !FHeaderDone || FConflictingFraming) return false;
  if (FFraming == Framing::Close || FConnectionClose) return false;
  if (FVersionMajor == 1 && FVersionMinor == 0) return FConnectionKeepAlive;
  return true;
}

bool HttpResponseParser::Fail(HttpParseError error) {
  FState = State::Error;
  FError = error;
  FLine.clear();
  return false;
}

// Takes one line ending in LF (an optional CR before it is dropped) from data[used..count).
// Returns true with `line` set when a whole line is available; false when more input is needed
// or the line broke the limit (then the state is Error). A line that spans Feed calls is kept in
// FLine; one that lies wholly inside `data` is returned without copying.
bool HttpResponseParser::TakeLine(const char* data, size_t count, size_t& used,
                                  std::string_view& line) {
  const char* start = data + used;
  const size_t avail = count - used;
  const void* lf = std::memchr(start, '\n', avail);
  if (lf == nullptr) {
    // One more byte than the limit is allowed for the CR that may end the line.
    if (FLine.size() + avail > MaxLineLength + 1) return Fail(HttpParseError::LineTooLong);
    FLine.append(start, avail);
    used = count;
    return false;
  }
  const size_t n = static_cast<const char*>(lf) - start;
  used += n + 1;
  if (FLine.empty()) {
    line = std::string_view(start, n);
  } else {
    if (FLine.size() + n > MaxLineLength + 1) return Fail(HttpParseError::LineTooLong);
    FLine.append(start, n);
    line = FLine;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > MaxLineLength) return Fail(HttpParseError::LineTooLong);
  return true;
}

// The end of a header line carried from an earlier read: walked again whole.
bool HttpResponseParser::TakeCarriedHeaderLine(const char* data, size_t count, size_t& used,
                                               std::string_view& line, size_t& colon, bool& clean) {
  if (!TakeLine(data, count, used, line)) return false;
  clean = FindColonWithoutCRorNul(line, colon);
  return true;
}

// TakeHeaderLine without a carried line (FLine empty, FLineEndFollows false).
[[gnu::always_inline]] inline bool HttpResponseParser::TakeFreshHeaderLine(
    const char* data, size_t count, size_t& used, std::string_view& line, size_t& colon,
    bool& clean) {
  const char* start = data + used;
  const size_t avail = count - used;
  size_t bad = 0;
  const size_t lf = FindLineEnd(start, avail, bad, colon);
  if (lf == std::string_view::npos) {
    // As TakeLine: one more byte than the limit is allowed for the CR that may end the line.
    if (avail > MaxLineLength + 1) return Fail(HttpParseError::LineTooLong);
    FLine.append(start, avail);
    used = count;
    return false;
  }
  used += lf + 1;
  size_t end = lf;
  if (end > 0 && start[end - 1] == '\r') --end;
  line = std::string_view(start, end);
  if (end > MaxLineLength) return Fail(HttpParseError::LineTooLong);
  clean = bad >= end;  // npos (none) too
  FLineEndFollows = end < lf;
  return true;
}

// TakeLine for a status, header or trailer line, which is also walked for a CR or NUL inside
// (`clean` false then) and for its first colon (`colon`, npos: none). A line that lies whole in
// `data` is walked once with its end; one carried from an earlier read is walked again whole.
inline bool HttpResponseParser::TakeHeaderLine(const char* data, size_t count, size_t& used,
                                               std::string_view& line, size_t& colon, bool& clean) {
  FLineEndFollows = false;
  if (!FLine.empty()) return TakeCarriedHeaderLine(data, count, used, line, colon, clean);
  return TakeFreshHeaderLine(data, count, used, line, colon, clean);
}

bool HttpResponseParser::HandleStatusLine(std::string_view line, bool clean) {
  // HTTP/d.d SP ddd [SP reason]
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !IsAsciiDigit(line[5]) || line[6] != '.' ||
      !IsAsciiDigit(line[7]) || line[8] != ' ' || !IsAsciiDigit(line[9]) || !IsAsciiDigit(line[10]) ||
      !IsAsciiDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    return Fail(HttpParseError::BadStatusLine);
  }
  if (line[5] != '1') return Fail(HttpParseError::BadStatusLine);
  const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (code < 100 || code > 599) return Fail(HttpParseError::BadStatusLine);
  if (!clean) return Fail(HttpParseError::BadStatusLine);  // a CR or NUL inside
  FVersionMajor = 1;
  FVersionMinor = line[7] - '0';
  FStatusCode = code;
  FReason.assign(line.size() > 13 ? line.substr(13) : std::string_view());
  FInterim = code < 200;
  // Framing fields belong to the response they came with; an interim one passes nothing on.
  ResetFraming();
  FState = State::Headers;
  FSink->OnResponseLine(line, true);
  return true;
}

inline bool HttpResponseParser::HandleHeaderLine(std::string_view line, size_t colon, bool clean) {
  if (IsAsciiBlank(line.front())) return Fail(HttpParseError::BadHeaderLine);  // obsolete folding
  // A CR or NUL anywhere refuses the line. The names acted on are compared whole, so a name with
  // other characters than a token's is never one of them and needs no walk of its own. Only
  // names of their three lengths are looked at (most lines are of none of them).
  if (!clean) return Fail(HttpParseError::BadHeaderLine);
  if ((colon == 14 || colon == 17 || colon == 10) && !HandleFramingLine(line, colon)) return false;
  FSink->OnResponseHeaderLine(line, colon);
  return true;
}

bool HttpResponseParser::HandleFramingLine(std::string_view line, size_t colon) {
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (AsciiEqualsLowerName(name, "content-length")) {
    // The usual value, one number, read without the list walk (the same outcome).
    if (!value.empty() && value.size() <= MaxLengthDigits &&
        std::all_of(value.begin(), value.end(), IsAsciiDigit)) {
      int64_t v = 0;
      for (char c : value) v = v * 10 + (c - '0');
      if (FContentLength >= 0 && FContentLength != v) return Fail(HttpParseError::BadContentLength);
      FContentLength = v;
      return true;
    }
    bool ok = true;
    bool number = false;
    ForEachListElement(value, [&](std::string_view item) {
      number = true;
      if (item.size() > MaxLengthDigits || !std::all_of(item.begin(), item.end(), IsAsciiDigit)) {
        ok = false;
        return;
      }
      int64_t v = 0;
      for (char c : item) v = v * 10 + (c - '0');
      if (FContentLength >= 0 && FContentLength != v) ok = false;
      FContentLength = v;
    });
    if (!ok || !number) return Fail(HttpParseError::BadContentLength);
  } else if (AsciiEqualsLowerName(name, "transfer-encoding")) {
    FHasTransferEncoding = true;
    bool ok = true;
    ForEachListElement(value, [&](std::string_view item) {
      if (FChunked) ok = false;  // chunked must be the last coding, applied once
      FChunked = AsciiEqualNoCase(item, "chunked");
    });
    if (!ok) return Fail(HttpParseError::BadTransferCoding);
  } else if (AsciiEqualsLowerName(name, "connection")) {
    FConnection.assign(value);
    if (AsciiEqualsLowerName(value, "keep-alive")) {
      FConnectionKeepAlive = true;  // the usual value, one token: no list walk (the same outcome)
      return true;
    }
    ForEachListElement(value, [&](std::string_view item) {
      if (AsciiEqualsLowerName(item, "close")) FConnectionClose = true;
      if (AsciiEqualsLowerName(item, "keep-alive")) FConnectionKeepAlive = true;
    });
  }
  return true;
}

bool HttpResponseParser::HandleHeaderEnd() {
  if (FInterim) {
    if (FStatusCode == 101) return Fail(HttpParseError::UnexpectedSwitch);
    if (++FInterimCount > MaxInterimResponses) return Fail(HttpParseError::HeaderTooLarge);
    FState = State::WaitStatus;
    return true;
  }
  FHeaderDone = true;
  if (FHeadRequest || FStatusCode == 204 || FStatusCode == 304) {
    FFraming = Framing::None;
  } else if (FHasTransferEncoding) {
    // Both framings at once: the chunks decide, and the connection is not trusted again.
    if (FContentLength >= 0) FConflictingFraming = true;
    FContentLength = -1;
    FFraming = FChunked ? Framing::Chunked : Framing::Close;
  } else if (FContentLength > 0) {
    FFraming = Framing::Length;
    FRemaining = static_cast<uint64_t>(FContentLength);
  } else if (FContentLength == 0) {
    FFraming = Framing::None;
  } else {
    FFraming = Framing::Close;
  }
  switch (FFraming) {
    case Framing::None: FState = State::Done; break;
    case Framing::Length: FState = State::LengthBody; break;
    case Framing::Chunked: FState = State::ChunkSize; break;
    case Framing::Close: FState = State::CloseBody; break;
  }
  FSink->OnResponseHeaderEnd();
  if (FState == State::Done) FSink->OnResponseComplete();
  return true;
}

bool HttpResponseParser::HandleChunkSizeLine(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  while (i < line.size() && HexValue(line[i]) >= 0) {
    if (i >= MaxChunkSizeDigits) return Fail(HttpParseError::BadChunkSize);
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
    ++i;
  }
  if (i == 0) return Fail(HttpParseError::BadChunkSize);
  while (i < line.size() && IsAsciiBlank(line[i])) ++i;
  if (i < line.size() && line[i] != ';') return Fail(HttpParseError::BadChunkSize);
  for (; i < line.size(); ++i) {
    if (line[i] == '\r' || line[i] == '\0') return Fail(HttpParseError::BadChunkSize);
  }
  if (size == 0) {
    FState = State::Trailers;
    FHeaderBytes = 0;
    FHeaderLines = 0;
  } else {
    FRemaining = size;
    FState = State::ChunkData;
  }
  return true;
}

void HttpResponseParser::Finish() {
  FState = State::Done;
  FSink->OnResponseComplete();
}

// The header lines that lie whole in data[used..count) are taken one after another in this loop
// (a back end's header usually comes in one read), each as Feed's switch would take it in the
// Headers state: the same limits, refusals and calls, without going back through the switch
// for each line. Leaves at the header's end, when the read ends (a cut line is carried in
// FLine), when the state changes, or on a refusal; false when Feed is to return.
bool HttpResponseParser::TakeWholeHeaderLines(const char* data, size_t count, size_t& used) {
  while (used < count) {
    std::string_view line;
    size_t colon = std::string_view::npos;
    bool clean = true;
    FLineEndFollows = false;
    if (!TakeFreshHeaderLine(data, count, used, line, colon, clean)) return false;
    FHeaderBytes += line.size() + 2;
    if (++FHeaderLines > MaxHeaderLines || FHeaderBytes > MaxHeaderBytes) {
      return Fail(HttpParseError::HeaderTooLarge);
    }
    if (line.empty()) return HandleHeaderEnd();
    if (!HandleHeaderLine(line, colon, clean)) return false;
    if (FState != State::Headers) return true;
  }
  return true;
}

size_t HttpResponseParser::Feed(const char* data, size_t count) {
  size_t used = 0;
  while (used < count) {
    switch (FState) {
      case State::Done:
      case State::Error:
        return used;

      case State::Headers:
        if (FLine.empty()) {
          if (!TakeWholeHeaderLines(data, count, used)) return used;
          break;
        }
        [[fallthrough]];
      case State::WaitStatus:
      case State::Trailers:
      case State::ChunkSize: {
        std::string_view line;
        size_t colon = std::string_view::npos;
        bool clean = true;
        if (FState != State::ChunkSize) {
          if (!TakeHeaderLine(data, count, used, line, colon, clean)) return used;
        } else if (!TakeLine(data, count, used, line)) {
          return used;
        }
        bool ok = true;
        if (FState == State::ChunkSize) {
          ok = HandleChunkSizeLine(line);
        } else {
          FHeaderBytes += line.size() + 2;
          if (++FHeaderLines > MaxHeaderLines || FHeaderBytes > MaxHeaderBytes) {
            ok = Fail(HttpParseError::HeaderTooLarge);
          } else if (FState == State::WaitStatus) {
            // Some servers send an empty line before the status line; tolerate a few.
            ok = line.empty() ? true : HandleStatusLine(line, clean);
          } else if (FState == State::Headers) {
            ok = line.empty() ? HandleHeaderEnd() : HandleHeaderLine(line, colon, clean);
          } else if (line.empty()) {
            Finish();
          } else if (!clean) {
            ok = Fail(HttpParseError::BadHeaderLine);  // a trailer line with a CR or NUL
          }
        }
        FLine.clear();
        if (!ok) return used;
        break;
      }

      case State::LengthBody:
      case State::ChunkData:
      case State::CloseBody: {
        size_t n = count - used;
        if (FState != State::CloseBody && FRemaining < n) n = static_cast<size_t>(FRemaining);
        const char* piece = data + used;
        used += n;
        if (FState != State::CloseBody) FRemaining -= n;
        bool more = FSink->OnResponseBody(piece, n);
        if (FState == State::LengthBody && FRemaining == 0) {
          Finish();
        } else if (FState == State::ChunkData && FRemaining == 0) {
          FState = State::ChunkDataEnd;
          FLineCR = false;
        }
        if (!more) return used;
        break;
      }

      case State::ChunkDataEnd: {
        const char c = data[used++];
        if (c == '\r' && !FLineCR) {
          FLineCR = true;
        } else if (c == '\n') {
          FState = State::ChunkSize;
        } else {
          Fail(HttpParseError::BadChunkEnd);
          return used;
        }
        break;
      }
    }
  }
  return used;
}

bool HttpResponseParser::FeedEnd() {
  if (FState == State::CloseBody) {
    Finish();
    return true;
  }
  if (FState == State::Done) return true;
  if (FState != State::Error) Fail(HttpParseError::Truncated);
  return false;
}

}  // namespace zv::platform
