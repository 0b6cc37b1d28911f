/*
 * Carries the common part of a proxy listener's frame: it builds the tabs and their tree nodes,
 * keeps both selections in step, refreshes the Status page and starts, stops or deletes the
 * listener. A tab change goes through OnPageChanged, which undoes it while a request is in flight
 * and otherwise moves the tree selection and runs the page's show handlers. A start asks the
 * engine for the state, restarts, waits and asks again. That wait runs events, so closing, set by
 * PrepareForRemoval, is tested again after it.
 */
#include "admin_gui/proxy_pages/frame_page.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "platform/vcl/ascii.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/shared_utils.h"

namespace zv {

// Writable, and read anew at each wait in VerifyStarted, so a changed value applies from the next
// start on.
int ProxyFrameCommon::RestartCheckDelayMs = ProxyFrameCommon::kDefaultRestartCheckDelayMs;

namespace {

// Data role under which a page's tree node keeps its sheet. The constructor writes it and
// ShowPageOfNode reads it; the frame's root node has no such data.
constexpr int kNodeWidgetRole = Qt::UserRole + 1;

// Drops the keys the edit's filter refuses; the length travels in a property of the edit.
class DigitKeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit == nullptr || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const int length = edit->property("zvDigits").toInt();
    // A positive length leaves the decision to FilterNumericKey. Length 0 is the address mode
    // below: digits and dots pass, as do Backspace and keys without text such as the arrows. The
    // result is negated because true from an event filter drops the key.
    if (length > 0) return !FilterNumericKey(edit, key, length);
    if (key->key() == Qt::Key_Backspace || key->text().isEmpty()) return false;
    const QChar c = key->text().at(0);
    return !(c.isDigit() || c == '.');
  }
};

// Accepts a number only if it uses up the text: "12" gives 12, while "12x" stops after two of
// three characters and gives 0. Empty text and values beyond 64 bits make stoll throw and also
// give 0.
int64_t ToInt64(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::unique_ptr<QBData> FramePage::Request(std::string_view type) const {
  auto request = std::make_unique<QBData>(type, true);
  request->SetValue(qbw::serverName, FFrame.ListenerName());
  return request;
}

// HTTP comes first, and HTTPS follows whatever became of it, because no result is looked at
// between the two.
void FramePage::RestartAskingEach() const {
  FFrame.StartOrRestartHTTPListener(false);
  FFrame.StartOrRestartHTTPSListener(false);
}

// Without a client this is false and the reply is untouched, so callers read the reply only after
// true.
bool FramePage::Send(const QBData& request, std::unique_ptr<QBData>& reply) {
  return AdminClientInstance != nullptr && AdminClientInstance->SendRequest(request, reply);
}

// Drops the reply, so the caller learns whether the request went through but not what the engine
// answered.
bool FramePage::Send(const QBData& request) {
  std::unique_ptr<QBData> reply;
  return Send(request, reply);
}

void LimitToDigits(QLineEdit* edit, int maxLength) {
  // One filter serves all edits and is never deleted. It must hold no state of a single edit,
  // which is why the limit is stored on the edit; calling this again for the same edit just
  // changes its limit.
  static DigitKeyFilter* filter = new DigitKeyFilter;
  edit->setProperty("zvDigits", maxLength);
  edit->installEventFilter(filter);
  if (maxLength > 0) {
    FitEditToDigits(edit, maxLength);
  } else {
    FitEditToText(edit, kLongestAddressText);
  }
}

bool IsTrue(const std::string& value) { return platform::AsciiEqualNoCase(value, qbw::True); }

ProxyFrameCommon::ProxyFrameCommon(QWidget* tabSheet, ListenerKind kind, const std::string& name,
                                   const std::vector<PageSpec>& pages, PageFactory createPage)
    : ProxyFrame(tabSheet, kind, name) {
  const bool reverse = kind == ListenerKind::ReverseProxy;
  setObjectName(reverse ? "TReverseProxyFrame" : "TContentProxyFrame");
  PageControlHTTP = new QTabWidget(this);
  PageControlHTTP->setObjectName("PageControlHTTP");
  (new QVBoxLayout(this))->addWidget(PageControlHTTP);

  QTreeWidget* tree = MainFormInstance != nullptr ? MainFormInstance->Tree() : nullptr;
  if (tree != nullptr) {
    rootNode = new QTreeWidgetItem(tree, QStringList{Q((reverse ? "RProxy: " : "CProxy: ") + name)});
  }
  StatusPage = new TStatusPage(reverse);
  for (const PageSpec& spec : pages) {
    // An empty FPageNodes marks the first spec, which gets the Status page and is not passed to
    // the factory. A later page for which the factory returns null becomes a blank sheet.
    QWidget* sheet = FPageNodes.empty() ? static_cast<QWidget*>(StatusPage)
                                        : createPage(*this, spec.Name);
    if (sheet == nullptr) sheet = new QWidget;
    sheet->setObjectName(spec.Name);
    PageControlHTTP->addTab(sheet, spec.Caption);
    // The firewall sheet must arrive here without a layout, as it gets one below. TFirewallPage
    // finds this tab widget by its name and addresses the tabs by position.
    if (std::string_view(spec.Name) == "TabSheetFirewallHTTP") {
      auto* firewall = new QTabWidget(sheet);
      firewall->setObjectName("FirewallPageControl");
      for (const char* sub : {"DDoS", "SYN Flood", "IP", "Domain", "Country"}) {
        firewall->addTab(new QWidget, sub);
      }
      (new QVBoxLayout(sheet))->addWidget(firewall);
    }
    QTreeWidgetItem* node = nullptr;
    if (rootNode != nullptr) {
      node = new QTreeWidgetItem(rootNode, QStringList{spec.Node});
      node->setData(0, kNodeWidgetRole, QVariant::fromValue<QObject*>(sheet));
    }
    // Pushed even when null, as happens without a main form. The list thus keeps one entry per
    // tab, so a tab index is also a node index, and the test for the first page stays right.
    FPageNodes.push_back(node);
  }
  if (rootNode != nullptr) rootNode->setExpanded(true);
  PageControlHTTP->setCurrentIndex(0);

  // Connected after the tabs are in place: adding the first tab changes the current index, which
  // would otherwise run the show handlers on a half-built frame.
  connect(PageControlHTTP, &QTabWidget::currentChanged, this, &ProxyFrameCommon::OnPageChanged);
  connect(StatusPage->DeleteServerButton, &QPushButton::clicked, this,
          &ProxyFrameCommon::DeleteServerButtonClick);
}

// Deleting the root node also deletes the page nodes under it, so FPageNodes must not be used
// afterwards; the null rootNode makes PageControlHTTPChange return before it gets there.
ProxyFrameCommon::~ProxyFrameCommon() {
  PrepareForRemoval();
  delete rootNode;
  rootNode = nullptr;
}

bool ProxyFrameCommon::PageControlHTTPChanging() const {
  return AdminClientInstance == nullptr || !AdminClientInstance->IsBusy();
}

void ProxyFrameCommon::OnPageChanged(int index) {
  if (index < 0) return;
  if (!PageControlHTTPChanging()) {
    // The page whose request is in flight stays.
    QSignalBlocker block(PageControlHTTP);
    PageControlHTTP->setCurrentIndex(FPreviousPage);
    return;
  }
  FPreviousPage = index;
  // Comes before the show handlers, because it does nothing while the client is busy and those
  // handlers may send requests.
  PageControlHTTPChange();
  // The page's own show handler.
  if (PageControlHTTP->widget(index) == StatusPage) RefreshStatusBitBtnClick();
  emit PageShown(PageControlHTTP->widget(index));
  if (auto* page = qobject_cast<FramePage*>(PageControlHTTP->widget(index))) page->PageShow();
}

void ProxyFrameCommon::PageControlHTTPChange() {
  TMainForm* main = MainFormInstance;
  if (rootNode == nullptr || main == nullptr || main->syncingTree || main->changingTabs ||
      !PageControlHTTPChanging()) {
    return;
  }
  const int index = PageControlHTTP->currentIndex();
  if (index < 0 || index >= static_cast<int>(FPageNodes.size())) return;
  // While this is up, a page change that results from the new tree selection does not come back
  // through this method.
  main->syncingTree = true;
  main->Tree()->setCurrentItem(FPageNodes[static_cast<size_t>(index)]);
  main->syncingTree = false;
}

void ProxyFrameCommon::ShowPageOfNode(QTreeWidgetItem* node) {
  auto* page = qobject_cast<QWidget*>(node->data(0, kNodeWidgetRole).value<QObject*>());
  if (page == nullptr) return;
  if (PageControlHTTP->currentWidget() == page) {
    // Selecting the tab that is already current emits no signal, so the handler is called directly
    // to make the page reload.
    OnPageChanged(PageControlHTTP->currentIndex());
  } else {
    PageControlHTTP->setCurrentWidget(page);
  }
}

// Moves each page's content into a scroll area. A page without a layout is skipped, so pages must
// be filled first; a second call would wrap them again.
void ProxyFrameCommon::ScrollPages() {
  for (int i = 0; i < PageControlHTTP->count(); ++i) {
    QWidget* page = PageControlHTTP->widget(i);
    QLayout* layout = page->layout();
    if (layout == nullptr) continue;
    auto* contents = new QWidget;
    contents->setObjectName(page->objectName() + "Contents");
    // The layout moves with the widgets it holds; the page keeps its own handlers and name.
    contents->setLayout(layout);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(contents);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(scroll);
  }
}

void ProxyFrameCommon::RefreshActiveTab(bool includeServerLists) {
  // The Status page is the one page the timer reloads so far; Log, Monitor, Actions and Web
  // Servers join it with their pages.
  if (PageControlHTTP->currentWidget() == StatusPage) RefreshStatusBitBtnClick();
  if (auto* page = qobject_cast<FramePage*>(PageControlHTTP->currentWidget())) {
    page->RefreshPage(includeServerLists);
  }
}

void ProxyFrameCommon::PrepareForRemoval() {
  // Set first, so that a method resuming after a nested wait finds it and returns.
  closing = true;
  loading = true;
  QSignalBlocker block(PageControlHTTP);
  PageControlHTTP->setCurrentIndex(-1);
}

std::unique_ptr<QBData> ProxyFrameCommon::ListenerRequest(std::string_view type) const {
  auto request = std::make_unique<QBData>(type, true);
  request->SetValue(qbw::serverName, ListenerName());
  return request;
}

void ProxyFrameCommon::RefreshStatusBitBtnClick() {
  if (MainFormInstance == nullptr || MainFormInstance->startingUp || closing) return;
  const bool reverse = Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> reply;
  if (!FramePage::Send(*ListenerRequest(reverse ? qbw::GET_RPROXY_STATUS : qbw::GET_CPROXY_STATUS),
                   reply)) {
    return;
  }
  // Tested again because the frame may have begun to close while the request was under way.
  if (closing) return;
  const int64_t clients = ToInt64(reply->GetValue(qbw::clientCount));
  StatusPage->ClientCountLabel->setText(clients != 0 ? QString::number(clients) : "No user");
  const std::string down = FormatByteSize(false, ToInt64(reply->GetValue(qbw::downloadBytes)));
  const std::string up = FormatByteSize(false, ToInt64(reply->GetValue(qbw::uploadBytes)));
  StatusPage->TransferredHTTPKBDisplayLabel->setText(Q(up + " UL, " + down + " DL"));
  StatusPage->Http.ElapsedLabel->setText(Q("Elapsed: " + reply->GetValue(qbw::serverStartTime)));
  ShowStatus(*reply);
}

// The state is asked first because it decides whether the user sees the start or the restart
// question; a quiet call skips the question but still needs the engine to answer. An empty
// ServerType leaves that field out of the request.
void ProxyFrameCommon::StartOrRestart(const ListenerCommands& commands, ListenerControls& controls,
                                      bool quiet) {
  std::unique_ptr<QBData> reply;
  if (closing || !FramePage::Send(*ListenerRequest(commands.ActiveType), reply)) return;
  const bool running = reply->GetValue(commands.RunningField) == qbw::True;
  if (!quiet &&
      !AskYesNoQuestion(MainFormInstance, running ? commands.RestartText : commands.StartText,
                        running ? commands.RestartCaption : commands.StartCaption)) {
    return;
  }
  controls.DisableAll();
  std::unique_ptr<QBData> restart = ListenerRequest(commands.RestartType);
  if (!commands.ServerType.empty()) restart->SetValue(qbw::serverType, commands.ServerType);
  FramePage::Send(*restart, reply);  // the check that follows tells whether it listens
  VerifyStarted(commands, controls);
}

void ProxyFrameCommon::VerifyStarted(const ListenerCommands& commands, ListenerControls& controls) {
  {
    // The wait gives the listener time to come up while the window keeps handling events. The
    // inner block ends the hold before the next request is sent.
    NestedWaitHold hold;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QEventLoop wait;
    QTimer::singleShot(RestartCheckDelayMs, &wait, &QEventLoop::quit);
    wait.exec();
    QApplication::restoreOverrideCursor();
  }
  std::unique_ptr<QBData> reply;
  if (closing || !FramePage::Send(*ListenerRequest(commands.ActiveType), reply)) return;
  const std::string running = reply->GetValue(commands.RunningField);
  // An empty answer counts as running; only a non-empty value other than true shows the listener
  // as stopped, together with the port message.
  if (running.empty() || running == qbw::True) {
    controls.ShowRunning();
    return;
  }
  controls.ShowStopped();
  ShowInformationMessage(commands.PortMessage);
}

void ProxyFrameCommon::StopListener(const ListenerCommands& commands, ListenerControls& controls) {
  if (closing) return;
  // Both buttons are off while the request runs, so a second click cannot send another stop or a
  // restart in between.
  controls.Stop->setEnabled(false);
  controls.Restart->setEnabled(false);
  std::unique_ptr<QBData> request = ListenerRequest(commands.StopType);
  if (!commands.ServerType.empty()) request->SetValue(qbw::serverType, commands.ServerType);
  if (!SendChange(*request)) {
    // The listener may still run: ask instead of showing it stopped.
    controls.Stop->setEnabled(true);
    controls.Restart->setEnabled(true);
    RefreshStatusBitBtnClick();
    return;
  }
  controls.ShowStopped();
}

void ProxyFrameCommon::DeleteServerButtonClick() {
  if (closing) return;
  if (!AskYesNoQuestion(MainFormInstance,
                        "Do you really want to remove the proxy listener \"" + ListenerName() +
                            "\" ?",
                        "Really remove the proxy server?")) {
    return;
  }
  const bool reverse = Kind() == ListenerKind::ReverseProxy;
  const std::string_view type = reverse ? qbw::DELETE_RPROXY_SERVER : qbw::DELETE_CPROXY_SERVER;
  // The main form is told only after the engine has accepted the deletion; otherwise the frame and
  // its tree node stay.
  if (!SendChange(*ListenerRequest(type))) return;
  if (MainFormInstance != nullptr) MainFormInstance->PostRemoveListener(Kind(), ListenerName());
}
}  // namespace zv
