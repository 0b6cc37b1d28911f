/*
 * Edits a table of adapter, address and bandwidth rows that lives in the widgets until it is sent.
 * LoadWANLBPage fills the table and the adapter list from the engine, and clicking an adapter
 * fetches its addresses. Assign and Remove change only the local table; Save sends all rows in one
 * request and, if that succeeds, loads the page again. The traffic counters are a separate request
 * that touches only their label.
 */
#include "admin_gui/core/wan_lb_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/page_widgets.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/shared_utils.h"

namespace zv {

using pagewidgets::Button;
using pagewidgets::Command;

TWANLBPage::TWANLBPage(ConsoleWindow* mainForm, QWidget* sheet)
    : QWidget(sheet), FMainForm(mainForm) {
  setObjectName("WANLBPage");
  PlaceOnSheet(this, sheet);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  WANLBDriverStatusLabel = new QLabel("Driver Status: Loaded", this);
  WANLBDriverStatusLabel->setObjectName("WANLBDriverStatusLabel");
  CounterLabel = new QLabel("Transferred: Unknown", this);
  CounterLabel->setObjectName("CounterLabel");
  CounterLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  top->addWidget(WANLBDriverStatusLabel);
  top->addWidget(CounterLabel, 1);
  layout->addLayout(top);

  // Everything below the status row sits in this one panel, so LoadWANLBPage can hide it in a
  // single call while both labels stay visible.
  PanelWANLB = new QWidget(this);
  PanelWANLB->setObjectName("PanelWANLB");
  auto* panel = new QVBoxLayout(PanelWANLB);
  panel->setContentsMargins(0, 0, 0, 0);
  auto* pick = new QHBoxLayout;
  auto* adapterGroup = new QGroupBox("WAN Adapter ", PanelWANLB);
  WANAdaptersListBox = new QListWidget(adapterGroup);
  WANAdaptersListBox->setObjectName("WANAdaptersListBox");
  (new QVBoxLayout(adapterGroup))->addWidget(WANAdaptersListBox);
  auto* ipGroup = new QGroupBox("WAN IP", PanelWANLB);
  WANIPListBox = new QListWidget(ipGroup);
  WANIPListBox->setObjectName("WANIPListBox");
  WANIPListBox->setSortingEnabled(true);
  (new QVBoxLayout(ipGroup))->addWidget(WANIPListBox);
  pick->addWidget(adapterGroup, 2);
  pick->addWidget(ipGroup, 1);
  panel->addLayout(pick);
  auto* assignRow = new QHBoxLayout;
  assignRow->addWidget(new QLabel("Bandwidth (kBps):", PanelWANLB));
  WANLBBWEdit = new QLineEdit("1000", PanelWANLB);
  WANLBBWEdit->setObjectName("WANLBBWEdit");
  WANLBBWEdit->setAlignment(Qt::AlignRight);
  WANLBBWEdit->installEventFilter(this);
  FitEditToDigits(WANLBBWEdit, kMaxBandwidthLength);
  assignRow->addWidget(WANLBBWEdit);
  AssignWANLBAdapterIPBitBtn = Button(PanelWANLB, "AssignWANLBAdapterIPBitBtn",
                                      "Assign to Outbound WAN Load-Balancer");
  assignRow->addWidget(AssignWANLBAdapterIPBitBtn);
  assignRow->addStretch();
  panel->addLayout(assignRow);
  auto* assigned = new QGroupBox("Assigned WAN Adapter / IP", PanelWANLB);
  auto* assignedLayout = new QVBoxLayout(assigned);
  WANLBListView = new QTreeWidget(assigned);
  WANLBListView->setObjectName("WANLBListView");
  WANLBListView->setRootIsDecorated(false);
  WANLBListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  WANLBListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  WANLBListView->setHeaderLabels({"WAN Adapter Name", "IP", "Bandwidth (kBps)"});
  // The header takes no clicks, so the user cannot change the sort by adapter name set below. Row
  // indices follow that order, and so do the rows sent to the engine.
  WANLBListView->header()->setSectionsClickable(false);
  WANLBListView->setSortingEnabled(true);
  WANLBListView->sortByColumn(0, Qt::AscendingOrder);
  assignedLayout->addWidget(WANLBListView);
  auto* buttons = new QHBoxLayout;
  RemoveWANLBAdapterIPBitBtn = Button(assigned, "RemoveWANLBAdapterIPBitBtn", "Remove Selected Assigned IP");
  // Qt reads a single & as a mnemonic mark; && shows one & on the button.
  SaveAndApplyWANLBSettingsBitBtn = Button(assigned, "SaveAndApplyWANLBSettingsBitBtn", "Save && Apply");
  buttons->addWidget(RemoveWANLBAdapterIPBitBtn);
  buttons->addStretch();
  buttons->addWidget(SaveAndApplyWANLBSettingsBitBtn);
  assignedLayout->addLayout(buttons);
  panel->addWidget(assigned, 1);
  layout->addWidget(PanelWANLB, 1);

  connect(WANAdaptersListBox, &QListWidget::itemClicked, this, &TWANLBPage::WANAdaptersListBoxClick);
  connect(AssignWANLBAdapterIPBitBtn, &QPushButton::clicked, this, &TWANLBPage::AssignWANLBAdapterIPBitBtnClick);
  connect(RemoveWANLBAdapterIPBitBtn, &QPushButton::clicked, this, &TWANLBPage::RemoveWANLBAdapterIPBitBtnClick);
  connect(SaveAndApplyWANLBSettingsBitBtn, &QPushButton::clicked, this,
          &TWANLBPage::SaveAndApplyWANLBSettingsBitBtnClick);
}

// Returning true makes Qt drop the event, hence the negation: a key that FilterNumericKey accepts
// goes on to the edit and a refused one vanishes.
bool TWANLBPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != WANLBBWEdit || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  return !FilterNumericKey(WANLBBWEdit, static_cast<QKeyEvent*>(event), kMaxBandwidthLength);
}

void TWANLBPage::LoadWANLBPage() {
  // Both lists are emptied before asking, so a failed request leaves no old assignments on
  // display.
  WANAdaptersListBox->clear();
  WANLBListView->clear();
  std::unique_ptr<QBData> reply = Command(QBData(qbw::GET_WANLB_SETTINGS, true));
  if (reply == nullptr) return;
  for (const std::string& entry : platform::ParseCommaText(reply->GetValue(qbw::WANLBData))) {
    std::string rest = entry;
    QStringList texts{Q(pagewidgets::TakeStarField(rest))};
    texts << Q(pagewidgets::TakeStarField(rest)) << Q(rest);
    WANLBListView->addTopLevelItem(new QTreeWidgetItem(texts));
  }
  const std::vector<std::string> adapters = platform::ParseCommaText(reply->GetValue(qbw::adapterList));
  for (const std::string& adapter : adapters) WANAdaptersListBox->addItem(Q(adapter));
  // An empty adapter list is taken to mean that the driver is not loaded, and no address request
  // is made.
  PanelWANLB->setVisible(!adapters.empty());
  if (adapters.empty()) {
    WANLBDriverStatusLabel->setText("Driver Status: NOT loaded");
    return;
  }
  // setCurrentRow does not emit itemClicked, so the handler is called directly to fetch the first
  // adapter's addresses.
  WANAdaptersListBox->setCurrentRow(0);
  WANAdaptersListBoxClick();
}

void TWANLBPage::WANAdaptersListBoxClick() {
  QListWidgetItem* adapter = WANAdaptersListBox->currentItem();
  if (adapter == nullptr) return;
  QBData request(qbw::GET_NPAT_IP_LIST_PER_ADAPTER, true);
  request.SetValue(qbw::LANAdapter, S(adapter->text()));
  std::unique_ptr<QBData> reply = Command(request);
  if (reply == nullptr) return;
  WANIPListBox->clear();
  for (const std::string& address : platform::ParseCommaText(reply->GetValue(qbw::IPList))) {
    WANIPListBox->addItem(Q(address));
  }
  // Assign needs a current address as well as a current adapter; this provides one without a
  // further click.
  if (WANIPListBox->count() > 0) WANIPListBox->setCurrentRow(0);
}

void TWANLBPage::AssignWANLBAdapterIPBitBtnClick() {
  QListWidgetItem* adapter = WANAdaptersListBox->currentItem();
  QListWidgetItem* address = WANIPListBox->currentItem();
  if (adapter == nullptr || address == nullptr) return;
  const QString bandwidth = WANLBBWEdit->text();
  for (int i = 0; i < WANLBListView->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = WANLBListView->topLevelItem(i);
    if (row->text(0) == adapter->text() && row->text(1) == address->text()) {
      row->setText(2, bandwidth);
      return;
    }
  }
  WANLBListView->addTopLevelItem(new QTreeWidgetItem(QStringList{adapter->text(), address->text(), bandwidth}));
}

void TWANLBPage::RemoveWANLBAdapterIPBitBtnClick() {
  QTreeWidgetItem* row = WANLBListView->currentItem();
  // A row can be current without being selected, and only a highlighted one may go.
  if (row == nullptr || !row->isSelected()) return;
  // The item's destructor takes it out of the tree, so the count below is already reduced. The
  // first row then becomes current, and repeated clicks clear the table from the top.
  delete row;
  if (WANLBListView->topLevelItemCount() > 0) {
    WANLBListView->setCurrentItem(WANLBListView->topLevelItem(0));
  } else {
    WANLBListView->setCurrentItem(nullptr);
  }
}

void TWANLBPage::SaveAndApplyWANLBSettingsBitBtnClick() {
  std::vector<std::string> texts;
  for (int i = 0; i < WANLBListView->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = WANLBListView->topLevelItem(i);
    texts.push_back(S(row->text(0)) + "*" + S(row->text(1)) + "*" + S(row->text(2)));
  }
  QBData request(qbw::SET_WANLB_SETTINGS, true);
  request.SetValue(qbw::WANLBData, platform::CommaTextOf(texts));
  // The engine answers without a verdict but a refusal (which keeps the typed rows): what it
  // kept is shown.
  if (SendChange(request)) LoadWANLBPage();
}

void TWANLBPage::RefreshNATCounters() {
  std::unique_ptr<QBData> reply = Command(QBData(qbw::GET_NPAT_COUNTERS, true));
  if (reply == nullptr) return;
  // Byte totals can pass the 32-bit limit of 2147483647, hence 64 bits; a value that is not a
  // number counts as 0.
  const int64_t upload = platform::StrToInt64Def(reply->GetValue(qbw::uploadBytes), 0);
  const int64_t download = platform::StrToInt64Def(reply->GetValue(qbw::downloadBytes), 0);
  CounterLabel->setText(Q("Transferred: " + FormatByteSize(false, upload) + " UL, " +
                          FormatByteSize(false, download) + " DL"));
}

}  // namespace zv
