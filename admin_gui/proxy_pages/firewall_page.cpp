/*
 * Shows and saves one listener's firewall settings: the mode box, the DDoS thresholds, the SYN
 * rows and three client lists, plus a modal dialog for the excepted addresses. Reverse() picks the
 * command table for each request of the page, so one class serves both frame kinds. Showing the
 * page loads the mode first and then the visible sub-page, while a tab change loads only the new
 * sub-page. A save sends what the widgets hold at that moment. FFrame.loading tells a mode set by
 * code from one picked by the user.
 */
#include "admin_gui/proxy_pages/firewall_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/access_lists.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The commands of one frame kind.
struct FirewallCommands {
  // The tables below fill these by position. All members have the same type, so two swapped
  // entries would still compile and send the wrong command; a new pair has to go to the same place
  // here and in both tables.
  std::string_view GetMode, SetMode, GetDDoS, SetDDoS, GetSYN, SetSYN, GetExceptions,
      SetExceptions, GetIP, SetIP, GetDomain, SetDomain, GetCountry, SetCountry;
};

const FirewallCommands kReverseCommands = {
    qbw::GET_RPROXY_ENABLE_SYN_FIREWALL,  qbw::SET_RPROXY_ENABLE_SYN_FIREWALL,
    qbw::GET_RPROXY_DDOS_FIREWALL_SETTINGS, qbw::SET_RPROXY_DDOS_FIREWALL_SETTINGS,
    qbw::GET_RPROXY_SYN_FIREWALL_SETTINGS, qbw::SET_RPROXY_SYN_FIREWALL_SETTINGS,
    qbw::GET_RPROXY_DDOS_EXCEPTIONS,       qbw::SET_RPROXY_DDOS_EXCEPTIONS,
    qbw::GET_RPROXY_IP_FIREWALL_MODE_DATA, qbw::SET_RPROXY_IP_FIREWALL_MODE_DATA,
    qbw::GET_RPROXY_DOMAIN_FIREWALL_MODE_DATA, qbw::SET_RPROXY_DOMAIN_FIREWALL_MODE_DATA,
    qbw::GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA, qbw::SET_RPROXY_COUNTRY_FIREWALL_MODE_DATA};

const FirewallCommands kContentCommands = {
    qbw::GET_CPROXY_ENABLE_SYN_FIREWALL,  qbw::SET_CPROXY_ENABLE_SYN_FIREWALL,
    qbw::GET_CPROXY_DDOS_FIREWALL_SETTINGS, qbw::SET_CPROXY_DDOS_FIREWALL_SETTINGS,
    qbw::GET_CPROXY_SYN_FIREWALL_SETTINGS, qbw::SET_CPROXY_SYN_FIREWALL_SETTINGS,
    qbw::GET_CPROXY_DDOS_EXCEPTIONS,       qbw::SET_CPROXY_DDOS_EXCEPTIONS,
    qbw::GET_CPROXY_IP_FIREWALL_MODE_DATA, qbw::SET_CPROXY_IP_FIREWALL_MODE_DATA,
    qbw::GET_CPROXY_DOMAIN_FIREWALL_MODE_DATA, qbw::SET_CPROXY_DOMAIN_FIREWALL_MODE_DATA,
    qbw::GET_CPROXY_COUNTRY_FIREWALL_MODE_DATA, qbw::SET_CPROXY_COUNTRY_FIREWALL_MODE_DATA};

const FirewallCommands& Commands(bool reverse) {
  return reverse ? kReverseCommands : kContentCommands;
}

// The DDoS edits: control name, wire field, row label (count edits) and unit.
struct DDoSEditSpec {
  const char* Name;
  std::string_view Field;
};
// The order carries the layout: entries 2n and 2n+1 are the count and the period of grid row n,
// and the last entry stands alone in row 4. The load and save loops also use the index in this
// table as the index in DDoSEdits.
const DDoSEditSpec kDDoSEdits[] = {
    {"DDoS2xx3xxEdit", qbw::ddosValidURLTimes},
    {"DDoS2xx3xxResetPeriodEdit", qbw::ddosValidResetPeriod},
    {"DDoSValid2xx3xxEdit", qbw::ddosAllValidURLTimes},
    {"DDoSValid2xx3xxResetPeriodEdit", qbw::ddosAllValidResetPeriod},
    {"DDoS404Edit", qbw::ddos404Times},
    {"DDoS404ResetPeriodEdit", qbw::ddos404ResetPeriod},
    {"DDoS4xxEdit", qbw::ddos4xxTimes},
    {"DDoS4xxResetPeriodEdit", qbw::ddos4xxResetPeriod},
    {"DDoSResetAllPeriodEdit", qbw::ddosAllResetPeriod},
};

// Insert adds an empty row, Ctrl+Delete deletes the current one.
class RowKeys : public QObject {
 public:
  // The editor is the parent, so the filter is deleted with it and needs no other owner.
  explicit RowKeys(QTableWidget* editor) : QObject(editor), FEditor(editor) {
    editor->installEventFilter(this);
  }

 protected:
  // Returning true consumes the key, so the table does not handle it as well; false passes it on
  // unchanged.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Insert) {
      // The new row goes to the end, wherever the current row is. With three rows it gets index 3,
      // which is rowCount() - 1 after the insert.
      FEditor->insertRow(FEditor->rowCount());
      FEditor->setCurrentCell(FEditor->rowCount() - 1, 0);
      return true;
    }
    // currentRow() is -1 when no cell is current; the key then goes on to the table instead of
    // removing a row.
    if (key->key() == Qt::Key_Delete && key->modifiers() & Qt::ControlModifier &&
        FEditor->currentRow() >= 0) {
      FEditor->removeRow(FEditor->currentRow());
      return true;
    }
    return false;
  }

 private:
  QTableWidget* FEditor;
};

// A row added with Insert has no items until something is typed into its cells, so item() can be
// null; such a cell reads as empty text.
std::string CellText(const QTableWidget* editor, int row, int column) {
  const QTableWidgetItem* item = editor->item(row, column);
  return item != nullptr ? S(item->text()) : std::string();
}

}  // namespace

// Repeated keys stay as separate entries but all take the first value: the rows 100/30, 200/60 and
// 100/90 give 100*30, 200*60 and 100*30. An empty row is not dropped and gives a lone "*".
std::string ComposeSYNSettings(const std::vector<KeyValueRow>& rows) {
  std::vector<std::string> entries;
  for (const KeyValueRow& row : rows) {
    // The editor answers a key with the value of its first row.
    const auto first = std::find_if(rows.begin(), rows.end(),
                                     [&row](const KeyValueRow& r) { return r.first == row.first; });
    // The search cannot miss, because the row itself is in the searched range; that is why the end
    // iterator is not tested.
    entries.push_back(row.first + "*" + first->second);
  }
  return platform::CommaTextOf(entries);
}

// Splits at the first star only: "100*30" gives 100 and 30, "100*30*5" gives 100 and "30*5", and
// "100" gives 100 twice. A key that itself holds a star therefore does not survive being composed
// and split again.
KeyValueRow SplitSYNEntry(const std::string& entry) {
  const size_t star = entry.find('*');
  if (star == std::string::npos) return {entry, entry};
  return {entry.substr(0, star), entry.substr(star + 1)};
}

// Blank rows are kept, so the index in the result equals the row in the table.
std::vector<KeyValueRow> EditorRows(const QTableWidget* editor) {
  std::vector<KeyValueRow> rows;
  for (int row = 0; row < editor->rowCount(); ++row) {
    rows.emplace_back(CellText(editor, row, 0), CellText(editor, row, 1));
  }
  return rows;
}

// Replaces the whole content. Setting the row count to 0 deletes the old items, and the table
// takes ownership of each new one through setItem.
void SetEditorRows(QTableWidget* editor, const std::vector<KeyValueRow>& rows) {
  editor->setRowCount(0);
  for (const KeyValueRow& row : rows) {
    const int at = editor->rowCount();
    editor->insertRow(at);
    editor->setItem(at, 0, new QTableWidgetItem(Q(row.first)));
    editor->setItem(at, 1, new QTableWidgetItem(Q(row.second)));
  }
}

QTableWidget* NewKeyValueEditor(const char* name, const QString& keyTitle,
                                const QString& valueTitle) {
  // Created without a parent; the layout the caller adds it to gives it one.
  auto* editor = new QTableWidget(0, 2);
  editor->setObjectName(name);
  editor->setHorizontalHeaderLabels({keyTitle, valueTitle});
  editor->horizontalHeader()->setStretchLastSection(true);
  FitColumnsToTitles(editor->horizontalHeader());
  editor->verticalHeader()->hide();
  editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  new RowKeys(editor);
  return editor;
}

// The sheet must already hold the tab widget "FirewallPageControl" with its five pages, and its
// layout must be a QVBoxLayout. ProxyFrameCommon's constructor sets up both, so this page is built
// after that. The sheet is also the parent that deletes this object.
TFirewallPage::TFirewallPage(ProxyFrame& frame, QWidget* sheet)
    : QObject(sheet), FFrame(frame) {
  const bool reverse = Reverse();
  const FirewallCommands& commands = Commands(reverse);
  FirewallPageControl = sheet->findChild<QTabWidget*>("FirewallPageControl");
  auto* sheetLayout = qobject_cast<QVBoxLayout*>(sheet->layout());
  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(new QLabel("Firewall Mode:"));
  // The item order is part of the protocol mapping: index 1 is sent and read as enableSYNFirewall
  // true, index 0 as false. LoadMode and FirewallModeComboBoxChange both rely on it.
  FirewallModeComboBox = NamedComboBox(
      "FirewallModeComboBox", {"TCP (closes socket after handshake)", "NDIS (for SYN protection)"});
  modeRow->addWidget(FirewallModeComboBox);
  modeRow->addStretch();
  // Position 0 puts the row above the tab widget, which is already in this layout.
  sheetLayout->insertLayout(0, modeRow);

  // DDoS.
  QWidget* ddos = FirewallPageControl->widget(0);
  ddos->setObjectName("DDoSFirewallTabSheet");
  EnableDDoSFirewallCheckBox = NamedCheckBox("EnableDDoSFirewallCheckBox", "Enable DDoS Firewall");
  auto* group = new QGroupBox;
  group->setObjectName("DDoSFirewallGroupBox");
  auto* grid = new QGridLayout(group);
  const char* labels[] = {"Maximum number of requests per each 2xx/3xx URL:",
                          "Maximum number of any 2xx/3xx requests:",
                          "Maximum number of requests for any 404 URL:",
                          "Maximum number of requests for any other 4xx URL:",
                          reverse ? "Clear entire IP DB every" : "Clear entire IP database every"};
  // Edits are appended in table order, which keeps DDoSEdits[i] and kDDoSEdits[i] a pair for the
  // load and the save.
  for (const DDoSEditSpec& spec : kDDoSEdits) {
    QLineEdit* edit = NamedEdit(spec.Name);
    InstallNumericFilter(edit, 4);
    DDoSEdits.push_back(edit);
  }
  // Row 0 takes edits 0 and 1, row 3 takes edits 6 and 7. Row 4 has only edit 8, a period in
  // minutes, so it leaves the loop body before index 9, which does not exist, is used.
  for (int row = 0; row < 5; ++row) {
    grid->addWidget(new QLabel(labels[row]), row, 0);
    grid->addWidget(DDoSEdits[static_cast<size_t>(row * 2)], row, 1);
    if (row == 4) {
      grid->addWidget(new QLabel("mins"), row, 2);
      continue;
    }
    grid->addWidget(new QLabel("times"), row, 2);
    grid->addWidget(new QLabel("in"), row, 3);
    grid->addWidget(DDoSEdits[static_cast<size_t>(row * 2 + 1)], row, 4);
    grid->addWidget(new QLabel("secs"), row, 5);
  }
  DDoSIgnoreQueryStringCheckBox = NamedCheckBox(
      "DDoSIgnoreQueryStringCheckBox", "Ignore URL query string (domain/path/file.php?querystring)");
  // Spans the six columns, 0 to 5, that the threshold rows fill.
  grid->addWidget(DDoSIgnoreQueryStringCheckBox, 5, 0, 1, 6);
  QPushButton* excluded = NamedButton("DDoSExcludedIPsBitBtn", "Excluded IPs");
  grid->addWidget(excluded, 6, 0);
  // The doubled ampersand shows as a single one; a single ampersand would mark a shortcut letter.
  QPushButton* saveDDoS =
      NamedButton("SaveAndApplyDDoSFirewallBitBtn", "Save && Apply",
                  "Applies and saves the DDoS firewall settings without a need for server restart");
  auto* ddosLayout = new QVBoxLayout(ddos);
  ddosLayout->addWidget(EnableDDoSFirewallCheckBox);
  ddosLayout->addWidget(group);
  ddosLayout->addWidget(saveDDoS, 0, Qt::AlignLeft);
  ddosLayout->addStretch();

  // SYN Flood.
  QWidget* syn = FirewallPageControl->widget(1);
  syn->setObjectName("SYNFirewallTabSheet");
  auto* synLayout = new QVBoxLayout(syn);
  auto* note = new QLabel("Unless the Firewall Mode set to NDIS, SYN Flood prevention cannot function");
  note->setAlignment(Qt::AlignCenter);
  synLayout->addWidget(note);
  ValueListEditorSYN =
      NewKeyValueEditor("ValueListEditorSYN", "Half-open Connections Limit", "Timeout (secs)");
  synLayout->addWidget(ValueListEditorSYN);
  QPushButton* saveSYN = NamedButton(
      "SaveAndApplySYNSettingsBitBtn", "Save && Apply",
      reverse ? "Applies and saves the DDoS firewall settings without a need for server restart"
              : "Applies and saves the DDoS firewall settings");
  saveSYN->setDefault(true);
  synLayout->addWidget(saveSYN, 0, Qt::AlignLeft);

  // The client lists.
  IPList = new TAccessListPage(
      frame, FirewallPageControl->widget(2),
      {AccessListKind::Address, "IPFirewallTabSheet", "HTTPModeComboBox",
       {"Disable IP firewall", "Permit only IPs below", "Block only IPs below"}, "HTTPIPListBox",
       "HTTPIPFilterEdit", "HTTPAddIPBitBtn", "HTTPDeleteSelectedIPBitBtn", "HTTPDeleteAllIPBitBtn",
       "HTTPHelpBitBtn", "HTTPSaveAndApplyBitBtn", "Save && Apply", commands.GetIP, commands.SetIP});
  DomainList = new TAccessListPage(
      frame, FirewallPageControl->widget(3),
      {AccessListKind::Domain, "DomainFirewallTabSheet", "DomainModeComboBox",
       {"Disable domain firewall", "Permit only domains below", "Block only domains below"},
       "DomainListBox", "DomainFilterEdit", "AdDomainFilterButton", "DeleteSelectedDomainButton",
       "DeleteAllDomainButton", "HelpDomainBitBtn", "SaveAndApplyDomainFilterButton",
       "Save && Apply", commands.GetDomain, commands.SetDomain});
  // The object name of the country box is the one name here that differs between the two frame
  // kinds; code that looks the widget up by name has to allow for both.
  CountryList = new TAccessListPage(
      frame, FirewallPageControl->widget(4),
      {AccessListKind::Country, "CountryFirewallTabSheet", "HTTPCountryModeComboBox",
       {"Disable country firewall", "Permit only countries below", "Block only countries below"},
       "HTTPCountryListBox", reverse ? "CountryFilterComboBox" : "HTTPCountryFilterComboBox",
       "HTTPAddCountryButton", "HTTPDeleteSelectedCountryButton", "HTTPDeleteAllCountryButton",
       "HTTPHelpCountryBitBtn", "HTTPSaveAndApplyCountryFilterButton", "Save && Apply",
       commands.GetCountry, commands.SetCountry});

  // Connected only now, after the box has its items: adding the first item changes the current
  // index, and an earlier connection would have sent a mode change while the page was being built.
  connect(FirewallModeComboBox, &QComboBox::currentIndexChanged, this,
          &TFirewallPage::FirewallModeComboBoxChange);
  connect(saveDDoS, &QPushButton::clicked, this, &TFirewallPage::SaveAndApplyDDoSFirewallBitBtnClick);
  connect(excluded, &QPushButton::clicked, this, &TFirewallPage::DDoSExcludedIPsBitBtnClick);
  connect(saveSYN, &QPushButton::clicked, this, &TFirewallPage::SaveAndApplySYNSettingsBitBtnClick);
  connect(FirewallPageControl, &QTabWidget::currentChanged, this, [this, sheet](int index) {
    // A sub-page shows only while the Firewall page is the visible one.
    if (!FFrame.closing && sheet->isVisible()) ShowSubPage(index);
  });
}

bool TFirewallPage::Reverse() const { return FFrame.Kind() == ListenerKind::ReverseProxy; }

bool TFirewallPage::LoadMode() {
  std::unique_ptr<QBData> reply;
  // Setting the index below emits currentIndexChanged, which runs FirewallModeComboBoxChange; with
  // this flag up it returns at once instead of sending the mode just read back to the engine. The
  // flag is lowered whether or not the request succeeded, since otherwise later choices by the
  // user would be ignored.
  FFrame.loading = true;
  const bool loaded = SendPageRequest(*FrameRequest(FFrame, Commands(Reverse()).GetMode), reply);
  if (loaded) {
    FirewallModeComboBox->setCurrentIndex(IsTrueText(reply->GetValue(qbw::enableSYNFirewall)) ? 1 : 0);
  }
  FFrame.loading = false;
  return loaded;
}

// When the mode cannot be read the sub-page is not asked for either, so a failing connection is
// met by one request here, not two.
void TFirewallPage::TabSheetFirewallHTTPShow() {
  if (FFrame.closing || !LoadMode()) return;
  ShowSubPage(FirewallPageControl->currentIndex());
}

// The numbers follow the order in which ProxyFrameCommon adds the tabs: DDoS, SYN Flood, IP,
// Domain, Country. Reordering them there means changing this switch and the widget() indexes in
// the constructor.
void TFirewallPage::ShowSubPage(int index) {
  switch (index) {
    case 0: DDoSFirewallTabSheetShow(); return;
    case 1: SYNFirewallTabSheetShow(); return;
    case 2: IPList->Load(); return;
    case 3: DomainList->Load(); return;
    default: CountryList->Load(); return;
  }
}

void TFirewallPage::FirewallModeComboBoxChange() {
  // Also ends the round trip of the LoadMode call below, whose change of the box comes back to
  // this method.
  if (FFrame.loading) return;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, Commands(Reverse()).SetMode);
  request->SetValue(qbw::enableSYNFirewall, BoolText(FirewallModeComboBox->currentIndex() == 1));
  if (!SendChange(*request)) return;
  // The content proxy's reply carries no verdict but a refusal: show what the engine kept.
  if (!Reverse()) LoadMode();
}

// A failed request returns before any widget is touched, so the values shown earlier stay.
void TFirewallPage::DDoSFirewallTabSheetShow() {
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*FrameRequest(FFrame, Commands(Reverse()).GetDDoS), reply)) return;
  EnableDDoSFirewallCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::ddosFirewallEnabled)));
  for (size_t i = 0; i < DDoSEdits.size(); ++i) {
    DDoSEdits[i]->setText(Q(reply->GetValue(kDDoSEdits[i].Field)));
  }
  DDoSIgnoreQueryStringCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::ddosIgnoreQueryString)));
}

// The nine edits go out as typed, with no conversion here. Unlike the SYN save, this one does not
// reload afterwards, so the typed text stays in view whatever SendChange returns.
void TFirewallPage::SaveAndApplyDDoSFirewallBitBtnClick() {
  std::unique_ptr<QBData> request = FrameRequest(FFrame, Commands(Reverse()).SetDDoS);
  request->SetValue(qbw::ddosFirewallEnabled, BoolText(EnableDDoSFirewallCheckBox->isChecked()));
  for (size_t i = 0; i < DDoSEdits.size(); ++i) {
    request->SetValue(kDDoSEdits[i].Field, S(DDoSEdits[i]->text()));
  }
  request->SetValue(qbw::ddosIgnoreQueryString, BoolText(DDoSIgnoreQueryStringCheckBox->isChecked()));
  SendChange(*request);
}

void TFirewallPage::DDoSExcludedIPsBitBtnClick() {
  // exec() blocks until the dialog closes, so the form can live on the stack. Its flag means
  // content proxy, the opposite of Reverse(), hence the negation.
  TImportExportDDoSExceptionsForm form(MainFormInstance, !Reverse(), FFrame.ListenerName());
  form.exec();
}

void TFirewallPage::SYNFirewallTabSheetShow() {
  std::unique_ptr<QBData> reply;
  SendPageRequest(*FrameRequest(FFrame, Commands(Reverse()).GetSYN), reply);
  // The rows are built afresh and replace the whole editor, so typing that was not saved is lost
  // when the sub-page is shown again.
  std::vector<KeyValueRow> rows;
  if (reply != nullptr) {
    for (const std::string& entry : platform::ParseCommaText(reply->GetValue(qbw::SYNSettings))) {
      rows.push_back(SplitSYNEntry(entry));
    }
  }
  SetEditorRows(ValueListEditorSYN, rows);
}

void TFirewallPage::SaveAndApplySYNSettingsBitBtnClick() {
  std::unique_ptr<QBData> request = FrameRequest(FFrame, Commands(Reverse()).SetSYN);
  request->SetValue(qbw::SYNSettings, ComposeSYNSettings(EditorRows(ValueListEditorSYN)));
  // The reply carries no verdict but a refusal (which keeps the typed rows): show what the
  // engine kept.
  if (SendChange(*request)) SYNFirewallTabSheetShow();
}

// Only builds the widgets; the addresses are requested when the dialog is shown. The listener name
// is kept as a copy of its own, so the dialog does not depend on the frame for it.
TImportExportDDoSExceptionsForm::TImportExportDDoSExceptionsForm(QWidget* owner, bool contentProxy,
                                                                 std::string listenerName)
    : QDialog(owner), FContentProxy(contentProxy), FListenerName(std::move(listenerName)) {
  setObjectName("ImportExportDDoSExceptionsForm");
  setWindowTitle("DDoS Firewall Excepted IPs");
  Memo = new QPlainTextEdit;
  Memo->setObjectName("Memo");
  QPushButton* apply = NamedButton("ApplySaveUsersBitBtn", "Apply && Save");
  QPushButton* cancel = NamedButton("CancelBitBtn", "Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("One client IP address per line."));
  layout->addWidget(Memo);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(apply);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // Apply is tied to the handler and not to accept(), so the dialog stays open until the engine
  // has confirmed the list.
  connect(apply, &QPushButton::clicked, this, &TImportExportDDoSExceptionsForm::ApplySaveUsersBitBtnClick);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TImportExportDDoSExceptionsForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

// On failure the method returns early, leaving the memo as it was and the focus unmoved.
void TImportExportDDoSExceptionsForm::FormShow() {
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*ListenerRequest(FListenerName, FContentProxy
                                                           ? qbw::GET_CPROXY_DDOS_EXCEPTIONS
                                                           : qbw::GET_RPROXY_DDOS_EXCEPTIONS),
                       reply)) {
    return;
  }
  SetMemoLines(Memo, platform::ParseCommaText(reply->GetValue(qbw::IPList)));
  Memo->setFocus();
}

void TImportExportDDoSExceptionsForm::ApplySaveUsersBitBtnClick() {
  std::unique_ptr<QBData> request = ListenerRequest(
      FListenerName, FContentProxy ? qbw::SET_CPROXY_DDOS_EXCEPTIONS : qbw::SET_RPROXY_DDOS_EXCEPTIONS);
  // The whole memo replaces the list in one request: the lines A and B travel as the comma text
  // A,B, the form FormShow parses back into lines.
  request->SetValue(qbw::IPList, platform::CommaTextOf(MemoLines(Memo)));
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*request, reply)) return;
  // A request that went through can still be refused in its reply. Only a true result closes the
  // dialog; a refusal shows its text and keeps the typed lines for correction.
  if (IsTrueText(reply->GetValue(qbw::result))) {
    ShowInformationMessage("DDoS firewall excepted IP addresses successfully imported!");
    accept();
    return;
  }
  ShowWarningMessage(RefusalText(*reply));
}

}  // namespace zv
