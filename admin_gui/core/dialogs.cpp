/*
 * Shows the console's boxes and file dialogs, opens links, and helps pages with log views and
 * edits. The boxes, the file dialog and the link opener go through Dialogs(), which hands out the
 * seam set last by SetDialogSeam or the built-in one. The box functions are modal: they return
 * once the user has answered, while the event loop keeps running timers. MessageBoxOpen is the
 * shared state that tells such timers a box is up.
 */
#include "admin_gui/core/dialogs.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/name_form.h"
#include "platform/vcl/string_list.h"

namespace zv {

bool MessageBoxOpen = false;

namespace {

DialogSeam FDefaultSeam;
// Not null at any time: it starts at the static default and SetDialogSeam turns nullptr back into
// it, so Dialogs() may dereference it unchecked.
DialogSeam* FSeam = &FDefaultSeam;

// Raises the open flag for the life of one box.
class BoxOpenHold {
 public:
  BoxOpenHold() { MessageBoxOpen = true; }
  ~BoxOpenHold() { MessageBoxOpen = false; }
};

int ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text,
            QMessageBox::StandardButtons buttons, QWidget* owner = nullptr) {
  QMessageBox box(icon, caption, text, buttons, owner);
  // Box texts are plain: many carry what the engine answered, and markup in them must not
  // format the box or put a link in it.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.raise();
  box.activateWindow();
  return box.exec();
}

}  // namespace

void DialogSeam::Warning(const QString& caption, const QString& text) {
  ShowBox(QMessageBox::Warning, caption, text, QMessageBox::Ok);
}

void DialogSeam::Information(const QString& caption, const QString& text) {
  ShowBox(QMessageBox::Information, caption, text, QMessageBox::Ok);
}

// Escape or the close button counts as No, because Qt takes the single button with the No role as
// the escape button, so the comparison with Yes yields false.
bool DialogSeam::AskYesNo(QWidget* owner, const QString& caption, const QString& text) {
  return ShowBox(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner) ==
         QMessageBox::Yes;
}

bool DialogSeam::OpenUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool DialogSeam::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void DialogSeam::RunStartupWindow(QDialog* window) { window->exec(); }

QString DialogSeam::ChooseLocalFile(QWidget* owner, const LocalFileQuestion& question) {
  QFileDialog dialog(owner, question.Title, QDir::homePath(), question.Filter);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(question.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(question.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!question.DefaultSuffix.isEmpty()) dialog.setDefaultSuffix(question.DefaultSuffix);
  if (question.ShowHidden) dialog.setFilter(dialog.filter() | QDir::Hidden);
  if (!question.SuggestedName.isEmpty()) dialog.selectFile(question.SuggestedName);
  if (dialog.exec() != QDialog::Accepted) return {};
  // value(0) gives an empty string if the list is empty, the same answer as a cancelled dialog.
  return dialog.selectedFiles().value(0);
}

DialogSeam& Dialogs() { return *FSeam; }

void SetDialogSeam(DialogSeam* seam) { FSeam = seam != nullptr ? seam : &FDefaultSeam; }

void ShowWarningMessage(const std::string& text, bool errorCaption) {
  if (errorCaption) {
    Dialogs().Warning("Error", Q(text));
    return;
  }
  // Lives until the function returns, so the flag drops after the box has closed.
  BoxOpenHold hold;
  Dialogs().Warning(Q(kGuiTitlePrefix), Q(text));
}

void ShowInformationMessage(const std::string& text) {
  BoxOpenHold hold;
  Dialogs().Information(Q(kGuiTitlePrefix), Q(text));
}

bool AskYesNoQuestion(QWidget* owner, const std::string& text, const std::string& caption) {
  BoxOpenHold hold;
  return Dialogs().AskYesNo(owner, Q(caption), Q(text));
}

bool OpenWithShell(const std::string& target) {
  const QUrl url(Q(target), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool allowed =
      url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto");
  if (allowed && Dialogs().OpenUrl(url)) return true;
  ShowWarningMessage(
      "Could not spawn the web browser or email client, sorry. Please go to manually: " + target);
  return false;
}

QString AskLocalFile(QWidget* owner, const LocalFileQuestion& question) {
  return Dialogs().ChooseLocalFile(owner, question);
}

LocalFileQuestion TextFileQuestion(const QString& title, bool save, const QString& suggestedName) {
  LocalFileQuestion question;
  question.Title = title;
  question.Save = save;
  question.Filter = "Text files (*.txt *.TXT)";
  question.SuggestedName = suggestedName;
  question.DefaultSuffix = "txt";
  return question;
}

std::string ShowNameForm(const std::string& caption, const std::string& initial, bool password,
                         const NameFilter& filter) {
  TNameForm form(nullptr, initial, password, caption, "&Ok", filter);
  form.exec();
  return form.Outcome();
}

void AppendLogLines(const std::string& commaText, QTextEdit* view) {
  if (commaText.empty()) return;
  for (const std::string& line : platform::ParseCommaText(commaText)) {
    QTextDocument* doc = view->document();
    // Trimming comes before adding: a view of 1001 blocks falls to 1000, then the new line brings
    // it back to 1001. The selection is stretched to the start of the next block so that the
    // paragraph break goes too; otherwise an empty first line would remain.
    if (doc->blockCount() > 1000) {
      QTextCursor first(doc->firstBlock());
      first.select(QTextCursor::BlockUnderCursor);
      first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
      first.removeSelectedText();
    }
    if (line.empty()) continue;
    QColor colour = Qt::darkGreen;
    if (line[0] == '>' || line[0] == '<') colour = Qt::blue;
    if (line[0] == '!') colour = Qt::red;
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(colour);
    // The view ends with an empty line, as after each CR LF.
    end.insertText(Q(line), format);
    end.insertBlock();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  }
  QTextCursor cursor = view->textCursor();
  cursor.clearSelection();
  view->setTextCursor(cursor);
}

bool FilterNumericKey(QLineEdit* edit, QKeyEvent* event, int maxLength) {
  int key = 0;
  // Backspace is tested first because its event may carry a control character as text. A text of
  // several characters leaves key at 0 and is judged as that code.
  if (event->key() == Qt::Key_Backspace) {
    key = kKeyBackspace;
  } else if (event->text().size() == 1) {
    key = event->text().at(0).unicode();
  } else if (event->text().isEmpty()) {
    return true;  // moving the caret types nothing
  }
  return AcceptsNumericKey(key, static_cast<size_t>(edit->text().size()), edit->hasSelectedText(),
                           static_cast<size_t>(maxLength));
}

void FitEditToText(QLineEdit* edit, const QString& longest) {
  const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
  const QMargins margins = edit->textMargins();
  // The edit draws its text 2 pixels inside its contents on each side; one more for the caret.
  const int need = edit->fontMetrics().horizontalAdvance(longest) + 2 * frame + margins.left() +
                   margins.right() + 2 * 2 + 1;
  // Raises the minimum but does not lower it. With a text 90 pixels wide, a frame of 1 and no
  // margins, need is 90 + 2 + 4 + 1 = 97.
  edit->setMinimumWidth(std::max(edit->minimumWidth(), need));
}

void FitEditToDigits(QLineEdit* edit, int maxLength) {
  // Lengths past any number a field holds mean "no limit": nothing to fit.
  if (maxLength <= 0 || maxLength > 20) return;
  // Digits may differ in width, so the widest one stands for them all; maxLength 5 with "0" widest
  // measures "00000".
  QChar widest('0');
  for (char digit = '1'; digit <= '9'; ++digit) {
    if (edit->fontMetrics().horizontalAdvance(QChar(digit)) > edit->fontMetrics().horizontalAdvance(widest)) {
      widest = QChar(digit);
    }
  }
  FitEditToText(edit, QString(maxLength, widest));
}

// setWidget gives the page to the scroll area, whatever parent it had, and the page can be passed
// from within its own constructor, before it has a layout. The sheet must have no layout yet,
// since one is installed here.
void PlaceOnSheet(QWidget* page, QWidget* sheet) {
  auto* scroll = new QScrollArea(sheet);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the page grow with the sheet; scroll bars appear once the sheet is smaller than the
  // page's minimum size.
  scroll->setWidgetResizable(true);
  scroll->setWidget(page);
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

}  // namespace zv
