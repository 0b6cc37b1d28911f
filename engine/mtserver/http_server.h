// The multi-threaded HTTP server framework: THttpMTServer (the listener component both proxies
// and the administration server derive from), TSslHttpMTServer (the same with TLS) and
// THttpMTConnection (one HTTP connection: request cycle, authentication, built-in answers,
// documents, byte ranges, directory listings).
//
// Threads (calling protocol of wsocket_mts.h):
// - The owner's listener thread creates, configures, starts, stops and destroys the server and
//   creates, pools and lists the connection objects; OnCreateClient, OnServerStarted and
//   OnServerStopped run there.
// - A connection runs on the worker thread it is attached to: WSocketServerClientConnect (set-up),
//   every request step, the document and posted-data events, the TLS relays and
//   OnClientDisconnect. The server only reads its settings there, so they must be set before
//   Start. No operation of this unit takes a lock.
//
// A request (default steps; owners override any of them):
//   hcRequest --request line--> hcHeader --header lines--> hcHeader --empty line-->
//   hcRequest (or hcPostedData while a body is expected) and ProcessRequest:
//   map the path under DocDir, dispatch GET/HEAD/POST (ProcessGet...) or answer 501; the
//   document event decides (THttpGetFlag) and the step answers. The steps are reported to the
//   listening socket's HeadWaits (a request line: HeadStarted; the empty line: HeadCompleted;
//   the answer out on a kept-alive connection: HeadAwaited), so that a full listener that has
//   them on may close a connection waiting for a head; one it took is closed at its next step.
// Framing errors (a line longer than HttpMaxLineLength, a header larger than
// HttpMaxHeaderBytes, Transfer-Encoding, a bad Content-Length) and lines outside the RFC 9112
// grammar (http_syntax.h) are answered 431/411/400/505 and the connection is closed after the
// answer. "Expect: 100-continue" is answered "100 Continue" once the owner accepts the body.
//
// Time-outs (THttpTimeouts, the server's Timeouts copied at set-up; all off unless the owner
// sets them: the proxies time their connections themselves, and a connection without them holds
// no timer or time stamps: THttpTimeoutState), measured
// on the loop's clock by one timer per connection that is re-armed only when a deadline comes
// nearer (progress just moves the deadline, the timer finds it moved when it fires):
//   head:  from the connection's start (or a request line) to the empty line ending the head;
//          a request line that never ends counts as a head. Answered "408 Request Timeout".
//   body:  no byte of a request body for BodyMs, or no byte of an answer taken by the client
//          for BodyMs (also while an error answer lingers). 408 when nothing was answered yet.
//   idle:  a kept-alive connection without a new request line for IdleMs: closed silently.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mtserver/http_auth.h"
#include "engine/mtserver/http_range.h"
#include "engine/mtserver/http_stream.h"
#include "engine/mtserver/http_timeouts.h"
#include "engine/mtserver/wsocket_mts.h"
#include "platform/loop/lent_state.h"
#include "platform/loop/setting_text.h"

namespace zv {

class THttpMTServer;
class THttpMTConnection;

// Longest request or header line, line end included (nginx's default buffer size).
inline constexpr std::size_t HttpMaxLineLength = 8192;
// Largest request head (request line and all header lines).
inline constexpr std::size_t HttpMaxHeaderBytes = 65536;
// The socket's buffer size while SendStream sends (bytes read per receive call).
inline constexpr int HttpSendPieceSize = 8192;
// Bytes of a stream handed to the socket per data-sent event: read from a file into FDocBuf, or
// sent straight from a memory stream's string.
inline constexpr int64_t HttpFilePieceSize = 65536;
inline constexpr int64_t HttpMemoryPieceSize = 65536;
// Bytes of a file handed to the kernel per data-sent event on a plain connection (sendfile).
inline constexpr int64_t HttpFileSendChunk = 1 << 20;
// After an error answer the connection reads and drops at most this much before closing.
inline constexpr std::size_t HttpMaxLingerBytes = 1 << 20;

// The answer of a document event.
enum THttpGetFlag {
  hgSendDoc = 0,         // send FDocument
  hgSendStream = 1,      // send FDocStream as it is
  hgWillSendMySelf = 2,  // the handler answers
  hg404 = 3,
  hg403 = 4,
  hg401 = 5,
  hg400 = 6,             // close, no answer
  hgAcceptData = 7,      // POST: the owner reads the body through OnPostedData
  hgSendDirList = 8,
};

enum THttpSendType { httpSendHead = 0, httpSendDoc = 1 };

//   hcRequest -> hcHeader -> (empty line) hcRequest | hcPostedData | hcHeader (POST, no length)
//   hcPostedData -> hcRequest (PostedDataReceived, or the unwanted body has been dropped)
enum THttpConnectionState {
  hcRequest = 0,     // the next line is a request line
  hcHeader = 1,      // the next line is a header line
  hcPostedData = 2,  // a request body is arriving
};

enum THttpOption : unsigned {
  hoAllowDirList = 1u << 0,
  hoAllowOutsideRoot = 1u << 1,
  hoContentEncoding = 1u << 2,
};
using THttpOptions = unsigned;

// One entry of a directory listing.
struct THttpDirEntry {
  bool Visible = true;
  std::string Name;
  uint32_t SizeLow = 0;
  uint32_t SizeHigh = 0;
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0;
  bool VolumeID = false, Directory = false, ReadOnly = false, SysFile = false, Hidden = false;
};

using THttpMTGetConnEvent = std::function<void(THttpMTConnection* sender, THttpGetFlag& flags)>;
using THttpMTConnNotify = std::function<void(THttpMTConnection* sender)>;
using THttpMTConnError = std::function<void(THttpMTConnection* sender, uint16_t errCode)>;
using THttpMTFilterDirEvent =
    std::function<void(THttpMTConnection* sender, THttpMTConnection* client, THttpDirEntry& entry)>;

// A document descriptor held by the request that opened it: closed when the request's fields
// are reset or freed (moved, it passes on).
struct THttpHeldFd {
  THttpHeldFd() = default;
  THttpHeldFd(const THttpHeldFd&) = delete;
  THttpHeldFd& operator=(const THttpHeldFd&) = delete;
  THttpHeldFd(THttpHeldFd&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  THttpHeldFd& operator=(THttpHeldFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.Fd, -1));
    return *this;
  }
  ~THttpHeldFd() { Reset(); }
  void Reset(int fd = -1) {
    if (Fd >= 0) ::close(Fd);
    Fd = fd;
  }
  int Release() { return std::exchange(Fd, -1); }
  int Fd = -1;
};

// The texts of one request of the default request cycle (the administration server's): its
// head, credentials, document and answer, and the document being sent. Lent
// (platform/loop/lent_state.h) from the first request line until the connection waits idle again,
// so an idle kept-alive connection holds none of it; the proxies parse their requests themselves
// and never lend it.
struct THttpRequestFields {
  std::string FAuthUserName, FAuthPassword;
  std::string FAuthDigestRealm, FAuthDigestUri, FAuthDigestNonce, FAuthDigestQop, FAuthDigestNc,
      FAuthDigestCnonce, FAuthDigestResponse, FAuthDigestOpaque, FAuthDigestAlg;
  std::string FAuthDigestBody;
  // Issue time (UTC seconds) of the nonce the client answered; 0 when it did not verify.
  std::time_t FAuthDigestNonceTimeStamp = 0;
  std::string FRcvdLine;
  std::vector<std::string> FRequestHeader;
  std::string FDocument;
  std::unique_ptr<THttpDocStream> FDocStream;
  std::vector<char> FDocBuf;
  std::time_t FLastModified = 0;  // UTC seconds, 0 when unknown
  std::string FAnswerContentType;
  int64_t FRequestContentLength = 0;
  std::string FRequestContentType, FRequestAccept, FRequestReferer, FRequestAcceptLanguage,
      FRequestAcceptEncoding, FRequestUserAgent, FRequestAuth, FRequestCookies, FRequestHostName,
      FRequestHostPort;
  THttpRangeList FRequestRangeValues;
  std::string FHeaderErrorStatus;
  std::string FDocFdPath;  // the document the held descriptor was opened for
  THttpHeldFd FDocFd;      // FDocFdPath opened below the folder, or -1
  uint32_t FDocMode = 0;   // its type and mode, size and modification time (one fstat)
  int64_t FDocFileSize = 0;
  std::time_t FDocMTime = 0;
  THttpMemoryStream* FMemoryBody = nullptr;  // FDocStream when it is a memory stream
  int64_t FDataSent = 0;
  int64_t FDocSize = 0;
};

// A connection's own document folder and events (without them it uses its server's) and the
// folder's resolved form. Allocated at the first use (a proxy's connection has none).
struct THttpConnectionSetup {
  std::string FDocDir;
  std::string FCanonicalDocDirOf;  // the DocDir whose resolved form FCanonicalDocDir holds
  std::string FCanonicalDocDir;
  THttpMTGetConnEvent OnGetDocument, OnHeadDocument, OnPostDocument;
  THttpMTConnError OnPostedData;
  THttpMTConnNotify OnHttpRequestDone, OnBeforeProcessRequest;
  THttpMTFilterDirEvent OnFilterDirEntry;
};

// The usual values of a request's method, version and Connection text: a connection that waits
// with one of them holds no block for it (platform::CommonText).
inline const std::string kCommonHttpMethods[] = {"GET", "HEAD", "POST"};
inline const std::string kCommonHttpVersions[] = {"HTTP/1.1", "HTTP/1.0"};
inline const std::string kCommonConnectionTexts[] = {"keep-alive", "close"};

// The time-outs of a connection that has them, with their timer and time stamps: made by
// StartTimeouts when any time-out is set (the proxies' connections never have one).
struct THttpTimeoutState final : platform::TimerEntry {
  explicit THttpTimeoutState(THttpMTConnection& owner) : Owner(owner) {}
  void OnTimerDue() override;
  THttpMTConnection& Owner;
  THttpTimeouts Timeouts;
  uint64_t HeadStartMs = 0;       // start of the connection or of the current request head
  uint64_t ActivityMs = 0;        // last data event or drained send
  uint64_t TimerDueMs = 0;        // when the armed timer fires
  std::size_t QueuedAtCheck = 0;  // send queue size at the last timer check (send progress)
};

class THttpMTConnection : public TWSocketMTClient {
 public:
  THttpMTConnection();
  ~THttpMTConnection() override;
  THttpMTConnection* AsHttpConnection() final { return this; }

  // --- Authentication (fields read and written by owners) ---------------------------------------
  // The proxies answer their own challenges through these; the rest of the credentials are the
  // request's (FRequestFields).
  // Set while a challenge is answered; cleared texts hold no block (setting_text.h).
  platform::SettingText FAuthRealm;
  platform::SettingText FAuthDigestServerNonce, FAuthDigestServerOpaque;
  TAuthType FAuthType = TAuthType::atNone;
  bool FAuthDigestStale = false;
  bool FAuthenticated = false;

  // --- Request ----------------------------------------------------------------------------------
  platform::CommonText<kCommonHttpMethods> FMethod;
  platform::CommonText<kCommonHttpVersions> FVersion;
  std::string FPath, FParams;
  std::string FRequestHost;
  platform::CommonText<kCommonConnectionTexts> FRequestConnection;
  THttpMTServer* FHttpServer = nullptr;  // the server that set this connection up
  THttpConnectionState FState = hcRequest;
  THttpOptions FOptions = 0;
  // The current request's texts (lent while a request of the default cycle is in flight).
  platform::LentState<THttpRequestFields> FRequestFields;

  // The connection's own document folder and events (created by the first call).
  THttpConnectionSetup& Setup();
  bool HoldsSetup() const { return FSetup != nullptr; }

  const std::string& Path() const { return FPath; }
  const std::string& Params() const { return FParams; }
  const std::string& DocDir() const;
  void SetDocDir(const std::string& dir) { Setup().FDocDir = dir; }
  const std::string& Document() const { return FRequestFields->FDocument; }
  THttpOptions Options() const { return FOptions; }
  void SetOptions(THttpOptions options) { FOptions = options; }

  // --- Steps (virtual: owners replace them) -----------------------------------------------------
  virtual void AuthCheckAuthenticated() {}
  virtual void ConnectionDataAvailable(platform::TWSocket* sender, uint16_t errCode);
  virtual void ConnectionDataSent(platform::TWSocket* sender, uint16_t errCode);
  virtual void ParseRequest();
  virtual void ProcessRequest();
  virtual void ProcessGet();
  virtual void ProcessHead();
  virtual void ProcessPost();
  virtual void Answer404();
  virtual void Answer403();
  virtual void Answer401();
  virtual void Answer501();
  virtual void TriggerGetDocument(THttpGetFlag& flags);
  virtual void TriggerHeadDocument(THttpGetFlag& flags);
  virtual void TriggerPostDocument(THttpGetFlag& flags);
  virtual void TriggerHttpRequestDone();
  virtual void TriggerBeforeProcessRequest();
  virtual void TriggerFilterDirEntry(THttpDirEntry& entry);
  virtual void SendDirList(THttpSendType sendType);
  virtual std::string BuildDirList();
  virtual std::string FormatDirEntry(const THttpDirEntry& entry);
  virtual void SendStream();
  virtual void SendDocument(THttpSendType sendType);
  virtual void SendHeader(const std::string& header);
  virtual void PostedDataReceived();
  virtual void AnswerStream(THttpGetFlag& flags, const std::string& status,
                            const std::string& contType, const std::string& header);
  virtual void AnswerString(THttpGetFlag& flags, const std::string& status,
                            const std::string& contType, const std::string& header,
                            const std::string& body);

  // Releases the receive buffer's content so a pooled object starts empty.
  void PreparePascalVariablesForReuse();

  // Starts or brings forward the time-out timer for what the connection is waiting for now.
  void ArmTimeout();
  // At set-up (on the connection's thread): takes the time-outs and starts the head time-out.
  // With none set, the connection holds no time-out state.
  void StartTimeouts(const THttpTimeouts& timeouts);
  // The time-outs in force (none when StartTimeouts was given none).
  THttpTimeouts Timeouts() const { return FTimeouts ? FTimeouts->Timeouts : THttpTimeouts{}; }

  // --- Authentication ---------------------------------------------------------------------------
  bool AuthBasicGetParams();
  bool AuthBasicCheckPassword(const std::string& password) const;
  // Parses the Digest credentials and verifies the nonce against the server's secret: false
  // (credentials refused) for a nonce this server did not issue.
  bool AuthDigestGetParams();
  bool AuthDigestCheckPassword(const std::string& password);
  // The parameters written after "Digest " in a challenge; stores the new nonce and opaque.
  std::string GenerateDigestChallenge();

  // "Sun, 06 Nov 1994 08:49:37 GMT" of a UTC time.
  static std::string Rfc822DateTime(std::time_t utc);

 protected:
  // Answers a framing error with status (e.g. "431 Request Header Fields Too Large"), then
  // closes after the answer, dropping whatever the client still sends.
  virtual void AnswerFramingError(const std::string& status);
  // "close" of the steps: CloseDelayed unless keep-alive.
  void CloseUnlessKeepAlive();
  // Ends a request that the framework answers itself without reading its body: drops the body.
  void StartDroppingBody();
  std::time_t NowUtc() const;
  // Data events and drained sends are progress for the body time-out.
  void TriggerDataAvailable(uint16_t errCode) override;
  void TriggerDataSent(uint16_t errCode) override;
  // Stops the time-out timer, then the inherited close report.
  void TriggerSessionClosed(uint16_t errCode) override;
  // What a time-out does: "408 Request Timeout" while a request is being received and nothing
  // has been answered, then Close.
  virtual void ConnectionTimedOut();

 private:
  friend struct THttpTimeoutState;
  void OnTimerDue();
  // The instant (loop milliseconds) the current wait times out; 0 when it never does.
  uint64_t TimeoutDeadline() const;
  // The loop's pass time (EventLoop::PassNowMs): activity stamps without a clock read each.
  uint64_t LoopNowMs() const;
  void StopTimeout();
  // The document of the current request, opened by ProcessRequest below the document folder.
  bool OpenDocumentBeneath();  // false: a link leads out of the folder
  bool ResolvedInside();       // the same decision on the fully resolved path
  bool HoldsDocument() const;  // the held descriptor is FDocument's
  void CloseHeldDocument();
  // Frees the buffers and long request texts of a kept-alive connection between requests.
  void ReleaseIdleMemory();
  std::unique_ptr<THttpConnectionSetup> FSetup;
  void ResetRequestFields();
  // The default GET and HEAD steps: the flags before the document event, and the answer after it.
  THttpGetFlag InitialDocumentFlags() const;
  void AnswerDocumentFlags(THttpGetFlag flags, THttpSendType sendType);
  void HandleHeaderLine();
  void HandleEndOfHeader();
  void DropReceivedData();
  void FinishStream();
  std::size_t FHeaderBytes = 0;
  std::size_t FLingerBytes = 0;
  int64_t FBodyLeft = 0;
  bool FHeaderError = false;  // the request's head was invalid; answered at its end
  bool FContentLengthSeen = false;
  bool FTransferEncodingSeen = false;
  bool FClosing = false;          // an error answer went out; the rest is dropped
  bool FDroppingBody = false;     // the unwanted request body is being read and dropped
  bool FStreamBusy = false;         // a body is being sent; further requests wait unread
  bool FLineModeBeforeStream = true;
  bool FDigestNonceValid = false;
  bool FExpectContinue = false;   // the request asked for "100 Continue"
  bool FServedRequest = false;    // a request line came: waiting now is keep-alive idleness
  bool FAnswerDone = false;       // the current request's answer has been handed to the socket

 public:
  // Beside the private marks above (no padding between them).
  bool FAcceptPostedData = false;
  bool FOutsideFlag = false;
  bool FKeepAlive = false;

 private:
  std::unique_ptr<THttpTimeoutState> FTimeouts;
};

class THttpMTServer {
 public:
  THttpMTServer();
  virtual ~THttpMTServer();
  THttpMTServer(const THttpMTServer&) = delete;
  THttpMTServer& operator=(const THttpMTServer&) = delete;

  // --- Settings (set on the owner thread before Start) ------------------------------------------
  const std::string& Port() const { return FPort; }
  void SetPortValue(const std::string& port);
  const std::string& Addr() const { return FAddr; }
  void SetAddr(const std::string& addr);
  const std::string& DocDir() const { return FDocDir; }
  void SetDocDir(const std::string& dir);
  int MaxClients = 0;
  THttpTimeouts Timeouts;  // given to each connection at set-up
  std::string TemplateDir = "/var/www/templates";
  std::string DefaultDoc = "index.html";
  platform::TSocketLingerOnOff LingerOnOff = platform::wsLingerNoSet;
  int LingerTimeout = 0;
  THttpOptions Options = 0;
  int ListenBacklog = 5;
  TAuthType AuthType = TAuthType::atNone;
  std::string AuthRealm;
  TAuthDigestMethod AuthDigestMethod = TAuthDigestMethod::daAuth;
  // Random per start (CreateServerSecret); keys the HMAC of the Digest nonces.
  std::string FAuthDigestServerSecret;
  static constexpr const char* SrcVersion = "1.00";

  // --- Events -----------------------------------------------------------------------------------
  std::function<void(THttpMTServer* sender)> OnServerStarted, OnServerStopped;
  std::function<void(platform::TSocket newHSocket)> OnCreateClient;
  std::function<void(THttpMTServer* sender, TWSocketMTClient* client, uint16_t error)>
      OnClientConnect, OnClientDisconnect;
  std::function<void(THttpMTServer* sender, THttpMTConnection* client, THttpGetFlag& flags)>
      OnGetDocument, OnHeadDocument, OnPostDocument;
  std::function<void(THttpMTServer* sender, THttpMTConnection* client, uint16_t error)> OnPostedData;
  std::function<void(THttpMTServer* sender, THttpMTConnection* client)> OnHttpRequestDone,
      OnBeforeProcessRequest;
  std::function<void(THttpMTServer* sender, THttpMTConnection* client, THttpDirEntry& entry)>
      OnFilterDirEntry;

  // --- Operations -------------------------------------------------------------------------------
  virtual void CreateSocket();
  // Configures the listening socket and listens; no-op when already listening. With Port "0"
  // the system chooses and Port then holds the chosen port. Throws
  // platform::ESocketException when the port cannot be bound.
  virtual void Start();
  virtual void Stop();
  int GetClientCount();
  TWSocketMTClient* GetClient(int nIndex);
  virtual std::string CreateServerSecret();
  TSslWSocketMTServer* WSocketServer() const { return FWSocketServer.get(); }
  // The document folder opened by Start (O_PATH), below which connections open documents;
  // -1 before Start. Read-only for the connections.
  int DocDirFd() const { return FDocDirFd; }
  // Tests replace the clock of the Digest nonces (UTC seconds); empty restores time().
  std::function<std::time_t()> FClock;

  virtual void TriggerServerStarted();
  virtual void TriggerServerStopped();
  virtual void TriggerCreateClient(platform::TSocket newHSocket);
  virtual void TriggerClientConnect(TWSocketMTClient* client, uint16_t error);
  virtual void TriggerClientDisconnect(TWSocketMTClient* client, uint16_t error);
  virtual void TriggerGetDocument(THttpMTConnection* sender, THttpGetFlag& flags);
  virtual void TriggerHeadDocument(THttpMTConnection* sender, THttpGetFlag& flags);
  virtual void TriggerPostDocument(THttpMTConnection* sender, THttpGetFlag& flags);
  virtual void TriggerPostedData(THttpMTConnection* sender, uint16_t error);
  virtual void TriggerHttpRequestDone(THttpMTConnection* sender);
  virtual void TriggerBeforeProcessRequest(THttpMTConnection* sender);
  virtual void TriggerFilterDirEntry(THttpMTConnection* sender, THttpMTConnection* client,
                                     THttpDirEntry& entry);

  // Listening-socket event relays.
  virtual void WSocketServerCreateClient(platform::TSocket newHSocket);
  // Sets up a connection on its worker thread (before its TLS handshake starts).
  virtual void WSocketServerClientConnect(TWSocketMTClient* client, uint16_t error);
  void WSocketServerClientDisconnect(TWSocketMTClient* client, uint16_t error);
  void WSocketServerSessionClosed(uint16_t error);
  void WSocketServerChangeState(platform::TSocketState oldState, platform::TSocketState newState);

 protected:
  std::unique_ptr<TSslWSocketMTServer> FWSocketServer;
  std::string FPort = "80";
  std::string FAddr = "0.0.0.0";
  std::string FDocDir = "/var/www";

 private:
  void OpenDocDirFd();
  void CloseDocDirFd();
  int FDocDirFd = -1;
  uint16_t FListedPort = 0;  // the port entered in the engine's listening ports, 0 none
};

class TSslHttpMTServer : public THttpMTServer {
 public:
  TSslHttpMTServer();

  platform::TSslContext* SslContext() const;
  void SetSslContext(platform::TSslContext* context);
  void SetSslAcceptableHosts(const std::vector<std::string>& hosts);
  std::vector<std::string> GetSslAcceptableHosts() const;
  // Hosts separated by ";".
  void SetAcceptableHostsList(const std::string& semiColonSeparatedList);

  // Relayed from every connection with the connection as sender.
  std::function<void(platform::TWSocket* sender, uint16_t errCode, X509* peerCert, bool& disconnect)>
      OnSslHandshakeDone;
  std::function<void(platform::TWSocket* sender, bool& ok, X509* cert)> OnSslVerifyPeer;
  std::function<void(platform::TWSocket* sender, std::string& sessionIDContext)>
      OnSslSetSessionIDContext;
  std::function<void(platform::TWSocket* sender, SSL_SESSION* session, const unsigned char* sessId,
                     int idLen, bool& addToInternalCache)>
      OnSslSvrNewSession;
  std::function<void(platform::TWSocket* sender, SSL_SESSION*& session, const unsigned char* sessId,
                     int idLen, bool& incRefCount)>
      OnSslSvrGetSession;

  void CreateSocket() override;
  // Also gives the connection the server's TLS context when its owner chose none.
  void WSocketServerClientConnect(TWSocketMTClient* client, uint16_t error) override;

  virtual void TransferSslVerifyPeer(platform::TWSocket* sender, bool& ok, X509* cert);
  virtual void TransferSslHandshakeDone(platform::TWSocket* sender, uint16_t errCode, X509* peerCert,
                                        bool& disconnect);
  virtual void TransferSslSetSessionIDContext(platform::TWSocket* sender, std::string& sessionIDContext);
  virtual void TransferSslSvrNewSession(platform::TWSocket* sender, SSL_SESSION* session,
                                        const unsigned char* sessId, int idLen, bool& addToInternalCache);
  virtual void TransferSslSvrGetSession(platform::TWSocket* sender, SSL_SESSION*& session,
                                        const unsigned char* sessId, int idLen, bool& incRefCount);

 private:
  void RouteTlsEvents(platform::TWSocket* socket);
};

}  // namespace zv
