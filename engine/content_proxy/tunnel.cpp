// The CONNECT tunnel: once dispatch has judged the target's address, a socket of the connection's
// own (kept for the object's life) connects to it; only when that succeeds does the client get
// "200 Connection Established", and the bytes it sent early (held in its socket's buffer until
// then) go first. From there on bytes pass both ways unparsed, one piece per direction: a side
// is not read while the other side's socket still holds its last piece (the bytes wait in the
// kernel; the other side's data-sent event reads them). Sockets are paused only by the traffic
// caps: a paused socket holds its own data-sent events, so two sides paused for each other
// would wait for ever. Pieces are read straight from the kernel into the relay's buffer (no
// read-ahead copy) of the worker thread's relay buffer, at least kTunnelPieceBytes at a time
// whatever the smaller buffer settings say; each piece has left (or been queued by its socket)
// before the next is read, so the buffer serves every tunnel of the thread and an idle tunnel
// holds none. A failed
// connect gets the 404 page and a close; the target's close ends the tunnel once the client has
// everything; the client's close (or an error on either side) aborts both.
//
// Place on the road: after dispatch (JudgeTargetAddress) for method class 3; replaces the
// upstream request, the response relay and the request end of other methods.
// In: OpenTunnel; the tunnel socket's events; the client socket's data-available and data-sent
// events while tunnelling; the worker's second tick (limits).
// Out: the 200 line and relayed bytes; Answer404; the close (Shutdown(1) or the abort message).
#include <algorithm>

#include "engine/content_proxy/content_proxy_client_class.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {
// Bytes a tunnel moves per system call at most, each way (at least: the buffer settings may ask
// for more). 16 KiB pieces (the settings' defaults) cost four reads and four writes where one
// of each does; 512 KiB moved more than 128 KiB at 1 and 16 tunnels (bench/HISTORY.md).
constexpr size_t kTunnelPieceBytes = 512 * 1024;

// The calling worker thread's relay buffer, at least a piece of `setting` bytes.
std::vector<char>& RelayBuffer(int setting) {
  thread_local std::vector<char> buffer;
  const size_t piece = std::max(kTunnelPieceBytes, static_cast<size_t>(std::max(setting, 0)));
  if (buffer.size() < piece) buffer.resize(piece);
  return buffer;
}
}  // namespace

bool ParsePortRanges(std::string_view text, std::vector<PortRange>& ranges, std::string& reason) {
  ranges.clear();
  const auto port = [](std::string_view t, uint16_t& out) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty() || t.size() > 5 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int n = std::stoi(std::string(t));
    if (n < 1 || n > 65535) return false;
    out = static_cast<uint16_t>(n);
    return true;
  };
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    const size_t dash = item.find('-');
    PortRange r;
    const bool ok = dash == std::string_view::npos
                        ? port(item, r.First) && (r.Last = r.First, true)
                        : port(item.substr(0, dash), r.First) &&
                              port(item.substr(dash + 1), r.Last) && r.First <= r.Last;
    if (!ok) {
      reason = "\"" + std::string(item) + "\" is not a port or a range of ports";
      ranges.clear();
      return false;
    }
    ranges.push_back(r);
    start = comma + 1;
  }
  return true;
}

bool PortInRanges(const std::vector<PortRange>& ranges, uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [port](const PortRange& r) { return port >= r.First && port <= r.Last; });
}

void ContentProxyClientClass::OpenTunnel() {
  if (IsClosing()) return;
  CloseTunnelSocket();
  if (!FTunnelSocket) FTunnelSocket = std::make_unique<platform::TWSocket>();
  platform::TWSocket& t = *FTunnelSocket;
  t.ThreadAttach();
  t.BufSize = FSettings.SendBufferSize > 0 ? FSettings.SendBufferSize : 16384;
  t.ReadAhead = false;  // RelayTargetBytes reads into its own buffer
  t.KeepAliveOnOff = platform::wsKeepAliveOnSystem;
  t.Addr = FRequest.TargetIP;
  t.Port = FRequest.TargetPort;
  t.OnSessionConnected = [this](platform::TWSocket*, uint16_t e) { TunnelSessionConnected(e); };
  t.OnDataAvailable = [this](platform::TWSocket*, uint16_t) { TunnelDataAvailable(); };
  t.OnDataSent = [this](platform::TWSocket*, uint16_t e) { TunnelDataSent(e); };
  t.OnSessionClosed = [this](platform::TWSocket*, uint16_t e) { TunnelSessionClosed(e); };
  t.OnBgException = [this](platform::TWSocket*, const std::exception&, bool& canClose) {
    canClose = true;
    OnSocketError();
  };
  FTunnel = TunnelState{};
  FTunnel.Open = true;
  FLimits.Wait = WaitAfterBackendSend;
  Touch();
  try {
    t.Connect();
  } catch (const std::exception&) {
    FTunnel.Open = false;
    Answer404();
  }
}

void ContentProxyClientClass::CloseTunnelSocket() {
  FTunnel.Open = FTunnel.Connected = false;
  if (!FTunnelSocket) return;
  platform::TWSocket& t = *FTunnelSocket;
  t.OnSessionConnected = nullptr;
  t.OnDataAvailable = nullptr;
  t.OnDataSent = nullptr;
  t.OnSessionClosed = nullptr;
  if (t.Paused()) t.Resume();
  if (t.State() != platform::wsClosed) t.Abort();
  t.DeleteBufferedData();
}

void ContentProxyClientClass::TunnelSessionConnected(uint16_t error) {
  if (IsClosing() || !FTunnel.Open) return;
  if (FAnswer.BuiltIn) {  // answered meanwhile (a time-out)
    CloseTunnelSocket();
    return;
  }
  if (error != 0) {
    CloseTunnelSocket();
    Answer404();
    return;
  }
  FTunnel.Connected = true;
  FLogStatus = "200";
  FAnswer.HeaderSent = true;
  FPhase = CProxyPhase::Answering;
  FSentHandler = SentHandler::Tunnel;
  std::string reply = FVersion + " 200 Connection Established\r\nProxy-Agent: " + FServerString +
                      "\r\nProxy-Connection: " + FRequestConnection + "\r\n\r\n";
  FAnswer.HeaderBytes = static_cast<int64_t>(reply.size());
  SendToClient(reply.data(), static_cast<int>(reply.size()));
  // What the client sent meanwhile waits in its socket's buffer: no new event announces it.
  if (Paused()) Resume();
  TunnelClientData();
}

void ContentProxyClientClass::TunnelClientData() {
  if (!FTunnel.Connected || FTunnel.TargetClosed) return;
  platform::TWSocket& t = *FTunnelSocket;
  std::vector<char>& buffer = RelayBuffer(FSettings.ReceiveBufferSize);
  // Until the target has taken the last piece (TunnelDataSent) or while the upload cap holds
  // (the second's tick), the client's bytes wait.
  while (t.AllSent() && !Paused()) {
    const int64_t share = ShareLeft(true);
    if (share <= 0) {
      Pause();
      return;
    }
    const int n = Receive(buffer.data(), static_cast<int>(std::min<int64_t>(share, buffer.size())));
    if (n <= 0) return;
    FRequest.BodyReceived += n;
    if (t.Send(buffer.data(), n) < 0) {
      FailTunnel();
      return;
    }
    CountTraffic(n, true);
  }
}

void ContentProxyClientClass::TunnelDataSent(uint16_t error) {
  if (IsClosing() || !FTunnel.Connected) return;
  if (error != 0) {
    FailTunnel();
    return;
  }
  Touch();
  if (Paused() && !UploadHeld()) Resume();
  TunnelClientData();
}

void ContentProxyClientClass::TunnelDataAvailable() {
  if (IsClosing() || !FTunnel.Connected) return;
  RelayTargetBytes();
}

void ContentProxyClientClass::RelayTargetBytes() {
  platform::TWSocket& t = *FTunnelSocket;
  std::vector<char>& buffer = RelayBuffer(t.BufSize);
  // Until the client has taken the last piece (TunnelClientDataSent) or while the download cap
  // holds (the second's tick), the target's bytes wait.
  while (AllSent() && !t.Paused()) {
    const int64_t share = ShareLeft(false);
    if (share <= 0) {
      t.Pause();
      return;
    }
    const int n =
        t.Receive(buffer.data(), static_cast<int>(std::min<int64_t>(share, buffer.size())));
    if (n <= 0) return;
    if (State() != platform::wsConnected || FClientClosed) return;
    SendToClient(buffer.data(), n);
    FAnswer.BytesSent += n;
    CountTraffic(n, false);
  }
}

void ContentProxyClientClass::TunnelClientDataSent(uint16_t error) {
  if (error != 0) {
    FSocketError = error;
    FailTunnel();
    return;
  }
  if (!AllSent() || !FTunnel.Connected) return;
  if (FTunnel.TargetClosed) {
    EndTunnel();
    return;
  }
  platform::TWSocket& t = *FTunnelSocket;
  if (t.Paused() && !DownloadHeld()) t.Resume();
  RelayTargetBytes();
}

void ContentProxyClientClass::TunnelSessionClosed(uint16_t error) {
  if (IsClosing() || !FTunnel.Connected) return;
  if (error != 0) {
    FailTunnel();
    return;
  }
  // The target's last bytes still go to the client; the tunnel ends once it has them all.
  FTunnel.TargetClosed = true;
  Touch();
  RelayTargetBytes();
  if (AllSent()) EndTunnel();
}

void ContentProxyClientClass::EndTunnel() {
  CloseTunnelSocket();
  FSentHandler = SentHandler::None;
  // The client's half: its end of data, then what it still sends is dropped until it closes.
  FState = hcRequest;
  FKeepAlive = false;
  FAnswer.CloseAfter = true;
  Shutdown(1);
  SetLineMode(false);
  if (Paused()) Resume();
}

void ContentProxyClientClass::FailTunnel() {
  CloseTunnelSocket();
  OnSocketError();
}

bool ContentProxyClientClass::UploadHeld() const {
  return FLimits.QuotaHeld ||
         (FSettings.UploadLimit > 0 && FLimits.UploadBytes > FSettings.UploadLimit);
}

bool ContentProxyClientClass::DownloadHeld() const {
  return FLimits.QuotaHeld ||
         (FSettings.DownloadLimit > 0 && FLimits.DownloadBytes > FSettings.DownloadLimit);
}

void ContentProxyClientClass::TunnelSecondTick() {
  // A new second's share: each side held by a cap goes on (the relay itself waits while the
  // other side still holds a piece).
  FLimits.UploadBytes = 0;
  FLimits.DownloadBytes = 0;
  FLimits.QuotaHeld = false;
  platform::TWSocket& t = *FTunnelSocket;
  if (Paused()) Resume();
  if (t.Paused()) t.Resume();
}

}  // namespace zv
