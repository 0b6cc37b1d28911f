/*
 * Shows the engine's cache settings, counters and cached objects, and sends the user's changes and
 * deletions back to it. LoadTab reads the settings into the edits and then calls the refresh,
 * which fills `rows`, sorts it and has Render rebuild the tree. A tree index is used directly as
 * an index into `rows`, so any change to `rows` must be followed by Render. The change commands
 * check cacheBusy, and a BusyHold raises it while a request runs. The flag does not nest, so a
 * command lets go of it before it calls the refresh.
 */
#include "admin_gui/core/cache_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/remote_browser.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

std::string S(const QLineEdit* edit) { return edit->text().toUtf8().toStdString(); }

// Unreadable, empty or overflowing text counts as 0, as does a number with something after it:
// "12KB" uses 2 of its 4 characters. Nothing is thrown, so Before can call this while sorting.
int64_t Counter(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? value : 0;
  } catch (...) {
    return 0;
  }
}

int CompareText(const std::string& a, const std::string& b) {
  const std::string x = platform::LowerCase(a), y = platform::LowerCase(b);
  return x < y ? -1 : (x == y ? 0 : 1);
}

// Raises the page's busy flag for one command.
class BusyHold {
 public:
  explicit BusyHold(bool& flag) : FFlag(flag) { FFlag = true; }
  // Sets false instead of restoring the earlier value: an inner hold would clear the flag while
  // the outer one still runs.
  ~BusyHold() { FFlag = false; }

 private:
  bool& FFlag;
};

QLineEdit* SizeEdit(QWidget* parent, QHBoxLayout* row, const char* name, const char* caption,
                    const char* hint) {
  auto* box = new QGroupBox(caption, parent);
  auto* edit = new QLineEdit(box);
  edit->setObjectName(name);
  edit->setToolTip(hint);
  edit->setAlignment(Qt::AlignRight);
  auto* layout = new QHBoxLayout(box);
  layout->addWidget(edit);
  layout->addWidget(new QLabel("MB", box));
  row->addWidget(box);
  return edit;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

}  // namespace

// Gives bytes for a size text that ends in a two-letter unit: "1.5MB" loses its unit, 1.5 becomes
// 1536 and the MB factor makes it 1572864. Sorting by this puts "2MB" above "900KB", which
// comparing the texts would not. Text under two characters, or without a leading number, gives 0.
int64_t TCachePage::SizeValue(const std::string& text) {
  if (text.size() < 2) return 0;
  std::string number = text.substr(0, text.size() - 2);
  std::erase(number, ',');  // a thousands separator
  double value = 0;
  try {
    value = std::stod(number);
  } catch (...) {
    value = 0;
  }
  // Starts from kilobytes, so each branch below applies only the factor still missing. Multiplying
  // before cutting to an integer keeps the fraction.
  int64_t size = static_cast<int64_t>(value * 1024);
  if (text.find("TB") != std::string::npos) {
    size *= int64_t{1024} * 1024 * 1024;
  } else if (text.find("GB") != std::string::npos) {
    size *= int64_t{1024} * 1024;
  } else if (text.find("MB") != std::string::npos) {
    size *= 1024;
  }
  return size;
}

// The key is a column counted from 1, with the direction in its sign: with 4, a row of 9 hits
// comes before one of 3; with -4 it comes after it.
bool TCachePage::Before(const Row& a, const Row& b, int key) {
  const int column = std::abs(key);
  int order = 0;
  const auto numbers = [](int64_t x, int64_t y) { return x < y ? -1 : (x == y ? 0 : 1); };
  switch (column) {
    case 2: order = numbers(SizeValue(a.Size), SizeValue(b.Size)); break;
    case 3: order = numbers(Counter(a.Writes), Counter(b.Writes)); break;
    case 4: order = numbers(Counter(a.Hits), Counter(b.Hits)); break;
    case 5: order = numbers(Counter(a.Checks), Counter(b.Checks)); break;
    case 6: order = CompareText(a.Type, b.Type); break;
    default: order = CompareText(a.Key, b.Key); break;
  }
  // Equal numbers are ordered by URL, so rows with the same count have a settled order. The type
  // column has no such tie-break and keeps the order the stable sort found.
  if (order == 0 && column >= 2 && column <= 5) order = CompareText(a.Key, b.Key);
  // Equal rows give false in both directions, as std::stable_sort requires of its comparison.
  return key > 0 ? order > 0 : order < 0;
}

std::string TCachePage::AddressOfKey(const std::string& key) {
  const size_t at = key.find('@');
  const size_t p = at == std::string::npos ? 0 : at + 1;  // 1-based, 0 for none
  if (key.empty() || p + 1 >= key.size()) return "";
  const size_t secure = key.find("https://");
  const bool https = secure != std::string::npos && secure + 1 < p;
  return (https ? "https://" : "http://") + key.substr(p);
}

TCachePage::TCachePage(ConsoleWindow* mainForm, QWidget* sheet)
    : QWidget(sheet), FMainForm(mainForm) {
  setObjectName("CachePage");
  PlaceOnSheet(this, sheet);
  auto* layout = new QVBoxLayout(this);
  // RAM sizes on one row, disk sizes on the next: four in a row outgrow the smallest window.
  auto* ramRow = new QHBoxLayout;
  auto* diskRow = new QHBoxLayout;
  CacheCapacityEdit = SizeEdit(this, ramRow, "CacheCapacityEdit", "RAM Capacity", "Total RAM cache capacity");
  CacheMaxObjectSizeEdit = SizeEdit(this, ramRow, "CacheMaxObjectSizeEdit", "RAM Max File Size",
                                    "Single RAM cache file maximum size");
  DiskCacheCapacityEdit = SizeEdit(this, diskRow, "DiskCacheCapacityEdit", "Disk Capacity", "Total disk cache capacity");
  DiskCacheMaxObjectSizeEdit = SizeEdit(this, diskRow, "DiskCacheMaxObjectSizeEdit", "Disk Max File Size",
                                        "Single disk cache file maximum size");
  layout->addLayout(ramRow);
  layout->addLayout(diskRow);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(new QLabel("Disk Cache Folder:", this));
  DiskCacheFolderEdit = new QLineEdit(this);
  DiskCacheFolderEdit->setObjectName("DiskCacheFolderEdit");
  DiskCacheFolderEdit->setToolTip("Specify cache files location on local or network drive.");
  folderRow->addWidget(DiskCacheFolderEdit, 1);
  QPushButton* browseFolder = Button(this, "BrowseDiskCacheFolderBitBtn", "...", "");
  folderRow->addWidget(browseFolder);
  AutoRefreshCheckBox = new QCheckBox("Auto Refresh Stats", this);
  AutoRefreshCheckBox->setObjectName("AutoRefreshCheckBox");
  AutoRefreshCheckBox->setToolTip("Refresh cache display automatically every 3 seconds");
  // Set before the signal is connected, so loading the option does not write it back.
  AutoRefreshCheckBox->setChecked(mainForm->Options().RefreshCacheDisplayEvery3Secs);
  connect(AutoRefreshCheckBox, &QCheckBox::toggled, this,
          [this](bool on) { FMainForm->Options().RefreshCacheDisplayEvery3Secs = on; });
  layout->addLayout(folderRow);
  auto* actionRow = new QHBoxLayout;
  actionRow->addWidget(AutoRefreshCheckBox);
  actionRow->addStretch();
  QPushButton* refresh = Button(this, "RefreshCacheBitBtn", "&Refresh", "Refresh cache contents now");
  QPushButton* browse = Button(this, "BrowseBitBtn", "&Browse", "Launch the selected URL in browser.");
  QPushButton* save = Button(this, "SetCacheSizeBitBtn", "&Save && Apply", "Sets the cache settings");
  for (QPushButton* b : {refresh, browse, save}) actionRow->addWidget(b);
  layout->addLayout(actionRow);

  ListViewCache = new QTreeWidget(this);
  ListViewCache->setObjectName("ListViewCache");
  ListViewCache->setRootIsDecorated(false);
  ListViewCache->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewCache->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewCache->setHeaderLabels({"URL", "Size", "Writes", "Hits", "S. Checks", "Type"});
  ListViewCache->header()->setSectionsClickable(true);
  // Sorting happens in `rows`, not in the widget; letting the tree sort itself would break the
  // match between its indexes and `rows`.
  ListViewCache->header()->setSortIndicatorShown(false);
  ListViewCache->installEventFilter(this);
  ListViewCache->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* popup = new QMenu(this);
  popup->setObjectName("PopupMenuCache");
  connect(popup->addAction("Copy URL"), &QAction::triggered, this, &TCachePage::CopyURLPopupClick);
  connect(popup->addAction("Refresh List"), &QAction::triggered, this, &TCachePage::RefreshCacheBitBtnClick);
  connect(popup->addAction("Open in Browser"), &QAction::triggered, this, &TCachePage::BrowseCachePopupClick);
  connect(popup->addAction("Delete Selected"), &QAction::triggered, this, &TCachePage::DeleteSelectedCacheBitBtnClick);
  connect(popup->addAction("Clear All"), &QAction::triggered, this, &TCachePage::ClearCacheBitBtnClick);
  // The point arrives in viewport coordinates, so the viewport has to map it to the screen.
  connect(ListViewCache, &QWidget::customContextMenuRequested, this,
          [this, popup](const QPoint& at) { popup->popup(ListViewCache->viewport()->mapToGlobal(at)); });
  // Sections count from 0; the added 1 keeps every column key non-zero, so that its sign can carry
  // the direction.
  connect(ListViewCache->header(), &QHeaderView::sectionClicked, this,
          [this](int section) { ListViewCacheColumnClick(section + 1); });
  layout->addWidget(ListViewCache, 1);

  // The counters in a grid of label and value pairs, four pairs a row; the delete buttons below.
  auto* counters = new QGridLayout;
  int counter = 0;
  const auto panel = [&](const char* label, const char* name, const char* initial) {
    // Four label and value pairs fill columns 0 to 7: the sixth counter, number 5, lands in row 1
    // with its label in column 2 and its value in column 3.
    counters->addWidget(new QLabel(label, this), counter / 4, (counter % 4) * 2);
    auto* value = new QLabel(initial, this);
    value->setObjectName(name);
    counters->addWidget(value, counter / 4, (counter % 4) * 2 + 1);
    ++counter;
    return value;
  };
  RAMCountPanel = panel("RAM File Count: ", "RAMCountPanel", "0");
  DiskCountPanel = panel("Disk File Count: ", "DiskCountPanel", "0");
  RAMUsedPanel = panel("RAM Used:", "RAMUsedPanel", "0KB");
  DiskUsedPanel = panel("Disk Used:", "DiskUsedPanel", "0KB");
  RAMHitRatePanel = panel("RAM Hit Rate:", "RAMHitRatePanel", "0");
  DiskHitRatePanel = panel("Disk Hit Rate:", "DiskHitRatePanel", "0");
  CacheSizePanel = panel("Total Size:", "CacheSizePanel", "0KB");
  // Column 8 lies past the last pair and takes the spare width, so the pairs stay together.
  counters->setColumnStretch(8, 1);
  layout->addLayout(counters);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  QPushButton* deleteSelected = Button(this, "DeleteSelectedCacheBitBtn", "&Selected",
                                       "Deletes the selected object from cache");
  QPushButton* deleteRegex = Button(this, "DeleteRegexCacheBitBtn", "&Regex",
                                    "Deletes the cache according to a regular expression criteria you will enter");
  QPushButton* clear = Button(this, "ClearCacheBitBtn", "&Clear All", "Clear cache contents now");
  for (QPushButton* b : {deleteSelected, deleteRegex, clear}) bottom->addWidget(b);
  layout->addLayout(bottom);

  for (QLineEdit* edit : {CacheCapacityEdit, CacheMaxObjectSizeEdit, DiskCacheCapacityEdit,
                          DiskCacheMaxObjectSizeEdit}) {
    edit->installEventFilter(this);
    // The digit limits match those in eventFilter; a change has to be made in both places.
    FitEditToDigits(edit, edit == CacheCapacityEdit || edit == CacheMaxObjectSizeEdit ? 4 : 8);
  }
  connect(refresh, &QPushButton::clicked, this, &TCachePage::RefreshCacheBitBtnClick);
  connect(browse, &QPushButton::clicked, this, &TCachePage::BrowseCachePopupClick);
  connect(save, &QPushButton::clicked, this, &TCachePage::SetCacheSizeBitBtnClick);
  connect(browseFolder, &QPushButton::clicked, this, &TCachePage::BrowseDiskCacheFolderBitBtnClick);
  connect(deleteSelected, &QPushButton::clicked, this, &TCachePage::DeleteSelectedCacheBitBtnClick);
  connect(deleteRegex, &QPushButton::clicked, this, &TCachePage::DeleteRegexCacheBitBtnClick);
  connect(clear, &QPushButton::clicked, this, &TCachePage::ClearCacheBitBtnClick);
}

bool TCachePage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (watched == ListViewCache) {
    // Backspace in the list deletes the selected object and is swallowed; other keys go on to the
    // tree.
    if (key->key() != Qt::Key_Backspace) return false;
    DeleteSelectedCacheBitBtnClick();
    return true;
  }
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit == nullptr) return false;
  const bool ram = edit == CacheCapacityEdit || edit == CacheMaxObjectSizeEdit;
  // Qt drops a key when the filter returns true, so the answer of FilterNumericKey is turned
  // round.
  return !FilterNumericKey(edit, key, ram ? 4 : 8);
}

void TCachePage::LoadTab() {
  AdminClient* client = AdminClientInstance;
  // A tab that cannot load now keeps what it shows; the same holds when the request below fails.
  if (client == nullptr || client->IsBusy() || CurrentConsoleWindow() != FMainForm) return;
  std::unique_ptr<QBData> reply;
  if (!client->SendRequest(QBData(qbw::GET_CACHE_OPTIONS, true), reply)) return;
  {
    BusyHold hold(cacheBusy);
    CacheCapacityEdit->setText(Q(reply->GetValue(qbw::cacheSize)));
    CacheMaxObjectSizeEdit->setText(Q(reply->GetValue(qbw::cacheMaxObjectSize)));
    DiskCacheCapacityEdit->setText(Q(reply->GetValue(qbw::diskCacheSize)));
    DiskCacheMaxObjectSizeEdit->setText(Q(reply->GetValue(qbw::diskCacheMaxObjectSize)));
    DiskCacheFolderEdit->setText(Q(reply->GetValue(qbw::diskCacheFolder)));
  }
  // The URL column gets the list's width less 289 pixels, but at least 100: a list 800 wide gives
  // it 511.
  ListViewCache->setColumnWidth(0, std::max(100, ListViewCache->width() - 289));
  RefreshCacheBitBtnClick();
}

void TCachePage::TimerRefresh() {
  if (AutoRefreshCheckBox->isChecked()) RefreshCacheBitBtnClick();
}

void TCachePage::RefreshCacheBitBtnClick() {
  AdminClient* client = AdminClientInstance;
  if (client == nullptr || client->IsBusy()) return;
  BusyHold hold(cacheBusy);
  std::unique_ptr<QBData> reply;
  if (!client->SendRequest(QBData(qbw::GET_CACHE_DATA, true), reply)) return;
  // Cleared only after a reply has come, so a failed request leaves the old list on screen.
  rows.clear();
  // The reply nests two levels of comma text: a list of entries, each of which is itself a list of
  // six fields.
  std::vector<std::string> entries = platform::ParseCommaText(reply->GetValue(qbw::cacheData));
  // The cut is made before sorting, so the entries kept are the first ones the engine sent, not
  // the top ones by the current sort.
  if (entries.size() > static_cast<size_t>(kMaxListedObjects)) entries.resize(kMaxListedObjects);
  for (const std::string& entry : entries) {
    const std::vector<std::string> f = platform::ParseCommaText(entry);
    // An entry with any other number of fields is left out, since the next line reads f[0] to
    // f[5].
    if (f.size() != 6) continue;
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [this](const Row& a, const Row& b) { return Before(a, b, sortKey); });
  // Selects the first row again, so a refresh moves the user's selection to the top; -1 stands for
  // no selection.
  Render(rows.empty() ? -1 : 0);
  RAMHitRatePanel->setText(Q(reply->GetValue(qbw::ramCacheHitRate)));
  DiskHitRatePanel->setText(Q(reply->GetValue(qbw::diskCacheHitRate)));
  CacheSizePanel->setText(Q(reply->GetValue(qbw::totalCacheSize)));
  RAMCountPanel->setText(Q(reply->GetValue(qbw::totalRAMFileCount)));
  DiskCountPanel->setText(Q(reply->GetValue(qbw::totalDiskFileCount)));
  RAMUsedPanel->setText(Q(reply->GetValue(qbw::ramCacheCurrentSize)));
  DiskUsedPanel->setText(Q(reply->GetValue(qbw::diskCacheCurrentSize)));
}

void TCachePage::Render(int selected) {
  // Painting is held off while the list is rebuilt, and the items are added in one call in the
  // order of `rows`.
  ListViewCache->setUpdatesEnabled(false);
  ListViewCache->clear();
  QList<QTreeWidgetItem*> items;
  for (const Row& row : rows) {
    auto* item = new QTreeWidgetItem(
        QStringList{Q(row.Key), Q(row.Size), Q(row.Writes), Q(row.Hits), Q(row.Checks), Q(row.Type)});
    for (int c = 1; c <= 4; ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    items.push_back(item);
  }
  ListViewCache->addTopLevelItems(items);
  if (selected >= 0 && selected < ListViewCache->topLevelItemCount()) {
    ListViewCache->setCurrentItem(ListViewCache->topLevelItem(selected));
  }
  ListViewCache->setUpdatesEnabled(true);
}

int TCachePage::SelectedRow() const {
  QTreeWidgetItem* item = ListViewCache->currentItem();
  // A tree can have a current item that is not selected; that counts as no selection here.
  if (item == nullptr || !item->isSelected()) return -1;
  return ListViewCache->indexOfTopLevelItem(item);
}

void TCachePage::ListViewCacheColumnClick(int column) {
  // Each click turns the direction round, whichever column was sorted before: from 2, a click on
  // column 4 gives -4 and a second one gives 4.
  sortKey = sortKey > 0 ? -column : column;
  std::stable_sort(rows.begin(), rows.end(),
                   [this](const Row& a, const Row& b) { return Before(a, b, sortKey); });
  Render(rows.empty() ? -1 : 0);
}

void TCachePage::SetCacheSizeBitBtnClick() {
  if (cacheBusy || AdminClientInstance == nullptr) return;
  // The sizes are in MB, so 1024 is 1 GB. A larger value is set back to the limit and nothing is
  // sent until the user saves again.
  if (platform::StrToIntDef(S(CacheCapacityEdit), 1000) > 1024) {
    ShowWarningMessage("Cache capacity cannot be more than 1GB due to the engine's RAM cache limit!");
    CacheCapacityEdit->setText("1024");
    return;
  }
  if (platform::StrToIntDef(S(CacheMaxObjectSizeEdit), 1000) > 1024) {
    ShowWarningMessage("Maximum cached object size cannot be more than 1GB due to the engine's RAM cache limit!");
    CacheMaxObjectSizeEdit->setText("1024");
    return;
  }
  QBData request(qbw::SET_CACHE_OPTIONS, true);
  request.SetValue(qbw::cacheMaxObjectSize, S(CacheMaxObjectSizeEdit));
  request.SetValue(qbw::cacheSize, S(CacheCapacityEdit));
  request.SetValue(qbw::diskCacheMaxObjectSize, S(DiskCacheMaxObjectSizeEdit));
  request.SetValue(qbw::diskCacheSize, S(DiskCacheCapacityEdit));
  request.SetValue(qbw::diskCacheFolder, S(DiskCacheFolderEdit));
  BusyHold hold(cacheBusy);
  SendChange(request);
}

void TCachePage::BrowseDiskCacheFolderBitBtnClick() {
  // The edit is passed as the target of the choice; the engine is told of the folder when
  // SetCacheSizeBitBtnClick sends the settings.
  BrowseRemotePathInto(FMainForm->Window(), DiskCacheFolderEdit, false, false);
}

void TCachePage::ClearCacheBitBtnClick() {
  if (!AskYesNoQuestion(FMainForm->Window(),
                        "Do you really want to permanently delete both the RAM and disk caches?",
                        "Really clear cache?")) {
    return;
  }
  // Tested after the question, because a request may have started or the client gone while it was
  // open.
  if (cacheBusy || AdminClientInstance == nullptr) return;
  bool sent = false;
  {
    BusyHold hold(cacheBusy);
    sent = SendChange(QBData(qbw::CLEAR_CACHE, true));
  }
  if (sent) RefreshCacheBitBtnClick();
}

void TCachePage::DeleteSelectedCacheBitBtnClick() {
  if (cacheBusy || AdminClientInstance == nullptr) return;
  if (rows.empty()) {
    ShowWarningMessage("There are no files in the Cache!");
    return;
  }
  const int index = SelectedRow();
  if (index < 0) {
    ShowWarningMessage("You must select a file from the cache view to delete.");
    return;
  }
  BusyHold hold(cacheBusy);
  const Row row = rows[static_cast<size_t>(index)];
  QBData request(qbw::DELETE_CACHE_ENTRY, true);
  request.SetValue(qbw::URL, row.Key);
  // Any type other than exactly "DISK" is sent as "ram".
  request.SetValue(qbw::ramOrDisk, row.Type == "DISK" ? "disk" : "ram");
  std::unique_ptr<QBData> reply;
  // The row goes away only when the engine reports success; otherwise the list stays as it is.
  if (!SendChange(request, reply) || !platform::SameText(reply->GetValue(qbw::result), qbw::True)) {
    return;
  }
  rows.erase(rows.begin() + index);
  // The selection stays at the same index, so repeated deletes walk down the list. Deleting the
  // last of five rows leaves four, and min(4, 3) selects the new last one.
  Render(rows.empty() ? -1 : std::min(index, static_cast<int>(rows.size()) - 1));
  ListViewCache->setFocus();
}

void TCachePage::DeleteRegexCacheBitBtnClick() {
  if (cacheBusy || AdminClientInstance == nullptr) return;
  // The default NameFilter restricts no typing, since a regex needs characters that a name does
  // not. An empty result ends the command without a message.
  const std::string expression = ShowNameForm("Enter Regex as Cache Deletion Criteria", "", false, NameFilter{});
  if (expression.empty()) return;
  int64_t deleted = 0;
  {
    BusyHold hold(cacheBusy);
    QBData request(qbw::DELETE_CACHE_WITH_REGEX, true);
    request.SetValue(qbw::regexList, platform::CommaTextOf(std::vector<std::string>{expression}));
    std::unique_ptr<QBData> reply;
    if (!SendChange(request, reply)) return;
    // A count that cannot be read becomes 0 and is reported as no match.
    deleted = Counter(reply->GetValue(qbw::deletedCount));
  }
  ShowInformationMessage(deleted != 0 ? std::to_string(deleted) +
                                            " files have been matched and deleted from RAM and DISK caches!"
                                      : "No files matched!");
  RefreshCacheBitBtnClick();
  ListViewCache->setFocus();
}

// Warns just for a missing selection. A key without an address gives "" in silence, and both
// callers then do nothing.
std::string TCachePage::SelectedAddress(const std::string& warning) const {
  const int index = SelectedRow();
  if (index < 0) {
    ShowWarningMessage(warning);
    return "";
  }
  return AddressOfKey(rows[static_cast<size_t>(index)].Key);
}

void TCachePage::BrowseCachePopupClick() {
  const std::string address = SelectedAddress("You must select a file from the cache view to browse.");
  if (!address.empty()) OpenWithShell(address);
}

void TCachePage::CopyURLPopupClick() {
  const std::string address = SelectedAddress("You must select a URL from the list view to browse.");
  if (!address.empty()) QApplication::clipboard()->setText(Q(address));
}

}  // namespace zv
