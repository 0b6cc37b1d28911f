// Whole-body processing: an answer that cannot go out piece by piece is collected (at most
// MaxBufferedBody) and sent with its length once complete. Three reasons take a body whole: an
// HTML page the content keywords apply to is searched before the client sees any of it; a body
// the client takes gzip-compressed is compressed whole; a gzip body being stored is kept
// inflated in the cache. The cache always keeps the plain body; a compressed answer is made
// again from it for each client that takes gzip.
//
// Place on the road: between the target's header end and the end of the answer
// (response_relay.cpp chooses the mode and hands over the pieces and the end).
// In: UpstreamHeaderEnd (ChooseWholeBody), UpstreamDocData (CollectBodyPiece), UpstreamDocEnd
// (ProcessWholeBody).
// Out: the 403 page on a keyword, or for a page that cannot be searched whole (an unknown coding,
// a range of it); or the header and the body on the client socket and the relay's
// end (RelayDataSent); a page too large to search closes the connection ("4032").
#include "engine/compress/gzip_reader.h"
#include "engine/compress/gzip_writer.h"
#include "engine/content_proxy/content_proxy_client_class.h"
#include "engine/content_proxy/content_proxy_permissions.h"
#include "engine/content_proxy/html_tag_parser.h"
#include "engine/core/header_utils.h"
#include "engine/core/text_utils.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

int ContentProxyClientClass::CompressionLevelForType(const std::string& mediaType) {
  if (!FCompressionMemo.Known || !platform::SameText(mediaType, FCompressionMemo.Type)) {
    const std::string level =
        FPermissions.GetCompressionSettings().GetCompressionLevelForType(mediaType);
    FCompressionMemo.Level = std::max(0, platform::StrToIntDef(level, 0));
    FCompressionMemo.Type = mediaType;
    FCompressionMemo.Known = true;
  }
  return FCompressionMemo.Level;
}

bool ContentProxyClientClass::ChooseWholeBody(int status, int64_t contentLength, bool noBody,
                                              bool chunked, const OutgoingHeaderFacts& facts) {
  FAnswer.Buffer.clear();
  FAnswer.CompressionLevel = 0;
  FAnswer.StoreGzip = false;
  const std::string coding = platform::LowerCase(platform::Trim(facts.ContentEncoding));
  FAnswer.UpstreamGzip = coding == "gzip" || coding == "x-gzip";
  FAnswer.ScanPage = !noBody && ScansStoredPage(facts.ContentType);
  // A coding the proxy cannot read cannot be searched, nor can a part of the page (a word
  // asked for in two ranges would pass each search): refused, never passed unsearched.
  if (FAnswer.ScanPage && ((!coding.empty() && !FAnswer.UpstreamGzip) || status == 206)) {
    Answer403();
    return false;
  }
  if (FAnswer.ScanPage && contentLength > MaxBufferedBody) {
    CloseUnsearchedPage();
    return false;
  }
  const bool wholeAnswer = !noBody && status == 200 && Head().Range.empty();
  if (wholeAnswer && coding.empty() && FRequest.ClientAcceptsGzip &&
      (contentLength < 0 || (contentLength >= FCacheSettings.CompressMinSize &&
                             contentLength <= FCacheSettings.CompressMaxSize &&
                             contentLength <= MaxBufferedBody))) {
    FAnswer.CompressionLevel = CompressionLevelForType(SplitContentType(facts.ContentType));
  }
  FAnswer.StoreGzip = FAnswer.UpstreamGzip && wholeAnswer && FMethod == "GET" &&
                      (contentLength < 0 || contentLength <= MaxBufferedBody) &&
                      (IsCheckingStatus(FCacheUse.Ram.Status) || IsCheckingStatus(FCacheUse.Disk.Status));
  if (FAnswer.ScanPage || FAnswer.CompressionLevel > 0 || FAnswer.StoreGzip) {
    FAnswer.Mode = RelayMode::Buffered;
  } else {
    ChooseStreamMode(noBody, contentLength, chunked);
  }
  return true;
}

void ContentProxyClientClass::CollectBodyPiece(const char* data, int length) {
  if (static_cast<int64_t>(FAnswer.Buffer.size()) + length <= MaxBufferedBody) {
    FAnswer.Buffer.append(data, static_cast<size_t>(length));
    return;
  }
  if (FAnswer.ScanPage) {
    CloseUnsearchedPage();
    return;
  }
  // Larger than the buffer may grow: the body goes out unmodified as a stream, and a gzip
  // body's copy is dropped, never kept cut.
  if (FAnswer.StoreGzip) {
    FAnswer.StoreGzip = false;
    ProxyCacheRoad::DiscardStores(*this);
  }
  FAnswer.CompressionLevel = 0;
  FlushCollectedBody();
  StoreBodyBytes(data, static_cast<size_t>(length));
  RelayPiece(data, length);
}

void ContentProxyClientClass::CloseUnsearchedPage() {
  ProxyCacheRoad::DiscardStores(*this);
  std::string().swap(FAnswer.Buffer);
  FLogStatus = "4032";
  FKeepAlive = false;
  OnSocketError();
}

void ContentProxyClientClass::FlushCollectedBody() {
  FAnswer.Mode = RelayMode::Plain;  // the target's length, or chunks when it has none
  SendRelayedHeader();
  std::string collected;
  collected.swap(FAnswer.Buffer);
  if (!FAnswer.UpstreamGzip) StoreBodyBytes(collected.data(), collected.size());
  RelayPiece(collected.data(), static_cast<int>(collected.size()));
}

bool ContentProxyClientClass::ContentKeywordFound(const std::string& page) const {
  if (page.empty()) return false;
  const std::string text = ContentScanText(page);
  return !text.empty() && ContainsAnyKeyword(text, FFilterCopy.Values.ContentKeywords);
}

void ContentProxyClientClass::SendWholeBody(const char* data, size_t length, bool store) {
  FAnswer.Mode = RelayMode::Plain;
  FAnswer.ContentLength = static_cast<int64_t>(length);
  SendRelayedHeader();
  if (store) StoreBodyBytes(data, length);
  RelayPiece(data, static_cast<int>(length));
}

void ContentProxyClientClass::ProcessWholeBody() {
  std::string body;
  body.swap(FAnswer.Buffer);
  // A gzip body as the target sent it is inflated (within the buffer's limit) to be searched
  // and stored.
  std::string plain;
  if (FAnswer.UpstreamGzip) {
    const bool inflated =
        GunzipPieces(body.data(), body.size(), [&plain](const char* data, size_t length) {
          if (plain.size() + length > static_cast<size_t>(MaxBufferedBody)) return false;
          plain.append(data, length);
          return true;
        });
    if (!inflated) {
      ProxyCacheRoad::DiscardStores(*this);
      if (FAnswer.ScanPage) {
        // Not gzip after all, damaged, or larger inflated than a page may be: it cannot be
        // searched.
        Answer403();
        return;
      }
      SendWholeBody(body.data(), body.size(), false);
      return;
    }
  }
  if (FAnswer.ScanPage && ContentKeywordFound(FAnswer.UpstreamGzip ? plain : body)) {
    ProxyCacheRoad::DiscardStores(*this);
    Answer403();
    return;
  }
  if (FAnswer.UpstreamGzip) {
    if (FAnswer.StoreGzip) StoreBodyBytes(plain.data(), plain.size());
    if (FRequest.ClientAcceptsGzip) {
      SendWholeBody(body.data(), body.size(), false);
    } else {
      RemoveHeaderField("Content-Encoding", FAnswer.Header);
      SendWholeBody(plain.data(), plain.size(), false);
    }
    return;
  }
  const int64_t size = static_cast<int64_t>(body.size());
  if (size < FCacheSettings.CompressMinSize || size > FCacheSettings.CompressMaxSize) {
    FAnswer.CompressionLevel = 0;
  }
  if (FAnswer.CompressionLevel > 0) {
    CA2GZIP gzip(body.data(), size, FAnswer.CompressionLevel);
    // An empty member is a failed compression: the body goes out as it is.
    if (gzip.OutputSize() > 0) {
      StoreBodyBytes(body.data(), body.size());  // the copy keeps the plain body
      SetHeaderField("Content-Encoding", "gzip", true, FAnswer.Header, false);
      SetHeaderField("Vary", "Accept-Encoding", true, FAnswer.Header, false);
      SendWholeBody(gzip.OutputBuffer(), static_cast<size_t>(gzip.OutputSize()), false);
      return;
    }
  }
  SendWholeBody(body.data(), body.size(), true);
}

}  // namespace zv
