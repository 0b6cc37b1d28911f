// AdminClient: the administration program's one connection to one engine. Every command goes
// through SendRequest, which posts one XML document over HTTP or HTTPS, waits for the answer in
// a nested event loop (the window stays alive, so timers and clicks run meanwhile) and hands
// back the reply record; an ERROR answer is shown and ends the session through the host.
//
// Single-threaded (the GUI thread). Re-entrancy: while one exchange runs, every other
// SendRequest returns false at once without sending anything.
#pragma once

#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/qb_type_list.h"

class QNetworkAccessManager;
class QNetworkReply;
class QEventLoop;

namespace zv {

// The connection data the login window owns; the client points at it.
struct LoginData {
  std::string ip;
  std::string port;
  std::string sslPort;
  bool useSSL = false;
  std::string userName;  // travels empty: the engine checks only the password
  std::string password;
};

// What the client needs of the windows: the error box that ends the session, the busy cursor
// and the prompt for an engine certificate the system does not trust.
class AdminClientHost {
 public:
  virtual ~AdminClientHost() = default;
  // Shows "Error in response from server: ..." and closes the main window for good.
  virtual void ShowErrorAnswer(const std::string& text) = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // Asks whether to trust the certificate with this SHA-256 fingerprint for the host; `pinned`
  // is the fingerprint accepted before (empty the first time).
  virtual bool AcceptCertificate(const std::string& host, const std::string& fingerprint,
                                 const std::string& pinned) = 0;
  // The fingerprint accepted for the host, and remembering a new one.
  virtual std::string PinnedCertificate(const std::string& host) = 0;
  virtual void PinCertificate(const std::string& host, const std::string& fingerprint) = 0;
};

class AdminClient : public QObject {
  Q_OBJECT
 public:
  // How long one exchange may take before it ends with "Connection timed out!".
  static constexpr int kDefaultExchangeTimeoutMs = 30000;
  static int ExchangeTimeoutMs;  // tests shorten it
  // The largest answer read. The engine's lists (cache objects, users, log lines) are not
  // bounded by the 4 MiB a request may hold, so answers get more room.
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

  AdminClient();
  ~AdminClient() override;

  void SetHost(AdminClientHost* host) { FHost = host; }
  void SetLoginData(LoginData& data);
  // "0.0.0.0" as ip keeps the host used so far.
  void SetConnection(const std::string& ip, const std::string& port, const std::string& sslPort,
                     bool useSSL, const std::string& userName, const std::string& password);

  // Sends one command. `response` is always set to a new record. False while another exchange
  // runs (empty record of the reply type named like the request, nothing sent) and for an
  // ERROR answer (shown, the session ends); true for everything else and always for
  // CHECK_CONNECTION.
  bool SendRequest(const QBData& request, std::unique_ptr<QBData>& response);
  bool IsBusy() const { return busy; }
  // Ends a running exchange as if the wait had run out (the program is quitting).
  void CancelWait();

  const std::string& Url() const { return url; }
  // The connection data; nullptr before the login window set it.
  const LoginData* Login() const { return loginData; }
  std::string engineVersion;
  bool errorShown = false;
  // Request types sent since construction, in order (a refused request sends nothing).
  std::vector<std::string> sentTypes;

 private:
  std::unique_ptr<QBData> Request(const QBData& request);
  bool Exchange(const std::string& body);
  std::unique_ptr<QBData> MakeErrorResponse(const std::string& text) const;
  void OnSslErrors(QNetworkReply* reply);

  bool succeeded = false;
  std::string errorText;
  std::string url;
  bool busy = false;
  std::string lastRequestType;
  std::string receiveBody;
  LoginData* loginData = nullptr;
  AdminClientHost* FHost = nullptr;
  std::unique_ptr<QBTypeList> FVocabulary;
  QNetworkAccessManager* FNetwork;
  QEventLoop* FWait = nullptr;
  bool FCancelled = false;
  // The administrator refused the certificate the engine offered in the current exchange.
  bool FCertificateRefused = false;
};

// The one client of the program (set by the login window).
extern AdminClient* AdminClientInstance;

// Nested waits running now (an exchange, the wait after a restart). Objects whose handlers may
// be on the stack of such a wait are not deleted while it is above zero.
extern int NestedWaits;

// Holds NestedWaits up for one scope.
class NestedWaitHold {
 public:
  NestedWaitHold() { ++NestedWaits; }
  ~NestedWaitHold() { --NestedWaits; }
  NestedWaitHold(const NestedWaitHold&) = delete;
  NestedWaitHold& operator=(const NestedWaitHold&) = delete;
};

}  // namespace zv
