/*
 * Builds two small dialogs, one with the console's and the engine's versions and one with random
 * tips, and reports their opening and closing through NoteDialogOpened and NoteDialogClosed. Both
 * rely on QDialog's accept and reject ending in done(), and their destructors cover a window that
 * is deleted without it. The version texts and the tip are set anew at each show. The tips dialog
 * writes its check box back through a reference, so the setting it was given must outlive it.
 */
#include "admin_gui/core/about_tips.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/upgrade_check.h"

#ifndef ZV_GUI_MAKER_URL
#define ZV_GUI_MAKER_URL ""
#endif

namespace zv {

// ---- About box ---------------------------------------------------------------------------------

TAboutForm::TAboutForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("AboutForm");
  setFixedSize(600, 400);
  VersionLabel = new QLabel(this);
  VersionLabel->setObjectName("VersionLabel");
  EngineVersionLabel = new QLabel(this);
  EngineVersionLabel->setObjectName("EngineVersionLabel");
  const std::string makerUrl = ZV_GUI_MAKER_URL;
  // With an address the notice becomes a link; otherwise it stays plain text and linkActivated has
  // nothing to fire on. The "#" target is a dummy, since the handler opens the real address
  // itself.
  auto* notice = new QLabel(Q(makerUrl.empty() ? "Kestrona ZvProxy"
                                               : "<a href=\"#\">Kestrona ZvProxy</a>"),
                            this);
  notice->setObjectName("NoticeLabel");
  // makerUrl is captured by value because the local string is gone by the time anyone clicks.
  connect(notice, &QLabel::linkActivated, this, [makerUrl] { OpenWithShell(makerUrl); });
  auto* close = new QPushButton("&Close", this);
  close->setObjectName("Button");
  connect(close, &QPushButton::clicked, this, &TAboutForm::ButtonClick);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(VersionLabel);
  layout->addWidget(EngineVersionLabel);
  layout->addWidget(notice);
  layout->addWidget(close, 0, Qt::AlignRight);
}

TAboutForm::~TAboutForm() { Unregister(); }

// Runs from done() and again from the destructor, so NoteDialogClosed has to accept a dialog that
// was already reported as closed.
void TAboutForm::Unregister() { NoteDialogClosed(this); }

void TAboutForm::showEvent(QShowEvent* event) {
  // Registering here rather than in the constructor pairs with done(): a dialog that is closed and
  // shown again is registered again.
  NoteDialogOpened(this);
  VersionLabel->setText(Q("GUI Controller version: " + std::string(kGuiVersion)));
  const std::string engine =
      AdminClientInstance != nullptr ? AdminClientInstance->engineVersion : std::string();
  EngineVersionLabel->setText(Q("Engine version: " + engine));
  QDialog::showEvent(event);
  raise();
}

void TAboutForm::ButtonClick() { accept(); }

void TAboutForm::done(int result) {
  // The base call hides the window and emits finished(), so anything connected to that signal
  // already finds the dialog unregistered.
  Unregister();
  QDialog::done(result);
}

// ---- Tips --------------------------------------------------------------------------------------

const std::vector<std::string>& TTipsForm::Tips() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> tips = {
      "In Zv Reverse Proxy, each URL Rule must be assigned at least one target web server that is defined in Web Servers. Web Servers defines the target LAN IP/ports and associated settings.",
      "ZvProxy NAT/PAT running in Windows kernel mode, is capable of handling GIGA bits per second of traffic!",
      "ZvProxy content proxy module includes the same proven firewall architecture as the existing reverse proxy module.",
      "It is strongly suggested to change the admin password once you login the first time. You can also change the admin listening IP to a LAN IP so that only internal users can access. Highest security could be attained by setting it to 127.0.0.1 in case of local usage only.",
      "In URL Rules, you should only enable Content Translation if your site contains absolute links to the LAN IP/port. The default value for Content Translation per URL Rule can be set from Options.",
      "ZvProxy is the only Windows reverse proxy server on the market with built-in country based and DDoS firewalling support!",
      "If you enable domain firewall from RProxy->Firewall, then you will be able to see your visitors' domains as well in the Logs and Actions tabsheets. This will reveal the networks your users are accessing from.",
      "GZip compression can now take place from the web server to the client as well as from the reverse proxy to the client!",
      "You can have as many content/reverse proxy listeners listening on different ports and threads as you want. Also, you can assign multiple domains to a single reverse proxy listener on the URL Rules tabsheet.",
      "If you want to be able to research your server logs in third party log analysers, then you need to activate W3C Log Format from the samely named tabsheet. You can also select the fields of the W3C logging such as referer, client IP, server IP...",
      "ZvProxy has failover protection with HTTP ping and real-time monitoring. The most appropriate assigned web server is selected for any request depending on many factors and if that is detected as down, without returning a 503 error, simply the alternatives are connected.",
      "In Zv Reverse Proxy persistent cookies are created on the client side to make session persistence possible among client-to-target-server matches.",
      "HTTP/1.1 basic, digest and Windows/NTLM authorization with users definable per URL rule supported. With this, you can ask for username/password directly at the gate of your server farm, from a single location.",
      "ZvProxy runs as NT-service on all 32/64-bit Windows (2000/XP/2003/Vista/2008/7) with very little resources (1GHz Pentium family CPU, 256MB RAM,...)",
      "ZvProxy cache is even able to return a stale cached page copy when all the assigned web servers fail.",
      "ZvProxy supports 256-bit SSL/TLS accelerator with support for OpenSSL hardware cards and CSR/self-signed certificate creation.",
      "ZvProxy can now act as content/forward/transparent proxy--caching and filtering sites with respect to DNS rules, country, and even content!",
      "ZvProxy, in transparent proxy mode could listen on all requests going out to port 80 and filter/cache them!",
  };
  return tips;
}

std::mt19937& TTipsForm::Generator() {
  // One generator serves all tip windows and is seeded once; as it is returned by reference,
  // reseeding it changes the draws that follow.
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

TTipsForm::TTipsForm(QWidget* owner, bool& showAtStartup)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowStaysOnTopHint),
      FShowAtStartup(showAtStartup) {
  setObjectName("TipsForm");
  setWindowTitle("Zv Proxy Server Tips: Did you know?");
  // Unlike the about box, this window registers on construction and stays registered until it is
  // destroyed; done() does not unregister it.
  NoteDialogOpened(this);
  Memo = new QTextEdit(this);
  Memo->setObjectName("Memo");
  Memo->setReadOnly(true);
  Memo->setAlignment(Qt::AlignCenter);
  CheckBoxTips = new QCheckBox("&Show tips at program startup next time", this);
  CheckBoxTips->setObjectName("CheckBoxTips");
  CheckBoxTips->setChecked(showAtStartup);
  auto* next = new QPushButton("&Next", this);
  next->setObjectName("NextBitBtn");
  auto* close = new QPushButton("&Close", this);
  close->setObjectName("CloseBitBtn");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(CheckBoxTips, 1);
  buttons->addWidget(next);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo, 1);
  layout->addLayout(buttons);
  resize(460, 220);
  connect(next, &QPushButton::clicked, this, &TTipsForm::NextBitBtnClick);
  connect(close, &QPushButton::clicked, this, &TTipsForm::CloseBitBtnClick);
}

TTipsForm::~TTipsForm() {
  // The check box is a child widget, and the base classes delete children only after this body has
  // run, so it can still be read here.
  FShowAtStartup = CheckBoxTips->isChecked();
  NoteDialogClosed(this);
}

void TTipsForm::showEvent(QShowEvent* event) {
  NextBitBtnClick();
  // The setting may have changed since construction, so the box is read from it again before the
  // window appears.
  CheckBoxTips->setChecked(FShowAtStartup);
  QDialog::showEvent(event);
  raise();
}

void TTipsForm::NextBitBtnClick() {
  const int count = static_cast<int>(Tips().size());
  // Both bounds are included: the 18 tips give indexes 0 to 17.
  std::uniform_int_distribution<int> pick(0, count - 1);
  // The next line draws again while the tip equals the last one, which needs at least two tips in
  // the list or it would not end. FLastTip starts at -1, so the first draw is accepted as it is.
  int tip = pick(Generator());
  while (tip == FLastTip) tip = pick(Generator());
  FLastTip = tip;
  Memo->setPlainText(Q(Tips()[static_cast<size_t>(tip)]));
  // Alignment belongs to the paragraph, and setPlainText has just replaced the text, so the
  // centring is applied again.
  Memo->setAlignment(Qt::AlignCenter);
}

void TTipsForm::CloseBitBtnClick() { accept(); }

void TTipsForm::done(int result) {
  // Stored before the base call, so code that waits on exec() or finished() reads the new setting.
  FShowAtStartup = CheckBoxTips->isChecked();
  QDialog::done(result);
}

}  // namespace zv
