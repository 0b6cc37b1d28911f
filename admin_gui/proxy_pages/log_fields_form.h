// TLogFieldsForm: the check list of the 22 fields a W3C extended log writes, converted to and
// from the protocol's logFieldsString (one "true"/"false" word per field, in the engine's field
// order). The Log page loads and saves the string; the form only reports whether it was applied.
#pragma once

#include <QDialog>

#include <string>

class QListWidget;
class QPushButton;

namespace zv {

class TLogFieldsForm : public QDialog {
  Q_OBJECT
 public:
  explicit TLogFieldsForm(QWidget* owner);
  ~TLogFieldsForm() override;

  // Ticks item i when word i is exactly "true", unticks it otherwise; words past the 22nd are
  // ignored, items past the last word keep their state.
  void SetLogFieldsString(const std::string& fields);
  // 22 words, "true" for a ticked item.
  std::string GetLogFieldsString() const;
  bool Applied() const { return FApplied; }

  void ClearBitBtnClick();
  void AllBitBtnClick();
  void ApplySaveButtonClick();
  void CancelButtonClick();
  void done(int result) override;

  QListWidget* LogFieldsCheckBoxList;

 private:
  void Unregister();
  bool FApplied = false;
};

}  // namespace zv
