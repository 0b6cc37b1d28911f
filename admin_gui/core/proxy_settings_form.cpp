/*
 * Fetches the proxy settings from the engine, lets the operator edit them and sends them back. The
 * menu function owns the five values as locals and lends them to the dialog by reference, so the
 * dialog needs no result of its own. The check box is written through at each click, the four
 * texts only on save. No dialog appears unless the settings were read first.
 */
#include "admin_gui/core/proxy_settings_form.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/qt_text.h"
#include "admin_gui/core/page_widgets.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

std::string S(const QLineEdit* edit) { return edit->text().toUtf8().toStdString(); }

QLineEdit* Edit(QWidget* parent, QFormLayout* form, const char* name, const char* label,
                const std::string& text) {
  auto* edit = new QLineEdit(Q(text), parent);
  edit->setObjectName(name);
  form->addRow(label, edit);
  return edit;
}

}  // namespace

// The members bind to the caller's variables, which must therefore outlive the dialog.
TProxySettingsForm::TProxySettingsForm(QWidget* owner, bool& enabled, std::string& ip,
                                       std::string& port, std::string& userName,
                                       std::string& password)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FEnabled(enabled),
      FIP(ip),
      FPort(port),
      FUserName(userName),
      FPassword(password) {
  setObjectName("ProxySettingsForm");
  setWindowTitle("General Web Client Proxy Settings");
  auto* form = new QFormLayout(this);
  UseProxyCheckBox = new QCheckBox("Enable outgoing HTTP(S) proxy", this);
  UseProxyCheckBox->setObjectName("UseProxyCheckBox");
  UseProxyCheckBox->setChecked(enabled);
  form->addRow(UseProxyCheckBox);
  IPLabeledEdit = Edit(this, form, "IPLabeledEdit", "Proxy IP", ip);
  PortLabeledEdit = Edit(this, form, "PortLabeledEdit", "Port", port);
  PortLabeledEdit->setAlignment(Qt::AlignRight);
  UsernameLabeledEdit = Edit(this, form, "UsernameLabeledEdit", "Proxy Username", userName);
  PasswordLabeledEdit = Edit(this, form, "PasswordLabeledEdit", "Proxy Password", password);
  PasswordLabeledEdit->setEchoMode(QLineEdit::Password);
  // The doubled ampersand shows as a single one; alone it would mark a shortcut key.
  auto* save = new QPushButton("Save && Apply", this);
  save->setObjectName("SaveAndRestartBitBtn");
  save->setToolTip("Set proxy settings and restart server engine");
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("CancelBitBtn");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  form->addRow(buttons);
  connect(UseProxyCheckBox, &QCheckBox::clicked, this, &TProxySettingsForm::UseProxyCheckBoxClick);
  connect(save, &QPushButton::clicked, this, &TProxySettingsForm::SaveAndRestartBitBtnClick);
  connect(cancel, &QPushButton::clicked, this, &TProxySettingsForm::CancelBitBtnClick);
  // setChecked in the set-up emits no clicked signal, so the handler is called once by hand to
  // bring the edits in line with the starting value.
  UseProxyCheckBoxClick();
}

void TProxySettingsForm::UseProxyCheckBoxClick() {
  // Goes straight to the caller's variable, without waiting for a button. The edits are only
  // greyed out when the proxy is off; their texts stay and are still copied on save.
  FEnabled = UseProxyCheckBox->isChecked();
  for (QLineEdit* edit : {IPLabeledEdit, PortLabeledEdit, UsernameLabeledEdit, PasswordLabeledEdit}) {
    edit->setEnabled(FEnabled);
  }
}

void TProxySettingsForm::SaveAndRestartBitBtnClick() {
  // The texts must be copied before accept, which ends the dialog's exec and lets the caller go
  // on.
  FIP = S(IPLabeledEdit);
  FPort = S(PortLabeledEdit);
  FUserName = S(UsernameLabeledEdit);
  FPassword = S(PasswordLabeledEdit);
  accept();
}

void TProxySettingsForm::CancelBitBtnClick() { reject(); }

void SetWANIPDDNSHTTPProxySettings1Click(QWidget* owner) {
  AdminClient* client = AdminClientInstance;
  if (client == nullptr) return;
  std::unique_ptr<QBData> reply;
  // Without the current values there is nothing to edit, and going on would overwrite the engine's
  // settings with blanks.
  if (!client->SendRequest(QBData(qbw::GET_HTTP_CLIENT_PROXY_DATA, true), reply)) return;
  bool enabled = platform::SameText(reply->GetValue(qbw::proxyEnabled), qbw::True);
  std::string ip = reply->GetValue(qbw::ip);
  std::string port = reply->GetValue(qbw::port);
  std::string userName = reply->GetValue(qbw::username);
  std::string password = reply->GetValue(qbw::password);
  {
    // The inner block destroys the form before the request is built; by then its edits live on
    // only in the five locals. The result of exec is not needed, because the locals already hold
    // what the dialog left.
    TProxySettingsForm form(owner, enabled, ip, port, userName, password);
    form.exec();
  }
  QBData request(qbw::SET_HTTP_CLIENT_PROXY_DATA, true);
  request.SetValue(qbw::proxyEnabled, enabled ? qbw::True : qbw::False);
  request.SetValue(qbw::ip, ip);
  request.SetValue(qbw::port, port);
  request.SetValue(qbw::username, userName);
  request.SetValue(qbw::password, password);
  // A refusal changed nothing; the operator is told (the menu command opens the dialog again).
  SendChange(request);
}

}  // namespace zv
