/*
 * Sends administration commands to the engine and turns every outcome, transport failures
 * included, into a reply record. SendRequest admits one command at a time and passes it to
 * Request, which builds the body, lets Exchange post it and wait, and parses what came back.
 * Exchange leaves its result in receiveBody or errorText, so both hold the last exchange only.
 * SetLoginData has to run before the first command, because it builds the url that Exchange posts
 * to.
 */
#include "admin_gui/client/admin_client.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "platform/vcl/sys_utils.h"
#include "protocol/admin_messages.h"
#include "protocol/protocol_words.h"

namespace zv {

AdminClient* AdminClientInstance = nullptr;
int NestedWaits = 0;
int AdminClient::ExchangeTimeoutMs = AdminClient::kDefaultExchangeTimeoutMs;

namespace {

constexpr const char* kUserAgent = "Morvane ZVWF/ZvProxy";
constexpr std::string_view kTimedOutText = "Connection timed out!";

}  // namespace

AdminClient::AdminClient()
    : FVocabulary(std::make_unique<QBTypeList>()), FNetwork(new QNetworkAccessManager(this)) {
  // The administration server is reached directly, never through a proxy of the environment.
  FNetwork->setProxy(QNetworkProxy::NoProxy);
}

AdminClient::~AdminClient() { CancelWait(); }

void AdminClient::SetLoginData(LoginData& data) {
  loginData = &data;
  // An IPv6 address goes between brackets in a URL, or its colons would be read as the port's.
  const bool bare6 = data.ip.find(':') != std::string::npos && data.ip.front() != '[';
  const std::string host = bare6 ? "[" + data.ip + "]" : data.ip;
  url = data.useSSL ? "https://" + host + ":" + data.sslPort : "http://" + host + ":" + data.port;
}

void AdminClient::SetConnection(const std::string& ip, const std::string& port,
                                const std::string& sslPort, bool useSSL,
                                const std::string& userName, const std::string& password) {
  if (loginData == nullptr) return;
  if (ip != "0.0.0.0") loginData->ip = ip;
  loginData->port = port;
  loginData->sslPort = sslPort;
  loginData->useSSL = useSSL;
  loginData->userName = userName;
  loginData->password = password;
  SetLoginData(*loginData);
}

bool AdminClient::SendRequest(const QBData& request, std::unique_ptr<QBData>& response) {
  // The nested loop in Exchange still delivers clicks and timers, so a second command can arrive
  // here while the first one waits.
  if (busy) {
    response = std::make_unique<QBData>(request.type()->name, false);
    return false;
  }
  if (FHost != nullptr) FHost->SetBusyCursor(true);
  busy = true;
  response = Request(request);
  // Cleared before the host hears of an error, so IsBusy is already false inside ShowErrorAnswer.
  busy = false;
  if (FHost != nullptr) FHost->SetBusyCursor(false);
  errorShown = false;
  // Leaves before the ERROR test, so a failed check shows no box and keeps errorShown false; the
  // caller has to look at the record itself.
  if (platform::SameText(request.type()->name, qbw::CHECK_CONNECTION)) return true;
  if (!platform::SameText(response->type()->name, qbw::ERROR)) return true;
  errorShown = true;
  if (FHost != nullptr) {
    FHost->ShowErrorAnswer("Error in response from server: " +
                           response->GetValue(qbw::errorMessage));
  }
  return false;
}

void AdminClient::CancelWait() {
  // FWait is set only while Exchange waits. Quitting the loop merely wakes Exchange, which then
  // sees FCancelled and aborts the reply itself.
  if (FWait == nullptr) return;
  FCancelled = true;
  FWait->quit();
}

std::unique_ptr<QBData> AdminClient::Request(const QBData& request) {
  // Has to be stored before the first return, since MakeErrorResponse appends it to each message.
  lastRequestType = request.type()->name;
  const std::optional<std::string> body = BuildAdminRequest(
      request, loginData ? loginData->userName : "", loginData ? loginData->password : "");
  if (!body) return MakeErrorResponse("Last command contains invalid character bytes.");
  if (Exchange(*body)) {
    std::string_view refusal;
    std::unique_ptr<QBData> reply = ParseAdminResponse(receiveBody, refusal, kMaxReplyBytes);
    if (reply) return reply;
    return MakeErrorResponse(std::string(refusal));
  }
  return MakeErrorResponse(errorText.empty() ? "Unknown error" : errorText);
}

bool AdminClient::Exchange(const std::string& body) {
  succeeded = false;
  errorText = kTimedOutText;
  receiveBody.clear();
  // Noted before the post, so a command whose exchange fails is listed as well.
  sentTypes.push_back(lastRequestType);

  QNetworkRequest request(QUrl(QString::fromStdString(url + "/")));
  request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml");
  request.setRawHeader("Connection", "keep-alive");
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QNetworkReply* reply = FNetwork->post(request, QByteArray::fromStdString(body));
  FCertificateRefused = false;

  QEventLoop wait;
  QTimer timer;
  timer.setSingleShot(true);
  bool timedOut = false;
  connect(&timer, &QTimer::timeout, &wait, [&] {
    timedOut = true;
    wait.quit();
  });
  connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  // The handler captures the local timer but is bound to the client, which outlives this call;
  // that is why an abandoned reply is disconnected from the client further down.
  connect(reply, &QNetworkReply::sslErrors, this, [this, reply, &timer] {
    // The prompt may take the administrator longer than the exchange's limit.
    timer.stop();
    OnSslErrors(reply);
    // After acceptance the full limit starts again. After a refusal the reply was aborted and no
    // longer runs, so the timer stays off.
    if (reply->isRunning()) timer.start(ExchangeTimeoutMs);
  });
  // An answer larger than any the client reads ends the exchange.
  bool tooLarge = false;
  const auto watchSize = [reply, &tooLarge](qint64 received, qint64) {
    if (received <= static_cast<qint64>(kMaxReplyBytes)) return;
    tooLarge = true;
    reply->abort();
  };
  const QMetaObject::Connection sizeWatch =
      connect(reply, &QNetworkReply::downloadProgress, reply, watchSize);
  NestedWaitHold hold;
  // Points at a local, so it is set right before the loop and cleared right after it.
  FWait = &wait;
  FCancelled = false;
  timer.start(ExchangeTimeoutMs);
  // A reply that has already finished emits no further signal, and the loop would then sit until
  // the timer fired.
  if (!reply->isFinished()) wait.exec(QEventLoop::AllEvents);
  FWait = nullptr;
  timer.stop();
  disconnect(sizeWatch);

  if (timedOut || FCancelled || !reply->isFinished()) {
    // Disconnected first, so that the abort cannot call back into the client.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    errorText = kTimedOutText;
    return false;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The order of the cases matters: an oversized answer, an HTTP status such as 404 and a refused
  // certificate each leave an error in the reply too, and the general "unreachable" text would
  // hide them if it were tested first. Without any HTTP answer the status is invalid and the later
  // cases decide.
  if (tooLarge) {
    errorText = "The remote admin server at " + url + " sent an answer larger than " +
                std::to_string(kMaxReplyBytes >> 20) + " MB.";
  } else if (status.isValid() && status.toInt() != 200) {
    errorText = "The remote admin server at " + url +
                " returned invalid response!\r\n\r\nHTTP error code: " +
                std::to_string(status.toInt());
  } else if (FCertificateRefused) {
    errorText = "The certificate of the remote admin server at " + url +
                " was refused, so no connection was made.";
  } else if (reply->error() != QNetworkReply::NoError) {
    errorText = "The remote admin server at " + url +
                " is unreachable! Make sure you have TCP/IP network access and there is no "
                "firewall blocking the connection to the server listening IP/port.\r\n\r\n"
                "Unless you configured the admin SSL server with a valid certificate and private "
                "key, SSL port cannot be used for access.\r\n\r\nSocket error: " +
                std::to_string(static_cast<int>(reply->error()));
  } else {
    receiveBody = reply->readAll().toStdString();
    succeeded = true;
  }
  reply->deleteLater();
  return succeeded;
}

void AdminClient::OnSslErrors(QNetworkReply* reply) {
  const QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
  if (certificate.isNull() || FHost == nullptr || loginData == nullptr) {
    reply->abort();
    return;
  }
  // Upper-case hex pairs joined by colons, 95 characters for the 32 bytes. It is compared as text
  // with the stored pin, so another format would make every stored pin differ.
  const std::string fingerprint =
      certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString();
  const std::string host = loginData->ip;
  const std::string pinned = FHost->PinnedCertificate(host);
  // The prompt appears only when the fingerprint differs from the pin, and a new pin is stored
  // only after a yes. The pin belongs to the address without its port.
  if (fingerprint == pinned || FHost->AcceptCertificate(host, fingerprint, pinned)) {
    if (fingerprint != pinned) FHost->PinCertificate(host, fingerprint);
    // Has to happen while the sslErrors signal is being handled, and holds for this reply alone.
    reply->ignoreSslErrors();
    return;
  }
  FCertificateRefused = true;
  reply->abort();
}

std::unique_ptr<QBData> AdminClient::MakeErrorResponse(const std::string& text) const {
  return MakeErrorReply(text + "\r\n\r\nCommand type failed: " + lastRequestType);
}

}  // namespace zv
