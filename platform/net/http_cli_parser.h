// Resumable, bounded parser of one HTTP/1.x response at a time, as the asynchronous HTTP
// client receives it: status line, header lines, then a body framed by Content-Length, by
// chunked transfer coding or by the end of the connection. Bytes may arrive in any split; the
// parser keeps at most one line (MaxLineLength) between calls and hands body bytes on without
// copying. Not thread-safe: one parser belongs to one client on one loop.
//
//   WaitStatus --status line--> Headers --empty line--> (interim 1xx: back to WaitStatus)
//                                                   \--> Body* or Done
//   Body*: LengthBody | ChunkSize -> ChunkData -> ChunkDataEnd -> ... -> Trailers | CloseBody
//   Done: the response is complete; Error: the input broke a rule (see Error()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::platform {

// What the parser tells its owner while it consumes input.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;
  // Every status line (interim 1xx ones too; statusLine set) and every header line, without
  // its line end (a header line through OnResponseHeaderLine).
  virtual void OnResponseLine(std::string_view line, bool statusLine) = 0;
  // A header line with the position of its first colon (npos without one), so that the owner
  // need not look for it again; by default the line goes to OnResponseLine.
  virtual void OnResponseHeaderLine(std::string_view line, size_t colon) {
    (void)colon;
    OnResponseLine(line, false);
  }
  // The header of the final (non-1xx) response is complete.
  virtual void OnResponseHeaderEnd() = 0;
  // A piece of the (de-chunked) body. Returns false to make the parser stop after this piece;
  // the caller keeps the unconsumed rest and feeds it later.
  virtual bool OnResponseBody(const char* data, size_t count) = 0;
  // The body (or the header of a response without body) is complete.
  virtual void OnResponseComplete() = 0;
};

enum class HttpParseError {
  None,
  LineTooLong,        // status, header, chunk-size or trailer line over MaxLineLength
  HeaderTooLarge,     // more than MaxHeaderBytes or MaxHeaderLines in one header
  BadStatusLine,      // not "HTTP/d.d ddd[ reason]"
  BadHeaderLine,      // obsolete line folding or a bare CR inside a line
  BadContentLength,   // not a decimal number, too large, or conflicting values
  BadChunkSize,       // not hexadecimal, too large, or garbage after it
  BadChunkEnd,        // chunk data not followed by the line end
  BadTransferCoding,  // a transfer coding other than chunked where a length is required
  Truncated,          // the connection ended before the response was complete
  UnexpectedSwitch,   // 101 Switching Protocols, which the client never asks for
};

const char* HttpParseErrorText(HttpParseError error);

class HttpResponseParser {
 public:
  // Limits of the bounded parse. A line includes neither CR nor LF.
  static constexpr size_t MaxLineLength = 8192;
  static constexpr size_t MaxHeaderBytes = 65536;
  static constexpr size_t MaxHeaderLines = 256;
  static constexpr size_t MaxInterimResponses = 16;

  enum class State {
    WaitStatus,
    Headers,
    LengthBody,
    ChunkSize,
    ChunkData,
    ChunkDataEnd,
    Trailers,
    CloseBody,
    Done,
    Error,
  };

  // How the body of the current response is delimited.
  enum class Framing { None, Length, Chunked, Close };

  explicit HttpResponseParser(HttpResponseSink& sink) : FSink(&sink) {}
  // Without a sink until SetSink (a parser kept in a group that is lent to its owner).
  HttpResponseParser() = default;
  void SetSink(HttpResponseSink& sink) { FSink = &sink; }

  // Prepares for the response to a new request. A HEAD request gets a header and no body.
  void Reset(bool headRequest);

  // Consumes bytes; returns how many were used. Fewer than `count` means the sink asked to stop,
  // the response is complete (the rest belongs to no response of ours) or an error happened.
  size_t Feed(const char* data, size_t count);

  // The peer closed the connection. Completes a body delimited by the close; anything else
  // still expected becomes the Truncated error. Returns true when the response is complete.
  bool FeedEnd();

  State GetState() const { return FState; }
  bool Complete() const { return FState == State::Done; }
  bool Failed() const { return FState == State::Error; }
  HttpParseError Error() const { return FError; }
  // True once the final header has been read (the owner may look at the values below).
  bool HeaderDone() const { return FHeaderDone; }

  int StatusCode() const { return FStatusCode; }
  const std::string& ReasonPhrase() const { return FReason; }
  int VersionMajor() const { return FVersionMajor; }
  int VersionMinor() const { return FVersionMinor; }
  Framing BodyFraming() const { return FFraming; }
  // The Content-Length value, -1 when none came (or a chunked coding overrides it).
  int64_t ContentLength() const { return FContentLength; }
  // The last Connection value ("close", "keep-alive", ...), as received.
  const std::string& ConnectionValue() const { return FConnection; }
  // While the sink has a status or header line: whether its CR LF follows it where it lies
  // (line.data()[line.size()] and the byte after it may be read then, and are CR and LF).
  bool LineEndFollows() const { return FLineEndFollows; }
  // Whether this response lets the connection carry another request: framed by length or
  // chunks, HTTP/1.1 without "close" or HTTP/1.0 with "keep-alive", no conflicting framing.
  bool KeepAlivePossible() const;

 private:
  bool TakeLine(const char* data, size_t count, size_t& used, std::string_view& line);
  bool TakeHeaderLine(const char* data, size_t count, size_t& used, std::string_view& line,
                      size_t& colon, bool& clean);
  bool TakeFreshHeaderLine(const char* data, size_t count, size_t& used, std::string_view& line,
                           size_t& colon, bool& clean);
  bool TakeCarriedHeaderLine(const char* data, size_t count, size_t& used, std::string_view& line,
                             size_t& colon, bool& clean);
  bool TakeWholeHeaderLines(const char* data, size_t count, size_t& used);
  bool Fail(HttpParseError error);
  // Forgets the framing and connection fields of the header read so far.
  void ResetFraming();
  // `clean` as TakeHeaderLine found it.
  bool HandleStatusLine(std::string_view line, bool clean);
  // `colon` and `clean` as TakeHeaderLine found them.
  bool HandleHeaderLine(std::string_view line, size_t colon, bool clean);
  // Content-Length, Transfer-Encoding or Connection (a line of one of their names' lengths):
  // the framing fields. False when the value is refused (then the state is Error).
  bool HandleFramingLine(std::string_view line, size_t colon);
  bool HandleHeaderEnd();
  bool HandleChunkSizeLine(std::string_view line);
  void Finish();

  HttpResponseSink* FSink = nullptr;
  State FState = State::WaitStatus;
  HttpParseError FError = HttpParseError::None;
  bool FHeadRequest = false;
  bool FHeaderDone = false;
  bool FInterim = false;
  bool FLineCR = false;          // the partial line ended in CR; LF must follow
  bool FLineEndFollows = false;  // see LineEndFollows
  std::string FLine;             // partial line carried between Feed calls
  size_t FHeaderBytes = 0;
  size_t FHeaderLines = 0;
  size_t FInterimCount = 0;

  int FStatusCode = 0;
  std::string FReason;
  int FVersionMajor = 0;
  int FVersionMinor = 0;
  int64_t FContentLength = -1;
  bool FHasTransferEncoding = false;
  bool FChunked = false;
  bool FConflictingFraming = false;
  bool FConnectionClose = false;
  bool FConnectionKeepAlive = false;
  std::string FConnection;
  Framing FFraming = Framing::None;
  uint64_t FRemaining = 0;       // bytes left of a Content-Length body or of the current chunk
};

}  // namespace zv::platform
