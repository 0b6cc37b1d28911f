/*
 * Collects the connection settings, runs one administration session at a time and saves what was
 * used. The form owns the AdminClient and is its host, dealing with certificates, error answers
 * and the busy cursor. ConnectBitBtnClick hides the form, hands the fields to the client as login
 * data and opens the main window; that window's Finished signal leads to MainFormClosed, which
 * saves the host's settings and closes the form. Ended main windows are kept in FClosedForms and
 * deleted later by DeleteClosedForms, because their code may still be running.
 */
#include "admin_gui/core/login_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "admin_gui/client/gui_settings.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/main_form.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

constexpr int kMaxPortLength = 5;
// How often closed windows that cannot go yet are tried again (milliseconds).
constexpr int kDeleteRetryMs = 10;

}  // namespace

TLoginForm::TLoginForm() : FClient(std::make_unique<AdminClient>()) {
  setObjectName("LoginForm");
  setWindowTitle(Q(std::string(kGuiTitle)));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  AdminClientInstance = FClient.get();
  FClient->SetHost(this);

  AdminServerInfoGroupBox = new QGroupBox("Remote Admin Connection Settings", this);
  AdminServerInfoGroupBox->setObjectName("AdminServerInfoGroupBox");
  IPComboBox = new QComboBox;
  IPComboBox->setObjectName("IPComboBox");
  IPComboBox->setEditable(true);
  IPComboBox->setMaxVisibleItems(10);
  // Stops the combo box from adding typed text by itself; a new host joins the list when its
  // session ends.
  IPComboBox->setInsertPolicy(QComboBox::NoInsert);
  PortLabeledEdit = new QLineEdit;
  PortLabeledEdit->setObjectName("PortLabeledEdit");
  PortLabeledEdit->setAlignment(Qt::AlignRight);
  SecurePortLabeledEdit = new QLineEdit;
  SecurePortLabeledEdit->setObjectName("SecurePortLabeledEdit");
  SecurePortLabeledEdit->setAlignment(Qt::AlignRight);
  PasswordLabeledEdit = new QLineEdit;
  PasswordLabeledEdit->setObjectName("PasswordLabeledEdit");
  PasswordLabeledEdit->setEchoMode(QLineEdit::Password);
  RememberPasswordCheckBox = new QCheckBox("Remember password");
  RememberPasswordCheckBox->setObjectName("RememberPasswordCheckBox");
  RememberPasswordCheckBox->setToolTip(
      "Keep the password in ZvGUI.ini? (Note: it is only scrambled there, not encrypted, so if "
      "you share your computer with another person, make sure they do not have access to your "
      "ZvGUI.ini file.)");
  SecureConnectionCheckBox = new QCheckBox("Connect with SSL");
  SecureConnectionCheckBox->setObjectName("SecureConnectionCheckBox");
  SecureConnectionCheckBox->setToolTip(
      "Use the SSL port with encryption or connect to connect with cleartext");
  auto* form = new QFormLayout(AdminServerInfoGroupBox);
  form->addRow("IP Address", IPComboBox);
  form->addRow("Port", PortLabeledEdit);
  form->addRow("SSL Port", SecurePortLabeledEdit);
  form->addRow("Password", PasswordLabeledEdit);
  form->addRow(RememberPasswordCheckBox);
  form->addRow(SecureConnectionCheckBox);

  ConnectBitBtn = new QPushButton("Co&nnect");
  ConnectBitBtn->setObjectName("ConnectBitBtn");
  ConnectBitBtn->setToolTip("Connect to the specified ZVP engine for administration");
  CancelBitBtn = new QPushButton("&Close");
  CancelBitBtn->setObjectName("CancelBitBtn");
  CancelBitBtn->setToolTip("Quit ZVP admin remote controller (does not stop the server engine)");
  connect(ConnectBitBtn, &QPushButton::clicked, this, &TLoginForm::ConnectBitBtnClick);
  connect(CancelBitBtn, &QPushButton::clicked, this, &TLoginForm::CancelBitBtnClick);
  // activated is sent for the user's choice and not for setCurrentIndex, so LoadLoginSettings does
  // not trigger a second load.
  connect(IPComboBox, qOverload<int>(&QComboBox::activated), this, &TLoginForm::IPComboBoxSelect);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ConnectBitBtn);
  buttons->addWidget(CancelBitBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(AdminServerInfoGroupBox);
  for (const char* line : {"For the first time you should just click Connect w/o SSL with the ",
                           "password field set to blank space.",
                           "Make sure you set a password from Manager after the first login."}) {
    layout->addWidget(new QLabel(line));
  }
  layout->addLayout(buttons);

  // An editable combo box takes its typing in an inner line edit, so the filter goes on that one.
  for (QWidget* w : {static_cast<QWidget*>(IPComboBox->lineEdit()),
                     static_cast<QWidget*>(PasswordLabeledEdit),
                     static_cast<QWidget*>(PortLabeledEdit),
                     static_cast<QWidget*>(SecurePortLabeledEdit)}) {
    w->installEventFilter(this);
  }
  LoadLoginSettings();
  IPComboBox->setFocus();
}

TLoginForm::~TLoginForm() {
  // The windows go first, while the client still exists: members are destroyed after this body. A
  // window already gone has left its QPointer null, and deleting null does nothing.
  delete FMainForm;
  for (const QPointer<TMainForm>& form : FClosedForms) delete form.data();
  SaveLoginHistory();
  // Cleared only when it still points here, so that another form's client stays reachable.
  if (AdminClientInstance == FClient.get()) AdminClientInstance = nullptr;
}

void TLoginForm::LoadLoginSettings() {
  std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile();
  if (!ini) return;
  const LoginHistory history = LoadLoginHistory(*ini);
  for (const std::string& host : history.Hosts) IPComboBox->addItem(Q(host));
  if (history.Selected >= 0) IPComboBox->setCurrentIndex(history.Selected);
  // Set after the index, because choosing an item overwrites the edit text.
  IPComboBox->setEditText(Q(history.HostText));
  PortLabeledEdit->setText(Q(history.Settings.Port));
  SecurePortLabeledEdit->setText(Q(history.Settings.SecurePort));
  PasswordLabeledEdit->setText(Q(history.Settings.Password));
  RememberPasswordCheckBox->setChecked(history.Settings.RememberPassword);
  SecureConnectionCheckBox->setChecked(history.Settings.SecureConnection);
}

void TLoginForm::IPComboBoxSelect(int index) {
  std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile();
  if (!ini) return;
  const HostSettings s = LoadHostSettings(*ini, IPComboBox->itemText(index).toStdString());
  PortLabeledEdit->setText(Q(s.Port));
  SecurePortLabeledEdit->setText(Q(s.SecurePort));
  PasswordLabeledEdit->setText(Q(s.Password));
  RememberPasswordCheckBox->setChecked(s.RememberPassword);
  SecureConnectionCheckBox->setChecked(s.SecureConnection);
}

std::vector<std::string> TLoginForm::ListedHosts() const {
  std::vector<std::string> hosts;
  for (int i = 0; i < IPComboBox->count(); ++i) hosts.push_back(IPComboBox->itemText(i).toStdString());
  return hosts;
}

void TLoginForm::SaveHostSettings(const std::string& host) {
  std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile();
  if (!ini) return;
  HostSettings s;
  s.Port = PortLabeledEdit->text().toStdString();
  s.SecurePort = SecurePortLabeledEdit->text().toStdString();
  s.Password = PasswordLabeledEdit->text().toStdString();
  s.RememberPassword = RememberPasswordCheckBox->isChecked();
  s.SecureConnection = SecureConnectionCheckBox->isChecked();
  // Failures end here, so a settings file that cannot be written does not keep the form from
  // closing.
  try {
    zv::SaveHostSettings(*ini, host, s);
    UpdateGuiIniFile(*ini);
  } catch (const std::exception&) {
  }
}

void TLoginForm::SaveLoginHistory() {
  std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile();
  if (!ini) return;
  try {
    zv::SaveLoginHistory(*ini, IPComboBox->currentText().toStdString(), ListedHosts());
  } catch (const std::exception&) {
  }
}

void TLoginForm::ConnectBitBtnClick() {
  // Enter in a field and the button both lead here; a second call during a session does nothing.
  if (FMainForm != nullptr) return;
  hide();
  FLoginData.ip = IPComboBox->currentText().toStdString();
  FLoginData.port = PortLabeledEdit->text().toStdString();
  FLoginData.sslPort = SecurePortLabeledEdit->text().toStdString();
  FLoginData.useSSL = SecureConnectionCheckBox->isChecked();
  FLoginData.password = PasswordLabeledEdit->text().toStdString();
  FClient->SetLoginData(FLoginData);
  // A flag left raised would hold back the new session's timer, so the session starts with it
  // lowered.
  MessageBoxOpen = false;
  // Noted before the window exists, as the level to which nested loops must fall back. With
  // Connect handled at level 1, a dialog of the session runs at level 2, and DeleteClosedForms
  // waits until the level is 1 again.
  FMainFormLoopLevel = QThread::currentThread()->loopLevel();
  FMainForm = new TMainForm;
  SetMainFormInstance(FMainForm);
  // Connected before InitializeSession, so a session that ends while starting is still wound up.
  connect(FMainForm, &TMainForm::Finished, this, &TLoginForm::MainFormClosed);
  if (FMainForm->InitializeSession()) FMainForm->show();
}

void TLoginForm::DeleteClosedForms() {
  // A dialog of the ended session may still run its own loop with handlers of the window's
  // pages below it on the stack: it is closed first, and the window goes once that loop has
  // returned.
  // A dialog stops being the active modal window before its loop has returned (hidden, its loop
  // told to end): the windows go only from the loop level they were opened at, once every loop
  // opened above it (dialogs, menus, waits) has returned.
  QWidget* modal = QApplication::activeModalWidget();
  const bool loopsAbove = QThread::currentThread()->loopLevel() > FMainFormLoopLevel;
  // A pass closes one dialog, the active one; with two stacked, the outer one is closed in a later
  // pass, 10 ms or more afterwards. During a nested wait nothing is closed and the check just
  // repeats.
  if (NestedWaits > 0 || modal != nullptr || loopsAbove) {
    if (NestedWaits == 0 && modal != nullptr) modal->close();
    QTimer::singleShot(kDeleteRetryMs, this, &TLoginForm::DeleteClosedForms);
    return;
  }
  // The member list is emptied before the deletions, so that a call arriving while a window is
  // destroyed does not meet the same entries.
  std::vector<QPointer<TMainForm>> forms;
  forms.swap(FClosedForms);
  for (const QPointer<TMainForm>& form : forms) delete form.data();
}

void TLoginForm::MainFormClosed() {
  if (FMainForm == nullptr) return;
  // Deleting the window here would destroy it inside its own signal; the zero timer runs after
  // control is back in the event loop.
  FClosedForms.emplace_back(FMainForm);
  QTimer::singleShot(0, this, &TLoginForm::DeleteClosedForms);
  FMainForm = nullptr;
  SetMainFormInstance(nullptr);
  // SaveHostSettings reads the fields, so they are first set back to what the session used.
  IPComboBox->setEditText(Q(FLoginData.ip));
  PortLabeledEdit->setText(Q(FLoginData.port));
  SecurePortLabeledEdit->setText(Q(FLoginData.sslPort));
  const std::string host = FLoginData.ip;
  std::vector<std::string> hosts = ListedHosts();
  // If adding the host drops another one from the list, that one's stored section is erased with
  // it.
  const std::string dropped = AddLoginHost(hosts, host);
  if (!dropped.empty()) {
    if (std::unique_ptr<platform::TMemIniFile> ini = OpenGuiIniFile()) {
      ini->EraseSection(std::string(kHostSectionPrefix) + dropped);
      UpdateGuiIniFile(*ini);
    }
  }
  // clear also empties the edit, and the first item added becomes current, so the host's text is
  // set again after the loop.
  IPComboBox->clear();
  for (const std::string& h : hosts) IPComboBox->addItem(Q(h));
  IPComboBox->setEditText(Q(host));
  // A password changed during the session is the one remembered.
  PasswordLabeledEdit->setText(Q(FLoginData.password));
  SaveHostSettings(host);
  SaveLoginHistory();
  // The form may still be hidden, but close sends a close event all the same, and closeEvent then
  // announces Finished.
  close();
}

void TLoginForm::CancelBitBtnClick() {
  // Keeps the host list and the typed host; the port and password fields are not saved on this
  // path.
  SaveLoginHistory();
  close();
}

void TLoginForm::closeEvent(QCloseEvent* event) {
  event->accept();
  if (FFinished) return;
  FFinished = true;
  // Queued, so a receiver that deletes the form runs after the close event is done; FFinished
  // keeps a second close from announcing again.
  QMetaObject::invokeMethod(this, &TLoginForm::Finished, Qt::QueuedConnection);
}

bool TLoginForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    ConnectBitBtnClick();
    return true;
  }
  if (watched == PortLabeledEdit || watched == SecurePortLabeledEdit) {
    return !FilterNumericKey(static_cast<QLineEdit*>(watched), key, kMaxPortLength);
  }
  return false;
}

void TLoginForm::ShowErrorAnswer(const std::string& text) {
  ShowWarningMessage(text);
  // Checked after the box, since the session may have ended while it was open.
  if (FMainForm != nullptr) FMainForm->CloseForGood();
}

void TLoginForm::SetBusyCursor(bool busy) {
  // Qt stacks override cursors, so one call with true needs one with false.
  if (busy) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

bool TLoginForm::AcceptCertificate(const std::string& host, const std::string& fingerprint,
                                   const std::string& pinned) {
  std::string text;
  // An empty pin means no certificate was accepted for this host before; otherwise both
  // fingerprints are shown for comparison.
  if (pinned.empty()) {
    text = "The certificate of the engine at " + host +
           " is not trusted by this computer.\n\nSHA-256 fingerprint:\n" + fingerprint +
           "\n\nCompare it with the engine's certificate. Trust this certificate for " + host + "?";
  } else {
    text = "The certificate of the engine at " + host +
           " has changed!\n\nSHA-256 fingerprint accepted before:\n" + pinned +
           "\n\nSHA-256 fingerprint offered now:\n" + fingerprint +
           "\n\nTrust the new certificate for " + host + "?";
  }
  return AskYesNoQuestion(FMainForm, text, "Engine certificate");
}

std::string TLoginForm::PinnedCertificate(const std::string& host) {
  return PinnedHostCertificate(host);
}

void TLoginForm::PinCertificate(const std::string& host, const std::string& fingerprint) {
  PinHostCertificate(host, fingerprint);
}

}  // namespace zv
