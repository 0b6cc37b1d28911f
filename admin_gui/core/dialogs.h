// The console's message boxes, local file dialogs, input box call, link opener and tray test,
// each through one seam (DialogSeam) that tests replace to answer or record; plus the log-view appender and the
// numeric key filter of the edits.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "admin_gui/client/gui_utils.h"

class QDialog;
class QWidget;
class QLineEdit;
class QKeyEvent;
class QTextEdit;
class QUrl;

namespace zv {

// A question for a file on the administrator's own computer.
struct LocalFileQuestion {
  QString Title;
  bool Save = false;  // a name to write (the file may be new), else an existing file to read
  QString Filter;     // the dialog's name filter, for example "Text files (*.txt *.TXT)"
  QString SuggestedName;
  QString DefaultSuffix;    // added to a typed name that has none
  bool ShowHidden = false;  // hidden files listed too
};

// What the windows ask of the desktop. The default shows application-modal QMessageBoxes,
// opens links with QDesktopServices and asks QSystemTrayIcon whether a tray exists.
class DialogSeam {
 public:
  virtual ~DialogSeam() = default;
  virtual void Warning(const QString& caption, const QString& text);
  virtual void Information(const QString& caption, const QString& text);
  virtual bool AskYesNo(QWidget* owner, const QString& caption, const QString& text);
  virtual bool OpenUrl(const QUrl& url);
  virtual bool TrayAvailable();
  // Runs a window the console opens by itself after login (the tips) modally.
  virtual void RunStartupWindow(QDialog* window);
  // The file chosen in a modal file dialog, "" when cancelled. The default shows Qt's own
  // dialog (the same on every desktop), starting in the home folder.
  virtual QString ChooseLocalFile(QWidget* owner, const LocalFileQuestion& question);
};

DialogSeam& Dialogs();
// Replaces the seam (nullptr restores the default); the caller keeps ownership.
void SetDialogSeam(DialogSeam* seam);

// True while a box of ShowWarningMessage (title caption), ShowInformationMessage or
// AskYesNoQuestion is open; the main window's timer sends nothing meanwhile.
extern bool MessageBoxOpen;

// Warning box; caption "Error" with `errorCaption` (the open flag then stays as it is), else the
// title prefix.
void ShowWarningMessage(const std::string& text, bool errorCaption = false);
void ShowInformationMessage(const std::string& text);
// True for Yes.
bool AskYesNoQuestion(QWidget* owner, const std::string& text, const std::string& caption);
// Opens http, https and mailto targets; any other target, or a failure, shows the Part's text.
bool OpenWithShell(const std::string& target);
// The local file the administrator picks for `question` (see DialogSeam::ChooseLocalFile).
QString AskLocalFile(QWidget* owner, const LocalFileQuestion& question);
// The question for a text file of the list import and export dialogs: "*.txt" files listed,
// ".txt" added to a name typed without a suffix.
LocalFileQuestion TextFileQuestion(const QString& title, bool save, const QString& suggestedName);
// The one-line input box; the text when confirmed, else "".
std::string ShowNameForm(const std::string& caption, const std::string& initial, bool password,
                         const NameFilter& filter);
// Appends the comma text's lines to the view, coloured by their first character, keeping at
// most 1001 lines.
void AppendLogLines(const std::string& commaText, QTextEdit* view);
// Fills a fixed tab's sheet with its page inside a scroll box, so the page never makes the main
// window larger than the user set it.
void PlaceOnSheet(QWidget* page, QWidget* sheet);
// Key filter of the port and number edits: true when the key event may reach the edit.
bool FilterNumericKey(QLineEdit* edit, QKeyEvent* event, int maxLength);
// Keeps the edit at least wide enough to show `longest` whole in its font, however tight its
// layout gets (a layout short of room otherwise squeezes edits below their own size).
void FitEditToText(QLineEdit* edit, const QString& longest);
// The same for the longest value a numeric key filter of `maxLength` lets in.
void FitEditToDigits(QLineEdit* edit, int maxLength);
// The longest text an address edit (digits and ".") is meant to hold.
inline constexpr const char* kLongestAddressText = "255.255.255.255";

}  // namespace zv
