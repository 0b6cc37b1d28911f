/*
 * Builds and runs a page that edits one filter list, of addresses, domains or countries, together
 * with its filter mode. An AccessListSpec supplies the widget names, the request types and the
 * kind, and the kind selects the input widget and the rules for adding. Load fills the widgets
 * from the engine, the add and delete buttons change only the list widget, and SaveClick sends the
 * mode and the whole list back. Saving stays disabled until a Load has succeeded, so a list that
 * was never fetched cannot replace the engine's.
 */
#include "admin_gui/proxy_pages/access_lists.h"

#include <GeoIP.h>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

constexpr const char* kSeparator = "-----";

const char* const kAddressHelp =
    "In order to set IP rules, you need to enter the IP addresses in the dotted form (i.e. "
    "123.123.231.xxx).\nTo cover ranges, use \"x\"'s like 123.233.xxx.xxx or "
    "123.251.12x-14x.xxx .\nNote that 141.x.x.x will cover only 141.[0-9].[0-9].[0-9] and not "
    "for example 141.12.223.34 . Similarly 231.12.12.xx will not apply to 231.12.12.123 . ";

}  // namespace

const char* const kDomainListHelp =
    "Enter a domain rule as a domain name (e.g. www.example.com), as a domain with a leading "
    "\"*.\" to cover the domain and all of its subdomains (e.g. *.example.com), or with \"*\" as "
    "the first and the last label to cover every first-level domain under that second-level "
    "name (e.g. *.example.*). It will enable IP-to-country resolution and let the logs and the "
    "actions display the country of the clients logged in. Enabled by default but should be "
    "closed when the country firewall is not needed (i.e. intranet usage) to bolster socket "
    "establishment speed by as much as 60%.";

const char* const kCountryListHelp =
    "Select countries from the combo box and add to the list box to enable the firewall. It "
    "will enable IP-to-country resolution and let the logs and the actions display the country "
    "of the clients logged in. Enabled by default but should be closed when the country "
    "firewall is not needed (i.e. intranet usage) to bolster speed by as much as 60%.";

// Compares without case first and uses case only to break ties, so "Asia" comes before "asia" and
// the two do not count as equal. Identical strings therefore end up side by side after a sort,
// which std::unique needs to remove every duplicate.
bool TextLess(const std::string& a, const std::string& b) {
  const int folded = platform::CompareText(a, b);
  return folded != 0 ? folded < 0 : a < b;
}

// Built once, on the first call; later calls return the same list.
const QStringList& CountryChoices() {
  static const QStringList choices = [] {
    QStringList list{"LAN Subnet", kSeparator, "Africa", "Antarctica", "Asia", "Europe",
                     "North America", "South America", "Oceania", kSeparator};
    // The name table without "N/A" (entry 0) and its pseudo-countries.
    static const std::set<std::string> kPseudo = {"Asia/Pacific Region", "Europe",
                                                  "France, Metropolitan", "Anonymous Proxy",
                                                  "Satellite Provider", "Other", "N/A"};
    std::vector<std::string> names;
    for (unsigned id = 1; id < GeoIP_num_countries(); ++id) {
      const char* name = GeoIP_country_name[id];
      // "Europe" is also an entry of the GeoIP table; skipping it here keeps it from appearing a
      // second time beside the continent above.
      if (name == nullptr || *name == '\0' || kPseudo.count(name) != 0) continue;
      names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), TextLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) list << Q(name);
    return list;
  }();
  return choices;
}

std::vector<std::string> MergeCountryChoice(const std::vector<std::string>& entries,
                                            const std::string& choice) {
  // The separator can be picked in the combo box like any other line, but it adds nothing.
  if (choice == kSeparator) return entries;
  std::vector<std::string> added = GetCountriesOfContinent(choice);
  // A choice that yields no countries, such as "LAN Subnet" or a single country, is added as
  // itself. Sorting and removing duplicates afterwards makes a repeated add harmless: {"Chad"}
  // plus "Chad" is still one entry.
  if (added.empty()) added.push_back(choice);
  std::vector<std::string> all = entries;
  all.insert(all.end(), added.begin(), added.end());
  std::sort(all.begin(), all.end(), TextLess);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

bool ContainsNoCase(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [text](const std::string& entry) { return platform::SameText(entry, text); });
}

// The sheet is the parent and deletes this object; `frame` is kept by reference and must outlive
// it. `spec` is moved from, so the body reads FSpec.
TAccessListPage::TAccessListPage(ProxyFrame& frame, QWidget* sheet, AccessListSpec spec,
                                 std::function<void()> afterSave)
    : QObject(sheet), FFrame(frame), FSpec(std::move(spec)), FAfterSave(std::move(afterSave)) {
  sheet->setObjectName(FSpec.Sheet);
  ModeBox = NamedComboBox(FSpec.ModeBox, FSpec.ModeItems);
  List = new QListWidget;
  List->setObjectName(FSpec.List);
  QWidget* input = nullptr;
  // Only one of Countries and Edit is created, so other methods must look at Kind before using
  // either.
  if (FSpec.Kind == AccessListKind::Country) {
    Countries = NamedComboBox(FSpec.Input, CountryChoices());
    input = Countries;
  } else {
    Edit = NamedEdit(FSpec.Input);
    input = Edit;
    if (FSpec.Kind == AccessListKind::Address) {
      Edit->setMaxLength(15);
      // This limits single characters only; the shape of the rule is checked by IsValidIPRule when
      // it is added.
      InstallCharacterFilter(Edit, "0123456789-.xX");
    }
  }
  QPushButton* add = NamedButton(FSpec.Add, "Add >>");
  QPushButton* deleteSelected = NamedButton(FSpec.DeleteSelected, "Delete Selected <<");
  QPushButton* deleteAll = NamedButton(FSpec.DeleteAll, "Delete All");
  QPushButton* help = NamedButton(FSpec.Help, "Help");
  SaveButton = NamedButton(FSpec.Save, FSpec.SaveCaption);
  SaveButton->setEnabled(false);

  auto* layout = new QGridLayout(sheet);
  layout->addWidget(ModeBox, 0, 0, 1, 2);
  auto* controls = new QVBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{input, add, deleteSelected, deleteAll, help}) {
    controls->addWidget(w);
  }
  controls->addStretch();
  controls->addWidget(SaveButton);
  layout->addLayout(controls, 1, 0);
  layout->addWidget(List, 1, 1);

  connect(add, &QPushButton::clicked, this, &TAccessListPage::AddClick);
  connect(deleteSelected, &QPushButton::clicked, this, &TAccessListPage::DeleteSelectedClick);
  connect(deleteAll, &QPushButton::clicked, this, &TAccessListPage::DeleteAllClick);
  connect(help, &QPushButton::clicked, this, &TAccessListPage::HelpClick);
  connect(SaveButton, &QPushButton::clicked, this, &TAccessListPage::SaveClick);
}

std::vector<std::string> TAccessListPage::Entries() const {
  std::vector<std::string> entries;
  for (int i = 0; i < List->count(); ++i) entries.push_back(S(List->item(i)->text()));
  return entries;
}

void TAccessListPage::SetEntries(const std::vector<std::string>& entries) {
  List->clear();
  for (const std::string& entry : entries) List->addItem(Q(entry));
}

void TAccessListPage::Load() {
  // Cleared and disabled before the request, so a failure leaves an empty list that cannot be
  // saved.
  List->clear();
  SaveButton->setEnabled(false);
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*FrameRequest(FFrame, FSpec.LoadType), reply)) return;
  // The engine counts modes from -1 and the combo box from 0: "0" selects index 1, and a value
  // that is not a number becomes -1 and selects index 0. With three items, "7" gives 8 and is
  // clamped to 2. The clamp needs at least one item in ModeBox.
  const int mode = IntOr(reply->GetValue(qbw::filterMode), -1) + 1;
  ModeBox->setCurrentIndex(std::clamp(mode, 0, ModeBox->count() - 1));
  std::vector<std::string> entries = platform::ParseCommaText(reply->GetValue(qbw::filterData));
  // Country lists are sorted to match what MergeCountryChoice produces; the other kinds keep the
  // engine's order.
  if (FSpec.Kind == AccessListKind::Country) std::sort(entries.begin(), entries.end(), TextLess);
  SetEntries(entries);
  SaveButton->setEnabled(true);
}

void TAccessListPage::AddClick() {
  const std::vector<std::string> entries = Entries();
  switch (FSpec.Kind) {
    case AccessListKind::Address:
      if (!IsValidIPRule(S(Edit->text()))) {
        ShowWarningMessage("Invalid IP address/rule entered.");
        Edit->setFocus();
        return;
      }
      List->addItem(Edit->text());
      return;
    case AccessListKind::Domain:
      // Domain names do not depend on case, so one that differs only in case is not added again.
      if (!ContainsNoCase(entries, S(Edit->text()))) List->addItem(Edit->text());
      return;
    case AccessListKind::Country:
      // The whole list is rebuilt, since one continent can add many countries and each must land
      // in sorted position.
      SetEntries(MergeCountryChoice(entries, S(Countries->currentText())));
      return;
  }
}

void TAccessListPage::DeleteSelectedClick() {
  const int row = List->currentRow();
  // A row can be current without being selected, and then nothing is deleted. takeItem hands
  // ownership to the caller, so the item has to be deleted here.
  if (row >= 0 && List->currentItem()->isSelected()) delete List->takeItem(row);
  if (List->count() > 0) List->setCurrentRow(0);
  List->setFocus();
}

// Changes the widget only; the engine keeps its list until SaveClick.
void TAccessListPage::DeleteAllClick() { List->clear(); }

void TAccessListPage::SaveClick() {
  std::unique_ptr<QBData> request = FrameRequest(FFrame, FSpec.SaveType);
  // Reverses the shift made in Load: index 0 is sent as -1 and index 2 as 1.
  request->SetValue(qbw::filterMode, std::to_string(ModeBox->currentIndex() - 1));
  request->SetValue(qbw::filterData, platform::CommaTextOf(Entries()));
  // The callback is optional, and calling an empty std::function would throw. It runs only after a
  // successful change.
  if (SendChange(*request) && FAfterSave) FAfterSave();
}

void TAccessListPage::HelpClick() {
  switch (FSpec.Kind) {
    case AccessListKind::Address: ShowInformationMessage(kAddressHelp); return;
    case AccessListKind::Domain: ShowInformationMessage(kDomainListHelp); return;
    case AccessListKind::Country: ShowInformationMessage(kCountryListHelp); return;
  }
}

}  // namespace zv
