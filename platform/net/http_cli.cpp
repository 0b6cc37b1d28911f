#include "platform/net/http_cli.h"
#include "platform/net/http_cli_target.h"
#include "platform/net/http_methods.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/vcl/ascii.h"
#include "platform/vcl/ascii_names.h"
#include "platform/vcl/ipv4_text.h"
#include "platform/vcl/reused_lines.h"

namespace zv::platform {

using namespace std::string_view_literals;

bool IsIdempotentMethod(std::string_view method) {
  static constexpr std::string_view Idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT",
                                                    "DELETE", "PROPFIND", "BPROPFIND", "SEARCH"};
  return std::find(std::begin(Idempotent), std::end(Idempotent), method) != std::end(Idempotent);
}

namespace {

// Whether a request head as sent may go out once more on a new connection after a kept-alive
// one closed under it with no answer: an idempotent method whose head announces no body (a body
// the owner relayed itself would not be sent again).
bool MayRepeatOnNewConnection(std::string_view head) {
  if (!IsIdempotentMethod(head.substr(0, head.find(' ')))) return false;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at)) {
    at += 2;
    const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (AsciiStartsWithNoCase(line, "transfer-encoding:")) return false;
    if (AsciiStartsWithNoCase(line, "content-length:") &&
        line.substr(15).find_first_not_of(" \t0") != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Largest piece of SendStream written per data-sent event.
constexpr size_t SendPieceSize = 65536;
// Smallest receive buffer, whatever CtrlSocket().BufSize says.
constexpr size_t MinReadBufferSize = 4096;
// Longest SOCKS reply (a SOCKS5 reply with a 255-byte name is 262 bytes).
constexpr size_t MaxSocksReply = 512;
// Period of the inactivity check while a request runs with a Timeout.
constexpr std::uint64_t TimeoutCheckMs = 250;

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsIPv4Literal(const std::string& host) {
  in_addr a;
  return ParseIPv4Text(host.c_str(), a);
}

bool IsIPv6Literal(const std::string& host) {
  in6_addr a;
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// A valid decimal port 1..65535.
bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int v = 0;
  for (char c : port) v = v * 10 + (c - '0');  // at most five digits
  return v >= 1 && v <= 65535;
}

// Characters that may not appear in a host name or a request target: they would change the
// request line or header we write.
bool HasUnsafeChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// host or [v6] for Host lines and authorities.
std::string HostForHeader(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

THttpCli* DetachHttpClientEvents(THttpCli* client) {
  if (client == nullptr) return nullptr;
  client->OnBeforeHeaderSend = nullptr;
  client->OnWriteRequestHead = nullptr;
  client->OnRequestHeaderBegin = nullptr;
  client->OnHeaderBegin = nullptr;
  client->OnHeaderData = nullptr;
  client->OnHeaderEnd = nullptr;
  client->OnDocBegin = nullptr;
  client->OnDocData = nullptr;
  client->OnDocEnd = nullptr;
  client->OnRequestDone = nullptr;
  client->OnSendBegin = nullptr;
  client->OnSendData = nullptr;
  client->OnSendEnd = nullptr;
  client->OnDataSent = nullptr;
  client->OnSessionConnected = nullptr;
  client->OnSessionClosed = nullptr;
  client->OnLocationChange = nullptr;
  client->OnStateChange = nullptr;
  client->OnBgException = nullptr;
  return client;
}

namespace {

// The clients' default setting texts, shared by all of them (built at first use and never
// freed: a client may be built or outlive the statics of this file).
struct DefaultTexts {
  std::string ProxyPort = "80", SocksPort = "1080", SocksLevel = "5", Accept = "*/*",
              RequestVer = "1.1";
};
const DefaultTexts& Defaults() {
  static const DefaultTexts* const texts = new DefaultTexts;
  return *texts;
}

}  // namespace

THttpCli::THttpCli()
    : ProxyPort(Defaults().ProxyPort),
      SocksPort(Defaults().SocksPort),
      SocksLevel(Defaults().SocksLevel),
      Accept(Defaults().Accept),
      RequestVer(Defaults().RequestVer) {
  AllocateHWnd();
  // Allocated with the client, on the thread that makes it: a key first allocated on the
  // connecting thread would stay, among the request's lent blocks, as long as the connection.
  FConnectedKey.reserve(ConnectedKeyCapacity);
  FMsg_WM_HTTP_REQUEST_DONE = AllocateMsgHandler();
  FMsg_WM_HTTP_SET_READY = AllocateMsgHandler();
  FCtrlSocket.OnSessionConnected = [this](TWSocket*, std::uint16_t e) { HandleSessionConnected(e); };
  FCtrlSocket.OnSessionClosed = [this](TWSocket*, std::uint16_t e) { HandleSessionClosed(e); };
  FCtrlSocket.OnDataAvailable = [this](TWSocket* s, std::uint16_t e) { SocketDataAvailable(s, e); };
  // SocketDataAvailable reads into its own buffer: the socket reading ahead would only add a
  // copy of every piece and a buffer allocated and freed per read.
  FCtrlSocket.ReadAhead = false;
  FCtrlSocket.OnDataSent = [this](TWSocket*, std::uint16_t e) { HandleDataSent(e); };
}

void THttpCli::ControlSocket::TriggerDnsLookupDone(std::uint16_t errCode) {
  if (OnDnsLookupDone) {
    TWSocket::TriggerDnsLookupDone(errCode);
  } else {
    FOwner.SocketDnsLookupDone(this, errCode);
  }
}

void THttpCli::ControlSocket::TriggerSslHandshakeDone(std::uint16_t errCode, X509* peerCert,
                                                      bool& disconnect) {
  if (OnSslHandshakeDone) {
    TWSocket::TriggerSslHandshakeDone(errCode, peerCert, disconnect);
  } else {
    FOwner.HandleSslHandshakeDone(errCode, disconnect);
  }
}

void THttpCli::ControlSocket::HandleBackGroundException(const std::exception& e) {
  // The client's handler, unless the socket has one of its own: it may keep the socket open.
  if (!OnBgException && FOwner.OnBgException) {
    bool canClose = true;
    try {
      FOwner.OnBgException(&FOwner, e, canClose);
    } catch (const std::exception&) {
      canClose = true;
    }
    if (!canClose) return;
  }
  TWSocket::HandleBackGroundException(e);  // the socket's own handler, if any, then the abort
}

THttpCli::~THttpCli() {
  StopTimer();
  DeferredTask::Cancel();
  // No event of the socket may reach this half-destroyed object.
  FCtrlSocket.OnSessionConnected = nullptr;
  FCtrlSocket.OnSessionClosed = nullptr;
  FCtrlSocket.OnDataAvailable = nullptr;
  FCtrlSocket.OnDataSent = nullptr;
  FCtrlSocket.CancelDnsLookup();
}

// --- Overridable steps -------------------------------------------------------------------------

int THttpCli::MsgHandlersCount() { return 2; }

void THttpCli::CheckDelaySetReady() { SetReady(); }

void THttpCli::SetReady() {
  // Unbound, or its loop's thread has ended: the calling thread's loop takes the step.
  if (Handle() == 0 || Loop() == nullptr) AllocateHWnd();
  Loop()->Defer(*this);
}

void THttpCli::RunDeferred() {
  // Run by the loop itself: what the handlers throw goes where a window message's would.
  try {
    MakeReady();
  } catch (const std::exception& e) {
    HandleBackGroundException(e);
  }
}

void THttpCli::MakeReady() {
  StateChange(httpReady);
  TriggerRequestDone();
}

// Runs inside the set-ready step: the client's own loop, outside any call of the owner, so
// the request-done event is delivered at once instead of through a second message.
void THttpCli::TriggerRequestDone() {
  DeliverRequestDone();
}

void THttpCli::DeliverRequestDone() {
  FCompletionPending = false;
  if (OnRequestDone)
    OnRequestDone(this, FRequestType, static_cast<std::uint16_t>(FRequestDoneError));
}

void THttpCli::StateChange(THttpState newState) {
  if (FState == newState) return;
  FState = newState;
  if (OnStateChange) OnStateChange(this, newState);
}

void THttpCli::WndProc(Message& msg) {
  if (msg.message == FMsg_WM_HTTP_SET_READY) {
    MakeReady();
  } else if (msg.message == FMsg_WM_HTTP_REQUEST_DONE) {
    DeliverRequestDone();
  } else {
    MessageWindow::WndProc(msg);
  }
}

void THttpCli::HandleBackGroundException(const std::exception& e) {
  bool canClose = true;
  if (OnBgException) OnBgException(this, e, canClose);
  if (canClose) {
    if (FInRequest) {
      FailRequest(httperrAborted);
    } else {
      CloseQuietly(true);
    }
  }
}

// --- Calls -------------------------------------------------------------------------------------

void THttpCli::GetASync() { StartRequest(httpGET, "GET"sv); }
void THttpCli::HeadASync() { StartRequest(httpHEAD, "HEAD"sv); }
void THttpCli::PostASync() { StartRequest(httpPOST, "POST"sv); }
void THttpCli::PutASync() { StartRequest(httpPUT, "PUT"sv); }

void THttpCli::CustomASync(const std::string& method) {
  if (method.empty() || HasUnsafeChar(method)) {
    FNextTarget = nullptr;  // the caller's parts were for this start only
    throw EHttpException("Invalid method", httperrBadURL);
  }
  StartRequest(httpCUSTOM, method);
}

bool THttpCli::CanReuseConnection() const {
  return FKeepAlive && FState == httpReady && !FInRequest && !FCompletionPending &&
         FCtrlSocket.State() == wsConnected;
}

void THttpCli::CloseConnection() {
  if (FInRequest) return;
  CloseQuietly(false);
}

void THttpCli::ReleaseIdleMemory() {
  StopTimer();  // its last check may still be due
  FExchange.Return();
  FKeyNamesTarget = false;  // the target's texts went back with the exchange
  FCtrlSocket.ReleaseIdleBuffers();
}

bool THttpCli::HoldsSettingTexts() const {
  if (URL.capacity() > std::string().capacity()) return true;
  for (const SettingText* text :
       {&Proxy, &ProxyPort, &ProxyUsername, &ProxyPassword, &SocksServer, &SocksPort, &SocksLevel,
        &SocksUsercode, &SocksPassword, &Agent, &Accept, &Connection, &RequestVer, &SslServerName,
        &FCtrlSocket.Addr, &FCtrlSocket.Port}) {
    if (text->Owned()) return true;
  }
  return false;
}

void THttpCli::Abort() {
  FStopDelivery = true;
  if (FInRequest) {
    StateChange(httpAborting);
    FinishRequest(httperrAborted);
    return;
  }
  CloseQuietly(true);
  if (FCompletionPending) return;  // the completion on its way is the one request-done
  // Nothing was running: the owner still gets its one request-done.
  FRequestDoneError = 0;
  FCompletionPending = true;
  StateChange(httpAborting);
  CheckDelaySetReady();
}

void THttpCli::ThreadDetach() {
  StopTimer();
  DeferredTask::Cancel();
  FCtrlSocket.ThreadDetach();
  DeallocateHWnd();
}

void THttpCli::ThreadAttach() {
  AllocateHWnd();
  FCtrlSocket.ThreadAttach();
  if (FInRequest) StartTimer();
}

// --- Request start -----------------------------------------------------------------------------

namespace {

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#';
}

// The path with its query from what follows the authority: at least "/", no fragment.
void AssignTargetPath(std::string_view target, std::string& path) {
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() == '?') {
    path.assign(1, '/').append(target);
  } else {
    path.assign(target);
  }
}

// ParseTargetURL; `prefix` is set to the length of the URL's trimmed text up to its
// authority's end.
bool SplitTargetURL(std::string_view url, std::string& scheme, std::string& user,
                    std::string& password, std::string& host, std::string& port, std::string& path,
                    size_t& prefix) {
  const std::string_view u = TrimBlanks(url);
  std::string_view rest = u;
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos) {
    scheme.assign("http", 4);
  } else {
    scheme.assign(u.data(), sep);
    for (char& c : scheme) c = AsciiLower(c);
    rest = u.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return false;
  size_t authEnd = 0;
  while (authEnd < rest.size() && !EndsAuthority(rest[authEnd])) ++authEnd;
  prefix = static_cast<size_t>(rest.data() - u.data()) + authEnd;
  std::string_view authority = rest.substr(0, authEnd);
  AssignTargetPath(rest.substr(authEnd), path);
  const size_t at = authority.rfind('@');
  user.clear();
  password.clear();
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    user.assign(info.substr(0, colon));
    if (colon != std::string_view::npos) password.assign(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  port.clear();
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host.assign(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port.assign(after.substr(1));
    }
  } else {
    const size_t colon = authority.rfind(':');
    host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) port.assign(authority.substr(colon + 1));
  }
  if (port.empty()) port.assign(DefaultPort(scheme));
  if (host.empty() || HasUnsafeChar(host) || host.find('/') != std::string::npos ||
      host.find('\\') != std::string::npos || !ValidPort(port) || HasUnsafeChar(path)) {
    return false;
  }
  return true;
}

}  // namespace

// The texts are assigned in place (a request's target keeps its blocks from one request to the
// next); the URL is walked once for the authority's end instead of a search per character.
bool ParseTargetURL(std::string_view url, std::string& scheme, std::string& user,
                    std::string& password, std::string& host, std::string& port,
                    std::string& path) {
  size_t prefix = 0;
  return SplitTargetURL(url, scheme, user, password, host, port, path, prefix);
}

bool ParseNextTargetURL(std::string_view url, std::string& known, std::string& scheme,
                        std::string& user, std::string& password, std::string& host,
                        std::string& port, std::string& path, bool* sameAuthority) {
  if (sameAuthority != nullptr) *sameAuthority = false;
  const std::string_view u = TrimBlanks(url);
  // The first "://" of such a URL is the known text's: the split finds the same scheme and
  // authority, and checked them already.
  if (!known.empty() && u.size() >= known.size() && u.compare(0, known.size(), known) == 0 &&
      (u.size() == known.size() || EndsAuthority(u[known.size()]))) {
    AssignTargetPath(u.substr(known.size()), path);
    if (!HasUnsafeChar(path)) {
      if (sameAuthority != nullptr) *sameAuthority = true;
      return true;
    }
    known.clear();
    return false;
  }
  size_t prefix = 0;
  const bool parsed = SplitTargetURL(u, scheme, user, password, host, port, path, prefix);
  if (parsed && u.substr(0, prefix).find("://") != std::string_view::npos) {
    known.assign(u.substr(0, prefix));
  } else {
    known.clear();
  }
  return parsed;
}

namespace {

// 8 or 4 bytes at `p` as one word (any alignment).
template <class Word>
Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A byte of the word below 0x21 (blank or control), 0x7F or '#': the bytes a URL's parse trims,
// refuses or cuts at. Each test is exact for "any byte" (a borrow only marks bytes above one
// found).
template <class Word>
bool HasURLBreak(Word w) {
  constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word high = ones * 0x80;
  const Word del = w ^ (ones * 0x7F), hash = w ^ (ones * '#');
  return (((w - ones * 0x21) & ~w) | ((del - ones) & ~del) | ((hash - ones) & ~hash)) & high;
}

bool IsURLBreak(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '#';
}

// Any such byte in `s`, read a word at a time (the last word overlaps the one before).
bool HasURLBreak(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (HasURLBreak(LoadWord<std::uint64_t>(p + i))) return true;
    }
    return HasURLBreak(LoadWord<std::uint64_t>(p + n - 8));
  }
  if (n >= 4) {
    return HasURLBreak(LoadWord<std::uint32_t>(p)) ||
           HasURLBreak(LoadWord<std::uint32_t>(p + n - 4));
  }
  for (size_t i = 0; i < n; ++i) {
    if (IsURLBreak(p[i])) return true;
  }
  return false;
}

// The short texts of a URL's parts compared a word at a time, in place (no call per compare).
bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (LoadWord<std::uint64_t>(x + i) != LoadWord<std::uint64_t>(y + i)) return false;
    }
    return LoadWord<std::uint64_t>(x + n - 8) == LoadWord<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return LoadWord<std::uint32_t>(x) == LoadWord<std::uint32_t>(y) &&
           LoadWord<std::uint32_t>(x + n - 4) == LoadWord<std::uint32_t>(y + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// A path and query that a URL's parse takes as they are: the path empty or rooted (the
// authority ends where it begins), no byte the parse trims, refuses or cuts at.
bool IsPlainTargetPath(const TargetURLParts& parts) {
  const std::string_view first = parts.Path.empty() ? parts.PathRest : parts.Path;
  if (!first.empty() && first.front() != '/') return false;
  return !HasURLBreak(parts.Path) && !HasURLBreak(parts.PathRest) && !HasURLBreak(parts.Query);
}

}  // namespace

bool TakeNextTargetParts(const TargetURLParts& parts, std::string& url, TargetTexts& t,
                         bool* sameAuthority) {
  if (t.FromParts && parts.Port.empty() == t.PortOmitted && SameBytes(parts.Host, t.Host) &&
      SameBytes(parts.Scheme, t.Scheme) && (parts.Port.empty() || SameBytes(parts.Port, t.Port)) &&
      IsPlainTargetPath(parts)) {
    // The URL these parts stand for begins with the text that gave the target's texts, and its
    // path is taken as the parse would take it ("/" for none). Written in place: the path's
    // length rarely changes between a client's requests, so the size is set without a call.
    const bool none = parts.Path.empty() && parts.PathRest.empty();
    const std::string_view path = none ? std::string_view("/", 1) : parts.Path;
    const size_t query = parts.Query.empty() ? 0 : parts.Query.size() + 1;
    t.Path.resize(path.size() + parts.PathRest.size() + query);
    char* out = t.Path.data();
    // An empty piece may be a view of nothing (no pointer), which memcpy must not be given.
    if (!path.empty()) std::memcpy(out, path.data(), path.size());
    out += path.size();
    if (!parts.PathRest.empty()) std::memcpy(out, parts.PathRest.data(), parts.PathRest.size());
    out += parts.PathRest.size();
    if (query != 0) {
      *out = '?';
      std::memcpy(out + 1, parts.Query.data(), parts.Query.size());
    }
    if (sameAuthority != nullptr) *sameAuthority = true;
    return true;
  }
  url.assign(parts.Scheme).append("://", 3).append(parts.Host);
  if (!parts.Port.empty()) url.append(1, ':').append(parts.Port);
  url.append(parts.Path).append(parts.PathRest);
  if (!parts.Query.empty()) url.append(1, '?').append(parts.Query);
  const bool parsed = ParseNextTargetURL(url, t.Known, t.Scheme, t.User, t.Password, t.Host, t.Port,
                                         t.Path, sameAuthority);
  t.FromParts = parsed && t.User.empty() && t.Password.empty() && t.Scheme == parts.Scheme &&
                t.Host == parts.Host &&
                (parts.Port.empty() ? t.Port == DefaultPort(t.Scheme) : t.Port == parts.Port);
  t.PortOmitted = parts.Port.empty();
  return parsed;
}

void THttpCli::StartRequest(THttpRequest request, std::string_view method) {
  const TargetParts* parts = std::exchange(FNextTarget, nullptr);
  if (FInRequest || FCompletionPending || (FState != httpReady && !FRelocating)) {
    throw EHttpException("Connection busy", httperrBusy);
  }
  // The target is parsed into the exchange's texts, which keep their blocks; a refused start
  // leaves them for the next start to overwrite (only a started request reads them).
  Target& t = FExchange->FTarget;
  bool sameAuthority = false;
  bool parsed;
  if (parts != nullptr) {
    parsed = TakeNextTargetParts(*parts, URL, t, &sameAuthority);
  } else {
    parsed = ParseNextTargetURL(URL, t.Known, t.Scheme, t.User, t.Password, t.Host, t.Port, t.Path,
                                &sameAuthority);
    t.FromParts = false;
  }
  // Another authority (or none) is no longer the one the open connection's key was built from.
  if (!sameAuthority) FKeyNamesTarget = false;
  if (!parsed) throw EHttpException("Invalid URL", httperrBadURL);  // the URL may hold credentials
  const bool viaSocks = !SocksServer.empty();
  if (viaSocks) {
    const std::string level = AsciiLowerCopy(SocksLevel.str());
    if ((level != "5" && level != "4a" && level != "4") || !ValidPort(SocksPort)) {
      throw EHttpException("Invalid SOCKS settings", httperrBadURL);
    }
  }
  if (!viaSocks && !Proxy.empty() && !ValidPort(ProxyPort)) {
    throw EHttpException("Invalid proxy port", httperrBadURL);
  }
  // The scheme is "http" or "https" once parsed: its length tells which.
  const bool tls = t.Scheme.size() == 5;
  if (tls && SslContext == nullptr) {
    throw EHttpException("https needs a TLS context", httperrBadURL);
  }
  if (!FRelocating) FExchange->FRedirections = 0;
  FRequestType = request;
  // A kept-alive client's method is mostly the last one's: written only when it differs.
  if (!SameBytes(FExchange->FRequestMethod, method)) FExchange->FRequestMethod.assign(method);
  FUseTls = tls;
  FViaSocks = viaSocks;
  FViaProxy = !viaSocks && !Proxy.empty() && !FUseTls;
  FViaConnect = !viaSocks && !Proxy.empty() && FUseTls;

  FStatusCode = 0;
  FTlsPeerFault = 0;
  RecycleRcvdHeader();
  FContentLength = -1;
  FRcvdCount = 0;
  FInRequest = true;
  FStopDelivery = false;
  FHeaderBegun = false;
  FBodyExpected = false;
  FBodyFullySent = true;
  FSendStreamActive = false;
  FRequestHeaderSent = false;
  FExtraBytes = false;
  FRetried = false;
  FRelocating = false;
  FRequestSaysClose = false;
  FRequestDoneError = 0;
  StartTimer();
  Touch();
  // Only a connection that is kept and still open can be reused: its key is compared with the
  // one this request would connect with, built in the thread's text, which keeps its block from
  // one request to the next. A client without one connects at once. A key made of the target's
  // scheme, host and port alone, whose authority this target repeats, is this request's key
  // when no SNI, SOCKS or proxy setting adds to it now: no key is built then.
  if (FKeepAlive && FCtrlSocket.State() == wsConnected) {
    const bool targetOnly = SslServerName.empty() && !viaSocks && Proxy.empty();
    bool same = targetOnly && FKeyNamesTarget;
    if (!same) {
      thread_local std::string key;
      BuildConnectionKey(key);
      same = FConnectedKey == key;
      FKeyNamesTarget = same && targetOnly;
    }
    if (same) {
      FReusedConnection = true;
      SendRequest();
      return;
    }
  }
  BeginConnection();
}

void THttpCli::BuildConnectionKey(std::string& key) const {
  const Target& t = FExchange->FTarget;
  key.assign(t.Scheme).append("|").append(t.Host).append("|").append(t.Port);
  // One address may serve several names: a TLS connection belongs to the name it presented.
  if (!SslServerName.empty()) key.append("|sni|").append(SslServerName);
  if (FViaSocks) {
    key.append("|socks|").append(SocksServer).append("|").append(SocksPort).append("|");
    key.append(SocksLevel);
  }
  if (FViaProxy || FViaConnect) {
    key.append("|proxy|").append(Proxy).append("|").append(ProxyPort).append("|");
    key.append(ProxyUsername);
  }
}

void THttpCli::BeginConnection() {
  CloseQuietly(false);
  FReusedConnection = false;
  FRequestHeaderSent = false;
  if (FViaSocks) {
    FExchange->FFirstHopHost = SocksServer;
    FExchange->FFirstHopPort = SocksPort;
  } else if (FViaProxy || FViaConnect) {
    FExchange->FFirstHopHost = Proxy;
    FExchange->FFirstHopPort = ProxyPort;
  }
  FPhase = Phase::Resolving;
  StateChange(httpDnsLookup);
  FExchange->FAddresses.clear();
  FExchange->FAddressIndex = 0;
  FNextAddressPending = false;
  // A numeric host is parsed once here, for this test and for the connect.
  sockaddr_storage parsed;
  socklen_t length = 0;
  const std::string& host = FirstHopHost();
  if (NumericAddress(host, 0, parsed, length)) {
    FExchange->FAddresses.push_back(host);
    ConnectTo(host, &parsed, length);
  } else {
    FCtrlSocket.DnsLookup(host);
  }
}

void THttpCli::SocketDnsLookupDone(TWSocket*, std::uint16_t error) {
  if (!FInRequest) return;
  if (FPhase == Phase::Resolving) {
    StateChange(httpDnsLookupDone);
    if (error != 0) {
      FailRequest(error);
    } else if (FCtrlSocket.DnsResultList().empty() && FCtrlSocket.DnsResult().empty()) {
      FailRequest(WSAHOST_NOT_FOUND);
    } else {
      FExchange->FAddresses = FCtrlSocket.DnsResultList();
      if (FExchange->FAddresses.empty()) FExchange->FAddresses.push_back(FCtrlSocket.DnsResult());
      FExchange->FAddressIndex = 0;
      ConnectTo(FExchange->FAddresses.front());
    }
  } else if (FPhase == Phase::Socks && FExchange->FSocksStep == 3) {
    // SOCKS4 carries only an IPv4 address: the target's name was resolved here.
    FExchange->FSocksTargetAddress.clear();
    for (const auto& a : FCtrlSocket.DnsResultList()) {
      if (IsIPv4Literal(a)) {
        FExchange->FSocksTargetAddress = a;
        break;
      }
    }
    if (error != 0) {
      FailRequest(error);
    } else if (FExchange->FSocksTargetAddress.empty()) {
      FailRequest(WSAHOST_NOT_FOUND);
    } else {
      StartSocks();
    }
  }
}

const std::string& THttpCli::FirstHopHost() const {
  return FViaSocks || FViaProxy || FViaConnect ? FExchange->FFirstHopHost : FExchange->FTarget.Host;
}

const std::string& THttpCli::FirstHopPort() const {
  return FViaSocks || FViaProxy || FViaConnect ? FExchange->FFirstHopPort : FExchange->FTarget.Port;
}

void THttpCli::ConnectTo(const std::string& address) { ConnectTo(address, nullptr, 0); }

void THttpCli::ConnectTo(const std::string& address, const sockaddr_storage* parsed,
                         socklen_t length) {
  FPhase = Phase::Connecting;
  StateChange(httpConnecting);
  // The address is numeric, so the socket reads it and the port only while Connect starts: they
  // point at the exchange's texts for that call, and a waiting client's socket holds no text.
  FCtrlSocket.Addr.SetShared(address);
  FCtrlSocket.Port.SetShared(FirstHopPort());
  FCtrlSocket.SslEnable = false;  // TLS starts by hand once the tunnel (if any) stands
  int error = 0;
  try {
    if (parsed != nullptr) {
      FCtrlSocket.Connect(*parsed, length);
    } else {
      FCtrlSocket.Connect();
    }
  } catch (const ESocketException& e) {
    error = e.ErrorCode != 0 ? e.ErrorCode : httperrBadURL;
  }
  if (FCtrlSocket.State() == wsDnsLookup) {
    // A name after all: the socket reads the port again once it is resolved. Copies of its own.
    const std::string addr = FCtrlSocket.Addr, port = FCtrlSocket.Port;
    FCtrlSocket.Addr.clear();
    FCtrlSocket.Port.clear();
    FCtrlSocket.Addr = addr;
    FCtrlSocket.Port = port;
  } else {
    FCtrlSocket.Addr.clear();
    FCtrlSocket.Port.clear();
  }
  if (error != 0) FailRequest(error);
}

void THttpCli::HandleSessionConnected(std::uint16_t error) {
  if (!FInRequest || FPhase != Phase::Connecting) return;
  Touch();
  // A name with several addresses ("localhost" as ::1 and 127.0.0.1): the next one is tried
  // once the socket has reported this failed session closed.
  if (error != 0 && FExchange->FAddressIndex + 1 < FExchange->FAddresses.size()) {
    FNextAddressPending = true;
    return;
  }
  if (OnSessionConnected) OnSessionConnected(this, error);
  if (!FInRequest || FPhase != Phase::Connecting) return;  // the handler aborted
  if (error != 0) {
    FailRequest(error);
    return;
  }
  BuildConnectionKey(FConnectedKey);  // into the block reserved with the client
  FKeyNamesTarget = SslServerName.empty() && !FViaSocks && !FViaProxy && !FViaConnect;
  FCtrlSocket.Addr.clear();           // a resolved name's copies (ConnectTo)
  FCtrlSocket.Port.clear();
  StartTunnelOrRequest();
}

void THttpCli::StartTunnelOrRequest() {
  if (FViaSocks) {
    FExchange->FSocksStep = 0;
    StartSocks();
  } else if (FViaConnect) {
    SendProxyConnect();
  } else if (FUseTls) {
    StartTls();
  } else {
    SendRequest();
  }
}

// --- SOCKS -------------------------------------------------------------------------------------

void THttpCli::StartSocks() {
  FPhase = Phase::Socks;
  StateChange(httpWaitingSocks);
  FExchange->FSetupBuffer.clear();
  const std::string level = AsciiLowerCopy(SocksLevel.str());
  const uint16_t port = static_cast<uint16_t>(std::stoi(FExchange->FTarget.Port));
  if (level == "5") {
    std::string hello("\x05\x01\x00", 3);
    if (!SocksUsercode.empty()) hello = std::string("\x05\x02\x00\x02", 4);
    FExchange->FSocksStep = 1;
    FCtrlSocket.SendStr(hello);
    return;
  }
  // SOCKS4 / 4A: VN=4, CD=1 (connect), port, address, user id, NUL [, host name, NUL].
  std::string req("\x04\x01", 2);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  std::string name;
  in_addr addr{};
  if (IsIPv4Literal(FExchange->FTarget.Host)) {
    inet_pton(AF_INET, FExchange->FTarget.Host.c_str(), &addr);
  } else if (level == "4a") {
    addr.s_addr = htonl(1);  // 0.0.0.1: the name follows
    name = FExchange->FTarget.Host;
  } else if (FExchange->FSocksStep != 3 || FExchange->FSocksTargetAddress.empty()) {
    FExchange->FSocksStep = 3;
    FCtrlSocket.DnsLookup(FExchange->FTarget.Host);
    return;
  } else {
    inet_pton(AF_INET, FExchange->FSocksTargetAddress.c_str(), &addr);
  }
  req.append(reinterpret_cast<const char*>(&addr), 4);
  req += SocksUsercode;
  req += '\0';
  if (!name.empty()) {
    req += name;
    req += '\0';
  }
  FExchange->FSocksStep = 4;
  FCtrlSocket.SendStr(req);
}

namespace {

// SOCKS5 reply codes as socket errors, so that "refused" and "timed out" mean what they mean on
// a direct connection.
int Socks5ReplyToError(unsigned char rep) {
  switch (rep) {
    case 2: return WSAEACCES;
    case 3: return WSAENETUNREACH;
    case 4: return WSAEHOSTUNREACH;
    case 5: return WSAECONNREFUSED;
    case 6: return WSAETIMEDOUT;
    default: return httperrSocksFailed;
  }
}

}  // namespace

void THttpCli::ContinueSocks() {
  const auto* b = reinterpret_cast<const unsigned char*>(FExchange->FSetupBuffer.data());
  const size_t n = FExchange->FSetupBuffer.size();
  auto sendConnect5 = [this]() {
    std::string req("\x05\x01\x00", 3);
    if (IsIPv4Literal(FExchange->FTarget.Host)) {
      in_addr a;
      inet_pton(AF_INET, FExchange->FTarget.Host.c_str(), &a);
      req += '\x01';
      req.append(reinterpret_cast<const char*>(&a), 4);
    } else if (IsIPv6Literal(FExchange->FTarget.Host)) {
      in6_addr a;
      inet_pton(AF_INET6, FExchange->FTarget.Host.c_str(), &a);
      req += '\x04';
      req.append(reinterpret_cast<const char*>(&a), 16);
    } else {
      if (FExchange->FTarget.Host.size() > 255) return false;
      req += '\x03';
      req += static_cast<char>(FExchange->FTarget.Host.size());
      req += FExchange->FTarget.Host;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(FExchange->FTarget.Port));
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    FExchange->FSocksStep = 5;
    FCtrlSocket.SendStr(req);
    return true;
  };
  switch (FExchange->FSocksStep) {
    case 1: {  // method choice
      if (n < 2) return;
      if (n > 2 || b[0] != 5) return FailRequest(httperrSocksFailed);
      const unsigned char method = b[1];
      FExchange->FSetupBuffer.clear();
      if (method == 0) {
        if (!sendConnect5()) FailRequest(httperrBadURL);
      } else if (method == 2 && !SocksUsercode.empty()) {
        if (SocksUsercode.size() > 255 || SocksPassword.size() > 255) {
          return FailRequest(httperrBadURL);
        }
        std::string auth("\x01", 1);
        auth += static_cast<char>(SocksUsercode.size());
        auth += SocksUsercode;
        auth += static_cast<char>(SocksPassword.size());
        auth += SocksPassword;
        FExchange->FSocksStep = 2;
        FCtrlSocket.SendStr(auth);
      } else {
        FailRequest(WSAEACCES);  // no acceptable authentication method
      }
      return;
    }
    case 2: {  // user/password answer
      if (n < 2) return;
      if (n > 2 || b[1] != 0) return FailRequest(WSAEACCES);
      FExchange->FSetupBuffer.clear();
      if (!sendConnect5()) FailRequest(httperrBadURL);
      return;
    }
    case 5: {  // connect answer: VER REP RSV ATYP BND.ADDR BND.PORT
      if (n < 5) return;
      if (b[0] != 5) return FailRequest(httperrSocksFailed);
      if (b[1] != 0) return FailRequest(Socks5ReplyToError(b[1]));
      size_t need = 0;
      switch (b[3]) {
        case 1: need = 4 + 4 + 2; break;
        case 4: need = 4 + 16 + 2; break;
        case 3: need = 4 + 1 + b[4] + 2; break;
        default: return FailRequest(httperrSocksFailed);
      }
      if (n < need) return;
      if (n > need) return FailRequest(httperrSocksFailed);
      break;
    }
    case 4: {  // SOCKS4 answer: VN CD DSTPORT DSTIP
      if (n < 8) return;
      if (n > 8 || b[0] != 0) return FailRequest(httperrSocksFailed);
      if (b[1] != 0x5A) return FailRequest(b[1] == 0x5B ? WSAECONNREFUSED : httperrSocksFailed);
      break;
    }
    default:
      return FailRequest(httperrSocksFailed);
  }
  FExchange->FSetupBuffer.clear();
  FExchange->FSocksStep = 0;
  if (FUseTls) {
    StartTls();
  } else {
    SendRequest();
  }
}

// --- HTTP proxy CONNECT ------------------------------------------------------------------------

void THttpCli::SendProxyConnect() {
  FPhase = Phase::ProxyConnect;
  StateChange(httpWaitingProxyConnect);
  const std::string authority =
      HostForHeader(FExchange->FTarget.Host) + ":" + FExchange->FTarget.Port;
  std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!Agent.empty()) text += "User-Agent: " + Agent + "\r\n";
  if (!ProxyUsername.empty()) {
    text += "Proxy-Authorization: Basic " + Base64(ProxyUsername + ":" + ProxyPassword) + "\r\n";
  }
  text += "\r\n";
  // The proxy's answer is read with the response parser: header only, nothing may follow it.
  FExchange->FParser.SetSink(*this);
  FExchange->FParser.Reset(true);
  FCtrlSocket.SendStr(text);
}

void THttpCli::ContinueProxyConnect() {
  if (FExchange->FParser.Failed()) return FailRequest(ParseErrorToCode(FExchange->FParser.Error()));
  if (!FExchange->FParser.Complete()) return;
  FStatusCode = FExchange->FParser.StatusCode();
  if (FStatusCode < 200 || FStatusCode > 299) return FailRequest(httperrProxyRefused);
  if (FExtraBytes) return FailRequest(httperrBadResponse);
  FStatusCode = 0;
  StartTls();
}

// --- TLS ---------------------------------------------------------------------------------------

void THttpCli::StartTls() {
  FPhase = Phase::Tls;
  StateChange(httpWaitingTls);
  try {
    if (!SslContext->IsInitialized()) SslContext->InitContext();
    FCtrlSocket.SslContext = SslContext;
    FCtrlSocket.SslMode = sslModeClient;
    // A name goes into SNI and is checked by OpenSSL; an address is never sent as SNI and is
    // checked against the certificate's IP entries once the handshake is done.
    const std::string name = SslServerName.empty() ? FExchange->FTarget.Host : SslServerName;
    const bool address = IsIPv4Literal(name) || IsIPv6Literal(name);
    FExchange->FVerifyIp = address && SslVerifyAddress ? name : std::string();
    FCtrlSocket.SslServerName = address ? std::string() : name;
    FCtrlSocket.SslEnable = true;
    FCtrlSocket.StartSslHandshake();
  } catch (const Exception&) {
    FailRequest(httperrSslHandshake);
  }
}

void THttpCli::HandleSslHandshakeDone(std::uint16_t error, bool&) {
  if (!FInRequest || FPhase != Phase::Tls) return;
  Touch();
  if (error != 0 || FCtrlSocket.SslState() != sslEstablished) {
    // The certificate check's verdict, kept for the failure's report (the socket is closed next).
    const long verdict = FCtrlSocket.Ssl() ? SSL_get_verify_result(FCtrlSocket.Ssl()) : X509_V_OK;
    FTlsPeerFault = static_cast<int>(verdict);
    FailRequest(httperrSslHandshake);
    return;
  }
  if (!FExchange->FVerifyIp.empty() && SslContext->SslVerifyPeer) {
    X509* cert = FCtrlSocket.Ssl() ? SSL_get0_peer_certificate(FCtrlSocket.Ssl()) : nullptr;
    if (cert == nullptr || X509_check_ip_asc(cert, FExchange->FVerifyIp.c_str(), 0) != 1) {
      FTlsPeerFault = X509_V_ERR_IP_ADDRESS_MISMATCH;
      FailRequest(httperrSslHandshake);
      return;
    }
  }
  SendRequest();
}

std::string THttpCli::TlsFailureText() const {
  switch (FTlsPeerFault) {
    case X509_V_OK:
      return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate is not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "self-signed certificate";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate does not match the host name";
    default:
      return X509_verify_cert_error_string(FTlsPeerFault);
  }
}

// --- Request -----------------------------------------------------------------------------------

void THttpCli::AppendRequestLineTail(std::string& out) const {
  const Target& t = FExchange->FTarget;
  const std::string_view version = RequestVer;
  if (!FViaProxy && t.Path.size() + version.size() + 7 <= 256) {
    // Gathered on the stack and appended at once (one append call instead of four).
    char tail[256];
    tail[0] = ' ';
    std::memcpy(tail + 1, t.Path.data(), t.Path.size());
    std::memcpy(tail + 1 + t.Path.size(), " HTTP/", 6);
    std::memcpy(tail + 7 + t.Path.size(), version.data(), version.size());
    out.append(tail, t.Path.size() + version.size() + 7);
    return;
  }
  out += ' ';
  if (FViaProxy) {
    out.append(t.Scheme).append("://"sv).append(HostForHeader(t.Host));
    if (t.Port != DefaultPort(t.Scheme)) out.append(":"sv).append(t.Port);
  }
  out.append(t.Path).append(" HTTP/"sv).append(RequestVer);
}

bool THttpCli::JoinRequestLines(const std::vector<std::string>& lines, std::string& text) {
  bool saysClose = false;
  size_t total = 2;
  for (const auto& l : lines) total += l.size() + 2;
  // Sized once and written in place: one copy per line, no append call per piece.
  text.resize(total);
  char* out = text.data();
  for (const auto& l : lines) {
    if (AsciiStartsWithNoCase(l, "connection:") &&
        AsciiContainsNoCase(std::string_view(l).substr(11), "close")) {
      saysClose = true;
    }
    if (!l.empty()) std::memcpy(out, l.data(), l.size());
    out += l.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  out[0] = '\r';
  out[1] = '\n';
  return saysClose;
}

int64_t THttpCli::SendStreamSize() {
  const bool bodyMethod =
      FRequestType == httpPOST || FRequestType == httpPUT || FRequestType == httpCUSTOM;
  int64_t bodySize = 0;
  if (bodyMethod && SendStream != nullptr) {
    SendStream->clear();
    const auto here = SendStream->tellg();
    SendStream->seekg(0, std::ios::end);
    const auto end = SendStream->tellg();
    SendStream->seekg(here);
    if (here >= 0 && end > here) bodySize = static_cast<int64_t>(end - here);
  }
  return bodySize;
}

void THttpCli::SendRequest() {
  FPhase = Phase::Request;
  StateChange(httpConnected);
  Exchange& ex = *FExchange;
  std::string& text = ex.FRequestText;
  bool head = false;
  if (OnWriteRequestHead) {
    // The owner writes the head itself: no lines built here to be replaced.
    text.clear();
    bool saysClose = false;
    OnWriteRequestHead(this, text, saysClose);
    if (!FInRequest || FPhase != Phase::Request) return;  // the handler aborted
    if (OnRequestHeaderBegin) OnRequestHeaderBegin(this);
    if (!FInRequest || FPhase != Phase::Request) return;
    if (text.empty()) return FailRequest(httperrBadURL);
    FRequestSaysClose = FRequestSaysClose || saysClose;
    head = text.size() >= 5 && std::memcmp(text.data(), "HEAD ", 5) == 0;
    FinishRequestHead(head, SendStreamSize());
    return;
  }
  const Target& t = ex.FTarget;
  std::string hostHeader = HostForHeader(t.Host);
  if (t.Port != DefaultPort(t.Scheme)) hostHeader.append(":"sv).append(t.Port);
  // The previous request's lines take the new ones (no block allocated for a line that fits).
  std::vector<std::string>& lines = ex.FRequestLines;
  ReusedLines reused(lines);
  auto next = [&reused]() -> std::string& { return reused.Next(); };
  std::string& requestLine = next().append(ex.FRequestMethod).append(" "sv);
  if (FViaProxy) requestLine.append(t.Scheme).append("://"sv).append(hostHeader);
  requestLine.append(t.Path).append(" HTTP/"sv).append(RequestVer);
  next().append("Host: "sv).append(hostHeader);
  if (!Accept.empty()) next().append("Accept: "sv).append(Accept);
  if (!Agent.empty()) next().append("User-Agent: "sv).append(Agent);
  if (NoCache) {
    next().append("Pragma: no-cache"sv);
    next().append("Cache-Control: no-cache"sv);
  }
  if (!Connection.empty()) next().append("Connection: "sv).append(Connection);
  if (FViaProxy && !ProxyUsername.empty()) {
    next()
        .append("Proxy-Authorization: Basic "sv)
        .append(Base64(ProxyUsername + ":" + ProxyPassword));
  }
  if (!t.User.empty() && (Options & httpoNoBasicAuth) == 0) {
    next().append("Authorization: Basic "sv).append(Base64(t.User + ":" + t.Password));
  }
  const int64_t bodySize = SendStreamSize();
  if (FRequestType == httpPOST || FRequestType == httpPUT || bodySize > 0) {
    next().append("Content-Length: "sv).append(std::to_string(bodySize));
  }
  reused.Trim();

  std::string method = ex.FRequestMethod;
  if (OnBeforeHeaderSend) OnBeforeHeaderSend(this, method, lines);
  if (!FInRequest || FPhase != Phase::Request) return;  // the handler aborted
  if (OnRequestHeaderBegin) OnRequestHeaderBegin(this);
  if (!FInRequest || FPhase != Phase::Request) return;
  if (lines.empty()) return FailRequest(httperrBadURL);

  // What the peer is told decides the reading: HEAD gets no body, "close" ends the connection.
  const std::string_view sentLine = lines.front();
  head = sentLine.substr(0, sentLine.find(' ')) == "HEAD";
  if (JoinRequestLines(lines, text)) FRequestSaysClose = true;
  FinishRequestHead(head, bodySize);
}

void THttpCli::FinishRequestHead(bool head, int64_t bodySize) {
  const std::string& text = FExchange->FRequestText;
  FExchange->FParser.SetSink(*this);
  FExchange->FParser.Reset(head);
  FExchange->FResponseBytes = 0;
  FRequestHeaderSent = true;
  FSendStreamActive = bodySize > 0 && FAllowedToSend;
  FBodyFullySent = !FSendStreamActive;
  FSendStreamStarted = false;
  StateChange(httpWaitingHeader);
  Touch();
  if (FCtrlSocket.SendStr(text) < 0) FailRequest(WSAENOTCONN);
}

void THttpCli::HandleDataSent(std::uint16_t error) {
  if (!FInRequest || !FRequestHeaderSent) return;  // SOCKS/CONNECT bytes, or after the end
  Touch();
  SocketDataSent(&FCtrlSocket, error);
}

void THttpCli::SocketDataSent(TWSocket*, std::uint16_t error) {
  if (error == 0 && FSendStreamActive && FAllowedToSend) {
    SendNextBodyPiece();
    return;
  }
  if (OnDataSent) OnDataSent(this, error);
}

void THttpCli::SendNextBodyPiece() {
  if (SendStream == nullptr) {
    FSendStreamActive = false;
    return;
  }
  if (!FSendStreamStarted) {
    FSendStreamStarted = true;
    if (OnSendBegin) OnSendBegin(this);
  }
  char piece[SendPieceSize];
  SendStream->read(piece, sizeof piece);
  const auto n = SendStream->gcount();
  if (n > 0) {
    if (OnSendData) OnSendData(this, piece, static_cast<int>(n));
    if (!FInRequest) return;
    Touch();
    FCtrlSocket.Send(piece, static_cast<int>(n));
    return;
  }
  FSendStreamActive = false;
  FBodyFullySent = true;
  if (OnSendEnd) OnSendEnd(this);
  if (FInRequest && OnDataSent) OnDataSent(this, 0);
}

// --- Receiving ---------------------------------------------------------------------------------

void THttpCli::SocketDataAvailable(TWSocket*, std::uint16_t) {
  size_t size = std::max(MinReadBufferSize, static_cast<size_t>(std::max(0, FCtrlSocket.BufSize)));
  // Reads land on the stack (only a larger BufSize uses the heap): an idle client holds no
  // read buffer.
  char stackBuffer[65536];
  char* buffer = stackBuffer;
  if (size > sizeof stackBuffer) {
    if (FInRequest) {
      std::vector<char>& heapBuffer = FExchange->FReadBuffer;
      if (heapBuffer.size() != size) heapBuffer.resize(size);
      buffer = heapBuffer.data();
    } else {
      size = sizeof stackBuffer;  // bytes nobody asked for: read to be dropped
    }
  }
  // Read until the socket has nothing more, the owner pauses, or the request ends; each read is
  // handed on whole, so a pause costs at most one buffer.
  while (!FCtrlSocket.Paused() && FCtrlSocket.State() == wsConnected) {
    const int n = FCtrlSocket.Receive(buffer, static_cast<int>(size));
    if (n <= 0) break;
    Touch();
    const char* data = buffer;
    const size_t count = static_cast<size_t>(n);
    if (!FInRequest) {
      // Bytes nobody asked for: the connection cannot be trusted with another request.
      FKeepAlive = false;
      continue;
    }
    if (FPhase == Phase::Socks) {
      if (FExchange->FSetupBuffer.size() + count > MaxSocksReply)
        return FailRequest(httperrSocksFailed);
      FExchange->FSetupBuffer.append(data, count);
      ContinueSocks();
    } else if (FPhase == Phase::ProxyConnect) {
      const size_t used = FExchange->FParser.Feed(data, count);
      if (used < count && FExchange->FParser.Complete()) FExtraBytes = true;
      ContinueProxyConnect();
    } else if (FPhase == Phase::Request) {
      FExchange->FResponseBytes += count;
      size_t used = 0;
      {
        FeedScope feeding(FFeeding);
        FResponseDone = false;
        used = FExchange->FParser.Feed(data, count);
      }
      if (FResponseDone) {
        FResponseDone = false;
        // More bytes than the response framed: the server and we disagree on where it ended,
        // so the connection carries no further request.
        if (used < count) FExtraBytes = true;
        FinishRequest(0);
        return;
      }
      if (!FInRequest || FStopDelivery) return;
      if (FExchange->FParser.Failed())
        return FailRequest(ParseErrorToCode(FExchange->FParser.Error()));
    } else {
      FKeepAlive = false;
    }
  }
}

void THttpCli::RecycleRcvdHeader() {
  FExchange->FRcvdHeader.Clear();
}

void THttpCli::OnResponseLine(std::string_view line, bool statusLine) {
  if (FPhase != Phase::Request || FStopDelivery) return;
  if (!statusLine) return OnResponseHeaderLine(line, line.find(':'));
  FStatusCode = FExchange->FParser.StatusCode();
  RecycleRcvdHeader();
  FContentLength = -1;
  if (!FHeaderBegun) {
    FHeaderBegun = true;
    if (OnHeaderBegin) OnHeaderBegin(this);
    if (FStopDelivery) return;
  }
  FExchange->FRcvdHeader.Add(line, HttpHeaderLines::npos, FExchange->FParser.LineEndFollows());
  if (OnHeaderData) OnHeaderData(this);
}

void THttpCli::OnResponseHeaderLine(std::string_view line, size_t colon) {
  if (FPhase != Phase::Request || FStopDelivery) return;
  Exchange& ex = *FExchange;
  ex.FRcvdHeader.Add(line, colon, ex.FParser.LineEndFollows());
  if (OnHeaderData) OnHeaderData(this);
}

std::string_view THttpCli::LastValueOf(std::string_view lowerName) const {
  const HttpHeaderLines& lines = FExchange->FRcvdHeader;
  for (size_t i = lines.size(); i-- > 1;) {
    if (lines.Colon(i) == lowerName.size() &&
        AsciiEqualNoCase(lines[i].substr(0, lowerName.size()), lowerName)) {
      return lines.Value(i);
    }
  }
  return std::string_view();
}

std::string THttpCli::LastResponse() const {
  return FExchange->FRcvdHeader.empty() ? std::string()
                                        : std::string(FExchange->FRcvdHeader.back());
}

void THttpCli::OnResponseHeaderEnd() {
  if (FPhase != Phase::Request || FStopDelivery) return;
  FContentLength = FExchange->FParser.ContentLength();
  FBodyExpected = FExchange->FParser.BodyFraming() != HttpResponseParser::Framing::None;
  const int c = FStatusCode;
  FRelocating = FollowRelocation && (c == 301 || c == 302 || c == 303 || c == 307 || c == 308) &&
                FExchange->FRedirections < MaxRedirections && !Location().empty();
  StateChange(httpWaitingBody);
  if (OnHeaderEnd) OnHeaderEnd(this);
  if (FStopDelivery || !FInRequest) return;
  if (FBodyExpected && !FRelocating && OnDocBegin) OnDocBegin(this);
}

bool THttpCli::OnResponseBody(const char* data, size_t count) {
  if (FPhase != Phase::Request || FStopDelivery) return false;
  FRcvdCount += static_cast<int64_t>(count);
  if (FRelocating) return true;  // the body of a followed redirection goes nowhere
  if (RcvdStream != nullptr) RcvdStream->write(data, static_cast<std::streamsize>(count));
  if (OnDocData) OnDocData(this, data, static_cast<int>(count));
  return !FStopDelivery && FInRequest;
}

void THttpCli::OnResponseComplete() {
  if (FPhase != Phase::Request || FStopDelivery) return;
  StateChange(httpBodyReceived);
  if (FBodyExpected && !FRelocating && OnDocEnd) OnDocEnd(this);
  if (FStopDelivery || !FInRequest) return;
  // Inside a read the request ends once the read has been looked at for bytes left over.
  if (FFeeding) {
    FResponseDone = true;
    return;
  }
  FinishRequest(0);
}

// --- Completion --------------------------------------------------------------------------------

int THttpCli::ParseErrorToCode(HttpParseError error) {
  switch (error) {
    case HttpParseError::None: return 0;
    case HttpParseError::LineTooLong:
    case HttpParseError::HeaderTooLarge: return httperrOverflow;
    case HttpParseError::Truncated: return httperrTruncated;
    default: return httperrBadResponse;
  }
}

void THttpCli::FailRequest(int error) { FinishRequest(error != 0 ? error : httperrAborted); }

void THttpCli::FinishRequest(int error) {
  if (!FInRequest) return;
  StopTimer();
  FInRequest = false;
  FPhase = Phase::Finished;
  FRequestDoneError = error;
  FKeepAlive = error == 0 && FExchange->FParser.KeepAlivePossible() && !FRequestSaysClose &&
               FBodyFullySent && !FExtraBytes;
  if (!FKeepAlive) CloseQuietly(error != 0);
  if (error == 0 && FRelocating && StartRelocation()) return;
  FRelocating = false;
  FCompletionPending = true;
  CheckDelaySetReady();
}

bool THttpCli::StartRelocation() {
  // Resolve the Location against the current URL.
  std::string next(Location());
  const std::string origin = FExchange->FTarget.Scheme + "://" +
                             HostForHeader(FExchange->FTarget.Host) + ":" + FExchange->FTarget.Port;
  if (next.find("://") != std::string::npos) {
    // absolute
  } else if (next.rfind("//", 0) == 0) {
    next = FExchange->FTarget.Scheme + ":" + next;
  } else if (!next.empty() && next.front() == '/') {
    next = origin + next;
  } else {
    std::string dir = FExchange->FTarget.Path.substr(0, FExchange->FTarget.Path.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    next = origin + dir + next;
  }
  THttpRequest request = FRequestType;
  std::string method = FExchange->FRequestMethod;
  if (FStatusCode == 303 || ((FStatusCode == 301 || FStatusCode == 302) && request == httpPOST)) {
    request = httpGET;
    method = "GET";
  }
  ++FExchange->FRedirections;
  URL = next;
  if (OnLocationChange) OnLocationChange(this);
  try {
    StartRequest(request, method);
  } catch (const EHttpException& e) {
    FInRequest = true;
    FRelocating = false;
    FinishRequest(e.ErrorCode);
  }
  return true;
}

void THttpCli::HandleSessionClosed(std::uint16_t error) {
  if (FNextAddressPending) {
    FNextAddressPending = false;
    if (FInRequest && FPhase == Phase::Connecting) {
      ConnectTo(FExchange->FAddresses[++FExchange->FAddressIndex]);
      return;
    }
  }
  if (OnSessionClosed) OnSessionClosed(this, error);
  FKeepAlive = false;
  FConnectedKey.clear();
  FKeyNamesTarget = false;
  if (FClosingQuietly || !FInRequest) return;
  if (FPhase == Phase::Request) {
    if (FExchange->FParser.GetState() == HttpResponseParser::State::CloseBody && error == 0) {
      if (FExchange->FParser.FeedEnd()) return;  // completed through OnResponseComplete
    }
    // A kept-alive connection the server had already dropped: try once more on a new one.
    if (FReusedConnection && !FRetried && FExchange->FResponseBytes == 0 &&
        (FRequestType == httpGET || FRequestType == httpHEAD ||
         MayRepeatOnNewConnection(FExchange->FRequestText))) {
      FRetried = true;
      BeginConnection();
      return;
    }
    if (error != 0) return FailRequest(error);
    return FailRequest(FExchange->FResponseBytes == 0 ? httperrNoData : httperrTruncated);
  }
  FailRequest(error != 0 ? error : httperrNoData);
}

void THttpCli::CloseQuietly(bool abort) {
  FKeepAlive = false;
  FConnectedKey.clear();
  FKeyNamesTarget = false;
  FCtrlSocket.CancelDnsLookup();
  if (FCtrlSocket.State() == wsClosed) return;
  const bool was = FClosingQuietly;
  FClosingQuietly = true;
  if (abort) {
    FCtrlSocket.Abort();
  } else {
    FCtrlSocket.Close();
  }
  FClosingQuietly = was;
}

// --- Time-out ----------------------------------------------------------------------------------

void THttpCli::Touch() {
  if (Loop() != nullptr) FLastActivityMs = Loop()->PassNowMs();
}

void THttpCli::StartTimer() {
  StopTimer();
  if (Timeout > 0 && Loop() != nullptr) {
    TimeoutTimer& timer = FExchange->FTimer;
    timer.SetOwner(*this);
    Loop()->StartTimer(timer, TimeoutCheckMs, TimeoutCheckMs);
  }
}

void THttpCli::StopTimer() {
  // Without a lent state no timer runs (and none is borrowed to find that out).
  if (FExchange.Held() && FExchange->FTimer.Armed() && Loop() != nullptr) {
    Loop()->StopTimer(FExchange->FTimer);
  }
}

void THttpCli::CheckTimeout() {
  if (!FInRequest || Timeout <= 0 || Loop() == nullptr) return StopTimer();
  if (Loop()->PassNowMs() - FLastActivityMs >= static_cast<std::uint64_t>(Timeout) * 1000) {
    FailRequest(WSAETIMEDOUT);
  }
}

}  // namespace zv::platform
