// What the settings pages of a listener's frame share: the page base class (its sheet, its
// show handler and the timer's refresh), the request helpers that fill in the frame's listener
// name, and the key filters of the pages' edits.
//
// Single-threaded; every request goes through AdminClient::SendRequest.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>

#include "admin_gui/proxy_pages/page_support.h"
#include "protocol/qb_type_list.h"

class QLineEdit;

namespace zv {

class ProxyFrameCommon;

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
