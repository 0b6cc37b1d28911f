// THttpMTConnection's request parser: the request line and the header lines, read in line mode
// (hcRequest -> hcHeader -> hcHeader), checked against the RFC 9112 grammar (http_syntax.h) and
// taken apart (http_request.h) into the request fields; the empty line ends the head and hands
// it to ProcessRequest (http_server.cpp), with hcPostedData while a body is expected. A body
// nobody accepts is read and dropped; framing errors are answered here and end the connection.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mtserver/http_request.h"
#include "engine/mtserver/http_server.h"
#include "engine/mtserver/http_syntax.h"
#include "platform/vcl/ascii.h"

namespace zv {

void THttpMTConnection::ResetRequestFields() {
  FRequestFields->FRequestContentType.clear();
  FRequestFields->FRequestContentLength = 0;
  FRequestFields->FRequestAccept.clear();
  FRequestFields->FRequestReferer.clear();
  FRequestFields->FRequestAcceptLanguage.clear();
  FRequestFields->FRequestAcceptEncoding.clear();
  FRequestFields->FRequestUserAgent.clear();
  FRequestFields->FRequestAuth.clear();
  FRequestFields->FRequestCookies.clear();
  FRequestHost.clear();
  FRequestFields->FRequestHostName.clear();
  FRequestFields->FRequestHostPort.clear();
  FRequestConnection.clear();
  FRequestFields->FDataSent = 0;
  FRequestFields->FDocSize = 0;
  FRequestFields->FAuthPassword.clear();
  FRequestFields->FAuthUserName.clear();
  if (FHttpServer != nullptr) {
    FAuthType = FHttpServer->AuthType;
    FAuthRealm = FHttpServer->AuthRealm;
  }
  FAuthDigestServerNonce.clear();
  FRequestFields->FRequestRangeValues.Clear();
  FRequestFields->FRequestHeader.clear();
  FKeepAlive = false;
  FAcceptPostedData = false;
  FHeaderError = false;
  FRequestFields->FHeaderErrorStatus.clear();
  FHeaderBytes = 0;
  FContentLengthSeen = false;
  FTransferEncodingSeen = false;
  FDigestNonceValid = false;
  FExpectContinue = false;
}

void THttpMTConnection::ConnectionDataAvailable(platform::TWSocket*, uint16_t errCode) {
  if (FStreamBusy) return;  // read once the current body has gone out
  if (FClosing) {
    DropReceivedData();
    return;
  }
  if (FDroppingBody) {
    char buf[4096];
    while (FBodyLeft > 0) {
      const int want = static_cast<int>(std::min<int64_t>(FBodyLeft, sizeof buf));
      const int n = Receive(buf, want);
      if (n <= 0) return;
      FBodyLeft -= n;
    }
    FDroppingBody = false;
    FState = hcRequest;
    SetLineMode(true);
    return;
  }
  if (FState == hcPostedData) {
    if (FAcceptPostedData && FSetup && FSetup->OnPostedData) {
      FSetup->OnPostedData(this, errCode);
    } else if (FAcceptPostedData && FHttpServer != nullptr) {
      FHttpServer->TriggerPostedData(this, errCode);
    } else {
      ReceiveStr();
    }
    return;
  }

  FRequestFields->FRcvdLine = ReceiveStr();
  const bool overflow = LineOverflow();
  if (!FRequestFields->FRcvdLine.empty() && FRequestFields->FRcvdLine.back() == '\n') {
    FRequestFields->FRcvdLine.pop_back();
    if (!FRequestFields->FRcvdLine.empty() && FRequestFields->FRcvdLine.back() == '\r')
      FRequestFields->FRcvdLine.pop_back();
  }
  if (overflow) {
    // A partial line is never taken for a line, let alone for the empty line ending the head.
    AnswerFramingError(FState == hcRequest ? "400 Bad Request"
                                           : "431 Request Header Fields Too Large");
    return;
  }

  if (FState == hcRequest) {
    if (FRequestFields->FRcvdLine.empty())
      return;  // blank lines before a request line are tolerated
    // A head has begun; a connection its full listener took back serves nothing more.
    if (!HeadStarted()) {
      Close();
      return;
    }
    THttpRequestLineParts parts;
    THttpSyntaxStatus syntax = CheckRequestLine(FRequestFields->FRcvdLine, &parts);
    if (syntax == THttpSyntaxStatus::Ok) syntax = CheckRequestTarget(parts.Target);
    if (syntax != THttpSyntaxStatus::Ok) {
      FVersion = "HTTP/1.1";
      AnswerFramingError(std::string(HttpSyntaxStatusText(syntax)));
      return;
    }
    ResetRequestFields();
    FHeaderBytes = FRequestFields->FRcvdLine.size();
    ParseRequest();
    FState = hcHeader;
    FServedRequest = true;
    FAnswerDone = false;
    if (FTimeouts) FTimeouts->HeadStartMs = FTimeouts->ActivityMs;
    ArmTimeout();
    return;
  }

  FHeaderBytes += FRequestFields->FRcvdLine.size() + 1;
  if (FHeaderBytes > HttpMaxHeaderBytes) {
    AnswerFramingError("431 Request Header Fields Too Large");
    return;
  }
  if (FRequestFields->FRcvdLine.empty()) {
    HandleEndOfHeader();
    ArmTimeout();
    return;
  }
  if (CheckHeaderLine(FRequestFields->FRcvdLine) != THttpSyntaxStatus::Ok) {
    AnswerFramingError("400 Bad Request");
    return;
  }
  HandleHeaderLine();
}

void THttpMTConnection::HandleHeaderLine() {
  try {
    std::string_view value;
    switch (ClassifyHeaderLine(FRequestFields->FRcvdLine, value)) {
      case THttpHeaderId::ContentType:
        FRequestFields->FRequestContentType.assign(value);
        break;
      case THttpHeaderId::ContentLength: {
        const std::optional<int64_t> length = ParseContentLength(value);
        if (!length || (FContentLengthSeen && *length != FRequestFields->FRequestContentLength)) {
          FHeaderError = true;
          FRequestFields->FHeaderErrorStatus = "400 Bad Request";
        } else {
          FRequestFields->FRequestContentLength = *length;
          FContentLengthSeen = true;
        }
        break;
      }
      case THttpHeaderId::Accept:
        FRequestFields->FRequestAccept.assign(value);
        break;
      case THttpHeaderId::Referer:
        FRequestFields->FRequestReferer.assign(value);
        break;
      case THttpHeaderId::AcceptLanguage:
        FRequestFields->FRequestAcceptLanguage.assign(value);
        break;
      case THttpHeaderId::AcceptEncoding:
        FRequestFields->FRequestAcceptEncoding.assign(value);
        break;
      case THttpHeaderId::UserAgent:
        FRequestFields->FRequestUserAgent.assign(value);
        break;
      case THttpHeaderId::Authorization:
        FRequestFields->FRequestAuth.assign(value);
        break;
      case THttpHeaderId::Cookie:
        FRequestFields->FRequestCookies.assign(value);
        break;
      case THttpHeaderId::Host: {
        FRequestHost.assign(value);
        const std::size_t colon = value.find(':');
        if (colon == std::string_view::npos) {
          FRequestFields->FRequestHostName.assign(value);
          FRequestFields->FRequestHostPort =
              FHttpServer != nullptr ? FHttpServer->Port() : std::string();
        } else {
          FRequestFields->FRequestHostName.assign(value.substr(0, colon));
          FRequestFields->FRequestHostPort.assign(value.substr(colon + 1, 100));
        }
        break;
      }
      case THttpHeaderId::Connection:
        FRequestConnection = value;
        FKeepAlive = KeepAliveAfterConnection(FVersion, value, FKeepAlive);
        break;
      case THttpHeaderId::Range:
        FRequestFields->FRequestRangeValues.InitFromString(value);
        break;
      case THttpHeaderId::TransferEncoding: FTransferEncodingSeen = true; break;
      case THttpHeaderId::Expect:
        FExpectContinue = platform::AsciiEqualNoCase(platform::TrimBlanks(value), "100-continue");
        break;
      case THttpHeaderId::Other: break;
    }
  } catch (const std::exception&) {
    // A header line that cannot be analysed is still recorded below.
  }
  // The next line replaces FRcvdLine anyway: hand its buffer over instead of copying it.
  FRequestFields->FRequestHeader.push_back(std::move(FRequestFields->FRcvdLine));
}

void THttpMTConnection::HandleEndOfHeader() {
  // The head is whole: from here the request is served, no longer a place to make room from.
  if (!HeadCompleted()) {
    Close();
    return;
  }
  // Bodies are only framed by Content-Length here: a chunked body cannot be skipped safely.
  if (FTransferEncodingSeen) {
    AnswerFramingError(FContentLengthSeen ? "400 Bad Request" : "411 Length Required");
    return;
  }
  if (FHeaderError) {
    AnswerFramingError(FRequestFields->FHeaderErrorStatus);
    return;
  }
  // A request without a length has no body (also a POST): the next line is a request line.
  FState = FRequestFields->FRequestContentLength != 0 ? hcPostedData : hcRequest;
  const bool expectContinue = FExpectContinue && FState == hcPostedData && FVersion == "HTTP/1.1";
  ProcessRequest();
  if (FState != hcPostedData || FClosing || State() != platform::wsConnected) return;
  if (FAcceptPostedData) {
    // The client waits for this before it sends the body (unless some of it came already).
    if (expectContinue && RcvdCount() == 0) SendStr("HTTP/1.1 100 Continue\r\n\r\n");
    return;
  }
  if (FDroppingBody) return;
  if (expectContinue) {
    // The final answer went out without "100 Continue": the client may send its body or not,
    // so nothing after it can be framed. The connection ends after the answer.
    FKeepAlive = false;
    if (!FStreamBusy) {
      FClosing = true;
      Shutdown(1);
      SetLineMode(false);
    }
    return;
  }
  StartDroppingBody();
}

void THttpMTConnection::StartDroppingBody() {
  FDroppingBody = true;
  FBodyLeft = FRequestFields->FRequestContentLength;
  SetLineMode(false);
}

void THttpMTConnection::DropReceivedData() {
  char buf[4096];
  for (;;) {
    const int n = Receive(buf, sizeof buf);
    if (n <= 0) return;
    FLingerBytes += static_cast<std::size_t>(n);
    if (FLingerBytes > HttpMaxLingerBytes) {
      Close();
      return;
    }
  }
}

void THttpMTConnection::AnswerFramingError(const std::string& status) {
  const std::string body = status + "\r\n";
  std::string header = (FVersion == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") + status + "\r\n";
  header += "Content-Type: text/plain\r\n";
  header += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  header += "Connection: close\r\n\r\n";
  FKeepAlive = false;
  FClosing = true;
  FRequestFields->FDocStream.reset();
  SendHeader(header);
  SendStr(body);
  // Half-close after the answer and keep reading (and dropping) until the client closes, so
  // the answer is not lost to a reset caused by unread data.
  Shutdown(1);
  SetLineMode(false);
}

void THttpMTConnection::ParseRequest() {
  std::string method, version;
  ParseRequestLine(FRequestFields->FRcvdLine, method, FPath, FParams, version);
  FMethod = method;
  FVersion = version;
}

}  // namespace zv
