/*
 * Shows the requests a listener is serving as a sortable table and lets the user block a row's
 * client. Showing the page, the refresh button and the auto-refresh path all end in
 * RefreshActionsBitBtnClick, which fetches the status lines, splits them into rows and sorts them
 * by the order held in Tag. Clicking a header changes Tag and reorders the rows already loaded,
 * without a request. The frame's listener kind picks the request type and captions throughout, and
 * the frame's closing flag stops the handlers that would send.
 */
#include "admin_gui/proxy_pages/actions_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include <algorithm>

#include "admin_gui/core/dialogs.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/shared_utils.h"

namespace zv {

namespace {

constexpr const char* kClientCached = "Client Cached";
// The raw progress total of a row, by which "Completed" sorts.
constexpr int kSortTextRole = Qt::UserRole + 1;

// ListViewReportsColumnClick looks a clicked header up in this list by its text, so the captions
// of one listener kind must stay distinct and in column order.
QStringList Captions(bool reverse) {
  return {"Client IP", "Client Country", reverse ? "Host" : "Target",
          reverse ? "Target" : "Target Country", "Request", "Completed"};
}

// A numeric IPv4 or IPv6 address, as a client row shows one until the engine resolved its name.
bool IsAddressText(const std::string& text) {
  // inet_pton returns 1 only for a complete numeric address of the given family, so text such as
  // "1.2.3" or "host:80" fails both tests.
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Cuts `line` at its first "*": the text before it, the line keeping what follows.
std::string TakeField(std::string& line) {
  // For "a*b*c" this returns "a" and leaves "b*c". Without a star the whole text is the field and
  // the line becomes empty, so a status line that is too short fills its remaining columns with
  // empty text.
  const size_t star = line.find('*');
  std::string field = line.substr(0, star);
  line = star == std::string::npos ? std::string() : line.substr(star + 1);
  return field;
}

}  // namespace

std::string ProgressText(const std::string& progress) {
  if (progress == kClientCached) return progress;
  // "2048/0" shows its total as "?", while a text without a slash has an empty total, which goes
  // through the number conversion with default 0 instead of becoming "?".
  const size_t slash = progress.find('/');
  const std::string done = progress.substr(0, slash);
  const std::string total = slash == std::string::npos ? std::string() : progress.substr(slash + 1);
  return FormatByteSize(false, platform::StrToInt64Def(done, 0)) + "/" +
         (total == "0" ? std::string("?") : FormatByteSize(false, platform::StrToInt64Def(total, 0)));
}

TActionsPage::TActionsPage(ProxyFrameCommon& frame) : FramePage(frame) {
  const bool reverse = frame.Kind() == ListenerKind::ReverseProxy;
  auto* layout = new QVBoxLayout(this);
  auto* panel = new QWidget;
  panel->setObjectName("PanelCurrentUsers");
  // The buttons on one row, the switches on the next: all four on one row outgrow the smallest
  // window.
  auto* rows = new QVBoxLayout(panel);
  auto* buttons = new QHBoxLayout;
  auto* switches = new QHBoxLayout;
  rows->addLayout(buttons);
  rows->addLayout(switches);
  DisconnectAndFilterBitBtn = NamedButton("DisconnectAndFilterBitBtn", "&Disconnect && Block Client IP",
                                          "Disconnects and bans the selected client IP");
  // Stays disabled until ListViewReportsChange finds a selected row.
  DisconnectAndFilterBitBtn->setEnabled(false);
  RefreshActionsBitBtn = NamedButton("RefreshActionsBitBtn", reverse ? "&Refresh" : "Refresh");
  ActionsAutoRefreshCheckBox = NamedCheckBox("ActionsAutoRefreshCheckBox", "Auto refresh");
  ActionsAutoRefreshCheckBox->setChecked(true);
  ActionsAlwaysResolveCountryCheckBox =
      NamedCheckBox("ActionsAlwaysResolveCountryCheckBox", "Force reverse DNS && country resolving");
  ActionsAlwaysResolveCountryCheckBox->setChecked(true);
  buttons->addWidget(DisconnectAndFilterBitBtn);
  buttons->addWidget(RefreshActionsBitBtn);
  buttons->addStretch();
  switches->addWidget(ActionsAutoRefreshCheckBox);
  switches->addWidget(ActionsAlwaysResolveCountryCheckBox);
  switches->addStretch();
  layout->addWidget(panel);
  ListViewReports = new QTreeWidget;
  ListViewReports->setObjectName("ListViewReports");
  ListViewReports->setRootIsDecorated(false);
  ListViewReports->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewReports->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewReports->setHeaderLabels(Captions(reverse));
  ListViewReports->headerItem()->setTextAlignment(5, Qt::AlignRight);
  ListViewReports->header()->setSectionsClickable(true);
  for (int column : {0, 1, 2, 3}) ListViewReports->setColumnWidth(column, 100);
  ListViewReports->setColumnWidth(5, 110);
  layout->addWidget(ListViewReports);
  connect(RefreshActionsBitBtn, &QPushButton::clicked, this, &TActionsPage::RefreshActionsBitBtnClick);
  connect(DisconnectAndFilterBitBtn, &QPushButton::clicked, this, &TActionsPage::DisconnectAndFilterBitBtnClick);
  connect(ListViewReports, &QTreeWidget::itemSelectionChanged, this, &TActionsPage::ListViewReportsChange);
  connect(ListViewReports->header(), &QHeaderView::sectionClicked, this, &TActionsPage::ListViewReportsColumnClick);
  // The clicked signal comes from the user and not from setChecked, so a state set by code does
  // not go back to the engine as a change.
  connect(ActionsAlwaysResolveCountryCheckBox, &QCheckBox::clicked, this,
          &TActionsPage::ActionsAlwaysResolveCountryCheckBoxClick);
}

void TActionsPage::RefreshPage(bool includeServerLists) {
  (void)includeServerLists;
  // The switch holds back this refresh alone; the button and showing the page load the rows
  // whatever its state.
  if (ActionsAutoRefreshCheckBox->isChecked()) RefreshActionsBitBtnClick();
}

void TActionsPage::TabSheetActionsShow() {
  // The "Request" column takes the width the other five leave, but at least 50. With the starting
  // widths the others sum to 510, so a list 900 wide gives it 900 - 510 - 24 = 366, and one 560
  // wide would give 26 and is raised to 50.
  int others = 0;
  for (int column : {0, 1, 2, 3, 5}) others += ListViewReports->columnWidth(column);
  ListViewReports->setColumnWidth(4, std::max(50, ListViewReports->width() - others - 24));
  RefreshActionsBitBtnClick();
}

void TActionsPage::RefreshActionsBitBtnClick() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> reply;
  if (!Send(*Request(reverse ? qbw::GET_RPROXY_ACTIONS_DATA : qbw::GET_CPROXY_ACTIONS_DATA), reply)) return;
  // The flag is read again because the frame may have begun to close while the request ran. The
  // old rows are cleared after this point, so a failed request leaves the previous table standing.
  if (Frame().closing) return;
  ListViewReports->clear();
  for (std::string line :
       platform::ParseCommaText(reply->GetValue(reverse ? qbw::actionsData : qbw::cproxyActionsData))) {
    auto* row = new QTreeWidgetItem;
    // Each call cuts one field off the front of the line, so the order of the columns is the order
    // of the fields. After five cuts the line holds just the progress, which the code below
    // formats and keeps raw for sorting.
    for (int column = 0; column < 5; ++column) row->setText(column, Q(TakeField(line)));
    row->setText(5, Q(ProgressText(line)));
    row->setTextAlignment(5, Qt::AlignRight | Qt::AlignVCenter);
    const size_t slash = line.find('/');
    // For "2048/4096" the sort text is "4096"; "Client Cached" and a progress without a slash are
    // kept whole.
    row->setData(5, kSortTextRole,
                 Q(line == kClientCached || slash == std::string::npos ? line : line.substr(slash + 1)));
    ListViewReports->addTopLevelItem(row);
  }
  SortRows();
  {
    // Loading the switch is no click: nothing is sent.
    QSignalBlocker quiet(ActionsAlwaysResolveCountryCheckBox);
    ActionsAlwaysResolveCountryCheckBox->setChecked(IsTrue(reply->GetValue(qbw::actionsCountryResolutionEnabled)));
  }
  // Rebuilding the rows drops the selection, so the block button is brought back in step with it
  // here.
  ListViewReportsChange();
}

void TActionsPage::ListViewReportsChange() {
  // A tree can have a current item that is not selected, so both are required before the button is
  // enabled.
  DisconnectAndFilterBitBtn->setEnabled(ListViewReports->currentItem() != nullptr &&
                                        !ListViewReports->selectedItems().isEmpty());
}

void TActionsPage::ListViewReportsColumnClick(int column) {
  // Tag carries column and direction in one number, and 0 would have no sign to flip.
  if (Tag == 0) Tag = 1;
  const int sign = Tag < 0 ? -1 : 1;
  const QStringList captions = Captions(Frame().Kind() == ListenerKind::ReverseProxy);
  const QString caption = ListViewReports->headerItem()->text(column);
  int key = 6;
  for (int i = 0; i < 5; ++i) {
    if (captions[i] == caption) key = i + 1;
  }
  // A new column starts ascending and a repeated click flips the direction. From the initial Tag
  // 1, clicking "Client IP" gives -1 (ascending); clicking "Request" then gives -5, and clicking
  // it again gives 5 (descending).
  Tag = std::abs(Tag) == key ? -(sign * key) : -key;
  SortRows();
}

void TActionsPage::SortRows() {
  const int key = std::abs(Tag);
  const bool descending = Tag > 0;
  // Taking an item out of the tree passes its ownership to this function, so every row taken must
  // be added back below or it leaks.
  QList<QTreeWidgetItem*> rows;
  while (ListViewReports->topLevelItemCount() > 0) rows.append(ListViewReports->takeTopLevelItem(0));
  std::stable_sort(rows.begin(), rows.end(), [key, descending](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    int order;
    if (key >= 1 && key <= 5) {
      order = QString::localeAwareCompare(a->text(key - 1), b->text(key - 1));
    } else {
      order = QString::localeAwareCompare(a->data(5, kSortTextRole).toString().toLower(),
                                          b->data(5, kSortTextRole).toString().toLower());
    }
    // Descending swaps the comparison instead of reversing the result, so equal rows keep their
    // previous order both ways. Both forms yield false for equal rows, as std::stable_sort
    // requires.
    return descending ? order > 0 : order < 0;
  });
  ListViewReports->addTopLevelItems(rows);
}

void TActionsPage::DisconnectAndFilterBitBtnClick() {
  QTreeWidgetItem* row = ListViewReports->currentItem();
  if (row == nullptr || Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  // The engine blocks addresses: a row that shows the client's resolved host name sends nothing.
  const std::string client = S(row->text(0));
  if (!IsAddressText(client)) {
    ShowWarningMessage(kBlockNeedsAddressText);
    return;
  }
  std::unique_ptr<QBData> request = Request(reverse ? qbw::FILTER_RPROXY_CLIENT_IP : qbw::FILTER_CPROXY_CLIENT_IP);
  request->SetValue(qbw::ip, client);
  // The row is not removed here; the table shows the effect with the next refresh.
  SendChange(*request);
}

void TActionsPage::ActionsAlwaysResolveCountryCheckBoxClick() {
  if (Frame().closing) return;
  const bool reverse = Frame().Kind() == ListenerKind::ReverseProxy;
  std::unique_ptr<QBData> request = Request(reverse ? qbw::SET_RPROXY_ACTIONS_COUNTRY_RESOLUTION
                                                    : qbw::SET_CPROXY_ACTIONS_COUNTRY_RESOLUTION);
  request->SetValue(qbw::actionsCountryResolutionEnabled,
                    TrueFalse(ActionsAlwaysResolveCountryCheckBox->isChecked()));
  SendChange(*request);
}

}  // namespace zv
