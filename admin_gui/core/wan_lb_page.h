// TWANLBPage: the "WAN Load Balancer" tab. Which WAN adapter addresses share outgoing traffic
// and with what weight (a bandwidth in kBps); the whole assignment list is sent at once. The
// tab also shows the NAT driver's traffic counters.
//
// An assignment travels as "adapter name*address*bandwidth". Single-threaded.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;

namespace zv {

class ConsoleWindow;

class TWANLBPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxBandwidthLength = 8;

  TWANLBPage(ConsoleWindow* mainForm, QWidget* sheet);

  // The tab became active: the assignments and the adapters from the engine.
  void LoadWANLBPage();
  // "Transferred: ..." from the driver's counters.
  void RefreshNATCounters();

  // Handlers (public so tests drive them as the desktop would).
  void WANAdaptersListBoxClick();
  void AssignWANLBAdapterIPBitBtnClick();
  void RemoveWANLBAdapterIPBitBtnClick();
  void SaveAndApplyWANLBSettingsBitBtnClick();

  QLabel* WANLBDriverStatusLabel;
  QLabel* CounterLabel;
  QWidget* PanelWANLB;
  QListWidget* WANAdaptersListBox;
  QListWidget* WANIPListBox;
  QLineEdit* WANLBBWEdit;
  QPushButton* AssignWANLBAdapterIPBitBtn;
  QTreeWidget* WANLBListView;
  QPushButton* RemoveWANLBAdapterIPBitBtn;
  QPushButton* SaveAndApplyWANLBSettingsBitBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ConsoleWindow* FMainForm;
};

}  // namespace zv
