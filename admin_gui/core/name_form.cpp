/*
 * Asks for one line of text in a modal box and keeps the answer for the caller to read afterwards.
 * OK and Enter set FAccepted and then accept; done(), which accepting and rejecting both pass
 * through, turns the flag and the edit's text into the outcome. Key presses in the edit reach
 * eventFilter first, which swallows those that the caller's filter refuses. An accepted empty line
 * and a cancelled box both give "".
 */
#include "admin_gui/core/name_form.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin_gui/core/console_window.h"

namespace zv {

TNameForm::TNameForm(QWidget* owner, const std::string& initial, bool password,
                     const std::string& caption, const std::string& okCaption,
                     const NameFilter& filter)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), FFilter(filter) {
  setObjectName("NameForm");
  setWindowTitle(QString::fromStdString(caption));
  setMinimumWidth(150);
  GroupBox = new QGroupBox(this);
  GroupBox->setObjectName("GroupBox");
  NameEdit = new QLineEdit(GroupBox);
  NameEdit->setObjectName("NameEdit");
  NameEdit->setMaxLength(kMaxTextLength);
  NameEdit->setText(QString::fromStdString(initial));
  if (password) NameEdit->setEchoMode(QLineEdit::Password);
  NameEdit->installEventFilter(this);
  (new QVBoxLayout(GroupBox))->addWidget(NameEdit);
  OKBitBtn = new QPushButton(QString::fromStdString(okCaption), this);
  OKBitBtn->setObjectName("OKBitBtn");
  CloseBitBtn = new QPushButton("&Cancel", this);
  CloseBitBtn->setObjectName("CloseBitBtn");
  connect(OKBitBtn, &QPushButton::clicked, this, &TNameForm::OkButtonClick);
  connect(CloseBitBtn, &QPushButton::clicked, this, &TNameForm::tempCloseBitBtnClick);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBitBtn);
  buttons->addWidget(CloseBitBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(GroupBox);
  layout->addLayout(buttons);
  resize(360, sizeHint().height());
  NoteDialogOpened(this);
}

// After a finished run done() has already made this call; the one here covers a box destroyed
// without having finished.
TNameForm::~TNameForm() { NoteDialogClosed(this); }

void TNameForm::OkButtonClick() {
  // Must come before accept(), which runs done(), where the flag is read.
  FAccepted = true;
  accept();
}

void TNameForm::tempCloseBitBtnClick() {
  FAccepted = false;
  reject();
}

void TNameForm::showEvent(QShowEvent* event) {
  setMinimumWidth(0);
  NameEdit->setFocus();
  QDialog::showEvent(event);
}

void TNameForm::done(int result) {
  FOutcome = FAccepted ? NameEdit->text().toStdString() : "";
  NoteDialogClosed(this);
  QDialog::done(result);
}

// Returning true swallows the key; returning false hands it on to the edit line.
bool TNameForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched != NameEdit || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    FAccepted = true;
    accept();
    return true;
  }
  if (key->key() == Qt::Key_Escape) return false;  // the dialog's cancel
  // Copy and paste are tested ahead of the key's text because they have filter codes of their own.
  if (key->matches(QKeySequence::Copy)) return !NameKeyAllowed(kKeyCopy, FFilter);
  if (key->matches(QKeySequence::Paste)) return !NameKeyAllowed(kKeyPaste, FFilter);
  int code = 0;
  if (key->key() == Qt::Key_Backspace) {
    code = kKeyBackspace;
  } else if (key->text().isEmpty()) {
    return false;  // caret movement types nothing
  } else {
    const char16_t c = key->text().at(0).unicode();
    code = c < 128 ? static_cast<int>(c) : -1;  // letters outside ASCII never pass a filter
  }
  // An "é" (233) becomes -1, so it is swallowed when the filter restricts and typed when it does
  // not.
  return code < 0 ? FFilter.Restrict : !NameKeyAllowed(code, FFilter);
}

}  // namespace zv
