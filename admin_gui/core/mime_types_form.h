// TImportExportMIMETypesForm: edits one group of MIME types (the key of a compression or cache
// table row: types each followed by one blank) as lines, and saves the lines to or loads them
// from a local text file. It talks to no engine; it changes only the caller's text, on
// "&Apply && Save".
#pragma once

#include <QDialog>

#include <string>

class QPlainTextEdit;
class QPushButton;

namespace zv {

class TImportExportMIMETypesForm : public QDialog {
  Q_OBJECT
 public:
  TImportExportMIMETypesForm(QWidget* owner, std::string& typeList);

  void ApplySaveMIMETypessBitBtnClick();
  void SaveToFileBitBtnClick();
  void LoadFromFileBitBtnClick();

  QPlainTextEdit* Memo;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::string& FTypeList;
};

// The lines of a type list text ("text/html text/css " -> two lines); empty pieces skipped.
QStringList MIMETypeLines(const std::string& typeList);
// Lines back to a type list text: each line followed by one blank.
std::string MIMETypeListOf(const QStringList& lines);

}  // namespace zv
