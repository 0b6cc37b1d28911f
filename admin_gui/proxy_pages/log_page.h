// The Log page of both frames: the engine's in-memory screen log (refreshed by the main
// window's timer while visible) and the log settings: format, file logging with path and
// rotation, screen logging and the W3C fields. The reverse proxy keeps logs per URL rule (the
// rule list on the left; the rule chosen is the frame's log rule), has an error log beside
// the general one, and a list of client addresses that are never logged.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

#include "admin_gui/proxy_pages/frame_page.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTreeWidget;

namespace zv {

// The message of the log-name check.
inline constexpr const char* kBadLogNameText =
    "Log file names cannot contain any of the following characters:  : * < > | ?";

class TLogPage : public FramePage {
  Q_OBJECT
 public:
  explicit TLogPage(ProxyFrameCommon& frame);

  void PageShow() override { TabSheetLogHTTPShow(); }
  void RefreshPage(bool includeServerLists) override;
  void TabSheetLogHTTPShow();
  void DomainsListViewChange();
  void LogSplitterMoved();
  void LoadLogSettings();
  void LogFormatComboboxChange();
  void LogDisplayModeComboBoxChange();
  void RefreshScreenLog();
  void LogSettingsApplySaveBitBtnClick();
  void ClearLogViewBitBtnClick();
  void CopyLogViewToClipboardBitBtnClick();
  void W3CLogFieldsBitButtonClick();
  void LoggingExceptedIPsBitBtnClick();

  // Reverse proxy only (null in the content proxy's page).
  QTreeWidget* DomainsListView = nullptr;  // one column, "URL Rule", no header
  QSplitter* LogSplitter = nullptr;
  QLabel* CurrentDomainPanel = nullptr;
  QComboBox* LogDisplayModeComboBox = nullptr;
  QGroupBox* ErrorLogFileGroupBox = nullptr;
  QLineEdit* ErrorLogFileEdit = nullptr;
  QLineEdit* ErrorLogFileRotationDateDayEdit = nullptr;
  QLineEdit* ErrorLogFileRotationDateHourEdit = nullptr;
  QCheckBox* EnableErrorFileLogsCheckBox = nullptr;
  QCheckBox* EnableErrorScreenLogsCheckBox = nullptr;
  QPushButton* LoggingExceptedIPsBitBtn = nullptr;
  // Both pages (the content proxy's object names differ, as its form has them).
  QComboBox* LogFormatCombobox;
  QCheckBox* EnableFileLogsCheckBox;
  QCheckBox* EnableScreenLogsCheckBox;
  QGroupBox* LogFileGroupBox;
  QLineEdit* LogFileEdit;
  QLineEdit* LogFileRotationDateDayEdit;
  QLineEdit* LogFileRotationDateHourEdit;
  QPushButton* W3CLogFieldsBitButton;
  QPushButton* LogSettingsApplySaveBitBtn;
  QPushButton* ClearLogViewBitBtn;
  QPushButton* CopyLogViewToClipboardBitBtn;
  QTextEdit* HTTPServerRichEdit;

 private:
  bool Reverse() const;
  bool ErrorView() const;
  // The rule as the page's requests carry it (reverse proxy only).
  std::unique_ptr<QBData> LogRequest(std::string_view reverseType, std::string_view contentType) const;
  QGroupBox* FileGroup(const char* name, const char* caption, QLineEdit*& path, const char* pathName,
                       const char* pathHint, const char* browseName, const char* browseHint,
                       QLineEdit*& day, const char* dayName, QLineEdit*& hour, const char* hourName);

  bool FFilling = false;
  int64_t FGeneralStamp = 0;
  int64_t FErrorStamp = 0;
};

// The listener's client addresses whose requests are never logged, one per line.
class TImportExportLogExceptionsForm : public QDialog {
  Q_OBJECT
 public:
  TImportExportLogExceptionsForm(QWidget* owner, const std::string& listenerName);

  void ApplySaveUsersBitBtnClick();

  QPlainTextEdit* Memo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::string FListenerName;
};

}  // namespace zv
