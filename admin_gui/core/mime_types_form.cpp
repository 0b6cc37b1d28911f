/*
 * Turns a type list separated by blanks into one type per line in an editor, and turns the lines
 * back into such a list. Showing the dialog fills the editor from the caller's string, and loading
 * a file replaces only the editor's text. The string itself is rewritten when Apply is clicked, so
 * Cancel drops the edits. The form keeps a reference to that string, which must therefore outlive
 * the dialog.
 */
#include "admin_gui/core/mime_types_form.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "admin_gui/core/dialogs.h"

namespace zv {

namespace {

constexpr const char* kDefaultName = "ExportedZVRPMIMETypes.txt";

// The local file of the Load and Save buttons, "" when cancelled.
QString ChooseLocalFile(QWidget* owner, bool save) {
  LocalFileQuestion question = TextFileQuestion(
      save ? "Enter file name to export the users" : "Enter file name to import the users", save, kDefaultName);
  question.ShowHidden = save;
  return AskLocalFile(owner, question);
}

// A text file's lines: UTF-8 (a byte-order mark skipped) or UTF-16 with its mark.
QStringList DecodeLines(const QByteArray& bytes) {
  QString text;
  // The mark is left in the bytes here because the UTF-16 decoder reads the byte order from it.
  if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
    QStringDecoder decoder(QStringConverter::Utf16);
    text = decoder(bytes);
  } else {
    text = QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
  }
  // A mark that outlived the decoding would become an invisible first character of the first type
  // name.
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  text.replace("\r\n", "\n");
  QStringList lines = text.split('\n');
  // A file that ends with a line end splits into one empty piece too many: "a/b\r\nc/d\r\n" gives
  // "a/b", "c/d" and "". Only that last piece goes; empty lines further up stay.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

}  // namespace

QStringList MIMETypeLines(const std::string& typeList) {
  QStringList lines;
  for (const QString& piece : QString::fromStdString(typeList).split(' ')) {
    if (!piece.isEmpty()) lines << piece;
  }
  return lines;
}

// An empty line adds a lone blank, so "a/b", "" and "c/d" give "a/b  c/d ". MIMETypeLines skips
// the gap when the list is shown again.
std::string MIMETypeListOf(const QStringList& lines) {
  std::string text;
  for (const QString& line : lines) text += line.toStdString() + " ";
  return text;
}

TImportExportMIMETypesForm::TImportExportMIMETypesForm(QWidget* owner, std::string& typeList)
    : QDialog(owner, Qt::Tool), FTypeList(typeList) {
  setObjectName("ImportExportMIMETypesForm");
  setWindowTitle("Edit Assigned MIME Types");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("This screen enables you to enter MIME Types in a bulk way,"));
  layout->addWidget(new QLabel("Make sure you enter one MIME type per line. Type names are case-insensitive."));
  Memo = new QPlainTextEdit;
  Memo->setObjectName("Memo");
  layout->addWidget(Memo);
  auto* buttons = new QHBoxLayout;
  const auto button = [buttons](const char* name, const char* caption, const char* hint) {
    auto* b = new QPushButton(caption);
    b->setObjectName(name);
    if (hint != nullptr) b->setToolTip(hint);
    buttons->addWidget(b);
    return b;
  };
  QPushButton* load = button("LoadFromFileBitBtn", "Load from File", "Load domain list from a local file");
  QPushButton* save = button("SaveToFileBitBtn", "Save to File", "Save domain list to a local file");
  buttons->addStretch();
  // The doubled ampersand shows as a plain one, while the single one makes A the shortcut key.
  QPushButton* apply = button("ApplySaveMIMETypessBitBtn", "&Apply && Save", "Apply the MIME list");
  QPushButton* cancel = button("CancelBitBtn", "&Cancel", nullptr);
  layout->addLayout(buttons);
  connect(load, &QPushButton::clicked, this, &TImportExportMIMETypesForm::LoadFromFileBitBtnClick);
  connect(save, &QPushButton::clicked, this, &TImportExportMIMETypesForm::SaveToFileBitBtnClick);
  connect(apply, &QPushButton::clicked, this, &TImportExportMIMETypesForm::ApplySaveMIMETypessBitBtnClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TImportExportMIMETypesForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Memo->setPlainText(MIMETypeLines(FTypeList).join('\n'));
}

void TImportExportMIMETypesForm::ApplySaveMIMETypessBitBtnClick() {
  const QString text = Memo->toPlainText();
  // Splitting an empty text yields one empty line, which would turn into a list of a single blank.
  // The test keeps an emptied editor an empty list.
  FTypeList = text.isEmpty() ? std::string() : MIMETypeListOf(text.split('\n'));
  accept();
}

void TImportExportMIMETypesForm::SaveToFileBitBtnClick() {
  const QString name = ChooseLocalFile(this, true);
  if (name.isEmpty()) return;
  QFile file(name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    ShowWarningMessage("Cannot create file \"" + name.toStdString() + "\". " + file.errorString().toStdString(), true);
    return;
  }
  const QString text = Memo->toPlainText();
  // The same test as in Apply: without it an empty editor would write a lone line end instead of
  // an empty file.
  for (const QString& line : text.isEmpty() ? QStringList() : text.split('\n')) {
    file.write(line.toUtf8() + "\r\n");
  }
}

void TImportExportMIMETypesForm::LoadFromFileBitBtnClick() {
  const QString name = ChooseLocalFile(this, false);
  if (name.isEmpty()) return;
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    ShowWarningMessage("Cannot open file \"" + name.toStdString() + "\". " + file.errorString().toStdString(), true);
    return;
  }
  Memo->setPlainText(DecodeLines(file.readAll()).join('\n'));
}

}  // namespace zv
