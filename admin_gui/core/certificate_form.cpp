/*
 * Builds the certificate dialog and turns its fields into one engine request. The constructor
 * fixes the mode and target names, lays out every field and hides the controls the mode does not
 * use. Both create buttons lead to one handler, which picks the request type from the stored mode
 * and server name, sends the field texts as typed and closes the dialog only when the engine
 * reports success. The browse handlers work on the two path edits, whose text is read when the
 * request is built.
 */
#include "admin_gui/core/certificate_form.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <memory>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/remote_browser.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// Converts through UTF-8, so non-ASCII names in the fields survive the step to std::string.
std::string S(const QLineEdit* edit) { return edit->text().toUtf8().toStdString(); }

// One edit in a captioned group box, with its hint.
QLineEdit* GroupEdit(QWidget* parent, QGridLayout* grid, int row, int column, const char* name,
                     const char* caption, const char* hint) {
  // The box is the edit's parent and owns the horizontal layout. BrowseButton and the country code
  // label reach that layout through edit->parentWidget()->layout(), so this nesting must stay as
  // it is.
  auto* box = new QGroupBox(caption, parent);
  auto* edit = new QLineEdit(box);
  edit->setObjectName(name);
  edit->setToolTip(hint);
  auto* layout = new QHBoxLayout(box);
  layout->addWidget(edit);
  grid->addWidget(box, row, column);
  return edit;
}

// Puts the button to the right of the edit, inside the same group box. It works only on an edit
// made by GroupEdit, because it uses the parent's layout without checking for null.
QPushButton* BrowseButton(QLineEdit* edit, const char* name, const char* hint) {
  auto* button = new QPushButton("...", edit->parentWidget());
  button->setObjectName(name);
  button->setToolTip(hint);
  // Push buttons in a QDialog are auto-default unless told otherwise, so Enter pressed in a field
  // could otherwise open the file browser.
  button->setAutoDefault(false);
  button->setFixedWidth(32);
  edit->parentWidget()->layout()->addWidget(button);
  return button;
}

}  // namespace

// All widgets are created in both modes, so the handlers can use any of them without null checks.
// The mode only decides what is hidden at the end. Both names are copied into members, so the
// caller's strings need not outlive the call.
TCertificateForm::TCertificateForm(QWidget* owner, bool csrMode, const std::string& sniDomain,
                                   const std::string& serverName)
    : QDialog(owner, Qt::Tool | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FCSRMode(csrMode),
      FSNIDomain(sniDomain),
      FServerName(serverName) {
  setObjectName("CertificateForm");
  setWindowTitle(csrMode ? "Create Certificate Request (CSR)" : "Self-sign an SSL Certificate");
  auto* layout = new QVBoxLayout(this);
  for (const char* line : {"This form is required to creates a SSL certificate and private key",
                           "file needed for ZvProxy to accept SSL/TLS connections.",
                           "A real certificate would need to be signed by an authority (CA)."}) {
    layout->addWidget(new QLabel(line, this));
  }
  auto* keySize = new QGroupBox("Key Size", this);
  auto* keyLayout = new QHBoxLayout(keySize);
  // Sharing keySize as parent makes the three buttons mutually exclusive, as Qt radio buttons with
  // the same parent are by default.
  RadioButton1024 = new QRadioButton("1024", keySize);
  RadioButton1024->setObjectName("RadioButton1024");
  RadioButton2048 = new QRadioButton("2048", keySize);
  RadioButton2048->setObjectName("RadioButton2048");
  RadioButton4096 = new QRadioButton("4096", keySize);
  RadioButton4096->setObjectName("RadioButton4096");
  RadioButton2048->setChecked(true);
  for (QRadioButton* b : {RadioButton1024, RadioButton2048, RadioButton4096}) keyLayout->addWidget(b);
  layout->addWidget(keySize);

  auto* grid = new QGridLayout;
  layout->addLayout(grid);
  CountryCodeEdit = GroupEdit(this, grid, 0, 0, "CountryCodeEdit", "Country Code",
                              "For example enter US for the USA");
  CountryCodeEdit->setAlignment(Qt::AlignRight);
  // The label is created without a parent; adding it to the box's layout gives it one, so it is
  // deleted with the dialog.
  CountryCodeEdit->parentWidget()->layout()->addWidget(new QLabel("(2-digit)"));
  StateEdit = GroupEdit(this, grid, 0, 1, "StateEdit", "Full State or Province",
                        "Enter full state name here");
  CityEdit = GroupEdit(this, grid, 1, 0, "CityEdit", "City (Locality)", "Enter full city name here");
  EmailEdit = GroupEdit(this, grid, 1, 1, "EmailEdit", "Contact Email",
                        "Enter the email of the contact person responsible for the SSL site here");
  OrganizationEdit = GroupEdit(this, grid, 2, 0, "OrganizationEdit", "Organization",
                               "Enter the owner organization name here");
  OrganizationUnitEdit = GroupEdit(this, grid, 2, 1, "OrganizationUnitEdit", "Organization Unit",
                                   "Enter the owner unit of organization here");
  CommonNameEdit = GroupEdit(this, grid, 3, 0, "CommonNameEdit", "Common Name (server address)",
                             "Enter full site domain here, for example www.example.com or "
                             "shop.example.org");
  CertFileEdit = GroupEdit(this, grid, 4, 0, "CertFileEdit", "Certificate/Request File",
                           "The X509 certificate file name in file system of the engine computer");
  BrowseCertFileBitBtn = BrowseButton(CertFileEdit, "BrowseCertFileBitBtn",
                                      "Browse the remote file system for cert file (*.pem)");
  PrivateKeyFileEdit =
      GroupEdit(this, grid, 4, 1, "PrivateKeyFileEdit", "Private Key File",
                "The private key file name in file system of the engine computer");
  BrowsePrivateKeyFileBitBtn =
      BrowseButton(PrivateKeyFileEdit, "BrowsePrivateKeyFileBitBtn",
                   "Browse the remote file system for private key file (*.pem)");
  AssignCertToServerCheckBox = new QCheckBox("Assign this certificate to server", this);
  AssignCertToServerCheckBox->setObjectName("AssignCertToServerCheckBox");
  AssignCertToServerCheckBox->setToolTip(
      "Check if you want the server to auto use this self-signed certificate");
  layout->addWidget(AssignCertToServerCheckBox);

  CreateBitBtn = new QPushButton("Create self-signed certificate", this);
  CreateBitBtn->setObjectName("CreateBitBtn");
  CreateBitBtn->setToolTip("Create the SSL certificate");
  CreateCSRBitBtn = new QPushButton("Create certificate signing request (CSR)", this);
  CreateCSRBitBtn->setObjectName("CreateCSRBitBtn");
  CreateCSRBitBtn->setToolTip("Create the SSL certificate signing request");
  CancelBitBtn = new QPushButton("Cancel", this);
  CancelBitBtn->setObjectName("CancelBitBtn");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(CreateBitBtn);
  buttons->addWidget(CreateCSRBitBtn);
  buttons->addWidget(CancelBitBtn);
  layout->addLayout(buttons);
  // An explicit hide() persists when the dialog is shown later, so exactly one create button is
  // ever visible. The assign option goes too in CSR mode, matching the request, which then leaves
  // that field out.
  if (csrMode) {
    AssignCertToServerCheckBox->hide();
    CreateBitBtn->hide();
  } else {
    CreateCSRBitBtn->hide();
  }

  connect(CreateBitBtn, &QPushButton::clicked, this, &TCertificateForm::CreateBitBtnClick);
  // Same slot as the other create button: the handler looks at FCSRMode, not at which button was
  // clicked.
  connect(CreateCSRBitBtn, &QPushButton::clicked, this, &TCertificateForm::CreateBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(BrowseCertFileBitBtn, &QPushButton::clicked, this,
          &TCertificateForm::BrowseCertFileBitBtnClick);
  connect(BrowsePrivateKeyFileBitBtn, &QPushButton::clicked, this,
          &TCertificateForm::BrowsePrivateKeyFileBitBtnClick);
}

// 2048 is both the initial choice and the fallback, so the result is always one of the three
// texts.
std::string TCertificateForm::KeySize() const {
  if (RadioButton1024->isChecked()) return "1024";
  if (RadioButton4096->isChecked()) return "4096";
  return "2048";
}

void TCertificateForm::CreateBitBtnClick() {
  // CSR mode wins over the server name. Otherwise an empty name selects the administration
  // certificate and a non-empty one, such as "web1", a listener's certificate.
  std::string_view type = qbw::CREATE_CSR;
  if (!FCSRMode) type = FServerName.empty() ? qbw::CREATE_ADMIN_CERTIFICATE : qbw::CREATE_CERTIFICATE;
  QBData request(type, true);
  // The administration certificate's request has no listener or domain fields.
  request.SetValue(qbw::serverName, FServerName);
  request.SetValue(qbw::SNIDomain, FSNIDomain);
  request.SetValue(qbw::commonName, S(CommonNameEdit));
  request.SetValue(qbw::countryCode, S(CountryCodeEdit));
  request.SetValue(qbw::state, S(StateEdit));
  request.SetValue(qbw::city, S(CityEdit));
  request.SetValue(qbw::contactEmail, S(EmailEdit));
  request.SetValue(qbw::keySize, KeySize());
  request.SetValue(qbw::organization, S(OrganizationEdit));
  request.SetValue(qbw::organizationUnit, S(OrganizationUnitEdit));
  if (!FCSRMode) {
    request.SetValue(qbw::assignCertToServer,
                     AssignCertToServerCheckBox->isChecked() ? qbw::True : qbw::False);
  }
  request.SetValue(qbw::certFile, S(CertFileEdit));
  request.SetValue(qbw::privateKey, S(PrivateKeyFileEdit));
  // Without a client nothing is sent and the dialog stays open.
  if (AdminClientInstance == nullptr) return;
  std::unique_ptr<QBData> reply;
  // The reply is dereferenced only after SendRequest returns true. On false the dialog stays open
  // with its fields untouched, and no message is shown from here.
  if (!AdminClientInstance->SendRequest(request, reply)) return;
  if (platform::SameText(reply->GetValue(qbw::result), qbw::True)) {
    ShowInformationMessage(FCSRMode ? "Certificate Signing Request successfully created!"
                                    : "Certificate successfully created!");
    // Ends the dialog with the Accepted result, after the message; Cancel ends it with Rejected.
    accept();
    return;
  }
  // A refusal does not close the dialog, so the entries can be corrected and sent again.
  ShowWarningMessage(RefusalText(*reply));
}

// The path belongs to the engine's computer, hence the remote browser rather than a local file
// dialog. The edit stays open to typing as well.
void TCertificateForm::BrowseCertFileBitBtnClick() {
  BrowseRemotePathInto(this, CertFileEdit, true, true);
}

void TCertificateForm::BrowsePrivateKeyFileBitBtnClick() {
  BrowseRemotePathInto(this, PrivateKeyFileEdit, true, true);
}

}  // namespace zv
