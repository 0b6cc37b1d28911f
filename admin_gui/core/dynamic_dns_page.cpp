/*
 * Runs the tab on which domains are listed, added and removed in the engine, and their provider
 * settings edited. Adding and removing change the list once the engine has agreed.
 * DynamicDNSDomainsListViewChange is the one place that sets currentDomain to a name and loads its
 * settings, and the save, remove and refresh handlers act on currentDomain rather than on the
 * list. A newly added domain stays pending until it is saved, and moving to another domain first
 * has to drop it. listGuard silences the list's signals while the code itself moves the selection.
 */
#include "admin_gui/core/dynamic_dns_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "admin_gui/core/console_window.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/page_widgets.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

using pagewidgets::Button;
using pagewidgets::Command;

namespace {

constexpr const char* kLeavePendingText =
    "You did not enter settings for the domain specified. If you continue the domain will be deleted.";
constexpr const char* kLeavePendingCaption = "Do you want to continue?";

// The providers' own sites, opened by the three buttons.
constexpr const char* kNoIPSite = "https://www.noip.com/";
constexpr const char* kDynDNSSite = "https://dyn.com/dns/";
constexpr const char* kTZOSite = "https://www.tzo.com/";

QBData DomainRequest(std::string_view type, const std::string& domain) {
  QBData request(type, true);
  request.SetValue(qbw::dynamicDNSDomainName, domain);
  return request;
}

}  // namespace

bool TDynamicDNSPage::IsLANAddressText(const std::string& address) {
  return address == "0.0.0.0" || address == "127.0.0.1" || address.starts_with("192.168.") ||
         address.starts_with("172.16.") || address.starts_with("10.");
}

TDynamicDNSPage::TDynamicDNSPage(ConsoleWindow* mainForm, QWidget* sheet)
    : QWidget(sheet), FMainForm(mainForm) {
  setObjectName("DynamicDNSPage");
  PlaceOnSheet(this, sheet);
  auto* layout = new QVBoxLayout(this);

  auto* strip = new QHBoxLayout;
  strip->addWidget(new QLabel("Domains:", this));
  AddDynDNSDomainButton = Button(this, "AddDynDNSDomainButton", "&Add",
                                 "Add a domain registered in a dynamic DNS service provider");
  RemoveDynDNSDomainButton = Button(this, "RemoveDynDNSDomainButton", "&Remove",
                                    "Remove the selected domain from being updated");
  strip->addWidget(AddDynDNSDomainButton);
  strip->addWidget(RemoveDynDNSDomainButton);
  strip->addStretch();
  layout->addLayout(strip);

  auto* middle = new QHBoxLayout;
  DynamicDNSDomainsListView = new QListWidget(this);
  DynamicDNSDomainsListView->setObjectName("DynamicDNSDomainsListView");
  DynamicDNSDomainsListView->setSelectionMode(QAbstractItemView::SingleSelection);
  middle->addWidget(DynamicDNSDomainsListView, 1);

  auto* right = new QVBoxLayout;
  auto* selected = new QGroupBox("Selected Domain", this);
  CurrentDynDNSDomainLabel = new QLabel(selected);
  CurrentDynDNSDomainLabel->setObjectName("CurrentDynDNSDomainLabel");
  (new QVBoxLayout(selected))->addWidget(CurrentDynDNSDomainLabel);
  right->addWidget(selected);

  auto* provider = new QGroupBox("Provider Settings", this);
  auto* grid = new QGridLayout(provider);
  ProviderLabel = new QLabel("Provider:", provider);
  DynamicDNSTypeComboBox = new QComboBox(provider);
  DynamicDNSTypeComboBox->setObjectName("DynamicDNSTypeComboBox");
  // The order must follow the Provider enum, since the item's index is what SaveDNSBtnClick sends
  // and what a loaded setting selects: "No-IP" at index 1 is NoIP.
  DynamicDNSTypeComboBox->addItems({"DynDNS", "No-IP", "TZO"});
  DynamicDNSTypeComboBox->setCurrentIndex(NoIP);
  DynamicDNSTypeComboBox->setToolTip("Choose your dynamic DNS service provider");
  UserNameLabel = new QLabel("Username:", provider);
  UserName = new QLineEdit(provider);
  UserName->setObjectName("UserName");
  UserName->setToolTip("Enter your dynamic DNS service provider username");
  PasswordLabel = new QLabel("Password:", provider);
  Password = new QLineEdit(provider);
  Password->setObjectName("Password");
  Password->setEchoMode(QLineEdit::Password);
  Password->setToolTip("Enter your dynamic DNS service provider password");
  AutoDetectWANIPCheckbox = new QCheckBox("Auto-detect WAN IP", provider);
  AutoDetectWANIPCheckbox->setObjectName("AutoDetectWANIPCheckbox");
  AutoDetectWANIPCheckbox->setChecked(true);
  AutoDetectWANIPCheckbox->setToolTip(
      "Check this if you wish to serve outside your LAN from within a private network");
  ManualIPLabel = new QLabel("Manual IP:", provider);
  ManualDynDNSIPEdit = new QLineEdit(provider);
  ManualDynDNSIPEdit->setObjectName("ManualDynDNSIPEdit");
  ManualDynDNSIPEdit->setToolTip("Enter your static IP here");
  ManualDynDNSIPEdit->installEventFilter(this);
  FitEditToText(ManualDynDNSIPEdit, kLongestAddressText);
  ManualIPLabel->setEnabled(false);
  ManualDynDNSIPEdit->setEnabled(false);
  grid->addWidget(ProviderLabel, 0, 0);
  grid->addWidget(DynamicDNSTypeComboBox, 0, 1);
  grid->addWidget(UserNameLabel, 1, 0);
  grid->addWidget(UserName, 1, 1);
  grid->addWidget(PasswordLabel, 2, 0);
  grid->addWidget(Password, 2, 1);
  grid->addWidget(AutoDetectWANIPCheckbox, 3, 0, 1, 2);
  grid->addWidget(ManualIPLabel, 4, 0);
  grid->addWidget(ManualDynDNSIPEdit, 4, 1);
  right->addWidget(provider);
  SaveDNSBtn = Button(this, "SaveDNSBtn", "Apply && Save", "Apply & Save your dynamic DNS settings");
  right->addWidget(SaveDNSBtn);
  right->addStretch();
  middle->addLayout(right);
  layout->addLayout(middle);

  auto* status = new QGroupBox("Status:", this);
  auto* statusLayout = new QVBoxLayout(status);
  RefreshDynamicDNSStatusBitBtn = Button(status, "RefreshDynamicDNSStatusBitBtn", "&Refresh",
                                         "Refresh dynamic DNS status now");
  statusLayout->addWidget(RefreshDynamicDNSStatusBitBtn, 0, Qt::AlignLeft);
  DynDNSStatus = new QTextEdit(status);
  DynDNSStatus->setObjectName("DynDNSStatus");
  DynDNSStatus->setReadOnly(true);
  DynDNSStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  statusLayout->addWidget(DynDNSStatus);
  layout->addWidget(status, 1);

  auto* note = new QPlainTextEdit(this);
  note->setReadOnly(true);
  note->setMaximumHeight(70);
  note->setPlainText(
      "You need an account with one of the dynamic DNS providers below. The engine checks its WAN "
      "address every 5 minutes and updates the domain when it changed; it also updates every 28 "
      "days without a change, so that the account does not expire.");
  layout->addWidget(note);
  auto* sites = new QHBoxLayout;
  QPushButton* noIP = Button(this, "BrowseNoIPBitBtn", "www.noip.com");
  QPushButton* dynDNS = Button(this, "BrowseDynDNSBitBtn", "dyn.com");
  QPushButton* tzo = Button(this, "GoTZOBitBtn", "www.tzo.com");
  for (QPushButton* b : {noIP, dynDNS, tzo}) sites->addWidget(b);
  sites->addStretch();
  layout->addLayout(sites);

  connect(noIP, &QPushButton::clicked, this, [] { OpenWithShell(kNoIPSite); });
  connect(dynDNS, &QPushButton::clicked, this, [] { OpenWithShell(kDynDNSSite); });
  connect(tzo, &QPushButton::clicked, this, [] { OpenWithShell(kTZOSite); });
  connect(AddDynDNSDomainButton, &QPushButton::clicked, this, &TDynamicDNSPage::AddDynDNSDomainButtonClick);
  connect(RemoveDynDNSDomainButton, &QPushButton::clicked, this,
          &TDynamicDNSPage::RemoveDynDNSDomainButtonClick);
  // clicked is sent for the user's clicks and not for setChecked, so code that sets the box must
  // call the handler itself, as DynamicDNSDomainsListViewChange does.
  connect(AutoDetectWANIPCheckbox, &QCheckBox::clicked, this, &TDynamicDNSPage::AutoDetectWANIPCheckboxClick);
  connect(SaveDNSBtn, &QPushButton::clicked, this, &TDynamicDNSPage::SaveDNSBtnClick);
  connect(RefreshDynamicDNSStatusBitBtn, &QPushButton::clicked, this,
          &TDynamicDNSPage::RefreshDynamicDNSStatus);
  // This signal also comes when code moves the selection or takes the current item out, which is
  // why such code raises listGuard first.
  connect(DynamicDNSDomainsListView, &QListWidget::currentItemChanged, this,
          &TDynamicDNSPage::OnCurrentItemChanged);
}

bool TDynamicDNSPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched != ManualDynDNSIPEdit || event->type() != QEvent::KeyPress) {
    return QWidget::eventFilter(watched, event);
  }
  // True swallows the key, so a refused one does not reach the edit; false passes it on.
  return !pagewidgets::AddressKeyAllowed(static_cast<QKeyEvent*>(event));
}

// The manual address pair has its own flag because it depends on the auto-detect box as well;
// AutoDetectWANIPCheckboxClick sets it again after a load.
void TDynamicDNSPage::EnableProviderControls(bool enabled, bool manualIP) {
  for (QWidget* w : std::initializer_list<QWidget*>{UserName, Password, UserNameLabel, PasswordLabel,
                                                    ProviderLabel, DynamicDNSTypeComboBox,
                                                    AutoDetectWANIPCheckbox, SaveDNSBtn}) {
    w->setEnabled(enabled);
  }
  ManualDynDNSIPEdit->setEnabled(manualIP);
  ManualIPLabel->setEnabled(manualIP);
}

void TDynamicDNSPage::TabSheetDynamicDNSShow() {
  std::unique_ptr<QBData> reply = Command(QBData(qbw::GET_DYNAMIC_DNS_DOMAINS, true));
  if (reply == nullptr) return;
  std::vector<std::string> names = platform::ParseCommaText(reply->GetValue(qbw::dynamicDNSDomainList));
  // Case is ignored, so "Beta" comes after "alpha" although 'B' has the smaller code. Names equal
  // but for case stay in the engine's order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return platform::LowerCase(a) < platform::LowerCase(b);
  });
  // Rebuilding the list makes it report new current items; unguarded, OnCurrentItemChanged would
  // take them for the user's choice and could ask to drop a pending domain.
  listGuard = true;
  DynamicDNSDomainsListView->clear();
  for (const std::string& name : names) DynamicDNSDomainsListView->addItem(Q(name));
  if (names.empty()) {
    listGuard = false;
    EnableProviderControls(false, false);
    return;
  }
  // The last name becomes the current domain, its item the selected one.
  DynamicDNSDomainsListView->setCurrentRow(DynamicDNSDomainsListView->count() - 1);
  listGuard = false;
  // The guard has to be down here, or the call would return at once. It also returns when the last
  // name is current already, which leaves the controls, unsaved text included, as they are.
  DynamicDNSDomainsListViewChange(names.back());
}

void TDynamicDNSPage::DynamicDNSDomainsListViewChange(const std::string& name) {
  if (name == currentDomain || listGuard) return;
  listGuard = true;
  currentDomain = name;
  CurrentDynDNSDomainLabel->setText(Q(ShortenText(name, 26, false)));
  if (!pendingExists) {
    std::unique_ptr<QBData> reply = Command(DomainRequest(qbw::GET_DYNAMIC_DNS_PARAMETERS, name));
    if (reply != nullptr) {
      EnableProviderControls(true, false);
      UserName->setText(Q(reply->GetValue(qbw::userName)));
      Password->setText(Q(reply->GetValue(qbw::password)));
      // Holds a stored number within the three items: "7" selects 2, while "-1" and text that is
      // no number select 0.
      DynamicDNSTypeComboBox->setCurrentIndex(
          std::clamp(platform::StrToIntDef(reply->GetValue(qbw::dynamicDNSType), 0), 0, 2));
      const bool autoDetect = IsTrueText(reply->GetValue(qbw::autoDetectWANIP));
      AutoDetectWANIPCheckbox->setChecked(autoDetect);
      AutoDetectWANIPCheckboxClick();
      // Despite its name this value carries the address text, as SaveDNSBtnClick writes it.
      if (!autoDetect) ManualDynDNSIPEdit->setText(Q(reply->GetValue(qbw::manualDYNDNSEnabled)));
      DynDNSStatus->clear();
      AppendLogLines(reply->GetValue(qbw::dynDNSStatus), DynDNSStatus);
    }
  }
  listGuard = false;
}

void TDynamicDNSPage::OnCurrentItemChanged(QListWidgetItem* current, QListWidgetItem* previous) {
  if (listGuard || current == nullptr) return;
  const std::string name = S(current->text());
  // Leaving a pending domain deletes it in the engine, so the user is asked first. Choosing the
  // pending item itself asks nothing. Once it is dropped, pendingExists is false and the chosen
  // domain's settings are loaded as usual.
  if (pendingExists && name != pendingDomain && !DropPendingDomain()) {
    // Refused: the pending domain stays selected.
    listGuard = true;
    // previous is the pending domain's item, and the guard keeps the move back from being handled
    // as a choice of the user.
    DynamicDNSDomainsListView->setCurrentItem(previous);
    listGuard = false;
    return;
  }
  DynamicDNSDomainsListViewChange(name);
}

// The steps run from the user to the engine to the list, and a No or a failed request leaves the
// item and the pending flag untouched, so the two keep agreeing. pendingDomain keeps its old text
// afterwards; it has meaning only while pendingExists is true.
bool TDynamicDNSPage::DropPendingDomain() {
  if (!AskYesNoQuestion(FMainForm->Window(), kLeavePendingText, kLeavePendingCaption)) return false;
  if (!SendChange(DomainRequest(qbw::DELETE_DYN_DNS_DOMAIN, pendingDomain))) return false;
  RemoveItemNamed(pendingDomain);
  pendingExists = false;
  return true;
}

void TDynamicDNSPage::RemoveItemNamed(const std::string& name) {
  for (int i = 0; i < DynamicDNSDomainsListView->count(); ++i) {
    if (S(DynamicDNSDomainsListView->item(i)->text()) != name) continue;
    // The guard's earlier value is put back instead of false, so a caller that has raised it keeps
    // it raised. Taking out the current item makes the list choose another one, which would
    // otherwise be handled as the user's choice.
    const bool wasGuarded = listGuard;
    listGuard = true;
    // takeItem hands the item over, so it has to be deleted here. The search then ends, as the
    // indexes after i have shifted.
    delete DynamicDNSDomainsListView->takeItem(i);
    listGuard = wasGuarded;
    return;
  }
}

void TDynamicDNSPage::AddDynDNSDomainButtonClick() {
  // One domain can be pending at a time, so an earlier unsaved one must go before the new name is
  // asked for.
  if (pendingExists && !DropPendingDomain()) return;
  NameFilter filter;
  filter.Restrict = true;
  filter.Star = filter.Minus = filter.Dot = true;
  const std::string name = ShowNameForm("Enter Dynamic DNS Domain Name", "", false, filter);
  if (name.empty()) return;
  for (int i = 0; i < DynamicDNSDomainsListView->count(); ++i) {
    // Case is ignored: with "MyHost" listed, "myhost" is refused before the engine is asked.
    if (platform::SameText(S(DynamicDNSDomainsListView->item(i)->text()), name)) {
      ShowInformationMessage("The domain " + name + " already exists. Please either delete or modify it.");
      return;
    }
  }
  if (!SendChange(DomainRequest(qbw::ADD_DYN_DNS_DOMAIN, name))) return;
  // Both fields must be set before DynamicDNSDomainsListViewChange runs: it then makes the name
  // current without asking the engine for settings that have not been saved yet.
  pendingDomain = name;
  pendingExists = true;
  DynamicDNSDomainsListView->addItem(Q(name));
  DynamicDNSDomainsListViewChange(name);
  listGuard = true;
  // The new name stands last until TabSheetDynamicDNSShow next sorts the list.
  DynamicDNSDomainsListView->setCurrentRow(DynamicDNSDomainsListView->count() - 1);
  listGuard = false;
  UserName->clear();
  Password->clear();
  ManualDynDNSIPEdit->clear();
  DynDNSStatus->clear();
  EnableProviderControls(true, false);
  UserName->setFocus();
}

void TDynamicDNSPage::RemoveDynDNSDomainButtonClick() {
  // A list can have a current item that is not selected; both are required, so that the user sees
  // which domain is meant.
  if (DynamicDNSDomainsListView->currentItem() == nullptr ||
      !DynamicDNSDomainsListView->currentItem()->isSelected()) {
    ShowInformationMessage("Please select a domain from the list view first.");
    return;
  }
  if (!AskYesNoQuestion(FMainForm->Window(),
                        "Do you really want to delete the domain " + currentDomain + " ?",
                        "Really delete the domain?")) {
    return;
  }
  if (!SendChange(DomainRequest(qbw::DELETE_DYN_DNS_DOMAIN, currentDomain))) return;
  // Must come before the switch to row 0 below, which loads no settings while a domain is pending.
  if (pendingExists && pendingDomain == currentDomain) pendingExists = false;
  RemoveItemNamed(currentDomain);
  if (DynamicDNSDomainsListView->count() > 0) {
    listGuard = true;
    DynamicDNSDomainsListView->setCurrentRow(0);
    listGuard = false;
    // currentDomain still holds the removed name, so this is seen as a change and loads the first
    // domain.
    DynamicDNSDomainsListViewChange(S(DynamicDNSDomainsListView->item(0)->text()));
    return;
  }
  // With no name left, RefreshDynamicDNSStatus does nothing, and adding the same name again is not
  // mistaken for the current domain.
  currentDomain.clear();
  CurrentDynDNSDomainLabel->clear();
  listGuard = false;
  UserName->clear();
  Password->clear();
  ManualDynDNSIPEdit->clear();
  DynamicDNSTypeComboBox->setCurrentIndex(-1);
  EnableProviderControls(false, false);
}

void TDynamicDNSPage::AutoDetectWANIPCheckboxClick() {
  const bool manual = !AutoDetectWANIPCheckbox->isChecked();
  ManualIPLabel->setEnabled(manual);
  ManualDynDNSIPEdit->setEnabled(manual);
}

void TDynamicDNSPage::SaveDNSBtnClick() {
  if (UserName->text().isEmpty()) {
    ShowInformationMessage("Dynamic DNS username/email cannot be empty!");
    return;
  }
  if (Password->text().isEmpty()) {
    ShowInformationMessage("Dynamic DNS password cannot be empty!");
    return;
  }
  const std::string manual = S(ManualDynDNSIPEdit->text());
  if (!AutoDetectWANIPCheckbox->isChecked() && DynamicDNSTypeComboBox->currentIndex() == TZO &&
      IsLANAddressText(manual)) {
    ShowInformationMessage("TZO does not accept (non-real) LAN IPs!");
    return;
  }
  QBData request = DomainRequest(qbw::SET_DYNAMIC_DNS_PARAMETERS, currentDomain);
  request.SetValue(qbw::userName, S(UserName->text()));
  request.SetValue(qbw::password, S(Password->text()));
  request.SetValue(qbw::dynamicDNSType, std::to_string(DynamicDNSTypeComboBox->currentIndex()));
  request.SetValue(qbw::autoDetectWANIP, AutoDetectWANIPCheckbox->isChecked() ? qbw::True : qbw::False);
  request.SetValue(qbw::manualDYNDNSEnabled, manual);
  std::unique_ptr<QBData> reply;
  const bool answered = SendPageRequest(request, reply);
  // A refused save stored nothing (its reply has no status lines): a new domain stays pending.
  if (answered && ShowRefusal(*reply)) return;
  // Added below the lines already shown, without clearing, because the domain stays the same.
  if (answered) AppendLogLines(reply->GetValue(qbw::dynDNSStatus), DynDNSStatus);
  pendingExists = false;
}

void TDynamicDNSPage::RefreshDynamicDNSStatus() {
  // There is nothing to ask about before a domain is chosen, after the last one was removed or
  // after ResetCurrentDomain.
  if (currentDomain.empty()) return;
  std::unique_ptr<QBData> reply = Command(DomainRequest(qbw::GET_DYNAMIC_DNS_STATUS, currentDomain));
  if (reply != nullptr) AppendLogLines(reply->GetValue(qbw::dynDNSStatus), DynDNSStatus);
}

}  // namespace zv
