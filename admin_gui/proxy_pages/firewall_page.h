// The Firewall page of both frames: the firewall mode (TCP or NDIS, the listener's SYN-flood
// protection), the "DDoS" sub-page with the guard's thresholds and its excepted-address dialog,
// the "SYN Flood" sub-page with the half-open connection thresholds, and the client lists
// "IP", "Domain" and "Country" (access_lists.h). Every sub-page reloads when shown; the saves
// act at once in the engine, no listener is restarted.
//
// GUI thread only; every request goes through AdminClient::SendRequest.
#pragma once

#include <QDialog>
#include <QObject>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;

namespace zv {

class ProxyFrame;
class TAccessListPage;

// One row of a key/value editor: key and value.
using KeyValueRow = std::pair<std::string, std::string>;
// The SYN thresholds of the editor rows: per row the key, "*" and the value of the first row
// with that key; the entries as a comma text.
std::string ComposeSYNSettings(const std::vector<KeyValueRow>& rows);
// One SYN entry as a row: the text before the first "*" and the rest; without "*" the whole
// entry is both.
KeyValueRow SplitSYNEntry(const std::string& entry);

// The rows of a two-column editor, and filling it.
std::vector<KeyValueRow> EditorRows(const QTableWidget* editor);
void SetEditorRows(QTableWidget* editor, const std::vector<KeyValueRow>& rows);
// A key/value editor whose rows the user adds (Insert) and deletes (Ctrl+Delete).
QTableWidget* NewKeyValueEditor(const char* name, const QString& keyTitle,
                                const QString& valueTitle);

class TFirewallPage : public QObject {
  Q_OBJECT
 public:
  TFirewallPage(ProxyFrame& frame, QWidget* sheet);

  void TabSheetFirewallHTTPShow();
  void FirewallModeComboBoxChange();
  void DDoSFirewallTabSheetShow();
  void SaveAndApplyDDoSFirewallBitBtnClick();
  void DDoSExcludedIPsBitBtnClick();
  void SYNFirewallTabSheetShow();
  void SaveAndApplySYNSettingsBitBtnClick();

  QComboBox* FirewallModeComboBox;
  QTabWidget* FirewallPageControl;
  QCheckBox* EnableDDoSFirewallCheckBox;
  QCheckBox* DDoSIgnoreQueryStringCheckBox;
  std::vector<QLineEdit*> DDoSEdits;  // in the order of the field table
  QTableWidget* ValueListEditorSYN;
  TAccessListPage* IPList;
  TAccessListPage* DomainList;
  TAccessListPage* CountryList;

 private:
  bool Reverse() const;
  void ShowSubPage(int index);
  // Sets the mode box from the engine; false when the request failed.
  bool LoadMode();

  ProxyFrame& FFrame;
};

// The DDoS guard's excepted client addresses, one per memo line.
class TImportExportDDoSExceptionsForm : public QDialog {
  Q_OBJECT
 public:
  TImportExportDDoSExceptionsForm(QWidget* owner, bool contentProxy, std::string listenerName);

  void FormShow();
  void ApplySaveUsersBitBtnClick();

  QPlainTextEdit* Memo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool FContentProxy;
  std::string FListenerName;
};

}  // namespace zv
