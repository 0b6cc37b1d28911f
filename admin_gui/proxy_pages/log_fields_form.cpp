/*
 * Builds the modal check list of log fields and converts its ticks to and from a comma text,
 * matching word i to row i, so kFieldItems may only be reordered together with the engine. While
 * the form exists and is not yet closed it is registered as the main window's open dialog, and
 * closing to the tray is off. Closing by any button goes through done(), which ends that
 * registration. The caller fills the list, runs exec(), then asks Applied() before it reads the
 * ticks back.
 */
#include "admin_gui/proxy_pages/log_fields_form.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "admin_gui/core/main_form.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"

namespace zv {

namespace {

// In the engine's order of the W3C fields; display texts only.
const char* const kFieldItems[] = {
    "Date (date)", "Time (time)", "Client IP Address (c-ip)", "Client Port (c-port)",
    "User Name (cs-username)", "Service Name (s-sitename)", "Server  Name (s-computername)",
    "Server IP Address (s-ip)", "Server Port (s-port)", "Transfer Method (cs-method)",
    "URI Stem (cs-uri-stem)", "URI Query (cs-uri-query)", "Protocol Status (sc-status)",
    "Win32 Status (sc-win32-status)", "Bytes Sent (sc-bytes)", "Bytes Received (cs-bytes)",
    "Time Taken (time-taken)", "Protocol Version (cs-version)", "Host (cs-host)",
    "User Agent (cs (User-Agent))", "Cookie (cs (Cookie))", "Referer (cs (Referer))",
};

}  // namespace

TLogFieldsForm::TLogFieldsForm(QWidget* owner) : QDialog(owner) {
  setObjectName("LogFieldsForm");
  setWindowTitle("W3C Log Fields");
  LogFieldsCheckBoxList = new QListWidget;
  LogFieldsCheckBoxList->setObjectName("LogFieldsCheckBoxList");
  for (const char* text : kFieldItems) {
    auto* item = new QListWidgetItem(text, LogFieldsCheckBoxList);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  QPushButton* clear = NamedButton("ClearBitBtn", "Clear");
  QPushButton* all = NamedButton("AllBitBtn", "All");
  QPushButton* apply = NamedButton("ApplySaveButton", "&Apply && Save");
  QPushButton* cancel = NamedButton("CancelButton", "&Cancel");
  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {clear, all}) buttons->addWidget(button);
  buttons->addStretch();
  for (QPushButton* button : {apply, cancel}) buttons->addWidget(button);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LogFieldsCheckBoxList);
  layout->addLayout(buttons);
  connect(clear, &QPushButton::clicked, this, &TLogFieldsForm::ClearBitBtnClick);
  connect(all, &QPushButton::clicked, this, &TLogFieldsForm::AllBitBtnClick);
  connect(apply, &QPushButton::clicked, this, &TLogFieldsForm::ApplySaveButtonClick);
  connect(cancel, &QPushButton::clicked, this, &TLogFieldsForm::CancelButtonClick);
  // A tick moves the bar on to the next item (from the last to the first).
  connect(LogFieldsCheckBoxList, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // With 22 rows, a click on row 3 selects row 4, and one on row 21 gives (21 + 1) % 22 = 0.
    const int row = LogFieldsCheckBoxList->row(item);
    LogFieldsCheckBoxList->setCurrentRow((row + 1) % LogFieldsCheckBoxList->count());
  });
  if (MainFormInstance != nullptr) {
    MainFormInstance->openDialog = this;
    MainFormInstance->EnableTrayClose(false);
  }
}

// Covers a form destroyed without having been run, as when the Log page's request for the fields
// fails before exec().
TLogFieldsForm::~TLogFieldsForm() { Unregister(); }

// Runs twice for a form that was shown, from done() and from the destructor. The pointer
// comparison makes the second call do nothing and keeps it from ending another dialog's
// registration.
void TLogFieldsForm::Unregister() {
  if (MainFormInstance != nullptr && MainFormInstance->openDialog == this) {
    MainFormInstance->openDialog = nullptr;
    MainFormInstance->EnableTrayClose(true);
  }
}

// accept() and reject() both end here, and so does Esc, so tray closing is back on before exec()
// returns.
void TLogFieldsForm::done(int result) {
  Unregister();
  QDialog::done(result);
}

// For "true,false" row 0 is ticked, row 1 unticked and rows 2 to 21 stay as they were, which is
// unticked in a new form. An empty list of words changes nothing.
void TLogFieldsForm::SetLogFieldsString(const std::string& fields) {
  const std::vector<std::string> words = platform::ParseCommaText(fields);
  for (size_t i = 0; i < words.size() && i < static_cast<size_t>(LogFieldsCheckBoxList->count()); ++i) {
    LogFieldsCheckBoxList->item(static_cast<int>(i))->setCheckState(words[i] == "true" ? Qt::Checked : Qt::Unchecked);
  }
}

// Writes one word per row whatever length the loaded string had, so a short string comes back
// filled up to 22 words.
std::string TLogFieldsForm::GetLogFieldsString() const {
  std::vector<std::string> words;
  for (int i = 0; i < LogFieldsCheckBoxList->count(); ++i) {
    words.push_back(BoolText(LogFieldsCheckBoxList->item(i)->checkState() == Qt::Checked));
  }
  return platform::CommaTextOf(words);
}

void TLogFieldsForm::ClearBitBtnClick() {
  for (int i = 0; i < LogFieldsCheckBoxList->count(); ++i) LogFieldsCheckBoxList->item(i)->setCheckState(Qt::Unchecked);
  LogFieldsCheckBoxList->setFocus();
}

void TLogFieldsForm::AllBitBtnClick() {
  for (int i = 0; i < LogFieldsCheckBoxList->count(); ++i) LogFieldsCheckBoxList->item(i)->setCheckState(Qt::Checked);
  LogFieldsCheckBoxList->setFocus();
}

// The Log page ignores the result of exec() and reads Applied(), so the flag has to be set here
// and not only implied by accept().
void TLogFieldsForm::ApplySaveButtonClick() {
  FApplied = true;
  accept();
}

// Esc calls reject() without passing here; the flag then still has its initial false, so both ways
// count as not applied.
void TLogFieldsForm::CancelButtonClick() {
  FApplied = false;
  reject();
}

}  // namespace zv
