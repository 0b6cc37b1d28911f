/*
 * Helpers the listener pages use to build named controls, restrict typing in edits, put the
 * listener name into requests, and turn memo text into lines and back. Two dialogs are reached
 * through function objects held at file scope: the Set functions store them, and PickRemoteFile
 * and RunCertificateDialog call them only once one is stored. The key filters attach themselves to
 * their edit as child objects, so callers need not keep hold of them.
 */
#include "admin_gui/proxy_pages/page_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/proxy_frame.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Key filter of one edit: numeric with a length limit, or a set of characters.
class KeyFilter : public QObject {
 public:
  // The edit is the filter's QObject parent, so Qt deletes the filter together with its edit. A
  // maxLength above 0 selects the numeric mode; 0 selects the character-set mode and makes
  // `allowed` count.
  KeyFilter(QLineEdit* edit, int maxLength, QString allowed)
      : QObject(edit), FEdit(edit), FMaxLength(maxLength), FAllowed(std::move(allowed)) {
    edit->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning true swallows the event, and false lets the edit handle it. FilterNumericKey
    // answers whether a key may pass, which is why its result is negated below.
    if (watched != FEdit || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (FMaxLength > 0) return !FilterNumericKey(FEdit, key, FMaxLength);
    // Keys that produce no text, such as the arrows, must pass or the cursor could not be moved.
    if (key->key() == Qt::Key_Backspace || key->text().isEmpty()) return false;
    return key->text().size() != 1 || !FAllowed.contains(key->text().at(0));
  }

 private:
  QLineEdit* FEdit;
  int FMaxLength;
  QString FAllowed;
};

// An empty std::function tests as false, so until the program stores a dialog the calls below do
// nothing, and picking a file gives "".
RemoteFilePicker FRemoteFilePicker;
CertificateDialog FCertificateDialog;

}  // namespace

void SetRemoteFilePicker(RemoteFilePicker picker) { FRemoteFilePicker = std::move(picker); }

std::string PickRemoteFile(QWidget* owner, const std::string& start) {
  return FRemoteFilePicker ? FRemoteFilePicker(owner, start) : std::string();
}

void SetCertificateDialog(CertificateDialog dialog) { FCertificateDialog = std::move(dialog); }

void RunCertificateDialog(QWidget* owner, bool csr, const std::string& sniDomain,
                          const std::string& listenerName) {
  if (FCertificateDialog) FCertificateDialog(owner, csr, sniDomain, listenerName);
}

std::unique_ptr<QBData> ListenerRequest(const std::string& listenerName, std::string_view type) {
  auto request = std::make_unique<QBData>(type, true);
  request->SetValue(qbw::serverName, listenerName);
  return request;
}

std::unique_ptr<QBData> FrameRequest(const ProxyFrame& frame, std::string_view type) {
  return ListenerRequest(frame.ListenerName(), type);
}

int IntOr(std::string_view text, int fallback) { return platform::StrToIntDef(text, fallback); }

std::vector<std::string> MemoLines(const QPlainTextEdit* memo) {
  const QString text = memo->toPlainText();
  std::vector<std::string> lines;
  // Splitting an empty text would give one empty line, while an empty memo has to give an empty
  // list.
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split('\n')) lines.push_back(S(line));
  // "a\nb\n" splits into "a", "b" and "", and dropping the last leaves the two lines. Only one
  // entry goes, so "a\n\n" still keeps its blank second line.
  if (text.endsWith('\n')) lines.pop_back();
  return lines;
}

void SetMemoLines(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
  QStringList all;
  for (const std::string& line : lines) all << Q(line);
  memo->setPlainText(all.join('\n'));
}

QPushButton* NamedButton(const char* name, const QString& caption, const QString& hint) {
  auto* button = new QPushButton(caption);
  button->setObjectName(name);
  if (!hint.isEmpty()) button->setToolTip(hint);
  return button;
}

QCheckBox* NamedCheckBox(const char* name, const QString& caption) {
  auto* box = new QCheckBox(caption);
  box->setObjectName(name);
  return box;
}

QLineEdit* NamedEdit(const char* name) {
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  return edit;
}

QComboBox* NamedComboBox(const char* name, const QStringList& items) {
  auto* box = new QComboBox;
  box->setObjectName(name);
  box->addItems(items);
  return box;
}

void FitColumnsToTitles(QHeaderView* header) {
  for (int i = 0; i < header->count(); ++i) {
    if (header->sectionSize(i) < header->sectionSizeHint(i)) header->resizeSection(i, header->sectionSizeHint(i));
  }
}

// maxLength must be above 0: with 0 the filter would switch to the character-set mode with an
// empty set and refuse each printable key.
void InstallNumericFilter(QLineEdit* edit, int maxLength) {
  new KeyFilter(edit, maxLength, {});
  FitEditToDigits(edit, maxLength);
}

// Set the edit's length limit before this call, as it is read here once to work out the width.
void InstallCharacterFilter(QLineEdit* edit, const QString& allowed) {
  new KeyFilter(edit, 0, allowed);
  // With a length limit the longest value is that many of the widest allowed character.
  if (edit->maxLength() >= 32767 || allowed.isEmpty()) return;
  QChar widest = allowed.front();
  for (const QChar c : allowed) {
    if (edit->fontMetrics().horizontalAdvance(c) > edit->fontMetrics().horizontalAdvance(widest)) widest = c;
  }
  FitEditToText(edit, QString(edit->maxLength(), widest));
}

}  // namespace zv
