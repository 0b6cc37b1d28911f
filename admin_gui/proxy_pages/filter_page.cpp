/*
 * Builds a proxy frame's filter sheet: four tabs (domain, country, content, header) with a time
 * schedule below them, and exchanges their settings with the engine. Showing the sheet loads the
 * current tab and then the schedule; switching tabs on a visible sheet loads the new tab. The
 * first two tabs are handed to TAccessListPage objects, while the other two and the schedule are
 * handled here. Each part is saved by its own button, and FRestart runs after the engine accepts
 * the change. A failed request can destroy the frame, so the code after one must not touch the
 * page unchecked.
 */
#include "admin_gui/proxy_pages/filter_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/access_lists.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// The preset lines per item, in item order (item 0, "All", has none of its own).
struct Preset {
  // The text shown in the preset combo box.
  const char* Item;
  std::vector<PresetLine> Lines;
};
// The table is built on the first call and shared afterwards. A preset's position is also its
// index in the combo box, so the order here ties the two together. In each line the leading flag
// is true for a request header and false for a response header.
const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = {
      {"All", {}},
      {"AOL Messenger", {{true, "User-Agent", "Gecko/"}}},
      {"Bearshare", {{false, "Server", "Bearshare"}}},
      {"BitTorrent", {{true, "User-Agent", "BitTorrent"}}},
      {"edonkey", {{true, "User-Agent", "e2dk"}}},
      {"Gnutella", {{true, "User-Agent", "GnutellaGnucleus"}}},
      {"Kazaa",
       {{true, "P2P-Agent", "KazaaKazaaclient"},
        {true, "User-Agent", "KazaaClient"},
        {true, "X-Kazaa-Network", "KaZaA"}}},
      {"Morpheus", {{false, "Server", "Morpheus"}}},
      {"MSN Messenger", {{true, "User-Agent", "MSN Messenger"}}},
      {"Windows Messenger", {{true, "User-Agent", "MSMSGS"}}},
      {"Yahoo Messenger", {{true, "Host", "scs.msg.yahoo.com"}}},
  };
  return presets;
}

// The four lists of the header filter from the editors' rows.
void SetHeaderLists(QBData& request, const std::vector<KeyValueRow>& rows,
                    std::string_view namesField, std::string_view valuesField) {
  // Names and values travel as two parallel lists, so both must get one entry per row, in the same
  // order, even when a value is empty.
  std::vector<std::string> names, values;
  for (const KeyValueRow& row : rows) {
    names.push_back(row.first);
    values.push_back(row.second);
  }
  request.SetValue(namesField, platform::CommaTextOf(names));
  request.SetValue(valuesField, platform::CommaTextOf(values));
}

// Pairs the two lists again by position, the reverse of SetHeaderLists. The names decide the
// number of rows: names "A,B" with values "1" give (A, 1) and (B, empty), and surplus values are
// dropped.
std::vector<KeyValueRow> HeaderRows(const QBData& reply, std::string_view namesField,
                                    std::string_view valuesField) {
  const std::vector<std::string> names = platform::ParseCommaText(reply.GetValue(namesField));
  const std::vector<std::string> values = platform::ParseCommaText(reply.GetValue(valuesField));
  std::vector<KeyValueRow> rows;
  for (size_t i = 0; i < names.size(); ++i) {
    rows.emplace_back(names[i], i < values.size() ? values[i] : std::string());
  }
  return rows;
}

// Makes one small box for an hour or a minute. The range is not checked while typing;
// CorrectScheduleText does that on saving.
QLineEdit* ScheduleEdit(const char* name) {
  QLineEdit* edit = NamedEdit(name);
  edit->setMaximumWidth(40);
  InstallNumericFilter(edit, 2);
  return edit;
}

}  // namespace

// Returns the text unchanged when it is in range, else a default. An hour of "25" becomes "9" for
// the start or "18" for the end, a minute of "75" becomes "00", and "7" stays "7" without a
// leading zero.
std::string CorrectScheduleText(const std::string& text, bool hour, bool start) {
  // The fallback for text that is no number lies just past the valid range, so an empty box fails
  // the checks below and gets the default too.
  const int value = IntOr(text, hour ? 24 : 60);
  if (hour && (value < 0 || value > 23)) return start ? "9" : "18";
  if (!hour && (value < 0 || value > 59)) return "00";
  return text;
}

// Lists the captions in the order of Presets(), so a combo box index can be passed straight to
// HeaderPresetLines.
const QStringList& HeaderPresetItems() {
  static const QStringList items = [] {
    QStringList list;
    for (const Preset& preset : Presets()) list << preset.Item;
    return list;
  }();
  return items;
}

// Gives the lines of one preset, or for item 0 those of all presets joined, 12 in total. Item 6,
// Kazaa, gives three lines.
std::vector<PresetLine> HeaderPresetLines(int item) {
  const std::vector<Preset>& presets = Presets();
  // A combo box reports -1 when nothing is selected. This must be caught before the cast to
  // size_t, which would turn it into a huge index.
  if (item < 0 || item >= static_cast<int>(presets.size())) return {};
  if (item > 0) return presets[static_cast<size_t>(item)].Lines;
  std::vector<PresetLine> all;
  // Item 0 is walked as well, which does no harm because its own list is empty.
  for (const Preset& preset : presets) all.insert(all.end(), preset.Lines.begin(), preset.Lines.end());
  return all;
}

// Adds the line unless a row with the same name and value exists, ignoring case. Both must match:
// "User-Agent" with "BitTorrent" is added beside "User-Agent" with "e2dk", while choosing the same
// preset twice adds nothing the second time.
void AddPresetLine(std::vector<KeyValueRow>& rows, const KeyValueRow& line) {
  for (const KeyValueRow& row : rows) {
    if (platform::SameText(row.first, line.first) && platform::SameText(row.second, line.second)) return;
  }
  rows.push_back(line);
}

// The sheet is the QObject parent, so this object is destroyed along with it. The restart
// parameter has been moved from once the body runs, so the code below must use FRestart.
TContentFilterPage::TContentFilterPage(ProxyFrame& frame, QWidget* sheet, std::function<void()> restart)
    : QObject(sheet), FFrame(frame), FRestart(std::move(restart)) {
  FilterPageControl = new QTabWidget;
  FilterPageControl->setObjectName("FilterPageControl");
  // The positions here are the tab indexes that ShowSubPage switches on; reordering the tabs means
  // changing both.
  QWidget* pages[4];
  for (int i = 0; i < 4; ++i) {
    pages[i] = new QWidget;
    FilterPageControl->addTab(pages[i], QStringList{"Domain", "Country", "Content", "Header"}[i]);
  }
  // The domain and country tabs share one class. What differs is passed in: the kind of list, the
  // control names, the mode captions and the pair of request words for loading and saving.
  DomainFilter = new TAccessListPage(
      frame, pages[0],
      {AccessListKind::Domain, "TabSheetFilterDomain", "FilterDomainModeComboBox",
       {"Disable domain filter", "Permit only domains below (numeric IPs supported)",
        "Block only domains below (numeric IPs supported)"},
       "FilterDomainListBox", "FilterAddDomainEdit", "FilterAddDomainBitBtn",
       "FilterDeleteDomainBitBtn", "FilterDeleteAllDomainBitBtn", "FilterDomainHelpBitBtn",
       "FilterApplyDomainSettingsBitBtn", "Save && Restart", qbw::GET_CPROXY_DOMAIN_FILTER_MODE_DATA,
       qbw::SET_CPROXY_DOMAIN_FILTER_MODE_DATA},
      FRestart);
  CountryFilter = new TAccessListPage(
      frame, pages[1],
      {AccessListKind::Country, "TabSheetFilterCountry", "FilterCountryModeComboBox",
       {"Disable country filter", "Permit only countries below", "Block only countries below"},
       "FilterCountryListBox", "FilterCountryListComboBox", "FilterAddCountryBitBtn",
       "FilterDeleteCountryBitBtn", "FilterDeleteAllCountryBitBtn", "FilterCountryHelpBitBtn",
       "ApplyFilterCountryBitBtn", "Save && Restart", qbw::GET_CPROXY_COUNTRY_FILTER_MODE_DATA,
       qbw::SET_CPROXY_COUNTRY_FILTER_MODE_DATA},
      FRestart);

  // Content.
  pages[2]->setObjectName("TabSheetFilterContent");
  URLFilterEnabledCheckBox = NamedCheckBox(
      "URLFilterEnabledCheckBox", "Enable URL filter for the keywords below (delimite with semicolon)");
  URLFilterKeywordsEdit = NamedEdit("URLFilterKeywordsEdit");
  URLFilterKeywordsEdit->setToolTip("Keywords here are blocked in domain names and paths.");
  ContentFilterEnabledCheckBox = NamedCheckBox(
      "ContentFilterEnabledCheckBox",
      "Enable HTML content filter for the keywords below (delimite with semicolon)");
  ContentFilterKeywordsEdit = NamedEdit("ContentFilterKeywordsEdit");
  ContentFilterKeywordsEdit->setToolTip(
      "Keywords here are blocked when they pass in the text section of HTML content.");
  QPushButton* applyContent =
      NamedButton("ApplyContentFilterBitBtn", "Save && Restart", "Applies and saves the country rules");
  auto* content = new QVBoxLayout(pages[2]);
  for (QWidget* w : std::initializer_list<QWidget*>{URLFilterEnabledCheckBox, URLFilterKeywordsEdit,
                                                    ContentFilterEnabledCheckBox, ContentFilterKeywordsEdit}) {
    content->addWidget(w);
  }
  content->addWidget(applyContent, 0, Qt::AlignLeft);
  content->addStretch();

  // Header.
  pages[3]->setObjectName("TabSheetFilterHeader");
  ValueListEditorFilterRequestHeader =
      NewKeyValueEditor("ValueListEditorFilterRequestHeader", "Header", "Value");
  ValueListEditorFilterResponseHeader =
      NewKeyValueEditor("ValueListEditorFilterResponseHeader", "Header", "Value");
  // Choosing a preset only fills the two editors above; the engine learns of it when the header
  // filter is saved.
  HeaderFilterPresetComboBox = NamedComboBox("HeaderFilterPresetComboBox", HeaderPresetItems());
  QPushButton* addRequest = NamedButton("AddFilterRequestLineBitBtn", "Add New Request Line");
  QPushButton* deleteRequest = NamedButton("DeleteFilterRequestLineBitBtn", "Delete Request Line");
  QPushButton* addResponse = NamedButton("AddFilterResponseLineBitBtn", "Add New Response Line");
  QPushButton* deleteResponse = NamedButton("DeleteFilterResponseLineBitBtn", "Delete Response Line");
  QPushButton* saveHeader =
      NamedButton("SaveAndRestartHeaderFilterBitBtn", "Save && Restart",
                  "Applies and saves the header filter settings, then restarts listening port");
  saveHeader->setDefault(true);
  auto* requestGroup = new QGroupBox("Request Headers");
  (new QVBoxLayout(requestGroup))->addWidget(ValueListEditorFilterRequestHeader);
  auto* responseGroup = new QGroupBox("Response Headers");
  (new QVBoxLayout(responseGroup))->addWidget(ValueListEditorFilterResponseHeader);
  auto* header = new QGridLayout(pages[3]);
  header->addWidget(requestGroup, 0, 0, 1, 2);
  header->addWidget(responseGroup, 0, 2, 1, 2);
  header->addWidget(addRequest, 1, 0);
  header->addWidget(deleteRequest, 1, 1);
  header->addWidget(addResponse, 1, 2);
  header->addWidget(deleteResponse, 1, 3);
  header->addWidget(new QLabel("Add preset: "), 2, 0);
  header->addWidget(HeaderFilterPresetComboBox, 2, 1);
  header->addWidget(saveHeader, 2, 3);

  // Schedule.
  EnableFilterScheduleCheckBox = NamedCheckBox("EnableFilterScheduleCheckBox", "Enable Time Scheduling");
  QFont bold = EnableFilterScheduleCheckBox->font();
  bold.setBold(true);
  EnableFilterScheduleCheckBox->setFont(bold);
  // The group has no title because the bold check box above it serves as one and switches it on
  // and off.
  FilterScheduleGroupBox = new QGroupBox;
  FilterScheduleGroupBox->setObjectName("FilterScheduleGroupBox");
  ScheduleStartHoursEdit = ScheduleEdit("ScheduleStartHoursEdit");
  ScheduleStartMinsEdit = ScheduleEdit("ScheduleStartMinsEdit");
  ScheduleEndHoursEdit = ScheduleEdit("ScheduleEndHoursEdit");
  ScheduleEndMinsEdit = ScheduleEdit("ScheduleEndMinsEdit");
  ScheduleOnlyWeekdaysCheckBox =
      NamedCheckBox("ScheduleOnlyWeekdaysCheckBox", "Only apply for week/work days");
  auto* times = new QGridLayout(FilterScheduleGroupBox);
  times->addWidget(new QLabel("Start Time:"), 0, 0);
  times->addWidget(ScheduleStartHoursEdit, 0, 1);
  times->addWidget(new QLabel(":"), 0, 2);
  times->addWidget(ScheduleStartMinsEdit, 0, 3);
  times->addWidget(new QLabel("End Time:"), 1, 0);
  times->addWidget(ScheduleEndHoursEdit, 1, 1);
  times->addWidget(new QLabel(":"), 1, 2);
  times->addWidget(ScheduleEndMinsEdit, 1, 3);
  times->addWidget(new QLabel("In HH:MM; between 00:00 - 23:59; proxy server computer time zone"), 2, 0, 1, 5);
  times->addWidget(ScheduleOnlyWeekdaysCheckBox, 3, 0, 1, 5);
  QPushButton* saveSchedule = NamedButton("SaveAndRestartScheduleBitBtn", "Save && Restart",
                                          "Applies and saves the filter schedule settings");
  auto* schedule = new QHBoxLayout;
  auto* scheduleLeft = new QVBoxLayout;
  scheduleLeft->addWidget(EnableFilterScheduleCheckBox);
  scheduleLeft->addWidget(FilterScheduleGroupBox);
  schedule->addLayout(scheduleLeft);
  schedule->addWidget(saveSchedule, 0, Qt::AlignBottom);
  schedule->addStretch();

  // The schedule sits below the tabs, not in one of them, which is why it is loaded with the sheet
  // and not by ShowSubPage.
  auto* layout = new QVBoxLayout(sheet);
  layout->addWidget(FilterPageControl, 1);
  layout->addLayout(schedule);

  // Connected after the tabs were added, since adding the first tab already emits currentChanged
  // and would start a load during construction. While the sheet is hidden a change of tab loads
  // nothing; TabSheetFilterHTTPShow then loads whichever tab is current.
  connect(FilterPageControl, &QTabWidget::currentChanged, this, [this, sheet](int index) {
    if (!FFrame.closing && sheet->isVisible()) ShowSubPage(index);
  });
  connect(URLFilterEnabledCheckBox, &QCheckBox::toggled, URLFilterKeywordsEdit, &QWidget::setEnabled);
  connect(ContentFilterEnabledCheckBox, &QCheckBox::toggled, ContentFilterKeywordsEdit, &QWidget::setEnabled);
  connect(applyContent, &QPushButton::clicked, this, &TContentFilterPage::ApplyContentFilterBitBtnClick);
  connect(addRequest, &QPushButton::clicked, this, [this] { AddLine(ValueListEditorFilterRequestHeader); });
  connect(addResponse, &QPushButton::clicked, this, [this] { AddLine(ValueListEditorFilterResponseHeader); });
  connect(deleteRequest, &QPushButton::clicked, this, [this] { DeleteLine(ValueListEditorFilterRequestHeader); });
  connect(deleteResponse, &QPushButton::clicked, this, [this] { DeleteLine(ValueListEditorFilterResponseHeader); });
  // The activated signal comes from a user's choice, even of the item already selected, so picking
  // a preset again restores lines deleted since.
  connect(HeaderFilterPresetComboBox, &QComboBox::activated, this,
          &TContentFilterPage::HeaderFilterPresetComboBoxChange);
  connect(saveHeader, &QPushButton::clicked, this, &TContentFilterPage::SaveAndRestartHeaderFilterBitBtnClick);
  connect(EnableFilterScheduleCheckBox, &QCheckBox::toggled, this,
          &TContentFilterPage::EnableFilterScheduleCheckBoxClick);
  connect(saveSchedule, &QPushButton::clicked, this, &TContentFilterPage::SaveAndRestartScheduleBitBtnClick);
  // The check boxes start unchecked and toggled is emitted only on a change, so the dependent
  // controls have to be disabled by hand at first.
  URLFilterKeywordsEdit->setEnabled(false);
  ContentFilterKeywordsEdit->setEnabled(false);
  FilterScheduleGroupBox->setEnabled(false);
}

void TContentFilterPage::TabSheetFilterHTTPShow() {
  if (FFrame.closing) return;
  // An error answer ends the session and takes the frame with it.
  QPointer<TContentFilterPage> alive(this);
  // This request has to finish before the schedule's is sent, because its outcome decides whether
  // there is still a page to fill.
  ShowSubPage(FilterPageControl->currentIndex());
  // The pointer is tested first: FFrame is a member, so reading it after this object was destroyed
  // would be invalid.
  if (alive != nullptr && !FFrame.closing) LoadSchedule();
}

// Loads one tab by its index. The engine's answer replaces what the Content and Header tabs show,
// so edits not yet saved there are lost when the user leaves the tab and comes back.
void TContentFilterPage::ShowSubPage(int index) {
  switch (index) {
    case 0: DomainFilter->Load(); return;
    case 1: CountryFilter->Load(); return;
    case 2: TabSheetFilterContentShow(); return;
    default: TabSheetFilterHeaderShow(); return;
  }
}

// Fills the schedule controls from the engine. The times are shown as received; they are corrected
// on saving, not here.
void TContentFilterPage::LoadSchedule() {
  std::unique_ptr<QBData> reply;
  // The request object is a temporary that lives until the whole condition has been evaluated, so
  // dereferencing it in the call is valid. On failure the controls are left untouched.
  if (!SendPageRequest(*FrameRequest(FFrame, qbw::GET_CPROXY_FILTER_SCHEDULE), reply)) return;
  EnableFilterScheduleCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::scheduleEnabled)));
  // Called directly because setChecked emits no signal when the state stays the same; the group
  // then matches the box in either case.
  EnableFilterScheduleCheckBoxClick();
  ScheduleStartHoursEdit->setText(Q(reply->GetValue(qbw::startHour)));
  ScheduleStartMinsEdit->setText(Q(reply->GetValue(qbw::startMin)));
  ScheduleEndHoursEdit->setText(Q(reply->GetValue(qbw::endHour)));
  ScheduleEndMinsEdit->setText(Q(reply->GetValue(qbw::endMin)));
  ScheduleOnlyWeekdaysCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::onlyWeekdays)));
}

void TContentFilterPage::EnableFilterScheduleCheckBoxClick() {
  FilterScheduleGroupBox->setEnabled(EnableFilterScheduleCheckBox->isChecked());
}

// Corrects the four times, sends them with the two switches and restarts after acceptance. The
// times are sent even with the schedule switched off, so they are not lost by disabling it. A
// start typed as 31:75 is saved as hour "9" and minute "00".
void TContentFilterPage::SaveAndRestartScheduleBitBtnClick() {
  // Ties each edit to its wire field and to the two flags CorrectScheduleText needs. Start matters
  // for hours only, as both minute boxes fall back to "00".
  const struct {
    QLineEdit* Edit;
    bool Hour, Start;
    std::string_view Field;
  } edits[] = {{ScheduleStartHoursEdit, true, true, qbw::startHour},
               {ScheduleStartMinsEdit, false, true, qbw::startMin},
               {ScheduleEndHoursEdit, true, false, qbw::endHour},
               {ScheduleEndMinsEdit, false, false, qbw::endMin}};
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::SET_CPROXY_FILTER_SCHEDULE);
  request->SetValue(qbw::scheduleEnabled, BoolText(EnableFilterScheduleCheckBox->isChecked()));
  for (const auto& e : edits) {
    // The corrected text goes into the edit first and is read back from there for the request, so
    // the user sees exactly what is sent.
    e.Edit->setText(Q(CorrectScheduleText(S(e.Edit->text()), e.Hour, e.Start)));
    request->SetValue(e.Field, S(e.Edit->text()));
  }
  request->SetValue(qbw::onlyWeekdays, BoolText(ScheduleOnlyWeekdaysCheckBox->isChecked()));
  // A refused change skips the restart, and the corrected times stay in the boxes.
  if (SendChange(*request)) FRestart();
}

// Loads both keyword filters in one request. The keywords are shown as the single string received;
// nothing here splits them.
void TContentFilterPage::TabSheetFilterContentShow() {
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*FrameRequest(FFrame, qbw::GET_CPROXY_CONTENT_FILTER_SETTINGS), reply)) return;
  URLFilterEnabledCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::urlFilterEnabled)));
  ContentFilterEnabledCheckBox->setChecked(IsTrueText(reply->GetValue(qbw::contentFilterEnabled)));
  URLFilterKeywordsEdit->setText(Q(reply->GetValue(qbw::urlFilterData)));
  ContentFilterKeywordsEdit->setText(Q(reply->GetValue(qbw::contentFilterData)));
  // Set explicitly for the case where the loaded state equals the box's old one, when no toggled
  // signal arrives to do it.
  URLFilterKeywordsEdit->setEnabled(URLFilterEnabledCheckBox->isChecked());
  ContentFilterKeywordsEdit->setEnabled(ContentFilterEnabledCheckBox->isChecked());
}

// Sends both filters together, although each has its own switch. The keywords go along even when
// their filter is off, so it can be turned on later without typing them again.
void TContentFilterPage::ApplyContentFilterBitBtnClick() {
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::SET_CPROXY_CONTENT_FILTER_SETTINGS);
  request->SetValue(qbw::urlFilterEnabled, BoolText(URLFilterEnabledCheckBox->isChecked()));
  request->SetValue(qbw::contentFilterEnabled, BoolText(ContentFilterEnabledCheckBox->isChecked()));
  request->SetValue(qbw::urlFilterData, S(URLFilterKeywordsEdit->text()));
  request->SetValue(qbw::contentFilterData, S(ContentFilterKeywordsEdit->text()));
  if (SendChange(*request)) FRestart();
}

void TContentFilterPage::TabSheetFilterHeaderShow() {
  if (FFrame.closing) return;
  // Both editors are cleared before the request, so a failed load cannot leave old rows that look
  // like the engine's current ones.
  SetEditorRows(ValueListEditorFilterRequestHeader, {});
  SetEditorRows(ValueListEditorFilterResponseHeader, {});
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*FrameRequest(FFrame, qbw::GET_CPROXY_HEADER_FILTER_DATA), reply)) return;
  // Request and response rows arrive in one reply as two pairs of lists, and each editor is filled
  // from its own pair.
  SetEditorRows(ValueListEditorFilterRequestHeader,
                HeaderRows(*reply, qbw::filterRequestHeaderList, qbw::filterRequestValueList));
  SetEditorRows(ValueListEditorFilterResponseHeader,
                HeaderRows(*reply, qbw::filterResponseHeaderList, qbw::filterResponseValueList));
}

// Merges the chosen preset into the rows already in the editors. Both are read first and written
// back at the end, so typed rows take part in the duplicate check. "Bearshare" adds at most one
// response row; "All" adds at most ten request rows and two response rows.
void TContentFilterPage::HeaderFilterPresetComboBoxChange() {
  std::vector<KeyValueRow> request = EditorRows(ValueListEditorFilterRequestHeader);
  std::vector<KeyValueRow> response = EditorRows(ValueListEditorFilterResponseHeader);
  for (const PresetLine& line : HeaderPresetLines(HeaderFilterPresetComboBox->currentIndex())) {
    // The flag picks the list, so one preset may feed both editors.
    AddPresetLine(line.Request ? request : response, {line.Name, line.Value});
  }
  SetEditorRows(ValueListEditorFilterRequestHeader, request);
  SetEditorRows(ValueListEditorFilterResponseHeader, response);
}

// Appends an empty row and moves to its key cell. With three rows, the new one is inserted at
// index 3, and rowCount() - 1 then gives 3 as well.
void TContentFilterPage::AddLine(QTableWidget* editor) {
  editor->insertRow(editor->rowCount());
  editor->setCurrentCell(editor->rowCount() - 1, 0);
}

void TContentFilterPage::DeleteLine(QTableWidget* editor) {
  const int row = editor->currentRow();
  // With no current cell the row is -1, and a cell that was never filled may have no item. Both
  // leave the key null, which the check below treats as empty.
  const QTableWidgetItem* key = row >= 0 ? editor->item(row, 0) : nullptr;
  // The first row with an empty key stays (the editor always keeps one row to type into).
  if (row <= 0 && (key == nullptr || key->text().isEmpty())) return;
  // Reached with a valid row only, as -1 has already returned. Rows after the first are removed
  // whether or not they hold text.
  editor->removeRow(row);
}

// Sends the rows of both editors in one request, so the two directions are accepted or refused
// together. Lines added by a preset are sent just like typed ones.
void TContentFilterPage::SaveAndRestartHeaderFilterBitBtnClick() {
  if (FFrame.closing) return;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::SET_CPROXY_HEADER_FILTER_DATA);
  SetHeaderLists(*request, EditorRows(ValueListEditorFilterRequestHeader), qbw::filterRequestHeaderList,
                 qbw::filterRequestValueList);
  SetHeaderLists(*request, EditorRows(ValueListEditorFilterResponseHeader), qbw::filterResponseHeaderList,
                 qbw::filterResponseValueList);
  // The reply carries no verdict but a refusal (which keeps the typed rows): show what the
  // engine kept.
  if (!SendChange(*request)) return;
  TabSheetFilterHeaderShow();
  FRestart();
}

}  // namespace zv
