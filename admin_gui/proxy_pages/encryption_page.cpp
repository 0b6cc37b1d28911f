/*
 * Manages the certificates and protocol switches of a reverse proxy listener, one SNI domain at a
 * time. The domain list drives the page: the current row names the domain whose settings are
 * fetched into the edits and to which a save applies. Adding, renaming and removing go to the
 * server first, and the list is changed only after success, so it follows what the server
 * accepted. A shared flag silences the list's signal while code rebuilds it, after which the
 * settings are loaded by one explicit call. Saving ends with the restart callback given to the
 * constructor.
 */
#include "admin_gui/proxy_pages/encryption_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/proxy_frame.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Domain names: letters, digits, "_", "-", "*", ".", "/", ":", "%", "~"; no blank.
const NameFilter kDomainFilter = [] {
  NameFilter filter;
  filter.Restrict = true;
  filter.Star = filter.Minus = filter.Dot = filter.Slash = filter.Colon = filter.Percent =
      filter.Tilde = true;
  return filter;
}();

constexpr const char* kOldProtocolHint =
    "Kept for older settings: the engine never accepts a protocol older than TLS 1.2, whatever "
    "this switch says.";

// Puts one label and edit into the given grid row and returns the edit for the caller to keep.
// Without a browse button the third column of that row stays empty.
QLineEdit* LabeledEdit(QGridLayout* grid, int row, const char* name, const QString& label,
                       QPushButton* browse = nullptr) {
  QLineEdit* edit = NamedEdit(name);
  grid->addWidget(new QLabel(label), row, 0);
  grid->addWidget(edit, row, 1);
  if (browse != nullptr) grid->addWidget(browse, row, 2);
  return edit;
}

}  // namespace

// The sheet is the QObject parent, so the page object is deleted with it. The frame is held by
// reference and must outlive the page; the callback must not be empty, because a save calls it
// without a test.
TEncryptionPage::TEncryptionPage(ProxyFrame& frame, QWidget* sheet, std::function<void()> restartHTTPS)
    : QObject(sheet), FFrame(frame), FRestartHTTPS(std::move(restartHTTPS)) {
  QPushButton* certBrowse = NamedButton("CertFileBrowseBitBtn", "...");
  QPushButton* keyBrowse = NamedButton("PrivateKeyBrowseBitBtn", "...");
  QPushButton* caBrowse = NamedButton("CAFileBrowseBitBtn", "...");
  // Browse buttons as narrow as their caption: beside the domain list the page has little room.
  for (QPushButton* browse : {certBrowse, keyBrowse, caBrowse}) {
    // The width follows the font: a caption 12 pixels wide gives a button of 28.
    browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(browse->text()) + 16);
  }
  auto* settings = new QWidget;
  auto* grid = new QGridLayout(settings);
  grid->addWidget(new QLabel("Note: Certificate files are in .pem format."), 0, 0, 1, 3);
  CertFileLabeledEdit = LabeledEdit(grid, 1, "CertFileLabeledEdit", "Certificate File", certBrowse);
  PrivateKeyLabeledEdit = LabeledEdit(grid, 2, "PrivateKeyLabeledEdit", "Private Key", keyBrowse);
  CAFileLabeledEdit = LabeledEdit(grid, 3, "CAFileLabeledEdit", "CA File (root/intermediate cert)", caBrowse);
  AcceptedHostsLabeledEdit = LabeledEdit(grid, 4, "AcceptedHostsLabeledEdit", "Accepted Hosts");
  auto* hostsNote = new QLabel("Separate accepted hosts with semicolon.");
  hostsNote->setWordWrap(true);
  // The note starts in column 1 and spans two columns, so it lines up under the edit it explains.
  grid->addWidget(hostsNote, 5, 1, 1, 2);
  UseSSLv2CheckBox = NamedCheckBox("UseSSLv2CheckBox", "Use SSLv2");
  UseSSLv3CheckBox = NamedCheckBox("UseSSLv3CheckBox", "Use SSLv3");
  UseTLSv1CheckBox = NamedCheckBox("UseTLSv1CheckBox", "Use TLSv1");
  auto* switches = new QHBoxLayout;
  for (QCheckBox* box : {UseSSLv2CheckBox, UseSSLv3CheckBox, UseTLSv1CheckBox}) {
    box->setToolTip(kOldProtocolHint);
    switches->addWidget(box);
  }
  // The switches and buttons span the label column too, so the page fits the smallest window.
  switches->addStretch();
  grid->addLayout(switches, 6, 0, 1, 3);
  QPushButton* save = NamedButton("ApplyAndSaveEncryptionBitBtn", "Save && Restart",
                                  "Save and apply the SSL settings for the domain selected");
  QPushButton* selfSign = NamedButton("GenerateCertificateBitBtn", "Self-sign certificate",
                                      "Create a self-signed certificate that can possibly cause a warning on browsers");
  QPushButton* csr = NamedButton("GenerateCSRBitBtn", "Create CSR");
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {save, selfSign, csr}) buttons->addWidget(b);
  buttons->addStretch();
  grid->addLayout(buttons, 7, 0, 1, 3);
  auto* memo = new QPlainTextEdit;
  memo->setObjectName("MemoSSL");
  memo->setReadOnly(true);
  memo->setPlainText(
      "SSL requires either a self-signed or a Certificate Authority (CA) signed \n"
      "certificate. SSL certificate, root/intermediate certs and private key files \n"
      "must be in separate .pem formatted files. SNI domains other than the \n"
      "wildcard * could only be used by modern browsers such as IE7+ and \n"
      "Firefox 2+. In any case there must be a valid certificate assigned for *.");
  grid->addWidget(memo, 8, 0, 1, 3);

  auto* domains = new QGroupBox("SSL/SNI Domains");
  SNIListBox = new QListWidget;
  SNIListBox->setObjectName("SNIListBox");
  QPushButton* add = NamedButton("SNIAddDomainBitBtn", "Add SNI Domain", "Adds a new SNI domain");
  QPushButton* edit = NamedButton("SNIEditDomainBitBtn", "Edit SNI Domain", "Let you edit the selected SNI domain");
  QPushButton* remove = NamedButton("SNIRemoveDomainBitBtn", "Remove SNI Domain",
                                    "Removes the selected SNI domain from the list");
  auto* domainLayout = new QVBoxLayout(domains);
  domainLayout->addWidget(SNIListBox);
  for (QPushButton* b : {add, edit, remove}) domainLayout->addWidget(b);

  // The list side keeps more than 211 pixels when the splitter is dragged.
  domains->setMinimumWidth(212);
  // The splitter becomes the sheet's whole content through a new layout, so the sheet must arrive
  // without a layout of its own.
  auto* splitter = new QSplitter;
  splitter->setObjectName("Splitter4");
  splitter->addWidget(domains);
  splitter->addWidget(settings);
  (new QVBoxLayout(sheet))->addWidget(splitter);

  // The signal follows the current row, so moving with the keyboard loads settings just as a click
  // does. It also fires when code clears the list or sets the row, which is why the handler checks
  // FFillingList.
  connect(SNIListBox, &QListWidget::currentRowChanged, this, [this] { SNIListBoxClick(); });
  connect(add, &QPushButton::clicked, this, &TEncryptionPage::SNIAddDomainBitBtnClick);
  connect(edit, &QPushButton::clicked, this, &TEncryptionPage::SNIEditDomainBitBtnClick);
  connect(remove, &QPushButton::clicked, this, &TEncryptionPage::SNIRemoveDomainBitBtnClick);
  connect(save, &QPushButton::clicked, this, &TEncryptionPage::ApplyAndSaveEncryptionBitBtnClick);
  connect(selfSign, &QPushButton::clicked, this, &TEncryptionPage::GenerateCertificateBitBtnClick);
  connect(csr, &QPushButton::clicked, this, &TEncryptionPage::GenerateCSRBitBtnClick);
  connect(certBrowse, &QPushButton::clicked, this, [this] { Browse(CertFileLabeledEdit); });
  connect(keyBrowse, &QPushButton::clicked, this, [this] { Browse(PrivateKeyLabeledEdit); });
  connect(caBrowse, &QPushButton::clicked, this, [this] { Browse(CAFileLabeledEdit); });
}

// Returns an empty string when no row is current; callers take that as "no domain" and mostly
// return at once.
std::string TEncryptionPage::SelectedDomain() const {
  const QListWidgetItem* item = SNIListBox->currentItem();
  return item != nullptr ? S(item->text()) : std::string();
}

void TEncryptionPage::TabSheetEncryptionHTTPShow() {
  if (FFrame.closing) return;
  std::unique_ptr<QBData> reply;
  // The old list is cleared only once the new one has arrived, so a failed request leaves it
  // usable.
  if (!SendPageRequest(*FrameRequest(FFrame, qbw::RPROXY_GET_SNI_DOMAINS), reply)) return;
  // With the flag raised, clearing the list and choosing row 0 send nothing. The call after the
  // flag drops then fetches the settings once, where the signal and the call together would fetch
  // them twice.
  FFillingList = true;
  SNIListBox->clear();
  // A reply of "*,shop.example" gives two rows, and "*" is then the one selected.
  for (const std::string& name : platform::ParseCommaText(reply->GetValue(qbw::SNIDomainList))) {
    SNIListBox->addItem(Q(name));
  }
  if (SNIListBox->count() > 0) SNIListBox->setCurrentRow(0);
  FFillingList = false;
  SNIListBoxClick();
  SNIListBox->setFocus();
}

void TEncryptionPage::SNIListBoxClick() {
  const std::string domain = SelectedDomain();
  // An empty list or a list being rebuilt ends here, before any request is made.
  if (FFillingList || domain.empty()) return;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::RPROXY_GET_SNI_DOMAIN_SETTINGS);
  request->SetValue(qbw::SNIDomain, domain);
  std::unique_ptr<QBData> reply;
  if (!SendPageRequest(*request, reply)) return;
  CertFileLabeledEdit->setText(Q(reply->GetValue(qbw::certFile)));
  PrivateKeyLabeledEdit->setText(Q(reply->GetValue(qbw::privateKey)));
  CAFileLabeledEdit->setText(Q(reply->GetValue(qbw::caFile)));
  AcceptedHostsLabeledEdit->setText(Q(reply->GetValue(qbw::acceptedHosts)));
  UseSSLv2CheckBox->setChecked(IsTrueText(reply->GetValue(qbw::useSSLv2)));
  UseSSLv3CheckBox->setChecked(IsTrueText(reply->GetValue(qbw::useSSLv3)));
  UseTLSv1CheckBox->setChecked(IsTrueText(reply->GetValue(qbw::useTLSv1)));
}

void TEncryptionPage::SNIAddDomainBitBtnClick() {
  // The name is lowered before the comparison and before sending, so "Shop.Example" is stored as
  // "shop.example" and counts as a duplicate of it in whatever case the list shows. An empty
  // result ends the action.
  const std::string name = platform::LowerCase(ShowNameForm("Enter SSL/SNI Domain", "", false, kDomainFilter));
  if (name.empty()) return;
  for (int i = 0; i < SNIListBox->count(); ++i) {
    if (platform::LowerCase(S(SNIListBox->item(i)->text())) == name) {
      ShowInformationMessage("The SNI domain " + name + " already exists. Please either delete or edit it.");
      return;
    }
  }
  // Reached only when the list has no such row: the name is reserved even when it is not shown.
  if (name == "localhost") {
    ShowInformationMessage(
        "The SNI domain \"localhost\" already exists by default. Please either delete or edit it.");
    return;
  }
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::RPROXY_ADD_SNI_DOMAIN);
  request->SetValue(qbw::SNIDomain, name);
  if (!SendChange(*request)) return;
  // The new row is made current under the flag, so its settings are fetched by the single call
  // below.
  FFillingList = true;
  SNIListBox->addItem(Q(name));
  SNIListBox->setCurrentRow(SNIListBox->count() - 1);
  FFillingList = false;
  SNIListBoxClick();
  SNIListBox->setFocus();
}

void TEncryptionPage::SNIEditDomainBitBtnClick() {
  const std::string selected = SelectedDomain();
  if (selected.empty()) return;
  // "*" is the fallback entry for clients that name no domain, so it is turned away before a name
  // is even asked for.
  if (selected == "*") {
    ShowWarningMessage(
        "The default domain cannot be modified/edited. This is needed also for clients without "
        "SNI (Server Name Indication) support.");
    return;
  }
  const std::string name = ShowNameForm("Edit SSL/SNI Domain", selected, false, kDomainFilter);
  if (name.empty()) return;
  for (int i = 0; i < SNIListBox->count(); ++i) {
    // The loop includes the selected row, so confirming the old name, or changing only its case,
    // ends with this message and sends nothing.
    if (platform::SameText(S(SNIListBox->item(i)->text()), name)) {
      ShowInformationMessage("The SNI domain " + name + " already exists. Please either edit or delete it.");
      return;
    }
  }
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::RPROXY_EDIT_SNI_DOMAIN);
  request->SetValue(qbw::SNIDomain, selected);
  // The new name travels in the URL field: renaming a.example to b.example sends a.example as
  // SNIDomain and b.example as URL.
  request->SetValue(qbw::URL, name);
  // Changing the text leaves the same row current, so no signal fires and the settings on screen
  // stay as they are.
  if (SendChange(*request)) SNIListBox->currentItem()->setText(Q(name));
}

void TEncryptionPage::SNIRemoveDomainBitBtnClick() {
  const std::string selected = SelectedDomain();
  if (selected.empty()) return;
  if (selected == "*") {
    ShowWarningMessage(
        "The default domain cannot be deleted. This is also for clients without SNI (Server Name "
        "Indication) support.");
    return;
  }
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::RPROXY_REMOVE_SNI_DOMAIN);
  request->SetValue(qbw::SNIDomain, selected);
  std::unique_ptr<QBData> reply;
  // The reply is read only after SendChange has succeeded. The row stays unless the result field
  // also says true.
  if (!SendChange(*request, reply) || reply->GetValue(qbw::result) != qbw::True) return;
  FFillingList = true;
  // takeItem hands the item over to the caller, so it must be deleted here or it would leak.
  delete SNIListBox->takeItem(SNIListBox->currentRow());
  if (SNIListBox->count() > 0) SNIListBox->setCurrentRow(0);
  FFillingList = false;
  // Called explicitly because the selection changes above were silenced; it loads the domain now
  // in row 0, or does nothing when the list is empty.
  SNIListBoxClick();
  SNIListBox->setFocus();
}

void TEncryptionPage::ApplyAndSaveEncryptionBitBtnClick() {
  // Without a selected domain there is nothing to save.
  const std::string domain = SelectedDomain();
  if (domain.empty()) return;
  std::unique_ptr<QBData> request = FrameRequest(FFrame, qbw::RPROXY_SET_SNI_DOMAIN_SETTINGS);
  // The fields mirror those read in SNIListBoxClick; a setting added to one must be added to the
  // other, or it would be shown without being saved.
  request->SetValue(qbw::SNIDomain, domain);
  request->SetValue(qbw::certFile, S(CertFileLabeledEdit->text()));
  request->SetValue(qbw::privateKey, S(PrivateKeyLabeledEdit->text()));
  request->SetValue(qbw::caFile, S(CAFileLabeledEdit->text()));
  request->SetValue(qbw::acceptedHosts, S(AcceptedHostsLabeledEdit->text()));
  request->SetValue(qbw::useSSLv2, BoolText(UseSSLv2CheckBox->isChecked()));
  request->SetValue(qbw::useSSLv3, BoolText(UseSSLv3CheckBox->isChecked()));
  request->SetValue(qbw::useTLSv1, BoolText(UseTLSv1CheckBox->isChecked()));
  // A refused record changed nothing: the listener is left as it runs.
  if (SendChange(*request)) FRestartHTTPS();
}

// Runs the dialog for a signing request or a self-signed certificate, with "localhost" standing in
// when no domain is selected. Afterwards the selected domain's settings are fetched again whatever
// the outcome, which replaces unsaved edits on the page.
void TEncryptionPage::Certificate(bool csr) {
  const std::string domain = SelectedDomain();
  RunCertificateDialog(MainFormInstance, csr, domain.empty() ? "localhost" : domain, FFrame.ListenerName());
  SNIListBoxClick();
}

void TEncryptionPage::GenerateCertificateBitBtnClick() { Certificate(false); }

void TEncryptionPage::GenerateCSRBitBtnClick() { Certificate(true); }

void TEncryptionPage::Browse(QLineEdit* edit) {
  const std::string path = PickRemoteFile(MainFormInstance, "/");
  // A result of two characters or fewer, such as an empty one or the bare root "/", leaves the
  // edit alone, while "/a.pem" is taken.
  if (path.size() > 2) edit->setText(Q(path));
}

}  // namespace zv
