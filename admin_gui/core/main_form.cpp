/*
 * Builds and runs the window in which one engine connection is administered: a tab row with five
 * fixed pages followed by one tab per listener, and a tree on the left that mirrors it.
 * InitializeSession fills the listener tabs from the engine's reply; the first paint then queues
 * FirstPaintWork, which ends the startup state and shows the startup dialogs. From there a click
 * on a tab or a node goes through a busy check and ends in PageControlServerChange or the frame's
 * own page switch. The flags changingTabs and syncingTree mark selections made by the code itself,
 * so that the signal handlers merely record them. A timer refreshes the visible page, and a close
 * normally just hides or minimises the window unless a closing flag was set first.
 */
#include "admin_gui/core/main_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSessionManager>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/gui_utils.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/manager_page.h"
#include "admin_gui/core/about_tips.h"
#include "admin_gui/core/cache_page.h"
#include "admin_gui/core/dynamic_dns_page.h"
#include "admin_gui/core/nat_page.h"
#include "admin_gui/core/wan_lb_page.h"
#include "admin_gui/core/proxy_settings_form.h"
#include "admin_gui/core/upgrade_check.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

#ifndef ZV_GUI_HELP_URL
// The empty defaults let the program build with no address configured; BuildMenus then greys out
// the menu items concerned.
#define ZV_GUI_HELP_URL ""
#endif
#ifndef ZV_GUI_MAKER_URL
#define ZV_GUI_MAKER_URL ""
#endif
#ifndef ZV_GUI_PRODUCT_URL
#define ZV_GUI_PRODUCT_URL ""
#endif
#ifndef ZV_GUI_BUG_REPORT_MAIL
#define ZV_GUI_BUG_REPORT_MAIL ""
#endif
#ifndef ZV_GUI_FEEDBACK_MAIL
#define ZV_GUI_FEEDBACK_MAIL ""
#endif

namespace zv {

// FirstPaintWork compares this pointer with itself after its modal dialogs, to find out whether
// its window is still the current one.
TMainForm* MainFormInstance = nullptr;

// Both pointers are set together so that the console window and the main window cannot differ;
// null clears both.
void SetMainFormInstance(TMainForm* form) {
  MainFormInstance = form;
  SetCurrentConsoleWindow(form);
}
// Read once, at the end of the constructor: a change made later has no effect on a window that
// already exists.
bool TMainForm::StartTimerOnCreate = true;

namespace {

// The tree node's tab sheet (root nodes of frames) or page (their children).
constexpr int kNodeWidgetRole = Qt::UserRole + 1;

// Name becomes the sheet's object name, Caption the text on the tab and Node the text in the tree,
// which may be shorter.
struct FixedTab {
  const char* Name;
  const char* Caption;
  const char* Node;
};
// The order matters. A position here is at once the tab index, the index of the top-level tree
// node, the number the constructor uses to hand a sheet to its page, and the number
// PageControlServerChange and TimerTimer test. WAN LB is 2 in all of them, so moving a row means
// changing those places too.
constexpr FixedTab kFixedTabs[TMainForm::kFixedTabCount] = {
    {"TabSheetServerManager", "Manager", "Manager"},
    {"TabSheetCache", "Cache", "Cache"},
    {"TabSheetWANLB", "WAN Load Balancer", "WAN LB"},
    {"TabSheetNPAT", "NPAT", "NPAT"},
    {"TabSheetDynamicDNS", "Dynamic DNS", "Dynamic DNS"},
};

const char* const kUrlRuleSyntaxSummary =
    " TO SUM UP: v7.3 on, URL Rules that start with / are regex with syntax including but NOT port "
    "and the rest is fast pattern match with only * (asterix) supported as wildcard character.";

}  // namespace

// The steps depend on each other: sheets before the pages that live on them, menus before the
// options that tick their items, and the selection signals last, so that adding tabs does not run
// handlers on a half-built window.
TMainForm::TMainForm() {
  setObjectName("MainForm");
  setWindowTitle(Q(kGuiTitlePrefix));
  // The object must outlive its closing, because closeEvent still queues Finished to it; its owner
  // deletes it later.
  setAttribute(Qt::WA_DeleteOnClose, false);

  PanelLeft = new QWidget;
  PanelLeft->setObjectName("PanelLeft");
  MainTreeView = new QTreeWidget(PanelLeft);
  MainTreeView->setObjectName("MainTreeView");
  MainTreeView->setHeaderHidden(true);
  MainTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* leftLayout = new QVBoxLayout(PanelLeft);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->addWidget(MainTreeView);
  PageControlServer = new QTabWidget;
  PageControlServer->setObjectName("PageControlServer");
  // At the window's smallest width not every tab fits: the tab row scrolls.
  PageControlServer->setUsesScrollButtons(true);
  MainSplitter = new QSplitter(Qt::Horizontal);
  MainSplitter->setObjectName("MainSplitter");
  MainSplitter->addWidget(PanelLeft);
  MainSplitter->addWidget(PageControlServer);
  MainSplitter->setChildrenCollapsible(false);
  // The tab area takes the extra width when the window grows, and the tree keeps its own.
  MainSplitter->setStretchFactor(1, 1);
  // The left panel's width stays within what MainSplitterCanResize accepts.
  PanelLeft->setMinimumWidth(kMinLeftPanelWidth);
  PanelLeft->setMaximumWidth(kMaxLeftPanelWidth);
  setCentralWidget(MainSplitter);

  StatusPanel0 = new QLabel;
  StatusPanel0->setObjectName("StatusPanel0");
  StatusPanel0->setAlignment(Qt::AlignCenter);
  StatusPanel0->setMinimumWidth(450);
  StatusPanel1 = new QLabel("Kestrona ZvProxy");
  StatusPanel1->setObjectName("StatusPanel1");
  statusBar()->setObjectName("StatusBar");
  statusBar()->addWidget(StatusPanel0);
  statusBar()->addWidget(StatusPanel1);

  // Tab and node are added in the same pass, which keeps their indexes equal. These nodes carry no
  // widget in kNodeWidgetRole; MainTreeViewChange finds their tab by index alone.
  for (const FixedTab& tab : kFixedTabs) {
    auto* sheet = new QWidget;
    sheet->setObjectName(tab.Name);
    PageControlServer->addTab(sheet, tab.Caption);
    auto* node = new QTreeWidgetItem(MainTreeView, QStringList{tab.Node});
    node->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  }
  ManagerPage = new TManagerPage(this, PageControlServer->widget(0));
  upgradeClient = new UpgradeWebClient(this);
  CachePage = new TCachePage(this, PageControlServer->widget(1));
  WANLBPage = new TWANLBPage(this, PageControlServer->widget(2));
  NPATPage = new TNPATPage(this, PageControlServer->widget(3));
  DynamicDNSPage = new TDynamicDNSPage(this, PageControlServer->widget(4));

  Timer = new QTimer(this);
  Timer->setObjectName("Timer");
  Timer->setInterval(kTimerIntervalMs);
  connect(Timer, &QTimer::timeout, this, &TMainForm::TimerTimer);

  BuildMenus();
  BuildTray();

  const QScreen* screen = QGuiApplication::primaryScreen();
  options.Load(screen != nullptr && screen->geometry().width() > 1000);
  // The handler toggles. The panel does not count as hidden yet, although the window has not been
  // shown, so this one call hides it and unticks the menu item.
  if (!options.ShowLeftPane) {
    ShowTreeViewEditMenuClick();
  } else {
    // Left to itself the splitter would give the tree its own size hint, far wider than needed.
    MainSplitter->setSizes({kLeftPanelWidth, std::max(1, kMinWidth - kLeftPanelWidth)});
  }
  ApplyMinimumSize();
  RefreshActiveTabsheetEvery3SecsMenu->setChecked(options.RefreshActiveTabsheetEvery3Secs);
  NewVersionCheckConnectMenu->setChecked(options.AutoUpgradeCheck);

  // Connected after the tabs were added, since the first tab added to an empty tab widget already
  // changes the current index.
  connect(PageControlServer, &QTabWidget::currentChanged, this, &TMainForm::OnCurrentTabChanged);
  connect(MainTreeView, &QTreeWidget::currentItemChanged, this,
          &TMainForm::OnTreeSelectionChanged);
  // When the desktop session ends, both flags are set so that the close is not turned into hiding
  // in the tray. The close itself is queued, to run after the session manager's callback has
  // returned.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    allowClose = true;
    closingForGood = true;
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  });
  // The tab that OnCurrentTabChanged goes back to when a click arrives during a request.
  previousTab = PageControlServer->currentIndex();
  if (StartTimerOnCreate) Timer->start();
}

// The flags are set first, so the selection signals sent while the tabs are torn down return
// early. The global pointer is cleared only if it still names this window; a newer window may have
// taken it over.
TMainForm::~TMainForm() {
  Timer->stop();
  syncingTree = true;
  changingTabs = true;
  RemoveAllListenerTabs();
  if (MainFormInstance == this) SetMainFormInstance(nullptr);
}

// The tickable items write straight into options, which closeEvent saves; nothing is stored at the
// moment of the click.
void TMainForm::BuildMenus() {
  menuBar()->setObjectName("MainMenu");
  // Adds an item that opens a web address, or a mail to it when mail is true. The address is
  // captured by value because the action outlives this call, and the action is returned so that
  // the caller can add a shortcut.
  const auto link = [this](QMenu* menu, const char* caption, const char* name, const char* target,
                           bool mail) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    const std::string address = target;
    // An address left empty in the build settings disables its item.
    action->setEnabled(!address.empty());
    connect(action, &QAction::triggered, this,
            [address, mail] { OpenWithShell(mail ? "mailto:" + address : address); });
    return action;
  };
  QMenu* actions = menuBar()->addMenu("&Actions");
  actions->setObjectName("ActionsMenu");
  for (const auto& [caption, name] : {std::pair{"Add Reverse Proxy Listener", "AddReverseProxyMenu"},
                                      std::pair{"Add Content Proxy Listener", "AddContentProxyMenu"}}) {
    QAction* action = actions->addAction(caption);
    action->setObjectName(name);
    // Compared as a string_view, because == on two char pointers would compare addresses and not
    // text.
    const bool reverse = std::string_view(name) == "AddReverseProxyMenu";
    connect(action, &QAction::triggered, this, [this, reverse] {
      if (reverse) {
        ManagerPage->ButtonAddNewHTTPServerClick();
      } else {
        ManagerPage->ButtonAddContentProxyListenerBitBtnClick();
      }
    });
  }
  QAction* minimize = actions->addAction("Minimize to Tray");
  minimize->setObjectName("MinimizetoTrayMenu");
  connect(minimize, &QAction::triggered, this, &TMainForm::MinimizetoTrayMenuClick);
  // A doubled ampersand shows as one; a single one would mark the next letter as the access key.
  QAction* closeAll = actions->addAction("Close Connection && Exit");
  closeAll->setObjectName("FileCloseMenu");
  connect(closeAll, &QAction::triggered, this, &TMainForm::FileCloseMenuClick);

  QMenu* optionsMenu = menuBar()->addMenu("&Options");
  optionsMenu->setObjectName("OptionsMenu");
  QAction* clientProxy = optionsMenu->addAction("Set HTTP Client Proxy Settings");
  clientProxy->setObjectName("HTTPClientProxyMenu");
  connect(clientProxy, &QAction::triggered, this, [this] { SetWANIPDDNSHTTPProxySettings1Click(this); });
  ShowTreeViewEditMenu = optionsMenu->addAction("Show Left &Panel");
  ShowTreeViewEditMenu->setObjectName("ShowTreeViewEditMenu");
  ShowTreeViewEditMenu->setShortcut(Qt::Key_F3);
  ShowTreeViewEditMenu->setCheckable(true);
  ShowTreeViewEditMenu->setChecked(true);
  // Uses triggered, not toggled: setChecked does not send triggered, so the handler can correct
  // the tick itself without being run again.
  connect(ShowTreeViewEditMenu, &QAction::triggered, this, &TMainForm::ShowTreeViewEditMenuClick);
  RefreshActiveTabsheetEvery3SecsMenu =
      optionsMenu->addAction("Refresh Active Tabsheet Every 3 Secs");
  RefreshActiveTabsheetEvery3SecsMenu->setObjectName("RefreshActiveTabsheetEvery3SecsMenu");
  RefreshActiveTabsheetEvery3SecsMenu->setCheckable(true);
  connect(RefreshActiveTabsheetEvery3SecsMenu, &QAction::toggled, this,
          [this](bool on) { options.RefreshActiveTabsheetEvery3Secs = on; });
  NewVersionCheckConnectMenu = optionsMenu->addAction("Auto &New Version Check on Connect");
  NewVersionCheckConnectMenu->setObjectName("NewVersionCheckConnectMenu");
  NewVersionCheckConnectMenu->setCheckable(true);
  connect(NewVersionCheckConnectMenu, &QAction::toggled, this,
          [this](bool on) { options.AutoUpgradeCheck = on; });
  QAction* checkNow = optionsMenu->addAction("Check for Newer Version Now!");
  checkNow->setObjectName("CheckforNewerVersionNowMenu");
  checkNow->setShortcut(Qt::Key_F5);
  // The second argument separates a check the user asked for, true, from the one FirstPaintWork
  // starts by itself, false.
  connect(checkNow, &QAction::triggered, this,
          [this] { upgradeClient->StartCheck(VersionCheckAddress, true); });

  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("HelpMenu");
  link(help, "Help", "ContentsMenu", ZV_GUI_HELP_URL, false)->setShortcut(Qt::Key_F1);
  link(help, "Kestrona Web Site", "MorvaneWebSiteMenu", ZV_GUI_MAKER_URL, false);
  link(help, "ZvProxy Web Site", "ZVPWebSiteMenu", ZV_GUI_PRODUCT_URL, false);
  link(help, "Send Bug Report && Earn 10% Discount", "SendBugReportMenu", ZV_GUI_BUG_REPORT_MAIL,
       true);
  link(help, "Send Feedback", "SendFeedbackMenu", ZV_GUI_FEEDBACK_MAIL, true);
  QAction* tips = help->addAction("Show Tips");
  tips->setObjectName("TipsMenu");
  connect(tips, &QAction::triggered, this, [this] {
    TTipsForm form(this, options.ShowTipsAtStartup);
    form.exec();
  });
  QAction* about = help->addAction("About Kestrona ZvProxy");
  about->setObjectName("AboutMenu");
  about->setShortcut(Qt::Key_F12);
  connect(about, &QAction::triggered, this, [this] {
    TAboutForm form(this);
    form.exec();
  });
}

// The icon is created but not shown here; InitializeSession and FormCloseQuery show it once a tray
// is known to be available.
void TMainForm::BuildTray() {
  trayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
  trayIcon->setObjectName("TrayIcon");
  trayIcon->setToolTip(Q(kGuiTitle));
  // Parented to the window, since setContextMenu does not take ownership of the menu.
  PopupMenuTray = new QMenu(this);
  PopupMenuTray->setObjectName("PopupMenuTray");
  QAction* restore = PopupMenuTray->addAction("Restore ZvProxy GUI");
  restore->setObjectName("RestoreWindowTray");
  connect(restore, &QAction::triggered, this, &TMainForm::TrayIconRestore);
  CloseConnectionTray = PopupMenuTray->addAction("Close Connection && Exit");
  CloseConnectionTray->setObjectName("CloseConnectionTray");
  CloseConnectionTray->setToolTip("Shuts down the GUI");
  connect(CloseConnectionTray, &QAction::triggered, this, &TMainForm::FileCloseMenuClick);
  trayIcon->setContextMenu(PopupMenuTray);
  // A double click restores the window; other kinds of activation are ignored here.
  connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) TrayIconRestore();
  });
}

// Asks the engine for its listeners and status and builds their tabs. With no client or a failed
// request it sets the closing flags, closes at once and returns false, so the caller must not go
// on with the window. It can be called again, as the old listener tabs are removed before the new
// ones are added.
bool TMainForm::InitializeSession() {
  AdminClient* client = AdminClientInstance;
  std::unique_ptr<QBData> reply;
  if (client == nullptr || !client->SendRequest(QBData(qbw::INITIALIZE, true), reply)) {
    allowClose = true;
    closingForGood = true;
    close();
    return false;
  }
  rproxyNames = platform::ParseCommaText(reply->GetValue(qbw::rproxyServerNameList));
  cproxyNames = platform::ParseCommaText(reply->GetValue(qbw::cproxyServerNameList));
  client->engineVersion = reply->GetValue(qbw::engineVersion);
  DynamicDNSPage->ResetCurrentDomain();
  const LoginData* login = client->Login();
  loginHost = login != nullptr ? login->ip : "";
  ManagerPage->SetAdminAddress(reply->GetValue(qbw::adminServerIP),
                               reply->GetValue(qbw::adminServerPort),
                               reply->GetValue(qbw::adminServerSecurePort));
  StatusPanel0->setText(Q(reply->GetValue(qbw::IPStatusString)));
  // For a host gw1 over SSL this gives the prefix followed by " - gw1 (SSL)". TimerTimer copies it
  // to the title bar on its first tick that is not skipped.
  windowTitleText = std::string(kGuiTitlePrefix) + " - " + loginHost +
                    (login != nullptr && login->useSSL ? " (SSL)" : "");

  // Still set when this method returns: node selections caused by adding the frames are ignored
  // until FirstPaintWork clears it.
  syncingTree = true;
  RemoveAllListenerTabs();
  changingTabs = true;
  // Content proxies come first, so the last tab is a reverse proxy whenever there is one, and
  // FirstPaintWork relies on this for the publishing wizard. Two content and three reverse proxies
  // take tabs 5 to 6 and 7 to 9; tab 5 is selected here and FirstPaintWork moves on to 9.
  for (const std::string& name : cproxyNames) AddContentProxyTab(name);
  for (const std::string& name : rproxyNames) AddReverseProxyTab(name);
  if (Dialogs().TrayAvailable()) trayIcon->show();
  if (PageControlServer->count() > kFixedTabCount) PageControlServer->setCurrentIndex(kFixedTabCount);
  previousTab = PageControlServer->currentIndex();
  changingTabs = false;
  return true;
}

void TMainForm::AddReverseProxyTab(const std::string& name) {
  AddListenerTab(ListenerKind::ReverseProxy, name);
}

void TMainForm::AddContentProxyTab(const std::string& name) {
  AddListenerTab(ListenerKind::ContentProxy, name);
}

// Adds a sheet, its tab and the proxy frame inside it. The frame has to end up as a direct child
// of the sheet, because FrameOfTab searches just one level down.
void TMainForm::AddListenerTab(ListenerKind kind, const std::string& name) {
  const bool reverse = kind == ListenerKind::ReverseProxy;
  auto* sheet = new QWidget;
  sheet->setObjectName(Q((reverse ? "RProxyTabSheet" : "CProxyTabSheet") + name));
  const std::string caption = (reverse ? "RProxy: " : "CProxy: ") + name;
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  // A long listener name would make the tab too wide, so the tab shows a shortened caption and the
  // tooltip keeps the full one.
  const int index = PageControlServer->addTab(sheet, Q(ShortenText(caption, 24, true)));
  PageControlServer->setTabToolTip(index, Q(caption));
  ProxyFrame* frame = CreateProxyFrame(sheet, kind, name);
  // Without a frame the tab stays empty, and FrameOfTab returns null for it, which callers must
  // expect.
  if (frame == nullptr) return;
  frame->closing = true;
  layout->addWidget(frame);
  if (QTreeWidgetItem* root = frame->RootNode()) {
    // Links the frame's root node to its sheet. It is stored as a QObject pointer because
    // MainTreeViewChange reads it back as one before casting.
    root->setData(0, kNodeWidgetRole, QVariant::fromValue<QObject*>(sheet));
    root->setIcon(0, style()->standardIcon(QStyle::SP_DriveNetIcon));
  }
  frame->closing = false;
}

// Queued so that a frame can ask for its own removal from one of its handlers and is not deleted
// until that handler has returned. The name is captured by value, since the caller's string may
// die with the frame.
void TMainForm::PostRemoveListener(ListenerKind kind, const std::string& name) {
  QMetaObject::invokeMethod(this, [this, kind, name] { RemoveListenerTab(kind, name); },
                            Qt::QueuedConnection);
}

void TMainForm::RemoveListenerTab(ListenerKind kind, const std::string& name) {
  // A handler of the frame may still wait on the stack of a nested loop: try again once all
  // nested waits returned.
  if (NestedWaits > 0) {
    // The request goes back to the end of the event queue, and this repeats until NestedWaits is
    // zero.
    PostRemoveListener(kind, name);
    return;
  }
  // Looks for the first tab whose kind and name both match, so a listener of the other kind with
  // the same name stays. With no match nothing happens.
  for (int i = PageControlServer->count() - 1; i >= kFixedTabCount; --i) {
    ProxyFrame* frame = FrameOfTab(i);
    if (frame == nullptr || frame->Kind() != kind ||
        !platform::SameText(frame->ListenerName(), name)) {
      continue;
    }
    frame->PrepareForRemoval();
    QWidget* sheet = PageControlServer->widget(i);
    const bool wasChanging = changingTabs;
    // removeTab can change the current tab and send its signal while the sheet still exists; with
    // the flag set, OnCurrentTabChanged just records the index instead of loading a page.
    changingTabs = true;
    PageControlServer->removeTab(i);
    changingTabs = wasChanging;
    // Indexes behind the removed tab shift down: with tab 8 current, removing tab 6 makes it tab
    // 7.
    previousTab = PageControlServer->currentIndex();
    // removeTab does not delete the page. The page now current is loaded only afterwards, when the
    // removed frame is gone.
    delete sheet;
    PageControlServerChange();
    return;
  }
}

// Clears the listener tabs without loading another page, which is left to the caller. Going from
// the end down keeps the remaining indexes valid, and the flag is restored, not cleared, because
// the destructor calls this with it already set.
void TMainForm::RemoveAllListenerTabs() {
  const bool wasChanging = changingTabs;
  changingTabs = true;
  for (int i = PageControlServer->count() - 1; i >= kFixedTabCount; --i) {
    QWidget* sheet = PageControlServer->widget(i);
    PageControlServer->removeTab(i);
    delete sheet;
  }
  changingTabs = wasChanging;
}

// Returns null for a fixed tab, an index past the end and a sheet that holds no frame.
ProxyFrame* TMainForm::FrameOfTab(int index) const {
  if (index < kFixedTabCount) return nullptr;
  QWidget* sheet = PageControlServer->widget(index);
  return sheet != nullptr ? sheet->findChild<ProxyFrame*>(QString(), Qt::FindDirectChildrenOnly)
                          : nullptr;
}

// The saved placement is applied once, at the first show. Until then firstShowPending also stops
// moveEvent and resizeEvent from recording the default geometry as the user's.
void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!firstShowPending) return;
  firstShowPending = false;
  ApplyWindowPlacement();
}

// The startup work opens dialogs and may send requests, which must not happen inside a paint
// event, so it is queued. The flag is cleared first to keep later paints from queuing it again.
void TMainForm::paintEvent(QPaintEvent* event) {
  QMainWindow::paintEvent(event);
  if (firstPaintPending && isVisible()) {
    firstPaintPending = false;
    QMetaObject::invokeMethod(this, &TMainForm::FirstPaintWork, Qt::QueuedConnection);
  }
}

// A negative stored height means the window was maximised. Height -600 with width -800 gives a
// normal size of 800 by 600 and sets maximized; showMaximized is queued until the show in progress
// is over, so move and resize set the normal geometry first.
void TMainForm::ApplyWindowPlacement() {
  geometry.Load();
  int height = geometry.Height;
  int width = geometry.Width;
  if (height < 0) {
    height = -height;
    width = width < 0 ? -width : width;
    maximized = true;
    QMetaObject::invokeMethod(this, &QWidget::showMaximized, Qt::QueuedConnection);
  }
  move(geometry.Left, geometry.Top);
  resize(width, height);
  // Set explicitly, because moveEvent and resizeEvent record nothing while maximized is set.
  restoredTop = geometry.Top;
  restoredLeft = geometry.Left;
  restoredClientHeight = height;
  restoredClientWidth = width;
}

// The reverse of ApplyWindowPlacement. It saves the last normal geometry and not the current one,
// so a maximised window keeps the size it will return to: 800 by 600 is written as -800 and -600.
void TMainForm::StoreWindowPlacement() {
  geometry.Top = restoredTop;
  geometry.Left = restoredLeft;
  geometry.Height = maximized ? -restoredClientHeight : restoredClientHeight;
  geometry.Width = maximized ? -restoredClientWidth : restoredClientWidth;
  geometry.Save();
}

void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Minimising leaves the flag alone, so a maximised window that was minimised is still restored
  // as maximised.
  if (event->type() == QEvent::WindowStateChange && !isMinimized()) maximized = isMaximized();
}

void TMainForm::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Both tests are needed: the flag is set before the queued showMaximized takes effect, and
  // isMaximized can turn true before changeEvent has updated the flag.
  if (!maximized && !isMaximized() && !firstShowPending) {
    restoredTop = y();
    restoredLeft = x();
  }
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!maximized && !isMaximized() && !firstShowPending) {
    restoredClientHeight = height();
    restoredClientWidth = width();
  }
}

// Ends the startup state, selects the last listener tab and loads it, then runs the startup
// dialogs and the version check in that order.
void TMainForm::FirstPaintWork() {
  syncingTree = false;
  const bool wasChanging = changingTabs;
  changingTabs = true;
  if (PageControlServer->count() > kFixedTabCount) {
    PageControlServer->setCurrentIndex(PageControlServer->count() - 1);
  }
  previousTab = PageControlServer->currentIndex();
  changingTabs = wasChanging;
  // Called by hand, because the selection above was made with changingTabs set and its signal
  // loaded nothing.
  PageControlServerChange();
  startingUp = false;
  if (ProxyFrame* frame = FrameOfTab(PageControlServer->currentIndex())) {
    frame->RefreshActiveTab(frame->Kind() == ListenerKind::ReverseProxy);
  }
  update();
  // The tips and the version check belong to the login window's session.
  if (MainFormInstance != this || AdminClientInstance == nullptr) return;
  if (options.ShowTipsAtStartup) {
    TTipsForm tips(this, options.ShowTipsAtStartup);
    Dialogs().RunStartupWindow(&tips);
  }
  // The first-run guides: after an upgrade from a version before the current URL rule syntax,
  // the syntax notice; on a new installation, the last site's publishing wizard instead.
  if (options.FirstRunOfv730 && !options.FirstRunOfv440) {
    ShowInformationMessage(UrlRuleSyntaxHelp() + "\n\n" + kUrlRuleSyntaxSummary);
  }
  if (options.FirstRunOfv440 && !rproxyNames.empty() && MainFormInstance == this) {
    ProxyFrame* last = FrameOfTab(PageControlServer->count() - 1);
    // The kind is tested as well, since the tabs may have changed while the dialogs above were
    // open.
    if (last != nullptr && last->Kind() == ListenerKind::ReverseProxy) last->OpenPublishingWizard();
  }
  // Tested again because the dialogs run their own event loops, in which the session may have
  // ended.
  if (MainFormInstance != this || AdminClientInstance == nullptr) return;
  if (options.AutoUpgradeCheck) upgradeClient->StartCheck(VersionCheckAddress, false);
}

// True when the user may change pages: no request is in flight, or there is no client at all.
bool TMainForm::PageControlServerChanging() const {
  return AdminClientInstance == nullptr || !AdminClientInstance->IsBusy();
}

bool TMainForm::MainTreeViewChanging() const { return PageControlServerChanging(); }

bool TMainForm::MainSplitterCanResize(int newWidth) const {
  return newWidth >= kMinLeftPanelWidth && newWidth <= kMaxLeftPanelWidth;
}

// Handles three cases: a change made by the code is recorded, a click during a request is undone,
// and any other click loads the new page.
void TMainForm::OnCurrentTabChanged(int index) {
  if (changingTabs) {
    previousTab = index;
    return;
  }
  if (!PageControlServerChanging()) {
    // A request is in flight: the page it belongs to stays.
    const bool wasChanging = changingTabs;
    // Going back sends the signal again; with the flag set, that inner call takes the first branch
    // and leaves previousTab as it was.
    changingTabs = true;
    PageControlServer->setCurrentIndex(previousTab);
    changingTabs = wasChanging;
    return;
  }
  previousTab = index;
  PageControlServerChange();
}

// Brings the tree and the page's data in line with the current tab. It does nothing while
// changingTabs is set, so callers that changed the tab silently must restore the flag before
// calling it.
void TMainForm::PageControlServerChange() {
  if (changingTabs || PageControlServer->currentWidget() == nullptr) return;
  changingTabs = true;
  if (isVisible()) setFocus();
  const int index = PageControlServer->currentIndex();
  if (index < kFixedTabCount) {
    // The old value is restored instead of false, because MainTreeViewChange calls this with
    // syncingTree set and still needs it afterwards.
    const bool wasSyncing = syncingTree;
    syncingTree = true;
    MainTreeView->setCurrentItem(MainTreeView->topLevelItem(index));
    syncingTree = wasSyncing;
  } else if (ProxyFrame* frame = FrameOfTab(index)) {
    // Cleared before the frame does its work, so that a tab clicked while the frame waits for an
    // answer gets the busy check in OnCurrentTabChanged and is not just recorded.
    changingTabs = false;
    frame->PageControlHTTPChange();
    frame->RefreshActiveTab(frame->Kind() == ListenerKind::ReverseProxy);
  }
  if (isVisible()) PageControlServer->setFocus();
  changingTabs = false;
  // Uses the index read at the start. The Manager page, index 0, has nothing to load here.
  if (index == 1) CachePage->LoadTab();
  if (index == 2) {
    WANLBPage->RefreshNATCounters();
    WANLBPage->LoadWANLBPage();
  }
  if (index == 3) NPATPage->LoadNPATPage();
  if (index == 4) {
    DynamicDNSPage->TabSheetDynamicDNSShow();
    DynamicDNSPage->RefreshDynamicDNSStatus();
  }
}

// The tree's counterpart of OnCurrentTabChanged: it records the code's own selections, returns to
// the previous node during a request, and otherwise shows the node's page.
void TMainForm::OnTreeSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
  if (changingTabs || syncingTree) {
    previousNode = current;
    return;
  }
  if (!MainTreeViewChanging()) {
    syncingTree = true;
    MainTreeView->setCurrentItem(previous);
    syncingTree = false;
    return;
  }
  previousNode = current;
  MainTreeViewChange();
}

void TMainForm::MainTreeViewChange() {
  QTreeWidgetItem* node = MainTreeView->currentItem();
  if (node == nullptr || changingTabs || syncingTree) return;
  // Held to the end, so that the tree selection PageControlServerChange makes does not lead back
  // into this method.
  syncingTree = true;
  const int top = MainTreeView->indexOfTopLevelItem(node);
  // A child node gives -1 here and a frame's root gives 5 or more, so just the fixed nodes take
  // this branch, where node and tab index are equal.
  if (top >= 0 && top < kFixedTabCount) {
    changingTabs = true;
    PageControlServer->setCurrentIndex(top);
    previousTab = top;
    changingTabs = false;
    PageControlServerChange();
  } else {
    // Child nodes hang directly below a frame's root, so one step up reaches the node that carries
    // the sheet. With no sheet stored, the selection changes nothing.
    QTreeWidgetItem* root = node->parent() != nullptr ? node->parent() : node;
    auto* sheet = qobject_cast<QWidget*>(root->data(0, kNodeWidgetRole).value<QObject*>());
    if (sheet != nullptr) {
      changingTabs = true;
      PageControlServer->setCurrentWidget(sheet);
      previousTab = PageControlServer->currentIndex();
      ProxyFrame* frame = FrameOfTab(previousTab);
      if (node->parent() != nullptr && frame != nullptr) {
        // A child node names a page inside the frame, so the frame switches to it itself; a root
        // node takes the usual route through PageControlServerChange.
        frame->ShowPageOfNode(node);
        changingTabs = false;
      } else {
        changingTabs = false;
        PageControlServerChange();
      }
    }
  }
  // PageControlServerChange has moved the focus to the tabs; it is given back so that the arrow
  // keys keep walking through the tree.
  if (isVisible() && PanelLeft->isVisible() && PageControlServerChanging()) MainTreeView->setFocus();
  syncingTree = false;
}

void TMainForm::TimerTimer() {
  // Counted even on ticks that are skipped below, so the multiples of 9 and 15 follow elapsed
  // ticks and not completed refreshes.
  elapsedSeconds += 3;
  AdminClient* client = AdminClientInstance;
  // A refresh sends requests, so it must not start during another one, or while a dialog or
  // message is open, and it is pointless when the window cannot be seen.
  if (client == nullptr || client->IsBusy() || isMinimized() || !isVisible() ||
      openDialog != nullptr || MessageBoxOpen || client->errorShown) {
    return;
  }
  if (windowTitle() != Q(windowTitleText)) setWindowTitle(Q(windowTitleText));
  if (RefreshActiveTabsheetEvery3SecsMenu->isChecked()) {
    if (ProxyFrame* frame = FrameOfTab(PageControlServer->currentIndex())) {
      // The argument is true for a reverse proxy on every third tick, at 9, 18, 27 and so on. If
      // the tick at 9 is skipped, the next such refresh comes at 18.
      frame->RefreshActiveTab(frame->Kind() == ListenerKind::ReverseProxy &&
                              elapsedSeconds % 9 == 0);
    } else if (PageControlServer->currentIndex() == 1) {
      CachePage->TimerRefresh();
    } else if (PageControlServer->currentIndex() == 2) {
      WANLBPage->RefreshNATCounters();
    } else if (PageControlServer->currentIndex() == 4) {
      DynamicDNSPage->RefreshDynamicDNSStatus();
    }
  }
  RefreshIPStatus();
}

// Asks for the status again just while the panel is empty or its text contains "reach", and then
// on every fifth tick, at 15, 30, 45. Once another text arrives the polling stops; a failed
// request leaves the text as it is.
void TMainForm::RefreshIPStatus() {
  const QString status = StatusPanel0->text();
  pollIPStatus = false;
  if (!status.isEmpty() && !status.contains("reach")) return;
  if (elapsedSeconds % 15 != 0 || AdminClientInstance == nullptr) return;
  pollIPStatus = true;
  std::unique_ptr<QBData> reply;
  if (AdminClientInstance->SendRequest(QBData(qbw::GET_IP_STATUS, true), reply)) {
    StatusPanel0->setText(Q(reply->GetValue(qbw::IPStatusString)));
  }
}

// Answers whether the window may really close, and if not, puts it out of sight itself. A window
// that is already hidden may close, even with no flag set.
bool TMainForm::FormCloseQuery() {
  if (closingForGood || allowClose || !isVisible()) return true;
  // Closing keeps the connection: the window goes to the tray, or is minimised without one.
  if (Dialogs().TrayAvailable()) {
    trayIcon->show();
    hide();
  } else {
    showMinimized();
  }
  return false;
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  event->accept();
  // A second close event must neither save again nor send Finished twice.
  if (finishedSent) return;
  finishedSent = true;
  Timer->stop();
  trayIcon->hide();
  options.Save();
  StoreWindowPlacement();
  // The login window ends the program once this handler has returned.
  QMetaObject::invokeMethod(this, &TMainForm::Finished, Qt::QueuedConnection);
}

// Sets the flag that gets past FormCloseQuery, and queues the close so that the caller's handler
// can return first.
void TMainForm::CloseForGood() {
  closingForGood = true;
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TMainForm::FileCloseMenuClick() {
  allowClose = true;
  closingForGood = true;
  // The wait for an answer is cancelled before the close is queued, so that leaving does not
  // depend on the engine replying.
  if (AdminClientInstance != nullptr) AdminClientInstance->CancelWait();
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// Uses the query for its side effect of hiding the window; the answer is not needed.
void TMainForm::MinimizetoTrayMenuClick() { FormCloseQuery(); }

// Does nothing during a request, since it reselects the page of the current tree node. An open
// dialog is raised last, because raising the window may have covered it.
void TMainForm::TrayIconRestore() {
  if (!PageControlServerChanging()) return;
  MainTreeViewChange();
  if (maximized) {
    showMaximized();
  } else {
    showNormal();
  }
  raise();
  activateWindow();
  if (openDialog != nullptr) {
    openDialog->show();
    openDialog->raise();
  }
}

// Affects the tray's item alone; the same command in the Actions menu stays enabled.
void TMainForm::EnableTrayClose(bool enabled) { CloseConnectionTray->setEnabled(enabled); }

void TMainForm::ShowWarning(const std::string& text) { ShowWarningMessage(text); }

int TMainForm::TabCount() const { return PageControlServer->count(); }

// Selects silently and then loads by hand, so the page is loaded even if the tab was already
// current and no signal would come. Unlike a click, this is not held back by a request in flight.
void TMainForm::ShowTab(int index) {
  const bool wasChanging = changingTabs;
  changingTabs = true;
  PageControlServer->setCurrentIndex(index);
  changingTabs = wasChanging;
  PageControlServerChange();
}

void TMainForm::ShowTreeViewEditMenuClick() {
  // isHidden tells the panel's own state. isVisible would also be false while the window itself is
  // not shown, and the constructor's call would then show the panel instead of hiding it.
  const bool show = PanelLeft->isHidden();
  PanelLeft->setVisible(show);
  ShowTreeViewEditMenu->setChecked(show);
  options.ShowLeftPane = show;
  if (show) MainSplitter->setSizes({kLeftPanelWidth, std::max(1, width() - kLeftPanelWidth)});
  // Comes last, as the smallest width depends on whether the panel is now hidden.
  ApplyMinimumSize();
}

void TMainForm::ApplyMinimumSize() {
  // The pages' contents scroll inside them, so the window's own smallest size holds whatever the
  // pages hold.
  setMinimumSize(PanelLeft->isHidden() ? kMinWidthWithoutLeftPanel : kMinWidth, kMinHeight);
}

}  // namespace zv
