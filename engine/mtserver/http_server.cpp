/*
 * Answers the requests of HTTP connections and runs the server that accepts them. ProcessRequest
 * maps the path to a document below the folder, chooses a default flag, lets an event change it
 * and then carries the flag out. Bodies of documents and streams go through FDocStream, which
 * ConnectionDataSent sends piece by piece until FinishStream ends the answer. FState, FStreamBusy,
 * FKeepAlive and FClosing are shared with the request parser and decide whether the next bytes are
 * read, kept waiting or dropped. The server hands its settings to each new connection, and
 * TSslHttpMTServer adds the TLS events.
 */
#include "engine/mtserver/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <typeinfo>
#include <utility>

#include "engine/mtserver/http_util.h"
#include "engine/mtserver/listening_ports.h"
#include "platform/vcl/ascii.h"

namespace zv {

namespace {

constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The path with symbolic links resolved, or nothing when it does not exist.
std::optional<std::string> CanonicalPath(const std::string& path) {
  // realpath writes at most PATH_MAX bytes with the terminator, so the buffer holds any result; a
  // longer path fails and counts as missing.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// counts as none.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Opens relativePath below the folder dirFd, following symbolic links only as long as they stay
// below it (no "..", absolute link or /proc link leads out). -1 with errno when it cannot.
int OpenBeneath(int dirFd, const char* relativePath) {
  // Zeroed as a whole, because openat2 fails with EINVAL when the mode field is set without a flag
  // that creates a file.
  open_how how{};
  // Non-blocking, so that a FIFO without a writer is refused later instead of holding the
  // worker thread in open(); reads of a regular file are not affected by it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // A step out of the folder fails with EXDEV and a /proc style link with ELOOP;
  // OpenDocumentBeneath tells these from a missing file by errno.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // Under RESOLVE_BENEATH the kernel reports EAGAIN when a rename or mount raced with a ".." step,
  // and the call is meant to be repeated then, as after a signal.
  do {
    fd = ::syscall(SYS_openat2, dirFd, relativePath, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

}  // namespace

// ================================================================================================
// THttpMTConnection
// ================================================================================================

THttpMTConnection::THttpMTConnection() {
  SetLineMode(true);
  // Lines are cut at "\n" alone. The parser takes off a "\r" before it, so both line ends give it
  // the same text.
  LineEnd = "\n";
  LineLimit = HttpMaxLineLength;
  OnDataAvailable = [this](platform::TWSocket* sender, uint16_t errCode) {
    ConnectionDataAvailable(sender, errCode);
  };
  OnDataSent = [this](platform::TWSocket* sender, uint16_t errCode) {
    ConnectionDataSent(sender, errCode);
  };
}

// The loop was given FTimeouts by reference, so the timer must be stopped before that object goes
// away with the connection.
THttpMTConnection::~THttpMTConnection() {
  StopTimeout();
  CloseHeldDocument();
}

// The descriptor lives in the request fields, so there is nothing to close unless they are held.
// ProcessRequest calls this before it opens a document and again at its end; in between,
// SendDocument takes the descriptor out when it sends a regular file.
void THttpMTConnection::CloseHeldDocument() {
  if (FRequestFields.Held()) FRequestFields->FDocFd.Reset();
}

// The descriptor counts only while FDocument is still the path it was opened for. An event handler
// may have put another file there; the stored mode, size and time would then describe the wrong
// one, so the callers go back to working by path.
bool THttpMTConnection::HoldsDocument() const {
  const THttpRequestFields& fields = *FRequestFields;
  return fields.FDocFd.Fd >= 0 && fields.FDocFdPath == fields.FDocument;
}

// Created on first use. The event triggers test FSetup instead of calling this, so asking for a
// handler does not allocate a setup.
THttpConnectionSetup& THttpMTConnection::Setup() {
  if (!FSetup) FSetup = std::make_unique<THttpConnectionSetup>();
  return *FSetup;
}

// A folder set on the connection itself, else its server's (most connections never serve a
// document: they allocate no setup of their own).
const std::string& THttpMTConnection::DocDir() const {
  // Static because a reference is returned: the empty fallback has to outlive the call.
  static const std::string none;
  if (FSetup && !FSetup->FDocDir.empty()) return FSetup->FDocDir;
  return FHttpServer != nullptr ? FHttpServer->DocDir() : none;
}

// Decides by fully resolved paths when the folder's descriptor cannot. It opens nothing, so after
// a true result the document is handled by path.
bool THttpMTConnection::ResolvedInside() {
  const std::optional<std::string> doc = CanonicalPath(FRequestFields->FDocument);
  if (!doc) return true;  // missing: inside as written, answered 404
  const std::string& dir = DocDir();
  THttpConnectionSetup& setup = Setup();
  // The resolved folder is kept together with the text it was made from, which saves resolving it
  // for each document. When DocDir() gives another folder the texts differ and it is resolved
  // anew.
  if (setup.FCanonicalDocDirOf != dir) {
    setup.FCanonicalDocDir = CanonicalPath(dir).value_or(std::string());
    setup.FCanonicalDocDirOf = dir;
  }
  // An empty canonical folder means that the folder itself could not be resolved; then nothing
  // counts as inside.
  return !setup.FCanonicalDocDir.empty() && PathIsInside(setup.FCanonicalDocDir, *doc);
}

// The result says whether the document is inside the folder, not whether it was opened. True
// without a held descriptor is normal for a missing file: AnswerDocumentFlags then tries the path
// and answers 404.
bool THttpMTConnection::OpenDocumentBeneath() {
  const bool serverFolder =
      FHttpServer != nullptr && FHttpServer->DocDirFd() >= 0 && FHttpServer->DocDir() == DocDir();
  // The server's descriptor is only borrowed, and only when this connection uses the same folder.
  // With a folder of its own the connection opens a temporary one, which is closed again right
  // after the lookup.
  const int dirFd = serverFolder ? FHttpServer->DocDirFd()
                                 : ::open(DocDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ResolvedInside();
  // openat2 needs a relative path here, as RESOLVE_BENEATH refuses an absolute one. FDocument
  // begins with the folder's text, which the caller has checked: with "/srv/www" and
  // "/srv/www/a/b.html", skip starts at 8, passes the slash and leaves "a/b.html".
  std::size_t skip = DocDir().size();
  while (skip < FRequestFields->FDocument.size() && FRequestFields->FDocument[skip] == '/') ++skip;
  const int fd = OpenBeneath(dirFd, FRequestFields->FDocument.c_str() + skip);
  // Saved at once, since the close below may overwrite errno.
  const int error = errno;
  if (!serverFolder) ::close(dirFd);
  if (fd < 0) {
    // A link that leads out of the folder, or one written as an absolute path: decide on the
    // fully resolved path, as strictly as without the folder descriptor.
    if (error == EXDEV || error == ELOOP || error == ENOSYS || error == EPERM) return ResolvedInside();
    return true;  // missing or unreadable: inside as written, answered 404
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return true;
  }
  // The descriptor, its path and its file data are set together. HoldsDocument compares the path,
  // and SendDocument builds the answer from the stored mode, size and time without asking the file
  // system again.
  FRequestFields->FDocFd.Reset(fd);
  FRequestFields->FDocFdPath = FRequestFields->FDocument;
  FRequestFields->FDocMode = st.st_mode;
  FRequestFields->FDocFileSize = static_cast<int64_t>(st.st_size);
  FRequestFields->FDocMTime = st.st_mtime;
  return true;
}

// Gives the time stamps for activity. Where a timer delay is computed from the time, ArmTimeout
// and OnTimerDue read NowMs() instead.
uint64_t THttpMTConnection::LoopNowMs() const {
  return Loop() != nullptr ? Loop()->PassNowMs() : platform::EventLoop::Current().NowMs();
}

// Gives the loop time in milliseconds at which the present phase runs out, or 0 for no limit. The
// order of the tests matters: an answer still going out is judged as sending, whatever FState
// says. With the last activity at 5000 and a BodyMs of 30000 the deadline is 35000.
uint64_t THttpMTConnection::TimeoutDeadline() const {
  if (!FTimeouts) return 0;
  const THttpTimeoutState& t = *FTimeouts;
  const auto limit = [](uint64_t start, uint32_t ms) { return ms == 0 ? 0 : start + ms; };
  // An answer going out, or the drop after an error answer: the client must keep taking or
  // sending bytes.
  if (FStreamBusy || FClosing || !AllSent()) return limit(t.ActivityMs, t.Timeouts.BodyMs);
  // Counted from the last activity, so a slow body may take as long as it likes while bytes keep
  // coming.
  if (FDroppingBody || FState == hcPostedData) return limit(t.ActivityMs, t.Timeouts.BodyMs);
  // Counted from the start of the head, which received bytes do not move: a head that trickles in
  // must still be complete within HeaderMs. A connection that has not sent its first request line
  // is under the same limit.
  if (FState == hcHeader || !FServedRequest) return limit(t.HeadStartMs, t.Timeouts.HeaderMs);
  return limit(t.ActivityMs, t.Timeouts.IdleMs);
}

// Keeps at most one timer, and leaves it alone when the deadline moves back. If the timer is due
// at 10000 and new activity makes the deadline 12000, it still fires at 10000 and OnTimerDue sets
// it again for the remaining 2000. Busy traffic therefore costs no timer calls.
void THttpMTConnection::ArmTimeout() {
  platform::EventLoop* loop = Loop();
  if (!FTimeouts || loop == nullptr || State() != platform::wsConnected) return;
  const uint64_t deadline = TimeoutDeadline();
  // A later deadline is found by the armed timer when it fires; only a nearer one re-arms.
  if (deadline == 0 || (FTimeouts->Armed() && FTimeouts->TimerDueMs <= deadline)) return;
  const uint64_t now = loop->NowMs();
  // A deadline that has already passed gives a delay of 0; the plain unsigned difference would
  // wrap to a huge one.
  loop->StartTimer(*FTimeouts, deadline > now ? deadline - now : 0, 0);
  FTimeouts->TimerDueMs = deadline;
}

// Called for each client that connects, also on an object used before, so FServedRequest goes back
// to false and the header limit applies again. With all three limits at 0 the timeout state is
// released, and the other methods take a null FTimeouts as "no limits".
void THttpMTConnection::StartTimeouts(const THttpTimeouts& timeouts) {
  FServedRequest = false;
  if (timeouts.HeaderMs == 0 && timeouts.BodyMs == 0 && timeouts.IdleMs == 0) {
    StopTimeout();
    FTimeouts.reset();
    return;
  }
  if (!FTimeouts) FTimeouts = std::make_unique<THttpTimeoutState>(*this);
  FTimeouts->Timeouts = timeouts;
  // Both stamps start now, so the wait for the first request line already counts against HeaderMs.
  FTimeouts->HeadStartMs = FTimeouts->ActivityMs = LoopNowMs();
  ArmTimeout();
}

void THttpMTConnection::StopTimeout() {
  if (FTimeouts && FTimeouts->Armed() && Loop() != nullptr) Loop()->StopTimer(*FTimeouts);
}

void THttpTimeoutState::OnTimerDue() {
  Owner.OnTimerDue();
}

void THttpMTConnection::OnTimerDue() {
  if (State() != platform::wsConnected || !FTimeouts) return;
  // An exception from the timeout work is handed to HandleBackGroundException and does not reach
  // the event loop that called.
  try {
    // A fresh read: the timer set again below must not fall behind the deadline.
    const uint64_t now =
        Loop() != nullptr ? Loop()->NowMs() : platform::EventLoop::Current().NowMs();
    // With 900000 bytes queued at the last check and 600000 now, the client has taken some, and
    // the body limit starts again from now. TriggerDataSent puts the remembered count back to 0.
    if (BufferedByteCount() != FTimeouts->QueuedAtCheck) {
      // The client took part of a long queue without draining it: progress all the same.
      FTimeouts->QueuedAtCheck = BufferedByteCount();
      FTimeouts->ActivityMs = now;
    }
    const uint64_t deadline = TimeoutDeadline();
    if (deadline == 0) return;
    if (now < deadline) {
      Loop()->StartTimer(*FTimeouts, deadline - now, 0);
      FTimeouts->TimerDueMs = deadline;
      return;
    }
    ConnectionTimedOut();
  } catch (const std::exception& e) {
    HandleBackGroundException(e);
  }
}

void THttpMTConnection::ConnectionTimedOut() {
  // A 408 is sent only to a client that is in the middle of a request, be it the head, a wanted
  // body or a begun request line. An idle connection is just closed.
  const bool receiving = FState == hcHeader || (FState == hcPostedData && !FDroppingBody) ||
                         (FState == hcRequest && RcvdCount() > 0);
  // With an answer still streaming or queued, the 408 text would land inside that answer, so the
  // connection is closed without it.
  if (receiving && !FClosing && !FStreamBusy && AllSent() && !FDroppingBody) {
    const std::string body = "408 Request Timeout\r\n";
    // FVersion may still be empty when no request line has been read yet; anything but "HTTP/1.0"
    // is answered as 1.1.
    SendStr(std::string(FVersion == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1") +
            " 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  FKeepAlive = false;
  Close();
}

// The stamp comes before the base call, because the parser that runs on the data copies ActivityMs
// into HeadStartMs when a request line arrives. The other way round, a head would start with the
// time of the previous activity.
void THttpMTConnection::TriggerDataAvailable(uint16_t errCode) {
  if (FTimeouts) FTimeouts->ActivityMs = LoopNowMs();
  TWSocketMTClient::TriggerDataAvailable(errCode);
}

void THttpMTConnection::TriggerDataSent(uint16_t errCode) {
  if (FTimeouts) {
    FTimeouts->ActivityMs = LoopNowMs();
    FTimeouts->QueuedAtCheck = 0;
  }
  // This call leads to ConnectionDataSent, which may queue the next piece or finish the answer.
  // The test for an idle connection below has to see the state after that.
  TWSocketMTClient::TriggerDataSent(errCode);
  // Only between two requests of the default request cycle, once the answer is out: owners
  // with their own cycle (the proxies) keep their fields.
  if (FServedRequest && FAnswerDone && !FRequestFields.View().FDocStream && FState == hcRequest &&
      FKeepAlive && !FClosing && AllSent() && State() == platform::wsConnected) {
    // Kept alive, it waits for its next head as a new connection does: a full listener may
    // close it for a new client (also with part of that head already here).
    if (!HeadAwaited()) {
      Close();
      return;
    }
    // When bytes of the next request are already here, the buffers that hold them are kept.
    if (RcvdCount() == 0) ReleaseIdleMemory();
  }
  ArmTimeout();
}

void THttpMTConnection::ReleaseIdleMemory() {
  // Between requests a kept-alive connection holds no buffer: thousands of idle clients must
  // cost little. The next request allocates what it needs again.
  CloseHeldDocument();
  // Given back only after the descriptor in them has been closed above.
  FRequestFields.Return();
  // A std::string of up to 15 characters lives inside the object in libstdc++, so only a larger
  // capacity has heap memory to free. The swap with an empty string releases it, whereas clear()
  // would keep it.
  for (std::string* field : {&FRequestHost, &FParams, &FPath}) {
    if (field->capacity() > 15) std::string().swap(*field);
  }
  ReleaseIdleBuffers();
}

// The timer and the held file go before the base class reports the end of the session, so no
// timeout can fire for a connection that is already closed.
void THttpMTConnection::TriggerSessionClosed(uint16_t errCode) {
  StopTimeout();
  CloseHeldDocument();
  TWSocketMTClient::TriggerSessionClosed(errCode);
}

// The digest challenge and the check of a digest answer both take their time from here. They must
// share one clock, or the age of a nonce would come out wrong.
std::time_t THttpMTConnection::NowUtc() const {
  if (FHttpServer != nullptr && FHttpServer->FClock) return FHttpServer->FClock();
  return std::time(nullptr);
}

// Puts the connection back into the state of a new one. Flags left over would steer the parser
// wrongly for the next client: with FStreamBusy it leaves all input unread, and with FClosing it
// drops everything. A new flag that the parser looks at has to be reset here as well.
void THttpMTConnection::PreparePascalVariablesForReuse() {
  FState = hcRequest;
  FRequestFields.Return();
  FHeaderError = false;
  FHeaderBytes = 0;
  FClosing = false;
  FLingerBytes = 0;
  FDroppingBody = false;
  FBodyLeft = 0;
  FStreamBusy = false;
  FAcceptPostedData = false;
  FKeepAlive = false;
  FExpectContinue = false;
  FServedRequest = false;
  StopTimeout();
  CloseHeldDocument();
  SetLineMode(true);
}

// Ends an answer whose text is already queued in full; FinishStream does the same for one sent
// from a stream. FAnswerDone is set in both cases, as TriggerDataSent waits for it before it
// treats a kept-alive connection as idle.
void THttpMTConnection::CloseUnlessKeepAlive() {
  FAnswerDone = true;
  if (!FKeepAlive) {
    FClosing = true;
    CloseDelayed();
  }
}

void THttpMTConnection::ProcessRequest() {
  TriggerBeforeProcessRequest();
  // Decoding comes before the path is made absolute and tested, so an escaped "%2e%2e" is seen as
  // ".." by both. FPath itself stays as the client sent it and is used for links and error pages.
  const std::string decoded = UrlDecode(FPath);
  if (FPath == "/") {
    FRequestFields->FDocument = DocDir();
  } else if (!FPath.empty() && FPath.front() == '/') {
    FRequestFields->FDocument = AbsolutisePath(DocDir() + decoded);
  } else {
    FRequestFields->FDocument = AbsolutisePath(DocDir() + "/" + decoded);
  }
  // Inside means: below the root both as written and with symbolic links resolved. The file is
  // opened once here, through the folder's descriptor, and answered from that descriptor.
  CloseHeldDocument();
  // A NUL would end the path early once it is passed to the system as a C string: "/a.txt%00.html"
  // would be tested under one name and opened as "a.txt". Such a path counts as outside.
  bool inside =
      decoded.find('\0') == std::string::npos && PathIsInside(DocDir(), FRequestFields->FDocument);
  // The root itself ("/") is inside by definition: no need to resolve it again per request.
  if (inside && FRequestFields->FDocument != DocDir()) inside = OpenDocumentBeneath();
  // Only noted here. InitialDocumentFlags and ProcessPost turn it into a 403, unless
  // hoAllowOutsideRoot is among the options.
  FOutsideFlag = !inside;

  // ParseRequestLine has upper-cased the method, so exact comparison is enough.
  if (FMethod == "GET") {
    ProcessGet();
  } else if (FMethod == "POST") {
    ProcessPost();
  } else if (FMethod == "HEAD") {
    ProcessHead();
  } else {
    Answer501();
    CloseUnlessKeepAlive();
  }
  // Not held while the connection waits: an owner that answers later opens by path.
  CloseHeldDocument();
}

// Gives the answer a GET or HEAD gets when no event changes it. The order is a rule: an
// unauthenticated client gets 401 before anything is revealed about the path, and a path outside
// gets 403 before IsDirectory looks at it. hgSendDoc does not promise that the file exists;
// AnswerDocumentFlags finds that out.
THttpGetFlag THttpMTConnection::InitialDocumentFlags() const {
  if (!FAuthenticated) return hg401;
  if (FOutsideFlag && !(FOptions & hoAllowOutsideRoot)) return hg403;
  if ((FOptions & hoAllowDirList) && (HoldsDocument() ? S_ISDIR(FRequestFields->FDocMode)
                                                      : IsDirectory(FRequestFields->FDocument))) {
    return hgSendDirList;
  }
  return hgSendDoc;
}

void THttpMTConnection::AnswerDocumentFlags(THttpGetFlag flags, THttpSendType sendType) {
  switch (flags) {
    case hgSendDoc: {
      // GET needs a document it can read; HEAD only one that exists.
      bool found;
      // The descriptor may belong to a folder, a FIFO or a device, since opening one for reading
      // can succeed. GET therefore accepts a regular file only.
      if (HoldsDocument()) {
        found = sendType == httpSendHead || S_ISREG(FRequestFields->FDocMode);
      } else {
        // Reached when the event chose another document or none could be held. The stream opened
        // for this test is dropped at once and SendDocument opens the file again, answering 404
        // itself if it has gone by then.
        found = sendType == httpSendDoc
                    ? THttpFileStream::Open(FRequestFields->FDocument) != nullptr
                    : Exists(FRequestFields->FDocument);
      }
      if (found) {
        SendDocument(sendType);
      } else {
        Answer404();
        CloseUnlessKeepAlive();
      }
      break;
    }
    case hgSendStream: SendStream(); break;
    // The event has sent the answer or will do so later, so nothing is sent and the connection is
    // not closed here.
    case hgWillSendMySelf: break;
    case hg404: Answer404(); CloseUnlessKeepAlive(); break;
    case hg403: Answer403(); CloseUnlessKeepAlive(); break;
    case hg401: Answer401(); CloseUnlessKeepAlive(); break;
    case hg400:
    case hgAcceptData: CloseUnlessKeepAlive(); break;
    case hgSendDirList: SendDirList(sendType); break;
  }
}

// The event sees the default flag and may replace it, a 401 or 403 included; without a handler the
// default stands. ProcessHead works the same way with its own event.
void THttpMTConnection::ProcessGet() {
  THttpGetFlag flags = InitialDocumentFlags();
  TriggerGetDocument(flags);
  AnswerDocumentFlags(flags, httpSendDoc);
}

void THttpMTConnection::ProcessHead() {
  THttpGetFlag flags = InitialDocumentFlags();
  TriggerHeadDocument(flags);
  AnswerDocumentFlags(flags, httpSendHead);
}

// There is no document to send for a POST, so without a handler an allowed request ends in 404.
// Only a handler that sets hgAcceptData gets the body.
void THttpMTConnection::ProcessPost() {
  THttpGetFlag flags;
  if (!FAuthenticated) {
    flags = hg401;
  } else if (FOutsideFlag && !(FOptions & hoAllowOutsideRoot)) {
    flags = hg403;
  } else {
    flags = hg404;
  }
  FAcceptPostedData = false;
  TriggerPostDocument(flags);
  switch (flags) {
    case hg404: Answer404(); CloseUnlessKeepAlive(); break;
    case hg403: Answer403(); CloseUnlessKeepAlive(); break;
    case hg401: Answer401(); CloseUnlessKeepAlive(); break;
    // HandleEndOfHeader looks at this after ProcessRequest returns: when set, the body goes to the
    // posted-data event, otherwise it is not delivered.
    case hgAcceptData: FAcceptPostedData = true; break;
    case hgSendDoc:
    case hgSendStream:
    case hgWillSendMySelf:
    case hg400:
    case hgSendDirList: CloseUnlessKeepAlive(); break;
  }
}

void THttpMTConnection::Answer404() {
  // The body is built first because its length goes into the header. FPath is text from the client
  // and passes through TextToHtmlText, so markup in it is shown and not interpreted. The 403 and
  // 401 pages are made in the same way.
  const std::string body =
      "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
      TextToHtmlText(FPath) + " was not found on this server.<P></BODY></HTML>\r\n";
  SendHeader(FVersion + " 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
  SendStr(body);
}

void THttpMTConnection::Answer403() {
  const std::string body =
      "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>The requested URL " +
      TextToHtmlText(FPath) + " is Forbidden on this server.<P></BODY></HTML>\r\n";
  SendHeader(FVersion + " 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n");
  SendStr(body);
}

void THttpMTConnection::Answer501() {
  // The length 17 is that of the text sent below, "501 Unimplemented"; the two must be changed
  // together.
  SendHeader(FVersion +
             " 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n");
  SendStr("501 Unimplemented");
}

void THttpMTConnection::Answer401() {
  const std::string body =
      "<HTML><HEAD><TITLE>401 Unauthorized</TITLE></HEAD><BODY><H1>401 Unauthorized</H1>The requested URL " +
      TextToHtmlText(FPath) + " is Unauthorized on this server.<P></BODY></HTML>\r\n";
  std::string header = FVersion + " 401 Unauthorized\r\n";
  // With digest authentication both challenges are sent, Digest first, and the client picks one it
  // supports. Otherwise Basic is the only offer.
  if (FAuthType == TAuthType::atDigest) {
    // The challenge of the generator: its nonce carries a verifiable time stamp.
    header += "WWW-Authenticate: Digest " + GenerateDigestChallenge() + "\r\n";
  }
  header += "WWW-Authenticate: Basic Realm=" + QuoteString(FAuthRealm.str()) + "\r\n";
  header += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  SendHeader(header);
  SendStr(body);
}

// A handler on the connection replaces the server's; the two are not both called. With neither,
// flags keeps the default. The HEAD and POST triggers follow the same rule.
void THttpMTConnection::TriggerGetDocument(THttpGetFlag& flags) {
  if (FSetup && FSetup->OnGetDocument) {
    FSetup->OnGetDocument(this, flags);
  } else if (FHttpServer != nullptr) {
    FHttpServer->TriggerGetDocument(this, flags);
  }
}

void THttpMTConnection::TriggerHeadDocument(THttpGetFlag& flags) {
  if (FSetup && FSetup->OnHeadDocument) {
    FSetup->OnHeadDocument(this, flags);
  } else if (FHttpServer != nullptr) {
    FHttpServer->TriggerHeadDocument(this, flags);
  }
}

void THttpMTConnection::TriggerPostDocument(THttpGetFlag& flags) {
  if (FSetup && FSetup->OnPostDocument) {
    FSetup->OnPostDocument(this, flags);
  } else if (FHttpServer != nullptr) {
    FHttpServer->TriggerPostDocument(this, flags);
  }
}

void THttpMTConnection::TriggerHttpRequestDone() {
  if (FSetup && FSetup->OnHttpRequestDone) FSetup->OnHttpRequestDone(this);
}

void THttpMTConnection::TriggerBeforeProcessRequest() {
  if (FSetup && FSetup->OnBeforeProcessRequest) FSetup->OnBeforeProcessRequest(this);
}

void THttpMTConnection::TriggerFilterDirEntry(THttpDirEntry& entry) {
  if (FSetup && FSetup->OnFilterDirEntry) FSetup->OnFilterDirEntry(this, this, entry);
}

// Puts the header into the send buffer only; the callers follow it with SendStr or SendStream.
void THttpMTConnection::SendHeader(const std::string& header) {
  PutDataInSendBuffer(header.data(), static_cast<int>(header.size()));
}

// Starts sending FDocStream from its beginning, wherever its owner left the position. Without a
// stream an empty one is used, so an answer without a body also ends through FinishStream.
void THttpMTConnection::SendStream() {
  if (!FRequestFields->FDocStream) {
    FRequestFields->FDocStream = std::make_unique<THttpMemoryStream>();
  } else {
    FRequestFields->FDocStream->Seek(0);
  }
  BufSize = HttpSendPieceSize;
  FRequestFields->FDocSize = FRequestFields->FDocStream->Size();
  FRequestFields->FDataSent = 0;
  // The first piece goes out directly, without waiting for a data-sent event. A short body may be
  // complete after that; FinishStream has then reset FDocStream, and the connection need not be
  // marked busy.
  ConnectionDataSent(this, 0);
  // While a body is still going out, a pipelined request waits unread: its answer would
  // replace the stream or mix with it. Binary mode keeps unread data buffered (line mode would
  // drop an unread line), and Pause would also hold back the data-sent events we need.
  if (FRequestFields->FDocStream && !FStreamBusy && State() == platform::wsConnected) {
    FStreamBusy = true;
    FLineModeBeforeStream = LineMode();
    SetLineMode(false);
  }
}

void THttpMTConnection::FinishStream() {
  FAnswerDone = true;
  FRequestFields->FDocStream.reset();
  // Points into the stream just destroyed, so it must be cleared along with it.
  FRequestFields->FMemoryBody = nullptr;
  if (FStreamBusy) {
    FStreamBusy = false;
    // A request body still being dropped is read in binary mode until it is gone.
    SetLineMode(FDroppingBody ? false : FLineModeBeforeStream);
  }
  if (!FKeepAlive) {
    // From here the parser drops whatever still arrives. Shutdown(1) closes the sending side only,
    // so the client can read the answer to its end.
    FClosing = true;
    Shutdown(1);
    SetLineMode(false);
  }
}

// Runs on each data-sent event and once from SendStream. A call sends at most one piece, which
// keeps a large body from sitting in the send queue as a whole. Memory bodies, files on plain
// connections and all other streams take three different ways, but each counts its progress in
// FDataSent.
void THttpMTConnection::ConnectionDataSent(platform::TWSocket*, uint16_t) {
  if (!FRequestFields->FDocStream) return;
  THttpRequestFields& f = *FRequestFields;
  // With an empty body no piece would follow the header, so an empty Send sets the queue going;
  // the test below then finishes the answer at 0 of 0 bytes.
  if (f.FDocSize <= 0) Send(nullptr, 0);
  if (f.FDataSent >= f.FDocSize) {
    FinishStream();
    return;
  }
  // The cast is remembered as long as the stream is the same object, so a memory body needs it
  // once and not for each piece. A different stream fails the comparison and is cast again.
  if (f.FMemoryBody != f.FDocStream.get())
    f.FMemoryBody = dynamic_cast<THttpMemoryStream*>(f.FDocStream.get());
  if (f.FMemoryBody != nullptr) {
    // Straight from the string: what the kernel does not take at once is queued once.
    const std::string_view piece = f.FMemoryBody->Rest().substr(
        0,
        static_cast<std::size_t>(std::min<int64_t>(f.FDocSize - f.FDataSent, HttpMemoryPieceSize)));
    // FDocSize still expects bytes but the string has none left. The length already announced
    // cannot be met, so the connection is aborted to let the client notice.
    if (piece.empty()) {
      f.FDocStream.reset();
      f.FMemoryBody = nullptr;
      Abort();
      return;
    }
    f.FMemoryBody->Skip(piece.size());
    f.FDataSent += static_cast<int64_t>(piece.size());
    if (State() == platform::wsConnected) Send(piece.data(), static_cast<int>(piece.size()));
    if (f.FDataSent >= f.FDocSize) FinishStream();
    return;
  }
  // A whole file on a plain connection goes from the page cache to the socket (sendfile).
  if (auto* file = dynamic_cast<THttpFileStream*>(f.FDocStream.get());
      file != nullptr && Ssl() == nullptr && !SslEnable) {
    // FDataSent doubles as the offset in the file. Fewer bytes than asked for may be taken; only
    // those are counted, and the next event continues from there. With TLS the data has to be
    // encrypted first, so such connections use the copying way below.
    const long sent = SendFile(
        file->Fd(), f.FDataSent,
        static_cast<std::size_t>(std::min<int64_t>(f.FDocSize - f.FDataSent, HttpFileSendChunk)));
    if (sent < 0) {
      // The file shrank while it was sent (or the socket failed): the length cannot be kept.
      f.FDocStream.reset();
      Abort();
      return;
    }
    f.FDataSent += sent;
    if (f.FDataSent >= f.FDocSize) FinishStream();
    return;
  }
  // Other streams are copied through FDocBuf: as large as a piece, or as the whole body.
  if (f.FDocBuf.empty()) {
    f.FDocBuf.resize(
        static_cast<std::size_t>(std::min<int64_t>(f.FDocSize - f.FDataSent, HttpFilePieceSize)));
  }
  // Also limited by the buffer, because one that is not empty is not resized: left over from a
  // smaller body, it just makes for smaller pieces.
  const std::size_t want = static_cast<std::size_t>(
      std::min<int64_t>(f.FDocSize - f.FDataSent, static_cast<int64_t>(f.FDocBuf.size())));
  const std::size_t got = f.FDocStream->Read(f.FDocBuf.data(), want);
  if (got == 0) {
    // The file shrank while it was sent: the promised length cannot be kept.
    f.FDocStream.reset();
    Abort();
    return;
  }
  f.FDataSent += static_cast<int64_t>(got);
  if (State() == platform::wsConnected) Send(f.FDocBuf.data(), static_cast<int>(got));
  // Everything is queued: the stream can go now, the queue drains on its own.
  if (f.FDataSent >= f.FDocSize) FinishStream();
}

// Ends the reading of a posted body. Until this is called FState stays hcPostedData, and the
// parser would pass the next request to the posted-data event as well. Line mode comes back
// because the body may have been read without it.
void THttpMTConnection::PostedDataReceived() {
  SetLineMode(true);
  FState = hcRequest;
}

void THttpMTConnection::AnswerStream(THttpGetFlag& flags, const std::string& status,
                                     const std::string& contType, const std::string& header) {
  // Tells AnswerDocumentFlags that an answer is on its way, so that it does not send a second one.
  flags = hgWillSendMySelf;
  std::string head = FVersion + " " + (status.empty() ? std::string("200 OK") : status) + "\r\n";
  head += "Content-Type: " + (contType.empty() ? std::string("text/html") : contType) + "\r\n";
  head += FKeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  head += "Content-Length: " +
          std::to_string(FRequestFields->FDocStream ? FRequestFields->FDocStream->Size() : 0) +
          "\r\n";
  // Extra header lines must each end with "\r\n", because the empty line that closes the head
  // follows directly.
  head += header;
  head += "\r\n";
  PutDataInSendBuffer(head.data(), static_cast<int>(head.size()));
  SendStream();
}

void THttpMTConnection::AnswerString(THttpGetFlag& flags, const std::string& status,
                                     const std::string& contType, const std::string& header,
                                     const std::string& body) {
  FRequestFields->FDocStream = std::make_unique<THttpMemoryStream>(body);
  AnswerStream(flags, status, contType, header);
}

void THttpMTConnection::SendDocument(THttpSendType sendType) {
  FRequestFields->FAnswerContentType = DocumentToContentType(FRequestFields->FDocument);
  if (HoldsDocument()) {
    // The descriptor the path was checked with: one open and one fstat per request.
    FRequestFields->FLastModified = FRequestFields->FDocMTime;
    if (S_ISREG(FRequestFields->FDocMode)) {
      // The file stream owns the descriptor from here on. CloseHeldDocument at the end of
      // ProcessRequest then finds nothing to close, although the body may still be going out.
      const int fd = FRequestFields->FDocFd.Release();
      FRequestFields->FDocStream = THttpFileStream::Adopt(fd, FRequestFields->FDocFileSize);
    } else {
      FRequestFields->FDocStream.reset();
    }
  } else {
    // Without a held descriptor the time comes from a separate stat; 0 stands for unknown and
    // leaves the Last-Modified line out.
    struct stat st{};
    FRequestFields->FLastModified =
        ::stat(FRequestFields->FDocument.c_str(), &st) == 0 ? st.st_mtime : 0;
    FRequestFields->FDocStream = THttpFileStream::Open(FRequestFields->FDocument);
  }
  if (!FRequestFields->FDocStream) {
    // A HEAD names anything that exists (a directory, say); it cannot be sent as a file.
    Answer404();
    CloseUnlessKeepAlive();
    return;
  }
  // Taken before a range stream replaces the file stream, since ranges and their header text refer
  // to the size of the whole document.
  const int64_t whole = FRequestFields->FDocStream->Size();
  int status = 200;
  std::size_t rangeCount = 0;
  // A range value that is not valid, or for which ExceedsWhole holds, is ignored and the whole
  // document goes out as 200. Otherwise the range stream takes over the file stream, and a null
  // result means 416. For "bytes=0-99" on a file of 1000 bytes the answer is a 206 with a
  // Content-Length of 100.
  if (FRequestFields->FRequestRangeValues.Valid() &&
      !FRequestFields->FRequestRangeValues.ExceedsWhole(whole)) {
    rangeCount = FRequestFields->FRequestRangeValues.Resolve(whole).size();
    FRequestFields->FDocStream = FRequestFields->FRequestRangeValues.CreateRangeStream(
        std::move(FRequestFields->FDocStream), FRequestFields->FAnswerContentType, whole);
    status = FRequestFields->FDocStream ? 206 : 416;
  }
  FRequestFields->FDocSize = FRequestFields->FDocStream ? FRequestFields->FDocStream->Size() : 0;
  FRequestFields->FDataSent = 0;

  std::string header;
  switch (status) {
    case 200:
      header = FVersion + " 200 OK\r\nContent-Type: " + FRequestFields->FAnswerContentType +
               "\r\nContent-Length: " + std::to_string(FRequestFields->FDocSize) +
               "\r\nAccept-Ranges: bytes\r\n";
      break;
    case 206:
      // A single range keeps the document's own type and names its position in Content-Range.
      // Several are sent as multipart, where the type names the boundary between the parts.
      if (rangeCount == 1) {
        header = FVersion +
                 " 206 Partial Content\r\nContent-Type: " + FRequestFields->FAnswerContentType +
                 "\r\nContent-Length: " + std::to_string(FRequestFields->FDocSize) +
                 "\r\nContent-Range: bytes " +
                 FRequestFields->FRequestRangeValues.ContentRangeText(whole) + "\r\n";
      } else {
        header = FVersion +
                 " 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
                 std::string(HttpRangeBoundary) +
                 "\r\nContent-Length: " + std::to_string(FRequestFields->FDocSize) + "\r\n";
      }
      break;
    default:
      // Without a length the client would wait for a body until the connection closes.
      header = FVersion + " 416 Request range not satisfiable\r\nContent-Length: 0\r\n";
      break;
  }
  if (FRequestFields->FLastModified != 0)
    header += "Last-Modified: " + RFC1123_Date(FRequestFields->FLastModified) + "\r\n";
  header += FKeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  header += "\r\n";
  SendHeader(header);
  // Replaced only after the header was built: a HEAD answer thus names the real length but sends
  // no body. SendStream takes the sizes for sending from the empty stream.
  if (status == 416 || sendType == httpSendHead)
    FRequestFields->FDocStream = std::make_unique<THttpMemoryStream>();
  SendStream();
}

void THttpMTConnection::SendDirList(THttpSendType sendType) {
  FRequestFields->FDocStream.reset();
  // Built in full first, because its length belongs in the header. A HEAD gets the same length
  // with an empty body.
  const std::string page = BuildDirList();
  SendHeader(FVersion + " 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\nPragma: no-cache\r\n\r\n");
  FRequestFields->FDocStream =
      std::make_unique<THttpMemoryStream>(sendType == httpSendDoc ? page : std::string());
  SendStream();
}

std::string THttpMTConnection::BuildDirList() {
  std::vector<THttpDirEntry> dirs, files;
  // A folder that cannot be opened gives the same "No file" page as an empty one.
  if (DIR* dir = ::opendir(FRequestFields->FDocument.c_str())) {
    while (const dirent* de = ::readdir(dir)) {
      const std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = FRequestFields->FDocument + "/" + name;
      struct stat st{};
      // stat follows a link. For a link whose target is missing, lstat describes the link itself,
      // which is neither folder nor regular file and so is listed as SysFile.
      if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
      THttpDirEntry entry;
      entry.Name = name;
      entry.Directory = S_ISDIR(st.st_mode);
      const uint64_t size = entry.Directory ? 0 : static_cast<uint64_t>(st.st_size);
      // The size is split into two 32-bit halves and joined again for display and total:
      // 5368709120 bytes are stored as SizeHigh 1 and SizeLow 1073741824.
      entry.SizeLow = static_cast<uint32_t>(size & 0xffffffffu);
      entry.SizeHigh = static_cast<uint32_t>(size >> 32);
      std::tm tm{};
      const std::time_t mtime = st.st_mtime;
      ::gmtime_r(&mtime, &tm);
      entry.Year = tm.tm_year + 1900;
      entry.Month = tm.tm_mon + 1;
      entry.Day = tm.tm_mday;
      entry.Hour = tm.tm_hour;
      entry.Min = tm.tm_min;
      entry.Sec = tm.tm_sec;
      entry.ReadOnly = (st.st_mode & S_IWUSR) == 0;
      entry.SysFile = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
      entry.Hidden = name.front() == '.';
      // The event may change the entry or clear Visible to hide it. It comes before the sorting
      // into folders and files, so a changed Directory takes effect.
      TriggerFilterDirEntry(entry);
      if (!entry.Visible) continue;
      (entry.Directory ? dirs : files).push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  // Case is ignored at first; names that differ in case alone are then compared as written, so
  // "README" comes before "readme" whatever order readdir gave.
  const auto byName = [](const THttpDirEntry& a, const THttpDirEntry& b) {
    const std::string la = platform::AsciiLowerCopy(a.Name), lb = platform::AsciiLowerCopy(b.Name);
    return la != lb ? la < lb : a.Name < b.Name;
  };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);

  std::string shown = FPath;
  shown = TextToHtmlText(AbsolutisePath(shown.empty() ? "/" : shown));
  std::string page =
      "<HTML>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\">\r\n.dirline { font-family: arial; font-size: "
      "normal; color: black }\r\n</STYLE>\r\n<TITLE>Directory List</TITLE>\r\n</HEAD>\r\n<BODY><P>"
      "Directory of " +
      shown + ":</P><P CLASS=dirline>\r\n<TABLE>\r\n";
  if (!FPath.empty() && FPath != "/") {
    // The parent of "/a/b/" is found by taking off the last slash, cutting "/a/b" after its last
    // slash and dropping the one left over, which gives "/a". For "/a" the cut leaves "/", which
    // is kept.
    std::string parent = FPath;
    if (parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash + 1);
    if (parent != "/" && !parent.empty()) parent.pop_back();
    if (!parent.empty()) {
      page += "<TR><TD><A HREF=\"" + TextToHtmlText(parent) + "\">[To Parent Directrory]</A></TD></TR>";
    }
  }
  if (dirs.empty() && files.empty()) {
    page += "<TR><TD>No file</TD></TR>";
  } else {
    uint64_t total = 0;
    for (const auto& e : dirs) page += "<TR>" + FormatDirEntry(e) + "</TR>\r\n";
    for (const auto& e : files) {
      page += "<TR>" + FormatDirEntry(e) + "</TR>\r\n";
      // Only files add to the byte total, while the count below includes the folders.
      total += (static_cast<uint64_t>(e.SizeHigh) << 32) | e.SizeLow;
    }
    page += "<TR><TD COLSPAN=\"8\">Total: " + std::to_string(dirs.size() + files.size()) +
            " file(s), " + std::to_string(total) + " byte(s)</TD></TR>";
  }
  page += "</TABLE></P></BODY></HTML>\r\n";
  return page;
}

std::string THttpMTConnection::FormatDirEntry(const THttpDirEntry& entry) {
  if (entry.VolumeID || entry.Name == "." || entry.Name == "..") return std::string();
  // Each place has a fixed meaning: folder, readable, writable, system, hidden. A hidden read-only
  // folder becomes "dr--h".
  std::string attr = "-rw--";
  if (entry.Directory) attr[0] = 'd';
  if (entry.ReadOnly) attr[2] = '-';
  if (entry.SysFile) attr[3] = 's';
  if (entry.Hidden) attr[4] = 'h';
  const std::string size =
      entry.Directory ? std::string()
                      : std::to_string((static_cast<uint64_t>(entry.SizeHigh) << 32) | entry.SizeLow);
  std::string link;
  // FPath is still in URL form and is used as it stands; only the name is encoded here. The
  // finished link is escaped once more for HTML when it is put into the page.
  if (FPath.empty() || FPath == "/") {
    link = "/" + UrlEncode(entry.Name);
  } else if (FPath.back() == '/') {
    link = FPath + UrlEncode(entry.Name);
  } else {
    link = FPath + "/" + UrlEncode(entry.Name);
  }
  char date[32], time[16];
  // The filter event may have changed these numbers. The month is an index into MonthNames and
  // must lie within 1 to 12; the others are cut by % so that the texts fit their buffers.
  const int month = entry.Month >= 1 && entry.Month <= 12 ? entry.Month : 1;
  std::snprintf(date, sizeof date, "%s %2.2d, %4.4d", MonthNames[month - 1], entry.Day % 100,
                entry.Year % 10000);
  std::snprintf(time, sizeof time, "%2.2d:%2.2d:%2.2d", entry.Hour % 100, entry.Min % 100,
                entry.Sec % 100);
  return "<TD>" + attr + "</TD><TD ALIGN=\"right\">" + size + "</TD><TD WIDTH=\"10\"></TD><TD>" +
         date + "</TD><TD WIDTH=\"10\"></TD><TD>" + time + "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"" +
         TextToHtmlText(link) + "\">" + TextToHtmlText(entry.Name) + "</A></TD>\r\n";
}

bool THttpMTConnection::AuthBasicGetParams() {
  return ParseBasicAuthorization(FRequestFields->FRequestAuth, FRequestFields->FAuthUserName,
                                 FRequestFields->FAuthPassword);
}

bool THttpMTConnection::AuthBasicCheckPassword(const std::string& password) const {
  return FRequestFields->FAuthPassword == password;
}

// Takes the Authorization line apart and keeps the values for AuthDigestCheckPassword, which must
// come after it. The result only says that the line could be read and that the nonce was verified
// with the server's secret; the password has not been looked at yet. The flag is cleared first, so
// a line that cannot be read does not leave the verdict of an earlier request standing.
bool THttpMTConnection::AuthDigestGetParams() {
  FDigestNonceValid = false;
  THttpDigestParams p;
  if (!ParseDigestAuthorization(FRequestFields->FRequestAuth, p)) return false;
  FRequestFields->FAuthUserName = p.UserName;
  FRequestFields->FAuthDigestRealm = p.Realm;
  FRequestFields->FAuthDigestQop = p.Qop;
  FRequestFields->FAuthDigestAlg = p.Alg;
  FRequestFields->FAuthDigestNonce = p.Nonce;
  FRequestFields->FAuthDigestNc = p.Nc;
  FRequestFields->FAuthDigestUri = p.Uri;
  FRequestFields->FAuthDigestCnonce = p.Cnonce;
  FRequestFields->FAuthDigestOpaque = p.Opaque;
  FRequestFields->FAuthDigestResponse = p.Response;
  const std::optional<std::time_t> stamp =
      VerifyDigestNonce(FHttpServer != nullptr ? FHttpServer->FAuthDigestServerSecret : std::string(),
                        p.Nonce);
  FRequestFields->FAuthDigestNonceTimeStamp = stamp.value_or(0);
  FDigestNonceValid = stamp.has_value();
  return FDigestNonceValid;
}

bool THttpMTConnection::AuthDigestCheckPassword(const std::string& password) {
  if (!FDigestNonceValid) return false;
  THttpDigestParams p;
  p.UserName = FRequestFields->FAuthUserName;
  p.Realm = FRequestFields->FAuthDigestRealm;
  p.Nonce = FRequestFields->FAuthDigestNonce;
  p.Uri = FRequestFields->FAuthDigestUri;
  p.Qop = FRequestFields->FAuthDigestQop;
  p.Nc = FRequestFields->FAuthDigestNc;
  p.Cnonce = FRequestFields->FAuthDigestCnonce;
  p.Alg = FRequestFields->FAuthDigestAlg;
  p.Response = FRequestFields->FAuthDigestResponse;
  const TDigestVerdict verdict =
      VerifyDigestResponse(p, FMethod, password, FRequestFields->FAuthDigestBody,
                           FRequestFields->FAuthDigestNonceTimeStamp, NowUtc());
  // The request is refused this time, but the next challenge gets the stale flag, which lets the
  // client repeat it with the new nonce without asking the user again.
  if (verdict == TDigestVerdict::dvStale) FAuthDigestStale = true;
  return verdict == TDigestVerdict::dvAccepted;
}

// The nonce is made with the same server secret that AuthDigestGetParams later verifies it with.
// Nonce and opaque are kept on the connection as sent.
std::string THttpMTConnection::GenerateDigestChallenge() {
  const TAuthDigestMethod method =
      FHttpServer != nullptr ? FHttpServer->AuthDigestMethod : TAuthDigestMethod::daAuth;
  const std::string secret =
      FHttpServer != nullptr ? FHttpServer->FAuthDigestServerSecret : std::string();
  std::string nonce, opaque;
  std::string params = DigestChallengeParams(method, secret, FAuthRealm.str(), FAuthDigestStale,
                                             NowUtc(), nonce, opaque);
  FAuthDigestServerNonce = nonce;
  FAuthDigestServerOpaque = opaque;
  return params;
}

std::string THttpMTConnection::Rfc822DateTime(std::time_t utc) { return RFC1123_Date(utc); }

// ================================================================================================
// THttpMTServer
// ================================================================================================

THttpMTServer::THttpMTServer() {
  CreateSocket();
  FAuthDigestServerSecret = CreateServerSecret();
}

THttpMTServer::~THttpMTServer() {
  if (FListedPort != 0) LeaveListeningPort(FListedPort);
  CloseDocDirFd();
}

void THttpMTServer::CloseDocDirFd() {
  if (FDocDirFd >= 0) ::close(FDocDirFd);
  // Marks it as closed, so a second call does not close a number that may by then belong to
  // another file.
  FDocDirFd = -1;
}

void THttpMTServer::OpenDocDirFd() {
  CloseDocDirFd();
  // O_PATH gives a descriptor that serves for lookups below the folder but not for reading it. If
  // the open fails it stays -1, and each connection opens the folder itself for the request.
  FDocDirFd = ::open(FDocDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void THttpMTServer::CreateSocket() {
  FWSocketServer = std::make_unique<TSslWSocketMTServer>();
  FWSocketServer->SslEnable = false;
}

// On a listening server the change takes effect at once by closing and starting again, which also
// makes a new digest secret. Otherwise the port is just kept for the next Start. SetAddr does the
// same for the address.
void THttpMTServer::SetPortValue(const std::string& port) {
  if (port == FPort) return;
  FPort = port;
  if (FWSocketServer && FWSocketServer->State() == platform::wsListening) {
    FWSocketServer->Close();
    Start();
  }
}

void THttpMTServer::SetAddr(const std::string& addr) {
  if (addr == FAddr) return;
  FAddr = addr;
  if (FWSocketServer && FWSocketServer->State() == platform::wsListening) {
    FWSocketServer->Close();
    Start();
  }
}

void THttpMTServer::SetDocDir(const std::string& dir) {
  std::string d = dir;
  if (!d.empty() && d.back() == '/') d.pop_back();
  FDocDir = AbsolutisePath(d);
  // An open descriptor would still lead to the old folder. When none is open, Start opens it
  // later.
  if (FDocDirFd >= 0) OpenDocDirFd();
}

// Everything a client may need, from the handlers to the secret and the folder's descriptor, is
// set up before Listen. A call on a server that already listens changes nothing.
void THttpMTServer::Start() {
  if (!FWSocketServer) CreateSocket();
  TSslWSocketMTServer& s = *FWSocketServer;
  if (s.State() == platform::wsListening) return;
  s.OnCreateClient = [this](TCustomWSocketMTServer*, platform::TSocket h) { WSocketServerCreateClient(h); };
  s.OnClientConnect = [this](TCustomWSocketMTServer*, TWSocketMTClient* c, uint16_t e) {
    WSocketServerClientConnect(c, e);
  };
  s.OnClientDisconnect = [this](TCustomWSocketMTServer*, TWSocketMTClient* c, uint16_t e) {
    WSocketServerClientDisconnect(c, e);
  };
  s.OnSessionClosed = [this](platform::TWSocket*, uint16_t e) { WSocketServerSessionClosed(e); };
  s.OnChangeState = [this](platform::TWSocket*, platform::TSocketState o, platform::TSocketState n) {
    WSocketServerChangeState(o, n);
  };
  s.Banner.clear();
  s.Proto = "tcp";
  s.Port = FPort;
  s.Addr = FAddr;
  s.SetMaxClients(MaxClients);
  s.ListenBacklog = ListenBacklog;
  // The length 33 counts the 31 characters of the text and its line end; it has to follow any
  // change of the text.
  s.BannerTooBusy =
      "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: 33\r\n"
      "Server: Morvane Zv Reverse Proxy\r\n\r\nServer overloaded. Retry later.\r\n";
  // A new secret for each start: nonces given out before it no longer verify, and clients are
  // challenged again.
  FAuthDigestServerSecret = CreateServerSecret();
  OpenDocDirFd();
  s.Listen();
  // Port "0" lets the system choose; from now on Port names the port actually listened on,
  // which connections give as the host port of a "Host:" line without one.
  if (FPort == "0") FPort = s.GetXPort();
}

void THttpMTServer::Stop() {
  if (FWSocketServer) FWSocketServer->Close();
}

int THttpMTServer::GetClientCount() { return FWSocketServer ? FWSocketServer->GetClientCount() : 0; }

TWSocketMTClient* THttpMTServer::GetClient(int nIndex) {
  return FWSocketServer ? FWSocketServer->GetClient(nIndex) : nullptr;
}

std::string THttpMTServer::CreateServerSecret() { return RandomBytes(HttpDigestSecretSize); }

void THttpMTServer::TriggerServerStarted() {
  if (OnServerStarted) OnServerStarted(this);
}

void THttpMTServer::TriggerServerStopped() {
  if (OnServerStopped) OnServerStopped(this);
}

void THttpMTServer::TriggerCreateClient(platform::TSocket newHSocket) {
  if (OnCreateClient) OnCreateClient(newHSocket);
}

void THttpMTServer::TriggerClientConnect(TWSocketMTClient* client, uint16_t error) {
  if (OnClientConnect) OnClientConnect(this, client, error);
}

void THttpMTServer::TriggerClientDisconnect(TWSocketMTClient* client, uint16_t error) {
  if (OnClientDisconnect) OnClientDisconnect(this, client, error);
}

void THttpMTServer::TriggerGetDocument(THttpMTConnection* sender, THttpGetFlag& flags) {
  if (OnGetDocument) OnGetDocument(this, sender, flags);
}

void THttpMTServer::TriggerHeadDocument(THttpMTConnection* sender, THttpGetFlag& flags) {
  if (OnHeadDocument) OnHeadDocument(this, sender, flags);
}

void THttpMTServer::TriggerPostDocument(THttpMTConnection* sender, THttpGetFlag& flags) {
  if (OnPostDocument) OnPostDocument(this, sender, flags);
}

void THttpMTServer::TriggerPostedData(THttpMTConnection* sender, uint16_t error) {
  if (OnPostedData) OnPostedData(this, sender, error);
}

void THttpMTServer::TriggerHttpRequestDone(THttpMTConnection* sender) {
  if (OnHttpRequestDone) OnHttpRequestDone(this, sender);
}

void THttpMTServer::TriggerBeforeProcessRequest(THttpMTConnection* sender) {
  if (OnBeforeProcessRequest) OnBeforeProcessRequest(this, sender);
}

void THttpMTServer::TriggerFilterDirEntry(THttpMTConnection* sender, THttpMTConnection* client,
                                          THttpDirEntry& entry) {
  if (OnFilterDirEntry) OnFilterDirEntry(this, client != nullptr ? client : sender, entry);
}

void THttpMTServer::WSocketServerCreateClient(platform::TSocket newHSocket) {
  TriggerCreateClient(newHSocket);
}

void THttpMTServer::WSocketServerClientConnect(TWSocketMTClient* client, uint16_t error) {
  client->LingerOnOff = LingerOnOff;
  client->LingerTimeout = LingerTimeout;
  THttpMTConnection* conn = client->AsHttpConnection();
  // The server can only work with clients that are HTTP connections; any other class set for its
  // clients ends here.
  if (conn == nullptr) throw std::bad_cast();
  conn->StartTimeouts(Timeouts);
  conn->SetOptions(Options);
  // DocDir(), NowUtc() and the document events find the server through this pointer, so it is set
  // before the connect event, in which an owner may already use the connection.
  conn->FHttpServer = this;
  conn->SetLineMode(true);
  conn->LineEnd = "\n";
  conn->LineLimit = HttpMaxLineLength;
  // A pooled object may have been refused before (its handler cleared): install it again.
  conn->OnDataAvailable = [conn](platform::TWSocket* sender, uint16_t errCode) {
    conn->ConnectionDataAvailable(sender, errCode);
  };
  // The document folder and the document events are this server's (the connection reads them
  // through FHttpServer), so a connection holds no setup of its own for them.
  TriggerClientConnect(client, error);
}

void THttpMTServer::WSocketServerClientDisconnect(TWSocketMTClient* client, uint16_t error) {
  TriggerClientDisconnect(client, error);
}

void THttpMTServer::WSocketServerSessionClosed(uint16_t) { TriggerServerStopped(); }

void THttpMTServer::WSocketServerChangeState(platform::TSocketState oldState,
                                             platform::TSocketState newState) {
  if (newState == platform::wsListening) {
    // FListedPort keeps the number that was entered, and the same number is taken out when
    // listening ends. FPort would not do for that: SetPortValue changes it before it closes the
    // socket. Port text that gives no number from 1 to 65535 is not entered.
    if (FListedPort == 0) {
      const long port = std::strtol(FWSocketServer->GetXPort().c_str(), nullptr, 10);
      FListedPort = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
      if (FListedPort != 0) EnterListeningPort(FListedPort);
    }
    TriggerServerStarted();
  } else if (oldState == platform::wsListening && FListedPort != 0) {
    LeaveListeningPort(FListedPort);
    FListedPort = 0;
  }
}

// ================================================================================================
// TSslHttpMTServer
// ================================================================================================

TSslHttpMTServer::TSslHttpMTServer() {
  // The base constructor has already made a socket with its own CreateSocket, since a call from
  // there cannot reach this class. Its TLS settings are therefore made here; the override below
  // covers a socket created later.
  FWSocketServer->SslEnable = true;
  FWSocketServer->SslMode = platform::sslModeServer;
  RouteTlsEvents(FWSocketServer.get());
}

void TSslHttpMTServer::CreateSocket() {
  THttpMTServer::CreateSocket();
  FWSocketServer->SslEnable = true;
  FWSocketServer->SslMode = platform::sslModeServer;
  RouteTlsEvents(FWSocketServer.get());
}

// Used for the listening socket and for each client. The handlers hold a pointer to this server,
// so it must outlive the sockets. They look up the owner's event only when they run, so it may
// also be set afterwards.
void TSslHttpMTServer::RouteTlsEvents(platform::TWSocket* s) {
  s->OnSslVerifyPeer = [this](platform::TWSocket* sender, bool& ok, X509* cert) {
    TransferSslVerifyPeer(sender, ok, cert);
  };
  s->OnSslHandshakeDone = [this](platform::TWSocket* sender, uint16_t err, X509* cert, bool& disc) {
    TransferSslHandshakeDone(sender, err, cert, disc);
  };
  s->OnSslSetSessionIDContext = [this](platform::TWSocket* sender, std::string& ctx) {
    TransferSslSetSessionIDContext(sender, ctx);
  };
  s->OnSslSvrNewSession = [this](platform::TWSocket* sender, SSL_SESSION* session,
                                 const unsigned char* id, int len, bool& add) {
    TransferSslSvrNewSession(sender, session, id, len, add);
  };
  s->OnSslSvrGetSession = [this](platform::TWSocket* sender, SSL_SESSION*& session,
                                 const unsigned char* id, int len, bool& inc) {
    TransferSslSvrGetSession(sender, session, id, len, inc);
  };
}

platform::TSslContext* TSslHttpMTServer::SslContext() const { return FWSocketServer->SslContext; }

void TSslHttpMTServer::SetSslContext(platform::TSslContext* context) {
  FWSocketServer->SslContext = context;
}

void TSslHttpMTServer::SetSslAcceptableHosts(const std::vector<std::string>& hosts) {
  FWSocketServer->SslAcceptableHosts = hosts;
}

std::vector<std::string> TSslHttpMTServer::GetSslAcceptableHosts() const {
  return FWSocketServer->SslAcceptableHosts;
}

void TSslHttpMTServer::SetAcceptableHostsList(const std::string& semiColonSeparatedList) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // A start equal to the size is allowed: it is the empty rest after a final ";". Empty items are
  // skipped, so "one; two;;" gives "one" and "two".
  while (start <= semiColonSeparatedList.size()) {
    const std::size_t end = semiColonSeparatedList.find(';', start);
    std::string host = semiColonSeparatedList.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    while (!host.empty() && host.front() == ' ') host.erase(0, 1);
    while (!host.empty() && host.back() == ' ') host.pop_back();
    if (!host.empty()) hosts.push_back(host);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  FWSocketServer->SslAcceptableHosts = hosts;
}

void TSslHttpMTServer::WSocketServerClientConnect(TWSocketMTClient* client, uint16_t error) {
  // Events and context are in place before the base class raises the connect event, so an owner
  // can still replace them there.
  RouteTlsEvents(client);
  // An owner that chooses no context per connection serves every one with the server's.
  if (client->SslContext == nullptr) client->SslContext = FWSocketServer->SslContext;
  THttpMTServer::WSocketServerClientConnect(client, error);
}

void TSslHttpMTServer::TransferSslVerifyPeer(platform::TWSocket* sender, bool& ok, X509* cert) {
  if (OnSslVerifyPeer) OnSslVerifyPeer(sender, ok, cert);
}

void TSslHttpMTServer::TransferSslHandshakeDone(platform::TWSocket* sender, uint16_t errCode,
                                                X509* peerCert, bool& disconnect) {
  if (OnSslHandshakeDone) OnSslHandshakeDone(sender, errCode, peerCert, disconnect);
}

void TSslHttpMTServer::TransferSslSetSessionIDContext(platform::TWSocket* sender,
                                                      std::string& sessionIDContext) {
  if (OnSslSetSessionIDContext) OnSslSetSessionIDContext(sender, sessionIDContext);
}

void TSslHttpMTServer::TransferSslSvrNewSession(platform::TWSocket* sender, SSL_SESSION* session,
                                                const unsigned char* sessId, int idLen,
                                                bool& addToInternalCache) {
  if (OnSslSvrNewSession) OnSslSvrNewSession(sender, session, sessId, idLen, addToInternalCache);
}

void TSslHttpMTServer::TransferSslSvrGetSession(platform::TWSocket* sender, SSL_SESSION*& session,
                                                const unsigned char* sessId, int idLen,
                                                bool& incRefCount) {
  if (OnSslSvrGetSession) OnSslSvrGetSession(sender, session, sessId, idLen, incRefCount);
}

}  // namespace zv
