// A listener's frame and its settings pages. ProxyFrameCommon is what both frames
// (proxy_frames.h) share: the page control PageControlHTTP with one tab sheet per settings page
// in the order of its page tree, its subtree in the main window's tree, the page and tree
// synchronisation, the refresh of the visible page and the Status page with its Start, Stop,
// Restart and Remove commands and the restart step the pages' save buttons run. FramePage is the
// page base class (its sheet, its show handler and the timer's refresh), with the request
// helpers that fill in the frame's listener name and the key filters of the pages' edits. The
// frames build their pages, so this module knows no page class.
//
// Single-threaded; every request goes through AdminClient::SendRequest. The closing and loading
// flags keep handlers of a frame that is being built or removed from sending.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "admin_gui/proxy_pages/status_page.h"
#include "protocol/qb_type_list.h"

class QLineEdit;
class QTabWidget;
class QTreeWidgetItem;

namespace zv {

class FramePage;

// How one listener is asked, restarted and stopped, and what the console says about it.
struct ListenerCommands {
  std::string_view ActiveType;    // *_SERVER_ACTIVE
  std::string_view RestartType;   // RESTART_*_SERVER
  std::string_view StopType;      // STOP_*_SERVER
  std::string_view ServerType;    // "unsecure" / "secure"; empty for the content proxy
  std::string_view RunningField;  // serverRunning / secureServerRunning
  const char* RestartCaption;
  const char* RestartText;
  const char* StartCaption;
  const char* StartText;
  const char* PortMessage;  // after a restart the listener does not run
};

class ProxyFrameCommon : public ProxyFrame {
  Q_OBJECT
 public:
  // How long the check after a restart waits before it asks the engine; tests shorten it.
  static constexpr int kDefaultRestartCheckDelayMs = 2000;
  static int RestartCheckDelayMs;

  struct PageSpec {
    const char* Node;     // tree caption
    const char* Name;     // tab sheet objectName
    const char* Caption;  // tab caption
  };

  // The page for a sheet name, or nullptr where the sheet stays an empty page.
  using PageFactory = FramePage* (*)(ProxyFrameCommon& frame, std::string_view sheetName);

  ProxyFrameCommon(QWidget* tabSheet, ListenerKind kind, const std::string& name,
                   const std::vector<PageSpec>& pages, PageFactory createPage);
  ~ProxyFrameCommon() override;

  void RefreshActiveTab(bool includeServerLists) override;
  void PrepareForRemoval() override;
  void PageControlHTTPChange() override;
  void ShowPageOfNode(QTreeWidgetItem* node) override;
  bool PageControlHTTPChanging() const;

  // The restart step of one listener (quiet: no question). The HTTP listener is the reverse
  // proxy's HTTP port or the content proxy's one listener; only the reverse proxy has an HTTPS
  // listener (the content proxy's step does nothing).
  virtual void StartOrRestartHTTPListener(bool quiet) = 0;
  virtual void StartOrRestartHTTPSListener(bool quiet) = 0;

  // Status page.
  void RefreshStatusBitBtnClick();
  void DeleteServerButtonClick();

  QTabWidget* PageControlHTTP;
  TStatusPage* StatusPage;
  // The URL rule the Log page shows (reverse proxy), sent as domainName by the Log and Error
  // Pages requests.
  std::string LogRule;

 signals:
  // A page became the visible one; its show handler runs on this.
  void PageShown(QWidget* page);

 protected:
  // The restart step of one listener (quiet: no question).
  void StartOrRestart(const ListenerCommands& commands, ListenerControls& controls, bool quiet);
  void VerifyStarted(const ListenerCommands& commands, ListenerControls& controls);
  void StopListener(const ListenerCommands& commands, ListenerControls& controls);
  // The status reply into the page (the kind's own fields are set by the subclass).
  virtual void ShowStatus(const QBData& reply) = 0;
  // Once every page is built: each page's contents go into a scroll box of the page, so every
  // control stays reachable at the main window's smallest size.
  void ScrollPages();

 private:
  void OnPageChanged(int index);
  std::unique_ptr<QBData> ListenerRequest(std::string_view type) const;

  std::vector<QTreeWidgetItem*> FPageNodes;  // in page order
  int FPreviousPage = 0;
};

// One settings page (tab sheet) of a frame.
class FramePage : public QWidget {
  Q_OBJECT
 public:
  explicit FramePage(ProxyFrameCommon& frame) : FFrame(frame) {}

  // The sheet's OnShow handler: loads the page.
  virtual void PageShow() = 0;
  // The main window's timer while the page is visible (most pages are never reloaded by it).
  virtual void RefreshPage(bool includeServerLists) { (void)includeServerLists; }

  // AdminClient::SendRequest; false without a client.
  static bool Send(const QBData& request, std::unique_ptr<QBData>& reply);
  // Sends and drops the reply; whether the exchange succeeded.
  static bool Send(const QBData& request);

 protected:
  ProxyFrameCommon& Frame() const { return FFrame; }
  // A request of `type` with `serverName` set to the frame's listener name.
  std::unique_ptr<QBData> Request(std::string_view type) const;
  // The restart step a save button runs, each listener with its question: the reverse proxy's
  // HTTP then HTTPS listener, or the content proxy's.
  void RestartAskingEach() const;

 private:
  ProxyFrameCommon& FFrame;
};

// Key filters of the pages' edits (FilterNumericKey with that length; 0: digits, "." and
// backspace only, for addresses).
void LimitToDigits(QLineEdit* edit, int maxLength);
// A received boolean: "true" in any letter case.
bool IsTrue(const std::string& value);
inline const char* TrueFalse(bool on) { return on ? "true" : "false"; }

}  // namespace zv
