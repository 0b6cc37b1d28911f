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

  ServerListView* ServersListView;
  ServerListView* RedirectedServersListView;
  QCheckBox* AutoRefreshRoutedServersUpdateCheckBox;
  QCheckBox* AutoRefreshRedirectedServersUpdateCheckBox;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A server operation may start: nothing in flight, so no row is held across a request that
  // lets another handler delete it.
  static bool Idle();
  // The whole list as the rows show it.
  bool SendRouted();
  bool SendRedirected();
  bool SendSettings(const RouteServer& server, const ConnectionOptions& options);
  // The selected row's server and its options from the engine; false when none is selected or
  // the options cannot be read.
  bool ReadRouted(RouteServer& server, ConnectionOptions& options);
  // Runs the routed dialog; false when cancelled or the host is empty.
  bool EditRouted(RouteServer& server, ConnectionOptions& options);
  bool EditRedirected(RedirServer& server);
  int RoutedDuplicate(const RouteServer& server, const QTreeWidgetItem* except) const;
  int RedirectedDuplicate(const RedirServer& server, const QTreeWidgetItem* except) const;
};

// A list row and the server it shows.
RouteServer RouteServerOfRow(const QTreeWidgetItem* row);
RedirServer RedirServerOfRow(const QTreeWidgetItem* row);

}  // namespace zv
