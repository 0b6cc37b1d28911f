// TDynamicDNSPage: the "Dynamic DNS" tab. The domains the engine's dynamic-DNS updater keeps
// current, each with its provider account and address source, and the updater's status lines
// of the current domain (only lines not shown yet are fetched).
//
// Page state: the current domain (whose settings the provider controls show and save), the
// pending domain (added, its settings not saved yet) and the list-update guard, raised while
// the page itself changes the list so that no change handler acts on it.
// Single-threaded.
#pragma once

#include <QWidget>

#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTextEdit;

namespace zv {

class ConsoleWindow;

class TDynamicDNSPage : public QWidget {
  Q_OBJECT
 public:
  // Provider numbers as the engine stores them.
  enum Provider { DynDNS = 0, NoIP = 1, TZO = 2 };
  // Addresses TZO refuses: the "0.0.0.0" and "127.0.0.1" texts and texts of the private ranges
  // as the provider lists them ("192.168.", "172.16.", "10.").
  static bool IsLANAddressText(const std::string& address);

  TDynamicDNSPage(ConsoleWindow* mainForm, QWidget* sheet);

  // The tab became active: the list, then the current domain's new status lines.
  void TabSheetDynamicDNSShow();
  void RefreshDynamicDNSStatus();
  // The connection is (re)initialised: no domain is current.
  void ResetCurrentDomain() { currentDomain.clear(); }

  // Handlers (public so tests drive them as the desktop would).
  void AddDynDNSDomainButtonClick();
  void RemoveDynDNSDomainButtonClick();
  void AutoDetectWANIPCheckboxClick();
  void SaveDNSBtnClick();

  QPushButton* AddDynDNSDomainButton;
  QPushButton* RemoveDynDNSDomainButton;
  QListWidget* DynamicDNSDomainsListView;
  QLabel* CurrentDynDNSDomainLabel;
  QComboBox* DynamicDNSTypeComboBox;
  QLineEdit* UserName;
  QLineEdit* Password;
  QCheckBox* AutoDetectWANIPCheckbox;
  QLineEdit* ManualDynDNSIPEdit;
  QPushButton* SaveDNSBtn;
  QPushButton* RefreshDynamicDNSStatusBitBtn;
  QTextEdit* DynDNSStatus;

  std::string currentDomain;
  std::string pendingDomain;
  bool pendingExists = false;
  bool listGuard = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnCurrentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
  // Makes `name` the current domain and, unless one is pending, loads its settings.
  void DynamicDNSDomainsListViewChange(const std::string& name);
  // Asks whether the pending domain may go; Yes deletes it in the engine and in the list.
  // True when it is gone.
  bool DropPendingDomain();
  void RemoveItemNamed(const std::string& name);
  void EnableProviderControls(bool enabled, bool manualIP);

  ConsoleWindow* FMainForm;
  QLabel *UserNameLabel, *PasswordLabel, *ProviderLabel, *ManualIPLabel;
};

}  // namespace zv
