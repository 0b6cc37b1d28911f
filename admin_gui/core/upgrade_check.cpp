/*
 * Fetches a small text file over HTTP, splits it into versions, addresses and a notice, and asks
 * the user what to do when something newer is on offer. StartCheck sends the request, RequestDone
 * sorts out the reply, EvaluateVersionFile compares versions, and ShowUpgrader runs the dialog and
 * acts on the choice. FReply is non-null just while a request is in progress, and manualCheck
 * decides whether outcomes without an offer are reported.
 */
#include "admin_gui/core/upgrade_check.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/gui_utils.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"

#ifndef ZV_GUI_VERSION_CHECK_URL
#define ZV_GUI_VERSION_CHECK_URL ""
#endif

namespace zv {

std::string VersionCheckAddress = ZV_GUI_VERSION_CHECK_URL;

namespace {

constexpr const char* kUserAgent = "Kestrona ZVWF/ZvProxy";
// A version file is a few lines; anything larger is not one.
constexpr qint64 kMaxVersionFileBytes = 64 * 1024;

// The text before the first CR LF (all of it when none); `text` keeps what follows.
std::string CutLine(std::string& text) {
  // Only CR LF ends a line. For "7.4.7\r\nrest" end is 5, so the line is characters 0 to 4 and the
  // remainder starts at 7. With no CR LF the remainder becomes empty, and further cuts give empty
  // lines.
  const size_t end = text.find("\r\n");
  std::string line = text.substr(0, end);
  text = end == std::string::npos ? std::string() : text.substr(end + 2);
  return line;
}

}  // namespace

// The answer goes back through `choice`, which must outlive the dialog. The window has no close
// button, but Escape still rejects it without writing `choice`, so the caller has to set a default
// first.
TUpgraderForm::TUpgraderForm(QWidget* owner, int& choice, const std::string& newestVersion,
                             const std::string& notice)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), FChoice(choice) {
  setObjectName("UpgraderForm");
  setWindowTitle(Q("Newer (" + newestVersion + ") version of Zv Proxy Server available for upgrade!" +
                   " (Current: " + std::string(kGuiVersion) + ")"));
  Memo = new QTextEdit(this);
  Memo->setObjectName("Memo");
  Memo->setReadOnly(true);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setPlainText(Q(notice));
  auto* upgrade = new QPushButton("Upgrade now!", this);
  upgrade->setObjectName("UpgradeBitBtn");
  upgrade->setToolTip("Starts new version installer download immediately.");
  auto* skip = new QPushButton("Skip for now", this);
  skip->setObjectName("CancelBitBtn");
  skip->setToolTip("Just closes the form.");
  auto* never = new QPushButton("Never for this version", this);
  never->setObjectName("NotForThisVersionBitBtn");
  never->setToolTip("Closes the form and does not prompt for this version again.");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(upgrade);
  buttons->addWidget(skip);
  buttons->addWidget(never);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo, 1);
  layout->addLayout(buttons);
  resize(520, 360);
  connect(upgrade, &QPushButton::clicked, this, &TUpgraderForm::UpgradeBitBtnClick);
  connect(skip, &QPushButton::clicked, this, &TUpgraderForm::CancelBitBtnClick);
  connect(never, &QPushButton::clicked, this, &TUpgraderForm::NotForThisVersionBitBtnClick);
}

void TUpgraderForm::UpgradeBitBtnClick() {
  FChoice = UpgradeNow;
  accept();
}

void TUpgraderForm::CancelBitBtnClick() {
  FChoice = SkipForNow;
  reject();
}

void TUpgraderForm::NotForThisVersionBitBtnClick() {
  FChoice = NeverForThisVersion;
  accept();
}

UpgradeWebClient::UpgradeWebClient(ConsoleWindow* owner)
    : QObject(owner->Window()), FOwner(owner), FNetwork(new QNetworkAccessManager(this)) {}

UpgradeWebClient::~UpgradeWebClient() {
  if (FReply != nullptr) {
    // Disconnected first because abort() emits finished, which would run RequestDone on an object
    // being destroyed.
    FReply->disconnect(this);
    FReply->abort();
    FReply->deleteLater();
    FReply = nullptr;
  }
}

void UpgradeWebClient::StartCheck(const std::string& address, bool manual) {
  manualCheck = manual;
  if (address.empty()) {
    if (manual) ShowInformationMessage("No version check address is configured.");
    return;
  }
  // A check still running gives way to the new one.
  if (FReply != nullptr) {
    // Were this object still connected, the finished signal from abort() would make RequestDone
    // clear FReply in the middle of these lines.
    FReply->disconnect(this);
    FReply->abort();
    FReply->deleteLater();
  }
  FAddress = address;
  FStartTime = QDateTime::currentMSecsSinceEpoch();
  QNetworkRequest request{QUrl(Q(address))};
  request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
  FReply = FNetwork->get(request);
  connect(FReply, &QNetworkReply::finished, this, &UpgradeWebClient::RequestDone);
  // The reply is its own context here, so the limit lasts as long as the reply. 65536 bytes pass;
  // 65537 abort the transfer.
  connect(FReply, &QNetworkReply::downloadProgress, FReply, [reply = FReply](qint64 received, qint64) {
    if (received > kMaxVersionFileBytes) reply->abort();
  });
}

void UpgradeWebClient::RequestDone() {
  QNetworkReply* reply = FReply;
  // Cleared at once, because the upgrade dialog runs its own event loop, in which StartCheck may
  // be called again. deleteLater only queues the deletion, so the local pointer can still be read
  // below.
  FReply = nullptr;
  FStartTime = 0;
  reply->deleteLater();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means that no HTTP answer arrived, as when the host is not found or refuses the
  // connection.
  if (!status.isValid()) {
    if (manualCheck) {
      ShowInformationMessage("Connection to " + QUrl(Q(FAddress)).host().toStdString() +
                             " timed out during upgrade check! Check your Internet connection "
                             "and firewall. You may need to add ZvGUI.exe to your firewall "
                             "exceptions.");
    }
    return;
  }
  // Both tests are needed: a transfer aborted for its size can carry status 200 along with an
  // error.
  if (status.toInt() == 200 && reply->error() == QNetworkReply::NoError) {
    EvaluateVersionFile(reply->readAll().toStdString());
    return;
  }
  // A missing file is a failed check, never news that all is up to date.
  if (manualCheck) {
    ShowInformationMessage("The version check failed (HTTP status " + std::to_string(status.toInt()) +
                           ").");
  }
}

void UpgradeWebClient::EvaluateVersionFile(const std::string& file) {
  std::string text = file;
  // Each cut takes a line off the front of text, so the order of these calls is the file format:
  // version, engine installer address, console installer address, then the notice as all that is
  // left.
  const std::string newest = CutLine(text);
  const std::string engineAddress = CutLine(text);
  const std::string guiAddress = CutLine(text);
  const std::string& notice = text;
  const std::string engineVersion =
      AdminClientInstance != nullptr ? AdminClientInstance->engineVersion : std::string();
  // A skipped version ends an automatic check silently, while a manual check still offers it.
  if (newest == FOwner->Options().UpgradeVersionToSkip) {
    if (!manualCheck) return;
    ShowInformationMessage("There is no newer version than the one (" + newest +
                           ") you set to be skipped.");
    ShowUpgrader(notice, engineAddress, newest);
    return;
  }
  // The engine comes first and returns, so one file leads to at most one offer.
  if (IsNewerVersion(newest, engineVersion)) {
    ShowUpgrader(notice, engineAddress, newest);
    return;
  }
  if (manualCheck) {
    ShowInformationMessage("Your computer already has the latest version of ZvProxy engine installed (" +
                           newest + ").");
  }
  if (IsNewerVersion(newest, kGuiVersion)) {
    ShowUpgrader(notice, guiAddress, newest);
  } else if (manualCheck) {
    ShowInformationMessage("Your computer already has the latest version of ZvProxy GUI installed (" +
                           newest + ").");
  }
}

void UpgradeWebClient::ShowUpgrader(const std::string& notice, const std::string& address,
                                    const std::string& newestVersion) {
  // This default stands when the dialog is closed without a button. The inner block destroys the
  // form before the choice is acted on.
  int choice = SkipForNow;
  {
    TUpgraderForm form(FOwner->Window(), choice, newestVersion, notice);
    form.exec();
  }
  if (choice == UpgradeNow) {
    // Only an https installer address is opened, and only in the browser.
    if (QUrl(Q(address)).scheme().toLower() == "https") {
      OpenWithShell(address);
    } else {
      ShowWarningMessage(
          "Could not spawn the web browser or email client, sorry. Please go to manually: " +
          address);
    }
  } else if (choice == NeverForThisVersion) {
    // Stored with the main window's settings when it closes.
    FOwner->Options().UpgradeVersionToSkip = newestVersion;
  }
}

}  // namespace zv
