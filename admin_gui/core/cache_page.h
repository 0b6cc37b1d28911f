// TCachePage: the "Cache" tab. The engine's shared cache: its four size limits and disk folder,
// the list of cached objects with their counters (sortable by any column, either direction),
// and deleting objects one at a time, by regular expression or all at once; the selected
// object's address can be opened in the browser or copied.
//
// Single-threaded. `cacheBusy` is raised while one of the page's own cache commands runs.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace zv {

class ConsoleWindow;

class TCachePage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxListedObjects = 10000;

  // One cached object as the engine lists it.
  struct Row {
    std::string Key, Size, Writes, Hits, Checks, Type;
  };
  // The sort value of a size text ("12KB", "1.50MB"): kilobytes times 1024 for the unit.
  static int64_t SizeValue(const std::string& text);
  // Orders two rows for the sort key (|key| the column 1..6; positive: greater first).
  static bool Before(const Row& a, const Row& b, int key);
  // The address of a cache key ("" when the key names none).
  static std::string AddressOfKey(const std::string& key);

  TCachePage(ConsoleWindow* mainForm, QWidget* sheet);

  // The tab became active: options, then the list.
  void LoadTab();
  // The main window's timer: a refresh while the page is shown and "Auto Refresh Stats" is on.
  void TimerRefresh();

  // Handlers (public so tests drive them as the desktop would).
  void RefreshCacheBitBtnClick();
  void ListViewCacheColumnClick(int column);
  void SetCacheSizeBitBtnClick();
  void BrowseDiskCacheFolderBitBtnClick();
  void ClearCacheBitBtnClick();
  void DeleteSelectedCacheBitBtnClick();
  void DeleteRegexCacheBitBtnClick();
  void BrowseCachePopupClick();
  void CopyURLPopupClick();

  QLineEdit* CacheCapacityEdit;
  QLineEdit* CacheMaxObjectSizeEdit;
  QLineEdit* DiskCacheCapacityEdit;
  QLineEdit* DiskCacheMaxObjectSizeEdit;
  QLineEdit* DiskCacheFolderEdit;
  QCheckBox* AutoRefreshCheckBox;
  QTreeWidget* ListViewCache = nullptr;
  QLabel *RAMCountPanel, *DiskCountPanel, *RAMUsedPanel, *DiskUsedPanel, *RAMHitRatePanel,
      *DiskHitRatePanel, *CacheSizePanel;
  int sortKey = -1;
  bool cacheBusy = false;
  std::vector<Row> rows;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Render(int selected);
  int SelectedRow() const;
  // The selected object's address; with none selected the warning is shown and "" returned.
  std::string SelectedAddress(const std::string& warning) const;

  ConsoleWindow* FMainForm;
};

}  // namespace zv
