// The Actions page of both frames: the requests the listener's connections serve now, one row
// per status line the engine keeps, the button that disconnects and blocks a row's client, and
// the listener's forced reverse-DNS and country resolving switch.
#pragma once

#include <string>

#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QPushButton;
class QTreeWidget;

namespace zv {

// The "Completed" text of a status line's progress: "Client Cached" as it is, else done and
// total as byte sizes ("2KB/4KB"), a total of "0" as "?".
std::string ProgressText(const std::string& progress);

// Told instead of blocking a row that shows the client's host name: the engine blocks addresses.
inline constexpr const char* kBlockNeedsAddressText =
    "Blocking needs the client's IP address, but this row shows the client's host name (the "
    "engine resolved it). The client was neither disconnected nor blocked.";

class TActionsPage : public FramePage {
  Q_OBJECT
 public:
  explicit TActionsPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetActionsShow(); }
  void RefreshPage(bool includeServerLists) override;
  void TabSheetActionsShow();
  void RefreshActionsBitBtnClick();
  void ListViewReportsChange();
  void ListViewReportsColumnClick(int column);
  void DisconnectAndFilterBitBtnClick();
  void ActionsAlwaysResolveCountryCheckBoxClick();

  QTreeWidget* ListViewReports;
  QPushButton* DisconnectAndFilterBitBtn;
  QPushButton* RefreshActionsBitBtn;
  QCheckBox* ActionsAutoRefreshCheckBox;
  QCheckBox* ActionsAlwaysResolveCountryCheckBox;
  // The sort key: the column (1 to 6) and its direction (negative: ascending).
  int Tag = 1;

 private:
  void SortRows();
};

}  // namespace zv
