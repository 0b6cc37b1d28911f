// The content proxy's Filter page: target domains and countries (access_lists.h), URL and page
// keywords, the header filter with its presets, and the hours the filters apply. Every save
// runs the frame's restart step with its questions.
//
// GUI thread only; every request goes through AdminClient::SendRequest.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

#include "admin_gui/proxy_pages/firewall_page.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QTableWidget;
class QTabWidget;

namespace zv {

class ProxyFrame;
class TAccessListPage;

// One schedule edit's text as it is sent: an hour outside 0..23 (or not a number) becomes "9"
// for the start and "18" for the end, a minute outside 0..59 (or not a number) "00"; a value in
// range stays as typed.
std::string CorrectScheduleText(const std::string& text, bool hour, bool start);

// One line a header preset adds.
struct PresetLine {
  bool Request;  // request editor, else response editor
  const char* Name;
  const char* Value;
};
// The items of the preset choice, in its (sorted) order; item 0 is "All".
const QStringList& HeaderPresetItems();
// The lines of one item ("All": every item's lines in item order).
std::vector<PresetLine> HeaderPresetLines(int item);
// Appends the line unless a row holds the same name and value in any letter case.
void AddPresetLine(std::vector<KeyValueRow>& rows, const KeyValueRow& line);

class TContentFilterPage : public QObject {
  Q_OBJECT
 public:
  TContentFilterPage(ProxyFrame& frame, QWidget* sheet, std::function<void()> restart);

  void TabSheetFilterHTTPShow();
  void TabSheetFilterContentShow();
  void ApplyContentFilterBitBtnClick();
  void TabSheetFilterHeaderShow();
  void HeaderFilterPresetComboBoxChange();
  void SaveAndRestartHeaderFilterBitBtnClick();
  void SaveAndRestartScheduleBitBtnClick();
  void EnableFilterScheduleCheckBoxClick();

  QTabWidget* FilterPageControl;
  TAccessListPage* DomainFilter;
  TAccessListPage* CountryFilter;
  QCheckBox* URLFilterEnabledCheckBox;
  QLineEdit* URLFilterKeywordsEdit;
  QCheckBox* ContentFilterEnabledCheckBox;
  QLineEdit* ContentFilterKeywordsEdit;
  QTableWidget* ValueListEditorFilterRequestHeader;
  QTableWidget* ValueListEditorFilterResponseHeader;
  QComboBox* HeaderFilterPresetComboBox;
  QCheckBox* EnableFilterScheduleCheckBox;
  QGroupBox* FilterScheduleGroupBox;
  QLineEdit* ScheduleStartHoursEdit;
  QLineEdit* ScheduleStartMinsEdit;
  QLineEdit* ScheduleEndHoursEdit;
  QLineEdit* ScheduleEndMinsEdit;
  QCheckBox* ScheduleOnlyWeekdaysCheckBox;

 private:
  void ShowSubPage(int index);
  void LoadSchedule();
  void AddLine(QTableWidget* editor);
  void DeleteLine(QTableWidget* editor);

  ProxyFrame& FFrame;
  std::function<void()> FRestart;
};

}  // namespace zv
