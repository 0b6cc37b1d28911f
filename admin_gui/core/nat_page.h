// TNPATPage: the "NPAT" tab. The engine's address translation: NAT on or off for one LAN
// adapter and the addresses of it that take part, a DNS relay, the ordered port-forwarding
// rules and the NAT log. One command loads the tab; each of its three groups is sent back with
// its own command. TPATRulePropertiesForm edits one rule.
//
// A rule travels as "listening IP*listening port(s)*internal IP*internal port(s)*protocol*count",
// the rules as the comma text of these in priority order. Single-threaded.
#pragma once

#include <QDialog>
#include <QWidget>

#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace zv {

class ConsoleWindow;

// One port-forwarding rule as the list shows it.
struct PATRule {
  std::string ListenIP, ListenPorts, InternalIP, InternalPorts;
  int Protocol = 0;  // 0 TCP, 1 UDP, 2 BOTH
  int Count = 0;     // the number of ports the rule covers

  static const char* ProtocolName(int protocol);
  // The rule text; and its reading (a missing or non-numeric count is 1).
  std::string Text() const;
  static PATRule Parse(const std::string& text);
  // Whether the five shown values are equal (the count is not compared).
  bool SameShown(const PATRule& other) const;
};

class TPATRulePropertiesForm : public QDialog {
  Q_OBJECT
 public:
  // Shows `rule`'s four texts and protocol; on "&Set" writes them, with the derived port count,
  // back into `rule` and raises `accepted`.
  TPATRulePropertiesForm(QWidget* owner, PATRule& rule, bool& accepted);

  // The ports a rule of these texts covers: 1 unless the listening text is a range, else the
  // range's length; nothing when the two ranges' lengths differ (or a range has no end).
  static std::optional<int> PortCount(const std::string& listenPorts, const std::string& internalPorts);

  void SetBitBtnClick();
  void CancelBitBtnClick();

  QLineEdit *InboundIPEdit, *InboundPortEdit, *InternalIPEdit, *InternalPortEdit;
  QComboBox* ProtocolComboBox;
  QPushButton *SetBitBtn, *CancelBitBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PATRule& FRule;
  bool& FAccepted;
};

class TNPATPage : public QWidget {
  Q_OBJECT
 public:
  // The list refuses a rule beyond this many (the check is "more than", so one more fits).
  static constexpr int kMaxPATRules = 4000;

  TNPATPage(ConsoleWindow* mainForm, QWidget* sheet);

  // The tab became active: everything from GET_NPAT_SETTINGS.
  void LoadNPATPage();

  // Handlers (public so tests drive them as the desktop would).
  void LANAdaptersListBoxClick(bool emptyFirst);
  void EnableNPATCheckBoxClick();
  void SaveAndRestartNATBitBtnClick();
  void AddPATRuleBitBtnClick();
  void EditPATRuleBitBtnClick();
  void ListViewPATDblClick();
  void RemovePATRuleBitBtnClick();
  void PATUpSpeedButtonClick();
  void PATDownSpeedButtonClick();
  void SaveAndRestartPATBitBtnClick();
  void EnableFileLogsCheckBoxClick();
  void BrowseLogFileBitBtnClick();
  void LogSettingsApplySaveBitBtnClick();

  // The rules as the list holds them, in order.
  std::vector<PATRule> Rules() const;
  void AddRuleRow(const PATRule& rule, int at = -1);

  QLabel* DriverStatusLabel;
  QTabWidget* PageControlNPAT;
  QCheckBox* EnableNPATCheckBox;
  QListWidget* LANAdaptersListBox;
  QListWidget* LANIPCheckBoxList;
  QLineEdit* NATDNSIPEdit = nullptr;
  QPushButton* SaveAndRestartNATBitBtn;
  QTreeWidget* ListViewPAT;
  QPushButton *PATUpSpeedButton, *PATDownSpeedButton, *AddPATRuleBitBtn, *EditPATRuleBitBtn,
      *RemovePATRuleBitBtn, *SaveAndRestartPATBitBtn;
  QCheckBox* EnableFileLogsCheckBox;
  QGroupBox* LogFileGroupBox;
  QLineEdit *LogFileEdit, *LogFileRotationDateDayEdit, *LogFileRotationDateHourEdit;
  QPushButton *BrowseLogFileBitBtn, *LogSettingsApplySaveBitBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The rule dialog on `rule`; true when it was accepted.
  bool RunRuleDialog(PATRule& rule);
  // The row other than `except` that shows the same five values, or nullptr.
  QTreeWidgetItem* SameRule(const PATRule& rule, const QTreeWidgetItem* except) const;
  static PATRule RuleOfRow(const QTreeWidgetItem* item);
  static void ShowRule(QTreeWidgetItem* item, const PATRule& rule);
  void MoveSelected(int step);

  ConsoleWindow* FMainForm;
  QLabel *RotateEveryLabel, *DaysLabel, *HoursLabel;
};

}  // namespace zv
