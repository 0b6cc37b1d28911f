/*
 * Shows the two server pools of a site as lists and turns buttons, keys, menus and double clicks
 * into changes sent to the engine. The rows are the working copy: a refresh fills them from the
 * engine's reply, an edit reads a row into a server struct, runs the dialog and rewrites or adds
 * the row, and SendList builds the whole pool from the rows again. Pool supplies what the shared
 * templates need for either server type. Handlers look for duplicates before they touch a row, and
 * connection options go out only after the list was sent successfully.
 */
#include "admin_gui/proxy_pages/servers_page.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "admin_gui/proxy_pages/server_dialogs.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Keeps the lower pane of a two-pane vertical splitter at half the splitter's height while it
// resizes, until the user drags the handle.
class HalfHeightLowerPane : public QObject {
 public:
  // The splitter is the QObject parent and deletes this helper, so the creator keeps no pointer to
  // it.
  explicit HalfHeightLowerPane(QSplitter* splitter) : QObject(splitter), FSplitter(splitter) {
    splitter->installEventFilter(this);
    // One drag ends the halving for good: the filter comes off and nothing installs it again.
    connect(splitter, &QSplitter::splitterMoved, this, [this] { FSplitter->removeEventFilter(this); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == FSplitter && event->type() == QEvent::Resize) {
      // The handle takes part of the height, so it comes off first: 606 pixels with a handle of 5
      // leave 601, split into 301 above and 300 below.
      const int height = FSplitter->height() - FSplitter->handleWidth();
      // setSizes emits no splitterMoved, so the pane stays ours.
      if (height > 0) FSplitter->setSizes({height - height / 2, height / 2});
    }
    // The event is only observed; the splitter must still get its resize to lay out the panes.
    return false;
  }

 private:
  QSplitter* FSplitter;
};

// The ping URL has no column of its own, so it rides on column 0 under this role. NewRow and
// SetTexts write it, and the two ...OfRow functions read it back; a row built without it would
// lose the URL at the next send.
constexpr int kPingURLRole = Qt::UserRole + 1;

const char* YesNo(bool on) { return on ? "Yes" : "No"; }

bool SameText(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Makes a row that belongs to no list yet; the caller hands it over with addTopLevelItem. The
// columns after the host are right-aligned.
QTreeWidgetItem* NewRow(const QStringList& texts, const std::string& pingURL) {
  auto* row = new QTreeWidgetItem(texts);
  row->setData(0, kPingURLRole, Q(pingURL));
  for (int column = 1; column < texts.size(); ++column) row->setTextAlignment(column, Qt::AlignRight);
  return row;
}

// The order here is the column order of ServersListView, and RouteServerOfRow and SameRouted read
// the cells by the same numbers. Moving a field means changing all of them, the captions and the
// numeric keys together.
QStringList RouteTexts(const RouteServer& s) {
  return {Q(s.Host), Q(s.Port), YesNo(s.Ssl), Q(EnsureLeadingSlash(s.Path)),
          QString::number(s.Capacity), Q(s.Ping), QString::number(s.MaxConnections),
          QString::number(s.CurrentConnections), QString::number(s.Failures)};
}

// Shares columns 0 to 5 with RouteTexts, which lets SameRedirected reuse SameRouted; from column 6
// on the two lists differ.
QStringList RedirTexts(const RedirServer& s) {
  return {Q(s.Host), Q(s.Port), YesNo(s.Ssl), Q(EnsureLeadingSlash(s.Path)),
          QString::number(s.Capacity), Q(s.Ping), YesNo(s.PathRelative), Q(s.Code),
          Q(s.Failures)};
}

// Rewrites a row in place, so it keeps its position and its pointer stays valid. The ping URL has
// to be set along with the texts, or the row would send the old one.
void SetTexts(QTreeWidgetItem* row, const QStringList& texts, const std::string& pingURL) {
  for (int column = 0; column < texts.size(); ++column) row->setText(column, texts[column]);
  row->setData(0, kPingURLRole, Q(pingURL));
}

// A back-end server's identity is host, port, path and the SSL flag. Capacity, limits and ping URL
// don't count: a copy that differs only in capacity is a duplicate, one moved from port 80 to 8080
// is not. Row paths carry a leading slash, so `server.Path` must have one too.
bool SameRouted(const QTreeWidgetItem* row, const RouteServer& server) {
  return SameText(row->text(0), Q(server.Host)) && SameText(row->text(1), Q(server.Port)) &&
         SameText(row->text(3), Q(server.Path)) && SameText(row->text(2), YesNo(server.Ssl));
}

// Redirections are told apart more finely: the same address may appear twice if the code, the
// relative flag or the ping URL differs, for example once with 301 and once with 302. The
// temporary RouteServer only carries the four fields SameRouted looks at. The ping URL is compared
// with case, unlike the rest.
bool SameRedirected(const QTreeWidgetItem* row, const RedirServer& server) {
  return SameRouted(row, RouteServer{server.Host, server.Port, server.Path, 0, "", 0, 0, 0, server.Ssl, ""}) &&
         SameText(row->text(6), YesNo(server.PathRelative)) && SameText(row->text(7), Q(server.Code)) &&
         row->data(0, kPingURLRole).toString() == Q(server.PingURL);
}

QPushButton* Button(const char* name, const char* caption, const char* hint) {
  auto* button = new QPushButton(caption);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

}  // namespace

// What differs between the two pools of the page.
template <>
struct TServersPage::Pool<RouteServer> {
  // Get asks for the pool, Set replaces it, and Field names the value that holds the entries in
  // both the reply and the request.
  static constexpr std::string_view Get = qbw::GET_SERVERS_DATA, Set = qbw::SET_SERVERS_DATA,
                                    Field = qbw::serversData;
  static constexpr const char* Select = "Please select a server from the routed web servers view first.";
  static RouteServer Parse(std::string_view entry) { return ParseRouteServerEntry(entry); }
  static QStringList Texts(const RouteServer& server) { return RouteTexts(server); }
  // Entries are rebuilt from the cells, so whatever a row shows is what the engine receives.
  static std::string Entry(const QTreeWidgetItem* row) { return RouteServerEntry(RouteServerOfRow(row)); }
  static bool Same(const QTreeWidgetItem* row, const RouteServer& server) { return SameRouted(row, server); }
};

// The same member names as in the routed pool, because the templates below are compiled against
// either one.
template <>
struct TServersPage::Pool<RedirServer> {
  static constexpr std::string_view Get = qbw::GET_REDIRECT_SERVERS_DATA,
                                    Set = qbw::SET_REDIRECT_SERVERS_DATA, Field = qbw::redirectServersData;
  static constexpr const char* Select = "Please select a server from the redirected web servers view first.";
  static RedirServer Parse(std::string_view entry) { return ParseRedirServerEntry(entry); }
  static QStringList Texts(const RedirServer& server) { return RedirTexts(server); }
  // The failures field is the engine's to fill.
  static std::string Entry(const QTreeWidgetItem* row) {
    RedirServer server = RedirServerOfRow(row);
    server.Failures.clear();
    return RedirServerEntry(server);
  }
  static bool Same(const QTreeWidgetItem* row, const RedirServer& server) { return SameRedirected(row, server); }
};

// Replaces the rows with the engine's pool. The request goes out before the list is cleared, so a
// failed one leaves the old rows standing. Clearing deletes the row objects, and any
// QTreeWidgetItem pointer kept from before is dead afterwards.
template <typename Server>
void TServersPage::RefreshList(ServerListView* list) {
  std::unique_ptr<QBData> reply;
  if (!Send(*Request(Pool<Server>::Get), reply)) return;
  list->setUpdatesEnabled(false);
  list->clear();
  for (const std::string& entry : platform::ParseCommaText(reply->GetValue(Pool<Server>::Field))) {
    const Server server = Pool<Server>::Parse(entry);
    list->addTopLevelItem(NewRow(Pool<Server>::Texts(server), server.PingURL));
  }
  // The new rows arrive in the engine's order; sorting by Tag restores the order the user chose by
  // header click.
  list->SortRows();
  list->setUpdatesEnabled(true);
  // Also moves the keyboard focus to this list; with no rows it does nothing.
  list->SelectRow(0);
}

// Sends the rows in their present order as one comma text. The caller must have changed the rows
// already, since nothing but the rows is sent.
template <typename Server>
bool TServersPage::SendList(ServerListView* list) {
  std::vector<std::string> entries;
  for (int i = 0; i < list->topLevelItemCount(); ++i) entries.push_back(Pool<Server>::Entry(list->topLevelItem(i)));
  std::unique_ptr<QBData> request = Request(Pool<Server>::Set);
  request->SetValue(Pool<Server>::Field, platform::CommaTextOf(entries));
  return SendChange(*request);
}

// Compares with Pool's Same, so each pool applies its own idea of identity. An edit passes its own
// row as `except`, otherwise a server saved with the same address would collide with itself.
template <typename Server>
bool TServersPage::IsDuplicate(ServerListView* list, const Server& server, const QTreeWidgetItem* except) {
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i) != except && Pool<Server>::Same(list->topLevelItem(i), server)) return true;
  }
  return false;
}

// A busy client gives nullptr without a message, so callers just return on nullptr and need not
// tell the two cases apart.
template <typename Server>
QTreeWidgetItem* TServersPage::SelectedRow(ServerListView* list, const char* message) {
  if (!Idle()) return nullptr;
  QTreeWidgetItem* row = list->currentItem();
  if (row == nullptr) ShowWarningMessage(message != nullptr ? message : Pool<Server>::Select);
  return row;
}

// Takes the row out first and then sends what is left; the missing entry is what tells the engine
// which server to remove.
template <typename Server>
void TServersPage::RemoveSelected(ServerListView* list) {
  QTreeWidgetItem* row = SelectedRow<Server>(list);
  if (row == nullptr) return;
  // The index must be read before the row is deleted, as it is needed to choose the next
  // selection.
  const int index = list->indexOfTopLevelItem(row);
  // Deleting a QTreeWidgetItem also takes it out of its tree, so SendList no longer sees it.
  delete row;
  if (!SendList<Server>(list)) return;
  // The row that moved up gets selected, or the new last one: removing index 2 of three rows
  // leaves two, so index 1 is taken. Removing the only row gives -1, which SelectRow ignores.
  list->SelectRow(index < list->topLevelItemCount() ? index : index - 1);
}

// The inverse of RouteTexts plus the hidden ping URL. Cells are text, so numbers are parsed again,
// with 50 for the capacity and 256 for the connection limit as fallbacks.
RouteServer RouteServerOfRow(const QTreeWidgetItem* row) {
  RouteServer s;
  s.Host = S(row->text(0));
  s.Port = S(row->text(1));
  s.Ssl = SameText(row->text(2), "Yes");
  s.Path = EnsureLeadingSlash(S(row->text(3)));
  s.Capacity = ToIntDef(S(row->text(4)), 50);
  s.Ping = S(row->text(5));
  s.MaxConnections = ToIntDef(S(row->text(6)), 256);
  s.CurrentConnections = ToIntDef(S(row->text(7)), 0);
  s.Failures = ToIntDef(S(row->text(8)), 0);
  s.PingURL = S(row->data(0, kPingURLRole).toString());
  return s;
}

// The inverse of RedirTexts. Code and Failures stay strings here, so they come back exactly as
// shown.
RedirServer RedirServerOfRow(const QTreeWidgetItem* row) {
  RedirServer s;
  s.Host = S(row->text(0));
  s.Port = S(row->text(1));
  s.Ssl = SameText(row->text(2), "Yes");
  s.Path = EnsureLeadingSlash(S(row->text(3)));
  s.Capacity = ToIntDef(S(row->text(4)), 50);
  s.Ping = S(row->text(5));
  s.PathRelative = SameText(row->text(6), "Yes");
  s.Code = S(row->text(7));
  s.PingURL = S(row->data(0, kPingURLRole).toString());
  s.Failures = S(row->text(8));
  return s;
}

ServerListView::ServerListView(const char* name, const QStringList& captions,
                               std::vector<int> numericKeys, int keyCount)
    : FNumericKeys(std::move(numericKeys)), FKeyCount(keyCount) {
  setObjectName(name);
  setColumnCount(static_cast<int>(captions.size()));
  setHeaderLabels(captions);
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The header reports sectionClicked only while its sections are clickable. Qt's own sorting
  // stays off; ColumnClick and SortRows alone decide the order.
  header()->setSectionsClickable(true);
  FitColumnsToTitles(header());
  connect(header(), &QHeaderView::sectionClicked, this, &ServerListView::ColumnClick);
}

QStringList ServerListView::Texts(const QTreeWidgetItem* row) {
  QStringList texts;
  for (int column = 0; column < row->columnCount(); ++column) texts << row->text(column);
  return texts;
}

// Header sections count from 0 and keys from 1, because the sign of Tag carries the direction and
// 0 has none. At the start Tag is -1: a click on the first column gives 1, descending by host, and
// a click on the second then gives -2, ascending by port.
void ServerListView::ColumnClick(int column) {
  const int key = column + 1;
  // A column without a key (the redirected list's "Failures") reverses the current order.
  if (key > FKeyCount || key == std::abs(Tag)) {
    Tag = -Tag;
  } else {
    Tag = -key;
  }
  SortRows();
}

// Reorders the existing row objects instead of building new ones, so pointers and hidden data
// survive. It runs after a header click, a refresh or an added server.
void ServerListView::SortRows() {
  const int key = std::abs(Tag);
  const int column = key - 1;
  const bool numeric = std::find(FNumericKeys.begin(), FNumericKeys.end(), key) != FNumericKeys.end();
  // A strict weak order: equal values tie, and ties go by the host.
  const auto compare = [column, numeric, key](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    int result = 0;
    if (key == 1) {
      result = a->text(0).toLower().compare(b->text(0).toLower());
    } else if (numeric) {
      // As text, port 8080 would come before 81; as integers it comes after. A cell that is no
      // number counts as 0.
      const int x = ToIntDef(S(a->text(column)), 0), y = ToIntDef(S(b->text(column)), 0);
      result = x < y ? -1 : x > y ? 1 : 0;
    } else {
      result = a->text(column).compare(b->text(column), Qt::CaseInsensitive);
    }
    if (result == 0 && key != 1) result = a->text(0).toLower().compare(b->text(0).toLower());
    return result;
  };
  // Taken before the rows leave the list, because removing them changes the current item.
  QTreeWidgetItem* selected = currentItem();
  // takeTopLevelItem hands over ownership without deleting, so each row must go back in below or
  // it would leak.
  std::vector<QTreeWidgetItem*> rows;
  while (topLevelItemCount() > 0) rows.push_back(takeTopLevelItem(0));
  const bool descending = Tag > 0;
  // Both directions use a strict comparison, as std::stable_sort requires. Descending also
  // reverses the host order among equal values, and rows equal in both keep their places.
  std::stable_sort(rows.begin(), rows.end(), [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    const int r = compare(a, b);
    return descending ? r > 0 : r < 0;
  });
  for (QTreeWidgetItem* row : rows) addTopLevelItem(row);
  if (selected != nullptr) setCurrentItem(selected);
}

// An index outside the list is ignored, which lets callers pass 0 for an empty list or -1 after
// the last removal.
void ServerListView::SelectRow(int index) {
  if (index < 0 || index >= topLevelItemCount()) return;
  setCurrentItem(topLevelItem(index));
  setFocus();
}

TServersPage::TServersPage(ProxyFrameCommon& frame) : FramePage(frame) {
  auto* panel = new QWidget;
  panel->setObjectName("PanelServers");
  (new QVBoxLayout(this))->addWidget(panel);
  auto* splitter = new QSplitter(Qt::Vertical);
  splitter->setObjectName("WebServersSplitter");
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->addWidget(splitter);

  // Builds one pool's box: the button row, the list and the hint below. `autoBox` is a reference
  // to the page's member pointer and is set here, and the layouts make the box the owner of the
  // parentless buttons and list. The list must exist before the call.
  const auto group = [&](const char* name, const char* caption, const char* panel,
                         std::initializer_list<QPushButton*> buttons, QCheckBox*& autoBox,
                         const char* autoName, ServerListView* list) {
    auto* box = new QGroupBox(caption);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    auto* row = new QWidget;
    row->setObjectName(panel);
    auto* rowLayout = new QHBoxLayout(row);
    for (QPushButton* b : buttons) rowLayout->addWidget(b);
    autoBox = new QCheckBox("Auto Refresh");
    autoBox->setObjectName(autoName);
    autoBox->setChecked(true);
    rowLayout->addWidget(autoBox);
    rowLayout->addStretch();
    layout->addWidget(row);
    layout->addWidget(list);
    // Under the list: beside the buttons it made the page wider than the smallest window.
    layout->addWidget(new QLabel("Backspace removes"));
    // The page watches the list's keys in eventFilter.
    list->installEventFilter(this);
    // With this policy the list builds its context menu from its own actions, which `menu` adds
    // below.
    list->setContextMenuPolicy(Qt::ActionsContextMenu);
    splitter->addWidget(box);
  };

  // Keys 2, 5, 7, 8 and 9 are the port, the capacity, the limit, the current connections and the
  // failures. The ping column sorts as text, since it may hold "Untested".
  ServersListView = new ServerListView(
      "ServersListView",
      {"IP", "Port", "SSL", "Path", "Capacity", "Ping (ms)", "Max Connections", "Current Connections", "Failures"},
      {2, 5, 7, 8, 9}, 9);
  // Only the port and the capacity are numeric. Eight keys for nine columns leave "Failures"
  // without one.
  RedirectedServersListView = new ServerListView(
      "RedirectedServersListView",
      {"IP", "Port", "SSL", "Path", "Capacity", "Ping (ms)", "Path Relative", "Code", "Failures"}, {2, 5}, 8);

  QPushButton* addRouted = Button("AddRoutedServerBitBtn", "&Add Routed Server", "Add a server to routed servers list");
  QPushButton* removeRouted = Button("RemoveRoutedServerBitBtn", "&Remove", "Remove the selected server from routed servers");
  QPushButton* editRouted = Button("EditRoutedServerBitBtn", "&Edit", "Edit the selected routed servers properties");
  QPushButton* copyRouted = Button("CopyRoutedServerBitBtn", "&Copy", "Clones the selected routed server properties");
  group("ServersGroupBox", "Routed Web Servers (traffic passes through ZvProxy)", "PanelServersBottom",
        {addRouted, removeRouted, editRouted, copyRouted}, AutoRefreshRoutedServersUpdateCheckBox,
        "AutoRefreshRoutedServersUpdateCheckBox", ServersListView);
  QPushButton* addRedir = Button("AddRedirectedServerBitBtn", "&Add Redirected Server", "Add a server to redirected servers list");
  QPushButton* removeRedir = Button("RemoveRedirectedServerBitBtn", "&Remove", "Remove the selected server from redirected servers");
  QPushButton* editRedir = Button("EditRedirectedServerBitBtn", "&Edit", "Edit the selected redirected servers properties");
  QPushButton* copyRedir = Button("CopyRedirectedServerBitBtn", "&Copy", "Clones the selected routed server properties");
  group("RedirectedServersGroupBox",
        "Redirected Web Servers (traffic does not pass through ZvProxy--pure redirection)", "Panel4",
        {addRedir, removeRedir, editRedir, copyRedir}, AutoRefreshRedirectedServersUpdateCheckBox,
        "AutoRefreshRedirectedServersUpdateCheckBox", RedirectedServersListView);
  // The routed pool takes what the redirected pool, at half the page, leaves.
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  // Owned by the splitter, so the pointer isn't kept.
  new HalfHeightLowerPane(splitter);

  const auto bind = [this](QPushButton* button, void (TServersPage::*handler)()) {
    connect(button, &QPushButton::clicked, this, handler);
  };
  bind(addRouted, &TServersPage::AddRoutedServerBitBtnClick);
  bind(removeRouted, &TServersPage::RemoveRoutedServerBitBtnClick);
  bind(editRouted, &TServersPage::EditRoutedServerBitBtnClick);
  bind(copyRouted, &TServersPage::CopyRoutedServerBitBtnClick);
  bind(addRedir, &TServersPage::AddRedirectedServerBitBtnClick);
  bind(removeRedir, &TServersPage::RemoveRedirectedServerBitBtnClick);
  bind(editRedir, &TServersPage::EditRedirectedServerBitBtnClick);
  bind(copyRedir, &TServersPage::CopyRedirectedServerBitBtnClick);
  // The pop-up menus: Add, Remove, Edit.
  const auto menu = [this](ServerListView* list, const char* name, void (TServersPage::*add)(),
                           void (TServersPage::*remove)(), void (TServersPage::*edit)()) {
    list->setProperty("popupMenu", name);
    // Each action belongs to the list and calls the same handler as the button, so the checks in
    // the handlers cover both ways in.
    for (const auto& [caption, handler] : {std::pair{"Add", add}, std::pair{"Remove", remove}, std::pair{"Edit", edit}}) {
      auto* action = new QAction(caption, list);
      connect(action, &QAction::triggered, this, handler);
      list->addAction(action);
    }
  };
  menu(ServersListView, "ServersPopupMenu", &TServersPage::AddRoutedServerBitBtnClick,
       &TServersPage::RemoveRoutedServerBitBtnClick, &TServersPage::EditRoutedServerBitBtnClick);
  menu(RedirectedServersListView, "RedirServersPopupMenu", &TServersPage::AddRedirectedServerBitBtnClick,
       &TServersPage::RemoveRedirectedServerBitBtnClick, &TServersPage::EditRedirectedServerBitBtnClick);
  // The handler takes no arguments and works on the current row; the clicked item and column are
  // dropped.
  connect(ServersListView, &QTreeWidget::itemDoubleClicked, this, &TServersPage::EditRoutedServerBitBtnClick);
  connect(RedirectedServersListView, &QTreeWidget::itemDoubleClicked, this,
          &TServersPage::EditRedirectedServerBitBtnClick);
}

// Without a client instance this is true, so the absence of one does not block a handler here.
bool TServersPage::Idle() { return AdminClientInstance == nullptr || !AdminClientInstance->IsBusy(); }

void TServersPage::TabSheetServersHTTPShow() {
  // The host column takes the width left over, but at least 60: a list 900 wide gives 366, and one
  // of 594 or less gives 60.
  ServersListView->setColumnWidth(0, std::max(60, ServersListView->width() - 534));
  RedirectedServersListView->setColumnWidth(0, std::max(60, RedirectedServersListView->width() - 504));
  // The routed list comes second, so when it has rows it ends up with the keyboard focus.
  RefreshRedirectedServersBitBtnClick();
  RefreshRoutedServersBitBtnClick();
}

// The edit handlers hold a row pointer while their dialog runs; a refresh at that time would clear
// the list and delete that row.
void TServersPage::RefreshPage(bool includeServerLists) {
  if (!includeServerLists || ServerIPEditForm != nullptr || ServerRedirectURLForm != nullptr) return;
  if (AutoRefreshRedirectedServersUpdateCheckBox->isChecked()) RefreshRedirectedServersBitBtnClick();
  if (AutoRefreshRoutedServersUpdateCheckBox->isChecked()) RefreshRoutedServersBitBtnClick();
}

// Handles key presses of the two lists and passes everything else to FramePage. Returning true
// keeps the key from the list; other keys, such as the arrows, return false and move the selection
// as usual.
bool TServersPage::eventFilter(QObject* watched, QEvent* event) {
  auto* list = qobject_cast<ServerListView*>(watched);
  if (list == nullptr || event->type() != QEvent::KeyPress) return FramePage::eventFilter(watched, event);
  const bool routed = list == ServersListView;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Backspace) {
    routed ? RemoveRoutedServerBitBtnClick() : RemoveRedirectedServerBitBtnClick();
    return true;
  }
  // Both Enter keys edit the current row, or add a server when there is none.
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (list->currentItem() == nullptr) {
      routed ? AddRoutedServerBitBtnClick() : AddRedirectedServerBitBtnClick();
    } else {
      routed ? EditRoutedServerBitBtnClick() : EditRedirectedServerBitBtnClick();
    }
    return true;
  }
  return false;
}

// ---- Routed servers ----------------------------------------------------------------------

void TServersPage::RefreshRoutedServersBitBtnClick() { RefreshList<RouteServer>(ServersListView); }

// The options are filed under the server's name, so the name must be built from the server as it
// is after the edit.
bool TServersPage::SendSettings(const RouteServer& server, const ConnectionOptions& options) {
  std::unique_ptr<QBData> request = Request(qbw::SET_SERVER_SETTINGS);
  request->SetValue(qbw::serverURL, RouteServerName(server));
  request->SetValue(qbw::serverSettings, options.SettingsText());
  return SendChange(*request);
}

// Both arguments are changed through their references, so callers pass copies and not the row. On
// false they must drop them.
bool TServersPage::EditRouted(RouteServer& server, ConnectionOptions& options) {
  bool accepted = false;
  {
    // The inner block destroys the dialog before the callers show a warning or send anything.
    TServerIPEditForm dialog(window(), server, options);
    accepted = dialog.exec() == QDialog::Accepted;
  }
  if (!accepted || server.Host.empty()) return false;
  server.Path = EnsureLeadingSlash(server.Path);
  // The dialog's scheme is kept in the options; copying it back keeps the list's SSL column in
  // step. ReadRouted does the reverse.
  server.Ssl = options.UseSsl;
  server.Ping = "Untested";
  return true;
}

// Needs a current row, which the callers make sure of through SelectedRow. On false `server` is
// already filled but `options` is untouched.
bool TServersPage::ReadRouted(RouteServer& server, ConnectionOptions& options) {
  server = RouteServerOfRow(ServersListView->currentItem());
  std::unique_ptr<QBData> request = Request(qbw::GET_SERVER_SETTINGS);
  request->SetValue(qbw::serverURL, RouteServerName(server));
  std::unique_ptr<QBData> reply;
  if (!Send(*request, reply)) return false;
  options.LoadFromText(reply->GetValue(qbw::serverSettings));
  // The list's flag decides the scheme: the engine's text of a server without options is empty.
  options.UseSsl = server.Ssl;
  return true;
}

// Adds (no row given) or clones the selected row's server.
void TServersPage::AddOrCloneRouted(bool clone) {
  RouteServer server;
  server.Host.clear();
  ConnectionOptions options;
  if (clone && !ReadRouted(server, options)) return;
  if (!EditRouted(server, options)) return;
  // Tested before the row is added, so there is no row to leave out. A clone confirmed without
  // changes is stopped here.
  if (IsDuplicate(ServersListView, server, nullptr)) {
    ShowWarningMessage("This server already exists. Please use the edit button to edit.");
    return;
  }
  if (!clone) server.CurrentConnections = server.Failures = 0;
  // The row must be in the list before SendList reads it. Sorting waits until after the sends, so
  // the new entry goes out last.
  ServersListView->addTopLevelItem(NewRow(RouteTexts(server), server.PingURL));
  if (!SendList<RouteServer>(ServersListView)) return;
  // The settings are sent in either case, since SendSettings stands first. A failure there skips
  // the sort for a new server but not for a clone.
  if (SendSettings(server, options) || clone) ServersListView->SortRows();
}

void TServersPage::AddRoutedServerBitBtnClick() {
  if (Idle()) AddOrCloneRouted(false);
}

void TServersPage::CopyRoutedServerBitBtnClick() {
  if (SelectedRow<RouteServer>(ServersListView, "Please select a server from the list view first.") != nullptr) {
    AddOrCloneRouted(true);
  }
}

// The conditions run in order: a row first, then its options from the engine, then the dialog. Any
// failure leaves the row as it was.
void TServersPage::EditRoutedServerBitBtnClick() {
  QTreeWidgetItem* row = SelectedRow<RouteServer>(ServersListView);
  RouteServer server;
  ConnectionOptions options;
  if (row == nullptr || !ReadRouted(server, options) || !EditRouted(server, options)) return;
  if (IsDuplicate(ServersListView, server, row)) {
    ShowWarningMessage("This server (same protocol/IP/port/path) already exists!");
    return;
  }
  SetTexts(row, RouteTexts(server), server.PingURL);
  // The options follow only if the list got through, because an edit may have changed the name
  // they are filed under.
  if (SendList<RouteServer>(ServersListView)) SendSettings(server, options);
}

void TServersPage::RemoveRoutedServerBitBtnClick() { RemoveSelected<RouteServer>(ServersListView); }

// ---- Redirected servers ------------------------------------------------------------------

void TServersPage::RefreshRedirectedServersBitBtnClick() {
  RefreshList<RedirServer>(RedirectedServersListView);
}

// Like EditRouted, but a redirection has no connection options, so the server struct holds
// everything.
bool TServersPage::EditRedirected(RedirServer& server) {
  bool accepted = false;
  {
    TServerRedirectURLForm dialog(window(), server);
    accepted = dialog.exec() == QDialog::Accepted;
  }
  if (!accepted || server.Host.empty()) return false;
  server.Path = EnsureLeadingSlash(server.Path);
  // Moves of whole strings: GCC 12 at -O3 warns falsely on assigning these literals here.
  server.Ping = std::string("Untested");
  // This zero is for the row only; Pool's Entry clears the field before sending.
  server.Failures = std::string("0");
  return true;
}

// Adds a new server, or a copy of `from` changed in the dialog.
void TServersPage::AddRedirected(RedirServer server) {
  if (!EditRedirected(server)) return;
  if (IsDuplicate(RedirectedServersListView, server, nullptr)) {
    ShowWarningMessage("This server already exists. Please use the edit button to edit.");
    return;
  }
  RedirectedServersListView->addTopLevelItem(NewRow(RedirTexts(server), server.PingURL));
  if (SendList<RedirServer>(RedirectedServersListView)) RedirectedServersListView->SortRows();
}

void TServersPage::AddRedirectedServerBitBtnClick() {
  if (Idle()) AddRedirected(RedirServer{});
}

void TServersPage::CopyRedirectedServerBitBtnClick() {
  if (QTreeWidgetItem* row = SelectedRow<RedirServer>(RedirectedServersListView)) {
    // The row is copied into a struct before the dialog opens and is not used afterwards.
    AddRedirected(RedirServerOfRow(row));
  }
}

// The row changes only after the dialog and the duplicate test have passed, and the list is then
// sent once. The row keeps its place, as nothing sorts here.
void TServersPage::EditRedirectedServerBitBtnClick() {
  QTreeWidgetItem* row = SelectedRow<RedirServer>(RedirectedServersListView);
  if (row == nullptr) return;
  RedirServer server = RedirServerOfRow(row);
  if (!EditRedirected(server)) return;
  if (IsDuplicate(RedirectedServersListView, server, row)) {
    ShowWarningMessage("Exactly the same redirected web server entry already exists.");
    return;
  }
  SetTexts(row, RedirTexts(server), server.PingURL);
  SendList<RedirServer>(RedirectedServersListView);
}

void TServersPage::RemoveRedirectedServerBitBtnClick() {
  RemoveSelected<RedirServer>(RedirectedServersListView);
}

}  // namespace zv
