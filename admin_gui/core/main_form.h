// TMainForm: the window of one connection to one engine. A tree on the left, the page control
// on the right with five fixed tabs and one tab per listener (each holding its ProxyFrame), a
// 3-second timer that refreshes the visible page, the tray icon and the menus.
//
// Single-threaded. AdminClient::SendRequest runs a nested event loop, so the timer, tab and
// tree handlers and queued removals can run inside another handler's request: changingTabs,
// syncingTree and the client's busy test keep them from sending twice or fighting over the
// selection. Frames are removed by queued calls and deleted with deleteLater, so a frame never
// goes while one of its handlers or its request is still on the stack.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin_gui/client/gui_settings.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/proxy_frame.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace zv {

class TManagerPage;
class UpgradeWebClient;
class TCachePage;
class TDynamicDNSPage;
class TNPATPage;
class TWANLBPage;

class TMainForm : public QMainWindow, public ConsoleWindow {
  Q_OBJECT
 public:
  static constexpr int kFixedTabCount = 5;
  static constexpr int kTimerIntervalMs = 3000;
  static constexpr int kMinLeftPanelWidth = 150;
  static constexpr int kMaxLeftPanelWidth = 500;
  // The left panel's width whenever it is shown: at the start and on "Show Left Panel".
  static constexpr int kLeftPanelWidth = 160;
  // The window's smallest client area (narrower while the left panel is hidden).
  static constexpr int kMinWidth = 840;
  static constexpr int kMinWidthWithoutLeftPanel = 690;
  static constexpr int kMinHeight = 598;
  // Whether a new window starts its 3-second timer; tests drive TimerTimer by hand instead.
  static bool StartTimerOnCreate;

  TMainForm();
  ~TMainForm() override;

  // INITIALIZE: the listener tabs and the title; false (window closed) when it failed.
  bool InitializeSession() override;
  void AddReverseProxyTab(const std::string& name) override;
  void AddContentProxyTab(const std::string& name) override;
  // Queues the removal of a listener's tab (the frame posts it after the engine deleted it).
  void PostRemoveListener(ListenerKind kind, const std::string& name);

  // Handlers (public so tests can drive them as the desktop would).
  void TimerTimer();
  void PageControlServerChange();
  void MainTreeViewChange();
  bool PageControlServerChanging() const;
  bool MainTreeViewChanging() const;
  bool MainSplitterCanResize(int newWidth) const;
  void FileCloseMenuClick();
  void MinimizetoTrayMenuClick();
  void TrayIconRestore();
  void EnableTrayClose(bool enabled) override;
  void ShowWarning(const std::string& text) override;
  // The administration client's ERROR path: the window closes for good.
  void CloseForGood() override;

  // What the pages ask of the window (see ConsoleWindow).
  QWidget* Window() override { return this; }
  MainWindowOptions& Options() override { return options; }
  const std::string& LoginHost() const override { return loginHost; }
  QWidget* OpenDialog() const override { return openDialog; }
  void SetOpenDialog(QWidget* dialog) override { openDialog = dialog; }
  int TabCount() const override;
  void ShowTab(int index) override;

  // The frame on a listener tab; nullptr for the fixed tabs.
  ProxyFrame* FrameOfTab(int index) const;
  QTreeWidget* Tree() const { return MainTreeView; }
  QTabWidget* Pages() const { return PageControlServer; }

  // State (names as the console's design gives them).
  std::vector<std::string> rproxyNames, cproxyNames;
  std::string loginHost;
  std::string windowTitleText;  // the application's title text; the timer copies it
  bool startingUp = true;
  bool syncingTree = false;
  bool changingTabs = false;
  bool allowClose = false;
  bool closingForGood = false;
  bool maximized = false;
  int64_t elapsedSeconds = 0;
  bool pollIPStatus = false;
  QWidget* openDialog = nullptr;
  MainWindowOptions options;
  // The "Manager" tab's contents.
  TManagerPage* ManagerPage = nullptr;
  // The newer-version check.
  UpgradeWebClient* upgradeClient = nullptr;
  // The "Cache" tab's contents.
  TCachePage* CachePage = nullptr;
  // The "Dynamic DNS" tab's contents.
  TDynamicDNSPage* DynamicDNSPage = nullptr;
  // The "NPAT" and "WAN Load Balancer" tabs' contents.
  TNPATPage* NPATPage = nullptr;
  TWANLBPage* WANLBPage = nullptr;

 signals:
  // The window closed for good: the connection is over.
  void Finished();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildMenus();
  void BuildTray();
  void ApplyWindowPlacement();
  void StoreWindowPlacement();
  void FirstPaintWork();
  void AddListenerTab(ListenerKind kind, const std::string& name);
  void RemoveListenerTab(ListenerKind kind, const std::string& name);
  void RemoveAllListenerTabs();
  void OnCurrentTabChanged(int index);
  void OnTreeSelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void ShowTreeViewEditMenuClick();
  void ApplyMinimumSize();
  void RefreshIPStatus();
  bool FormCloseQuery();

  QWidget* PanelLeft;
  QTreeWidget* MainTreeView;
  QSplitter* MainSplitter;
  QTabWidget* PageControlServer;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;
  QTimer* Timer;
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* PopupMenuTray = nullptr;
  QAction* CloseConnectionTray = nullptr;
  QAction* RefreshActiveTabsheetEvery3SecsMenu = nullptr;
  QAction* ShowTreeViewEditMenu = nullptr;
  QAction* NewVersionCheckConnectMenu = nullptr;

  GUIOptions geometry;
  int restoredTop = 0, restoredLeft = 0, restoredClientHeight = 478, restoredClientWidth = 760;
  bool firstShowPending = true;
  bool firstPaintPending = true;
  int previousTab = -1;
  QTreeWidgetItem* previousNode = nullptr;
  bool finishedSent = false;
};

// The main window of the connection (set by the login window), nullptr when none.
extern TMainForm* MainFormInstance;
// Sets MainFormInstance and the pages' CurrentConsoleWindow together.
void SetMainFormInstance(TMainForm* form);

}  // namespace zv
