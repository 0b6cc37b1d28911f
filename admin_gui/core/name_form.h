// TNameForm: the program's one-line input box (name, password, URL rule ...) with its per-use
// key filter. Opened only through ShowNameForm, for one modal run.
#pragma once

#include <QDialog>

#include <string>

#include "admin_gui/client/gui_utils.h"

class QLineEdit;
class QGroupBox;
class QPushButton;

namespace zv {

class TNameForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxTextLength = 200;

  TNameForm(QWidget* owner, const std::string& initial, bool password, const std::string& caption,
            const std::string& okCaption, const NameFilter& filter);
  ~TNameForm() override;

  // The edit line's text when accepted (OK or Enter), else "".
  std::string Outcome() const { return FOutcome; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void OkButtonClick();
  void tempCloseBitBtnClick();

  NameFilter FFilter;
  bool FAccepted = false;
  std::string FOutcome;
  QGroupBox* GroupBox;
  QLineEdit* NameEdit = nullptr;
  QPushButton* OKBitBtn;
  QPushButton* CloseBitBtn;
};

}  // namespace zv
