// The Web Servers page of a reverse-proxy site: the back-end ("routed") servers above, the
// redirection servers below. The engine holds both pools; every change sends the whole list
// with exactly one entry added, changed or missing (the engine applies one difference per
// command), and an added or edited back-end server's connection options right after it.
#pragma once

#include <QTreeWidget>

#include <vector>

#include "admin_gui/client/site_entries.h"
#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QPushButton;

namespace zv {

// A server list: report view sorted by the key in Tag (|Tag| names the column from 1, negative
// ascending, positive descending; -1 at start). Rows own their ping URL as data.
class ServerListView : public QTreeWidget {
  Q_OBJECT
 public:
  // `numericKeys`: the keys compared as integers; the others compare their texts ignoring case.
  // Columns after the first `keyCount` have no key.
  ServerListView(const char* name, const QStringList& captions, std::vector<int> numericKeys,
                 int keyCount);

  int Tag = -1;
  // A header click: the same key flips direction, another key sorts it ascending.
  void ColumnClick(int column);
  void SortRows();
  // The row's texts and ping URL.
  static QStringList Texts(const QTreeWidgetItem* row);
  void SelectRow(int index);

 private:
  std::vector<int> FNumericKeys;
  int FKeyCount;
};

class TServersPage : public FramePage {
  Q_OBJECT
 public:
  explicit TServersPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetServersHTTPShow(); }
  void RefreshPage(bool includeServerLists) override;
  void TabSheetServersHTTPShow();

  void RefreshRoutedServersBitBtnClick();
  void AddRoutedServerBitBtnClick();
  void EditRoutedServerBitBtnClick();
  void RemoveRoutedServerBitBtnClick();
  void CopyRoutedServerBitBtnClick();

  void RefreshRedirectedServersBitBtnClick();
  void AddRedirectedServerBitBtnClick();
  void EditRedirectedServerBitBtnClick();
  void RemoveRedirectedServerBitBtnClick();
  void CopyRedirectedServerBitBtnClick();

  ServerListView* ServersListView = nullptr;
  ServerListView* RedirectedServersListView;
  QCheckBox* AutoRefreshRoutedServersUpdateCheckBox;
  QCheckBox* AutoRefreshRedirectedServersUpdateCheckBox;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  template <typename Server>
  struct Pool;

  // A server operation may start: nothing in flight, so no row is held across a request that
  // lets another handler delete it.
  static bool Idle();
  // One list's refresh, the whole list sent as the rows show it, the duplicate test against
  // every row but `except`, the selected row (nullptr after the message, or while busy), and
  // the removal of the selected row.
  template <typename Server>
  void RefreshList(ServerListView* list);
  template <typename Server>
  bool SendList(ServerListView* list);
  template <typename Server>
  bool IsDuplicate(ServerListView* list, const Server& server, const QTreeWidgetItem* except);
  template <typename Server>
  QTreeWidgetItem* SelectedRow(ServerListView* list, const char* message = nullptr);
  template <typename Server>
  void RemoveSelected(ServerListView* list);

  bool SendSettings(const RouteServer& server, const ConnectionOptions& options);
  // The selected row's server and its options from the engine; false when they cannot be read.
  bool ReadRouted(RouteServer& server, ConnectionOptions& options);
  // Runs the back-end dialog; false when cancelled or the host is empty.
  bool EditRouted(RouteServer& server, ConnectionOptions& options);
  void AddOrCloneRouted(bool clone);
  bool EditRedirected(RedirServer& server);
  void AddRedirected(RedirServer server);
};

// A list row and the server it shows.
RouteServer RouteServerOfRow(const QTreeWidgetItem* row);
RedirServer RedirServerOfRow(const QTreeWidgetItem* row);

}  // namespace zv
