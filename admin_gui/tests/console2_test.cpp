// Console 2: the remote browser and the certificate dialog against a real engine; adding
// listeners; moving, securing and re-passwording the administration server; the outgoing proxy;
// the upgrade check against a version file on loopback; the about box and the tips.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <deque>
#include <filesystem>
#include <set>
#include <functional>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/about_tips.h"
#include "admin_gui/core/certificate_form.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/manager_page.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/proxy_settings_form.h"
#include "admin_gui/core/upgrade_check.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/proxy_pages/url_rules_page.h"
#include "admin_gui/proxy_pages/wizard.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "tests/e2e/source_tree.h"
#include "platform/vcl/mem_ini_file.h"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;

namespace {

// Sets every field of the login window (both ports) and presses "Co&nnect".
void TypeLogIn(TLoginForm& login, const std::string& host, int port, const std::string& password,
               bool ssl = false, int sslPort = 0) {
  auto* hostBox = login.findChild<QComboBox*>("IPComboBox");
  hostBox->setEditText(QString::fromStdString(host));
  login.findChild<QLineEdit*>("PortLabeledEdit")->setText(QString::number(port));
  login.findChild<QLineEdit*>("SecurePortLabeledEdit")->setText(QString::number(sslPort));
  login.findChild<QLineEdit*>("PasswordLabeledEdit")->setText(QString::fromStdString(password));
  login.findChild<QCheckBox*>("SecureConnectionCheckBox")->setChecked(ssl);
  QTest::mouseClick(login.findChild<QPushButton*>("ConnectBitBtn"), Qt::LeftButton);
}

// A logged-in console on a real engine with the site "Shop".
struct Session {
  explicit Session(bool start = true) {
    AdminClient::ExchangeTimeoutMs = 20000;
    if (start) Begin();
  }
  void Begin() {
    QVERIFY(engine.Start());
    TypeLogIn(login, "127.0.0.1", engine.Engine.AdminPort, "");
    QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  }
  ~Session() {
    if (login.MainForm() != nullptr) {
      login.MainForm()->FileCloseMenuClick();
      QTRY_VERIFY(login.MainForm() == nullptr);
    }
  }
  TMainForm* Main() { return login.MainForm(); }
  std::vector<std::string>& Sent() { return login.Client().sentTypes; }

  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  TLoginForm login;
};

// Runs `act` on the next modal dialog of type T once it is shown (a modal run blocks the test).
// A remote browser is ready once its first listing is shown.
bool Ready(QWidget*) { return true; }
bool Ready(TFolderSelectionForm* form) { return !form->FolderPathEdit->text().isEmpty(); }

template <typename T>
void OnNextModal(std::function<void(T*)> act) {
  AnswerModal(
      QString("a ready ") + T::staticMetaObject.className(),
      [](QWidget* modal) {
        auto* dialog = qobject_cast<T*>(modal);
        return dialog != nullptr && dialog->isVisible() && Ready(dialog);
      },
      [act](QWidget* modal) { act(qobject_cast<T*>(modal)); });
}

std::string Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::RunClient(argv, 30s).Output;
}

QTreeWidgetItem* NodeOf(TFolderSelectionForm& form, const std::string& path) {
  QTreeWidgetItemIterator it(form.TreeView);
  for (; *it != nullptr; ++it) {
    if (TFolderSelectionForm::NodePath(*it) == path) return *it;
  }
  return nullptr;
}

}  // namespace

// ---- Remote browser and certificate dialog ----------------------------------------------------

class BrowserAndCertificateTest : public QObject {
  Q_OBJECT
 private slots:
  void browsingATree();
  void theThreeModes();
  void certificateDialog();
};

void BrowserAndCertificateTest::browsingATree() {
  Session s;
  const std::string root = s.engine.Engine.Home() + "/tree";
  std::filesystem::create_directories(root + "/data/sub");
  std::filesystem::create_directories(root + "/logs");
  std::string result = "unchanged";
  TFolderSelectionForm form(s.Main(), result, false, false, root);
  QVERIFY(s.Main()->openDialog == &form);
  form.show();
  QTRY_COMPARE(form.FolderPathEdit->text().toStdString(), root);
  // The start path built its chain of parents; the listing added the sub-folders.
  QVERIFY(NodeOf(form, "/") != nullptr);
  QVERIFY(NodeOf(form, root + "/data") != nullptr);
  QVERIFY(NodeOf(form, root + "/logs") != nullptr);
  QCOMPARE(NodeOf(form, root + "/logs")->parent(), NodeOf(form, root));

  // A typed path: Enter lists it and selects its node under the existing ones.
  form.FolderPathEdit->setText(QString::fromStdString(root + "/data/sub/"));
  QTest::keyClick(form.FolderPathEdit, Qt::Key_Return);
  QTRY_COMPARE(form.FolderPathEdit->text().toStdString(), root + "/data/sub");
  QTreeWidgetItem* sub = form.TreeView->currentItem();
  QCOMPARE(TFolderSelectionForm::NodePath(sub), root + "/data/sub");
  QCOMPARE(sub->parent(), NodeOf(form, root + "/data"));
  QVERIFY(sub->isExpanded());

  // An expanded node collapses without a request.
  const size_t sent = s.Sent().size();
  form.TreeViewClick();
  QVERIFY(!sub->isExpanded());
  QCOMPARE(s.Sent().size(), sent);

  // A folder the engine cannot list: the box, and its node goes; its parent stays.
  form.FolderPathEdit->setText(QString::fromStdString(root + "/gone"));
  form.GoBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Caption, std::string("Error"));
  QCOMPARE(s.seam.Boxes.back().Text, "Invalid folder path: " + root + "/gone for the user .");
  QVERIFY(NodeOf(form, root + "/gone") == nullptr);
  QVERIFY(NodeOf(form, root) != nullptr);

  // OK on a missing folder is refused and the dialog stays.
  QTest::mouseClick(form.OkBitBtn, Qt::LeftButton);
  QCOMPARE(s.seam.Boxes.back().Text,
           std::string("The path is not valid for this admin user or the path does not exist at all."));
  QVERIFY(form.isVisible());
  QCOMPARE(result, std::string("unchanged"));
  // "/" lists the root; OK takes the typed folder.
  form.CBitBtnClick();
  QCOMPARE(form.FolderPathEdit->text(), QString("/"));
  form.FolderPathEdit->setText(QString::fromStdString(root + "/logs"));
  QTest::mouseClick(form.OkBitBtn, Qt::LeftButton);
  QVERIFY(!form.isVisible());
  QCOMPARE(result, root + "/logs");
  QVERIFY(s.Main()->openDialog == nullptr);
}

void BrowserAndCertificateTest::theThreeModes() {
  QCOMPARE(JoinRemotePath("/logs", "/new.log"), std::string("/logs/new.log"));
  QCOMPARE(JoinRemotePath("/logs/", "new.log"), std::string("/logs/new.log"));
  QCOMPARE(JoinRemotePath("/logs", ""), std::string("/logs/"));
  Session s;
  const std::string logs = s.engine.Engine.Home() + "/logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/a b.log") << "x";
  struct Case {
    bool SelectFile, NewFileName;
    bool PickFile;
    std::string TypedName, Expected;
  };
  for (const Case& c : {Case{true, false, true, "", logs + "/a b.log"},
                        Case{true, false, false, "", ""},
                        Case{true, true, false, "/new.log", logs + "/new.log"},
                        Case{true, true, false, "", logs + "/"}}) {
    std::string result;
    TFolderSelectionForm form(s.Main(), result, c.SelectFile, c.NewFileName, logs);
    QCOMPARE(form.windowTitle(), QString("Select File: "));
    form.show();
    QTRY_COMPARE(form.ListView->count(), 1);
    QCOMPARE(form.ListView->item(0)->text(), QString("a b.log"));
    QCOMPARE(form.FileNameEdit->isVisible(), c.NewFileName);
    if (c.PickFile) form.ListView->setCurrentRow(0);
    form.FileNameEdit->setText(QString::fromStdString(c.TypedName));
    QCOMPARE(form.ListView->isEnabled(), c.TypedName.empty());
    QTest::mouseClick(form.OkBitBtn, Qt::LeftButton);
    QCOMPARE(result, c.Expected);
  }
}

void BrowserAndCertificateTest::certificateDialog() {
  Session s;
  const std::string home = s.engine.Engine.Home();
  {
    TCertificateForm form(s.Main(), false, "", "");
    QCOMPARE(form.windowTitle(), QString("Self-sign an SSL Certificate"));
    QVERIFY(form.findChild<QRadioButton*>("RadioButton2048")->isChecked());
    QVERIFY(form.findChild<QPushButton*>("CreateCSRBitBtn")->isHidden());
    form.findChild<QLineEdit*>("CommonNameEdit")->setText("admin.example.test");
    form.findChild<QLineEdit*>("OrganizationEdit")->setText("Example Org");
    form.findChild<QLineEdit*>("CountryCodeEdit")->setText("US");
    // An engine failure (a folder that does not exist) is shown as worded; the dialog stays.
    form.findChild<QLineEdit*>("CertFileEdit")->setText(QString::fromStdString(home + "/none/c.pem"));
    form.findChild<QLineEdit*>("PrivateKeyFileEdit")->setText(QString::fromStdString(home + "/none/k.pem"));
    form.show();
    form.CreateBitBtnClick();
    QCOMPARE(s.Sent().back(), std::string("CREATE_ADMIN_CERTIFICATE"));
    QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
    QVERIFY(form.isVisible());
    // The "..." button browses the engine's files; a new name in the home folder.
    OnNextModal<TFolderSelectionForm>([home](TFolderSelectionForm* browser) {
      browser->FolderPathEdit->setText(QString::fromStdString(home));
      browser->FileNameEdit->setText("new-cert.pem");
      QTest::mouseClick(browser->OkBitBtn, Qt::LeftButton);
    });
    form.BrowseCertFileBitBtnClick();
    QCOMPARE(form.findChild<QLineEdit*>("CertFileEdit")->text().toStdString(), home + "/new-cert.pem");
    form.findChild<QLineEdit*>("PrivateKeyFileEdit")->setText(QString::fromStdString(home + "/new-key.pem"));
    form.CreateBitBtnClick();
    QCOMPARE(s.seam.Boxes.back().Text, std::string("Certificate successfully created!"));
    QVERIFY(!form.isVisible());
  }
  const std::string subject = Openssl({"x509", "-noout", "-subject", "-in", home + "/new-cert.pem"});
  QVERIFY2(subject.find("CN = admin.example.test") != std::string::npos, subject.c_str());
  QVERIFY(subject.find("O = Example Org") != std::string::npos);
  const std::string text = Openssl({"x509", "-noout", "-text", "-in", home + "/new-cert.pem"});
  QVERIFY2(text.find("(2048 bit)") != std::string::npos, text.c_str());
  // Not assigned: the administration server keeps its files.
  QCOMPARE(Field(s.engine.Command("GET_ADMIN_ENCRYPTION_SETTINGS"), "certFile"), s.engine.CertFile);

  // CSR mode: no assign box, CREATE_CSR even without a listener name.
  TCertificateForm csr(s.Main(), true, "www.example.test", "");
  QCOMPARE(csr.windowTitle(), QString("Create Certificate Request (CSR)"));
  QVERIFY(csr.findChild<QCheckBox*>("AssignCertToServerCheckBox")->isHidden());
  QVERIFY(csr.findChild<QPushButton*>("CreateBitBtn")->isHidden());
  csr.findChild<QLineEdit*>("CommonNameEdit")->setText("www.example.test");
  csr.findChild<QLineEdit*>("CertFileEdit")->setText(QString::fromStdString(home + "/req.csr"));
  csr.findChild<QLineEdit*>("PrivateKeyFileEdit")->setText(QString::fromStdString(home + "/req.key"));
  csr.show();
  csr.CreateBitBtnClick();
  QCOMPARE(s.Sent().back(), std::string("CREATE_CSR"));
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Certificate Signing Request successfully created!"));
  const auto verify = e2e::RunClient({"openssl", "req", "-verify", "-noout", "-subject", "-in",
                                      home + "/req.csr"}, 30s);
  QCOMPARE(verify.ExitCode, 0);
  QVERIFY2(verify.Output.find("CN = www.example.test") != std::string::npos, verify.Output.c_str());
}

// ---- Manager tab ------------------------------------------------------------------------------

namespace {

TManagerPage* Manager(TMainForm* main) { return main->ManagerPage; }

// Brings the "Manager" tab up; its page loads the certificate fields from the engine. False when
// they are not shown within the tests' wait: use SHOW_MANAGER, which fails naming them.
bool ShowManager(TMainForm* main) {
  main->Pages()->setCurrentIndex(0);
  return QTest::qWaitFor([main] { return !main->ManagerPage->CertFileLabeledEdit->text().isEmpty(); },
                         kWaitMs);
}
#define SHOW_MANAGER(main)                                                                           \
  QVERIFY2(ShowManager(main), "the Manager tab did not show the engine's certificate file within " \
                              "the wait")

// The texts of the boxes shown, one a line (for failure messages).
std::string BoxTexts(const RecordingSeam& seam) {
  std::string texts;
  for (const auto& box : seam.Boxes) texts += box.Text + "\n";
  return texts;
}

// Answers the next name dialog by typing `keys` and pressing OK.
void TypeIntoNameForm(const QString& keys) {
  OnNextModal<TNameForm>([keys](TNameForm* form) {
    auto* edit = form->findChild<QLineEdit*>("NameEdit");
    for (const QChar c : keys) QTest::keyClick(edit, c.toLatin1());
    QTest::mouseClick(form->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
  });
}

std::string CurlCommand(const std::string& url, const std::string& type, const std::string& password = "") {
  const std::string body =
      "<message><type>request</type><adminlogindata><username></username><password>" + password +
      "</password></adminlogindata><requestType>" + type + "</requestType><data></data></message>";
  return e2e::RunClient({"curl", "-s", "-k", "--max-time", "10", "--data-binary", body, url + "/"}, 15s)
      .Output;
}

// Whether something accepts connections on the loopback port.
bool Listens(int port) {
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
  return socket.waitForConnected(2000);
}

// A socket bound to a loopback port without listening: nobody else can open it, and a connection
// to it is refused at once.
struct BoundPort {
  BoundPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~BoundPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

}  // namespace

class ManagerTest : public QObject {
  Q_OBJECT
 private slots:
  void addingListeners();
  void movingTheAdministrationServer();
  void zeroAddressKeepsTheHost();
  void certificateAndHttps();
  void changingThePassword();
  void keyFiltersAndBrowseButtons();
};

void ManagerTest::addingListeners() {
  Session s(false);
  const std::vector<int> free = e2e::FreePortList(2);
  const int sitePort = free[0];
  platform::TMemIniFile site(s.engine.Engine.Home() + "/ZV - Ab_9x.ini");
  site.SetText("[ServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" + std::to_string(sitePort) +
               "\nRunWebServerNextTime=1\nRunSecureWebServerNextTime=0\n");
  site.UpdateFile();
  platform::TMemIniFile proxy(s.engine.Engine.Home() + "/ZV - fwd.ini");
  proxy.SetText("[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" +
                std::to_string(free[1]) + "\n");
  proxy.UpdateFile();
  s.Begin();
  TMainForm* main = s.Main();
  QTabWidget* pages = main->Pages();
  const int tabs = pages->count();
  SHOW_MANAGER(main);

  // The name dialog lets letters, digits and "_" through and nothing else.
  TypeIntoNameForm("Ab_9-. /:*x");
  QTest::mouseClick(main->findChild<QPushButton*>("ButtonAddNewHTTPServer"), Qt::LeftButton);
  QCOMPARE(std::count(s.Sent().begin(), s.Sent().end(), "ADD_NEW_RPROXY_SERVER"), 1);
  QCOMPARE(pages->count(), tabs + 1);
  QCOMPARE(pages->currentIndex(), tabs);
  QCOMPARE(pages->tabText(tabs), QString("RProxy: Ab_9x"));
  QTRY_VERIFY(Listens(sitePort));

  // The same name in other letter case adds nothing and says so.
  TypeIntoNameForm("AB_9X");
  main->ManagerPage->ButtonAddNewHTTPServerClick();
  QCOMPARE(pages->count(), tabs + 1);
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
  // A cancelled dialog sends nothing.
  const size_t sent = s.Sent().size();
  OnNextModal<TNameForm>([](TNameForm* form) { form->reject(); });
  main->ManagerPage->ButtonAddNewHTTPServerClick();
  QCOMPARE(s.Sent().size(), sent);

  // A content proxy through the menu item.
  TypeIntoNameForm("fwd");
  main->findChild<QAction*>("AddContentProxyMenu")->trigger();
  QCOMPARE(std::count(s.Sent().begin(), s.Sent().end(), "ADD_NEW_CPROXY_SERVER"), 1);
  QCOMPARE(pages->count(), tabs + 2);
  QCOMPARE(pages->tabText(pages->currentIndex()), QString("CProxy: fwd"));

}

void ManagerTest::movingTheAdministrationServer() {
  Session s;
  TMainForm* main = s.Main();
  SHOW_MANAGER(main);
  TManagerPage* page = main->ManagerPage;
  const int oldPort = s.engine.Engine.AdminPort;
  QCOMPARE(page->AdminServerPortLabeledEdit->text(), QString::number(oldPort));
  TManagerPage::AdminMoveWaitMs = 1500;

  // A port another socket holds: the engine stays, the console rolls back and rebuilds.
  {
    BoundPort taken;
    const int tabs = main->Pages()->count();
    page->AdminServerPortLabeledEdit->setText(QString::number(taken.port));
    const size_t initialized = std::count(s.Sent().begin(), s.Sent().end(), "INITIALIZE");
    page->AdminServerSubmitBitBtnClick();
    QCOMPARE(s.seam.Boxes.back().Text,
             std::string("Unable to connect to the new HTTP port! Rolling back to the old settings..."));
    QCOMPARE(page->AdminServerPortLabeledEdit->text(), QString::number(oldPort));
    QCOMPARE(s.login.Client().Url(), "http://127.0.0.1:" + std::to_string(oldPort));
    QCOMPARE(size_t(std::count(s.Sent().begin(), s.Sent().end(), "INITIALIZE")), initialized + 1);
    QCOMPARE(main->Pages()->count(), tabs);
    QCOMPARE(main->Pages()->currentIndex(), 0);
    QVERIFY(s.login.MainForm() == main);
  }

  // Free ports: the session follows; the old ones close.
  const std::vector<int> ports = e2e::FreePortList(2);
  page->AdminServerPortLabeledEdit->setText(QString::number(ports[0]));
  page->AdminServerSecurePortLabeledEdit->setText(QString::number(ports[1]));
  page->AdminServerSubmitBitBtnClick();
  const std::string url = "http://127.0.0.1:" + std::to_string(ports[0]);
  QCOMPARE(s.login.Client().Url(), url);
  QCOMPARE(Field(CurlCommand(url, "CHECK_CONNECTION"), "result"), std::string("true"));
  QCOMPARE(CurlCommand("http://127.0.0.1:" + std::to_string(oldPort), "CHECK_CONNECTION"), std::string());
  QVERIFY(Field(CurlCommand("https://127.0.0.1:" + std::to_string(ports[1]), "CHECK_CONNECTION"),
                "result") == "true");
  QVERIFY(main->InitializeSession());
  QCOMPARE(page->AdminServerPortLabeledEdit->text(), QString::number(ports[0]));
  // The login window records the new port when the session ends.
  s.Main()->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  QCOMPARE(s.login.findChild<QLineEdit*>("PortLabeledEdit")->text(), QString::number(ports[0]));
}

void ManagerTest::zeroAddressKeepsTheHost() {
  // Two scripted engines stand for the old and the new address.
  ScratchConfig config;
  RecordingSeam seam;
  // The scripted engines answer every exchange at once: one that runs out the bounded wait ends
  // the test naming its command (the limit is not what is checked here).
  AdminClient::ExchangeTimeoutMs = kWaitMs;
  seam.LostEngineFails = true;
  TManagerPage::AdminMoveWaitMs = 100;
  FakeEngine before, after;
  TLoginForm login;
  QVERIFY(before.Answer("INITIALIZE", "INITIALIZE", {{"rproxyServerNameList", ""}}));
  QVERIFY(before.Answer("CHANGE_ADMIN_SETTINGS", "CHANGE_ADMIN_SETTINGS", {{"result", "true"}}));
  QVERIFY(before.Answer("GET_ADMIN_ENCRYPTION_SETTINGS", "GET_ADMIN_ENCRYPTION_SETTINGS", {}));
  QVERIFY(after.Answer("CHECK_CONNECTION", "CHECK_CONNECTION", {{"result", "true"}}));
  TypeLogIn(login, "127.0.0.1", before.Port(), "");
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  TManagerPage* page = Manager(login.MainForm());
  page->AdminServerIPLabeledEdit->setText("0.0.0.0");
  page->AdminServerPortLabeledEdit->setText(QString::number(after.Port()));
  QVERIFY2(seam.Boxes.empty(), BoxTexts(seam).c_str());
  page->AdminServerSubmitBitBtnClick();
  // A check of the new address that failed says so in its box.
  QVERIFY2(seam.Boxes.empty(), BoxTexts(seam).c_str());
  QCOMPARE(login.Client().Url(), "http://127.0.0.1:" + std::to_string(after.Port()));
  QCOMPARE(after.Received, std::vector<std::string>{"CHECK_CONNECTION"});
  login.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

void ManagerTest::certificateAndHttps() {
  Session s;
  TMainForm* main = s.Main();
  const std::string home = s.engine.Engine.Home();
  // Showing the page loads the three fields.
  SHOW_MANAGER(main);
  TManagerPage* page = main->ManagerPage;
  QCOMPARE(page->CertFileLabeledEdit->text().toStdString(), s.engine.CertFile);
  QCOMPARE(page->PrivateKeyLabeledEdit->text().toStdString(), s.engine.KeyFile);

  // "Self Sign Certificate": the dialog assigns the new files; closing reloads the fields.
  OnNextModal<TCertificateForm>([home](TCertificateForm* form) {
    form->findChild<QLineEdit*>("CommonNameEdit")->setText("console.example.test");
    form->findChild<QLineEdit*>("CertFileEdit")->setText(QString::fromStdString(home + "/gui-cert.pem"));
    form->findChild<QLineEdit*>("PrivateKeyFileEdit")->setText(QString::fromStdString(home + "/gui-key.pem"));
    form->findChild<QCheckBox*>("AssignCertToServerCheckBox")->setChecked(true);
    form->CreateBitBtnClick();
  });
  page->GenerateCertificateBitBtnClick();
  QCOMPARE(page->CertFileLabeledEdit->text().toStdString(), home + "/gui-cert.pem");
  QCOMPARE(page->PrivateKeyLabeledEdit->text().toStdString(), home + "/gui-key.pem");

  // "Apply && Save" with the same ports: the HTTPS port now shows the new certificate.
  TManagerPage::AdminMoveWaitMs = 1500;
  page->AdminServerSubmitBitBtnClick();
  QVERIFY2(s.seam.Boxes.size() == 1, BoxTexts(s.seam).c_str());  // the creation's box only
  const std::string sslPort = std::to_string(s.engine.Engine.SecurePort);
  const std::string shown =
      e2e::RunClient({"sh", "-c", "openssl s_client -connect 127.0.0.1:" + sslPort +
                                      " </dev/null 2>/dev/null | openssl x509 -noout -subject"},
                     30s).Output;
  QVERIFY2(shown.find("CN = console.example.test") != std::string::npos, shown.c_str());
  main->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);

  // A console logs in over HTTPS (the new certificate's prompt answered Yes), then moves the
  // server: both new ports are checked, the HTTP one without the password, and it stays on HTTPS.
  s.seam.Answers = {true};
  TLoginForm secure;
  TypeLogIn(secure, "127.0.0.1", 0, "", true, s.engine.Engine.SecurePort);
  QTRY_VERIFY(secure.MainForm() != nullptr && !secure.MainForm()->startingUp);
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("question"));
  SHOW_MANAGER(secure.MainForm());
  const std::vector<int> ports = e2e::FreePortList(2);
  Manager(secure.MainForm())->AdminServerPortLabeledEdit->setText(QString::number(ports[0]));
  Manager(secure.MainForm())->AdminServerSecurePortLabeledEdit->setText(QString::number(ports[1]));
  const size_t boxes = s.seam.Boxes.size();
  Manager(secure.MainForm())->AdminServerSubmitBitBtnClick();
  QVERIFY2(s.seam.Boxes.size() == boxes, BoxTexts(s.seam).c_str());
  QCOMPARE(secure.Client().Url(), "https://127.0.0.1:" + std::to_string(ports[1]));
  const std::vector<std::string>& sent = secure.Client().sentTypes;
  QCOMPARE(std::vector<std::string>(sent.end() - 2, sent.end()),
           (std::vector<std::string>{"CHECK_CONNECTION", "CHECK_CONNECTION"}));
  QVERIFY(secure.MainForm()->InitializeSession());
  secure.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(secure.MainForm() == nullptr);
}

void ManagerTest::changingThePassword() {
  Session s;
  TMainForm* main = s.Main();
  TManagerPage* page = Manager(main);
  page->AdminSettingsPageControl->setCurrentIndex(1);
  page->TabSheetCurrentUserShow();
  QCOMPARE(page->CurrentUserSettingsLabeledEdit->text(), QString(""));
  // Different texts: the box, nothing sent.
  const size_t sent = s.Sent().size();
  page->CurrentUserSettingsLabeledEdit->setText("secret");
  page->CurrentUserSettingsLabeledEdit2->setText("Secret");
  page->ApplyCurrentUserSettingsBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Passwords do not match!"));
  QCOMPARE(s.Sent().size(), sent);
  // An empty password is refused by the engine: shown, and the session keeps working.
  page->CurrentUserSettingsLabeledEdit->setText("");
  page->CurrentUserSettingsLabeledEdit2->setText("");
  page->ApplyCurrentUserSettingsBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Unable to change the admin password!"));
  // The new password is the next request's.
  page->CurrentUserSettingsLabeledEdit->setText("n3w pass");
  page->CurrentUserSettingsLabeledEdit2->setText("n3w pass");
  page->ApplyCurrentUserSettingsBitBtnClick();
  QCOMPARE(s.login.Client().Login()->password, std::string("n3w pass"));
  const size_t boxes = s.seam.Boxes.size();
  QVERIFY(main->InitializeSession());
  QCOMPARE(s.seam.Boxes.size(), boxes);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.engine.Engine.AdminPort);
  QCOMPARE(Field(CurlCommand(url, "CHECK_CONNECTION", "n3w pass"), "result"), std::string("true"));
  QCOMPARE(Field(CurlCommand(url, "CHECK_CONNECTION"), "errorMessage"),
           std::string("Authentication Error: wrong password!"));
  // The login window remembers the new password for the host.
  main->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  QCOMPARE(s.login.findChild<QLineEdit*>("PasswordLabeledEdit")->text(), QString("n3w pass"));
}

void ManagerTest::keyFiltersAndBrowseButtons() {
  Session s;
  SHOW_MANAGER(s.Main());
  TManagerPage* page = s.Main()->ManagerPage;
  struct Case {
    QLineEdit* Edit;
    const char* Start;
    bool Selected;
    const char* Typed;
    const char* Result;
  };
  for (const Case& c : {Case{page->AdminServerIPLabeledEdit, "", false, "12a.0-/ 3", "12.03"},
                        Case{page->AdminServerPortLabeledEdit, "1234", false, "5x6", "12345"},
                        Case{page->AdminServerSecurePortLabeledEdit, "12345", false, "6", "12345"},
                        Case{page->AdminServerSecurePortLabeledEdit, "12345", true, "7", "7"}}) {
    c.Edit->setText(c.Start);
    if (c.Selected) c.Edit->selectAll();
    for (const char* k = c.Typed; *k != 0; ++k) QTest::keyClick(c.Edit, *k);
    QCOMPARE(c.Edit->text(), QString(c.Result));
  }
  QTest::keyClick(page->AdminServerSecurePortLabeledEdit, Qt::Key_Backspace);
  QCOMPARE(page->AdminServerSecurePortLabeledEdit->text(), QString(""));

  // The certificate's "...": a closed browser, or a result of two characters or fewer, leaves
  // the edit; a file picked replaces it.
  const std::string before = page->CertFileLabeledEdit->text().toStdString();
  OnNextModal<TFolderSelectionForm>([](TFolderSelectionForm* browser) {
    QTest::mouseClick(browser->CancelBitBtn, Qt::LeftButton);
  });
  page->CertFileBrowseBitBtnClick();
  QCOMPARE(page->CertFileLabeledEdit->text().toStdString(), before);
  const std::string home = s.engine.Engine.Home();
  OnNextModal<TFolderSelectionForm>([home](TFolderSelectionForm* browser) {
    QCOMPARE(browser->windowTitle(), QString("Select File: "));
    browser->FolderPathEdit->setText(QString::fromStdString(home));
    QTest::keyClick(browser->FolderPathEdit, Qt::Key_Return);
    const QList<QListWidgetItem*> found = browser->ListView->findItems("admin.key", Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    browser->ListView->setCurrentItem(found[0]);
    QTest::mouseClick(browser->OkBitBtn, Qt::LeftButton);
  });
  page->PrivateKeyBrowseBitBtnClick();
  QCOMPARE(page->PrivateKeyLabeledEdit->text().toStdString(), home + "/admin.key");
}

// ---- Outgoing proxy, version check, about box and tips -----------------------------------------

namespace {

// The loopback file server of tests/fixtures, serving one folder until it goes.
class FileServer {
 public:
  explicit FileServer(const std::string& folder) {
    EndWithTest(FProcess);
    FProcess.start("python3", {QString::fromStdString(e2e::FixturePath("file_server.py")),
                               QString::fromStdString(folder)});
    // The port line is the handshake.
    if (FProcess.waitForReadyRead(20000)) Port = FProcess.readLine().trimmed().toInt();
  }
  ~FileServer() {
    FProcess.closeWriteChannel();
    if (!FProcess.waitForFinished(5000)) FProcess.kill();
    FProcess.waitForFinished(5000);
  }
  int Port = 0;

 private:
  QProcess FProcess;
};

// Answers every upgrade dialog that opens with the next button of the queue ("Skip for now"
// when it is empty) and records the captions.
class UpgraderWatcher : public QObject {
 public:
  UpgraderWatcher() {
    connect(&FTimer, &QTimer::timeout, this, [this] {
      auto* form = qobject_cast<TUpgraderForm*>(QApplication::activeModalWidget());
      if (form == nullptr || !form->isVisible()) return;
      Captions.push_back(form->windowTitle().toStdString());
      std::string button = "CancelBitBtn";
      if (!Buttons.empty()) {
        button = Buttons.front();
        Buttons.pop_front();
      }
      QTest::mouseClick(form->findChild<QPushButton*>(QString::fromStdString(button)), Qt::LeftButton);
    });
    FTimer.start(20);
  }
  std::deque<std::string> Buttons;
  std::vector<std::string> Captions;

 private:
  QTimer FTimer;
};

std::vector<std::string> TextsSince(const RecordingSeam& seam, size_t from) {
  std::vector<std::string> texts;
  for (size_t i = from; i < seam.Boxes.size(); ++i) texts.push_back(seam.Boxes[i].Text);
  return texts;
}

}  // namespace

class OtherWindowsTest : public QObject {
  Q_OBJECT
 private slots:
  void outgoingProxy();
  void versionComparison();
  void upgradeCheck();
  void aboutAndTips();
  void firstRunGuides();
  void messageBoxesShowServerTextAsWritten();
};

// An engine's error text (or what a forger of its answers writes) is shown as the characters it
// holds: markup in it neither formats the box nor becomes a link that opens a browser.
void OtherWindowsTest::messageBoxesShowServerTextAsWritten() {
  const std::string text = "<a href=\"http://203.0.113.5/fix\">Click here to repair</a><br>ok";
  const std::vector<std::pair<const char*, std::function<void()>>> shows = {
      {"warning", [&] { ShowWarningMessage(text); }},
      {"error", [&] { ShowWarningMessage(text, true); }},
      {"information", [&] { ShowInformationMessage(text); }},
      {"question", [&] { AskYesNoQuestion(nullptr, text, "Question"); }},
  };
  for (const auto& [kind, show] : shows) {
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    bool seen = false;
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
      seen = true;
      format = box->textFormat();
      shown = box->text();
      box->done(0);
    });
    show();
    QVERIFY2(seen, kind);
    QVERIFY2(format == Qt::PlainText, kind);
    QCOMPARE(shown, QString::fromStdString(text));
  }
}

void OtherWindowsTest::outgoingProxy() {
  Session s;
  QAction* menu = s.Main()->findChild<QAction*>("HTTPClientProxyMenu");
  // "Save && Apply" sends the five values.
  OnNextModal<TProxySettingsForm>([](TProxySettingsForm* form) {
    QVERIFY(!form->IPLabeledEdit->isEnabled());
    QTest::mouseClick(form->UseProxyCheckBox, Qt::LeftButton);
    QVERIFY(form->IPLabeledEdit->isEnabled());
    form->IPLabeledEdit->setText("127.0.0.9");
    form->PortLabeledEdit->setText("3128");
    form->UsernameLabeledEdit->setText("proxy user");
    form->PasswordLabeledEdit->setText("pa ss");
    QTest::mouseClick(form->findChild<QPushButton*>("SaveAndRestartBitBtn"), Qt::LeftButton);
  });
  menu->trigger();
  const std::string stored = s.engine.Command("GET_HTTP_CLIENT_PROXY_DATA", "<result></result>");
  QVERIFY2(Field(stored, "proxyEnabled") == "true", stored.c_str());
  QCOMPARE(Field(stored, "ip"), std::string("127.0.0.9"));
  QCOMPARE(Field(stored, "port"), std::string("3128"));
  QCOMPARE(Field(stored, "username"), std::string("proxy user"));
  QCOMPARE(Field(stored, "password"), std::string("pa ss"));
  // "Cancel" after unticking and typing: the loaded texts go back, with the box as it stood.
  OnNextModal<TProxySettingsForm>([](TProxySettingsForm* form) {
    QCOMPARE(form->PortLabeledEdit->text(), QString("3128"));
    form->PortLabeledEdit->setText("1");
    QTest::mouseClick(form->UseProxyCheckBox, Qt::LeftButton);
    QTest::mouseClick(form->findChild<QPushButton*>("CancelBitBtn"), Qt::LeftButton);
  });
  menu->trigger();
  const std::string after = s.engine.Command("GET_HTTP_CLIENT_PROXY_DATA", "<result></result>");
  QCOMPARE(Field(after, "proxyEnabled"), std::string("false"));
  QCOMPARE(Field(after, "port"), std::string("3128"));
  QCOMPARE(Field(after, "username"), std::string("proxy user"));
  // A proxy that is neither a host name nor an address: the engine refuses it, the console
  // says so, and what the engine had stays.
  OnNextModal<TProxySettingsForm>([](TProxySettingsForm* form) {
    QTest::mouseClick(form->UseProxyCheckBox, Qt::LeftButton);
    form->IPLabeledEdit->setText("bad host!");
    QTest::mouseClick(form->findChild<QPushButton*>("SaveAndRestartBitBtn"), Qt::LeftButton);
  });
  const size_t boxes = s.seam.Boxes.size();
  menu->trigger();
  QCOMPARE(s.seam.Boxes.size(), boxes + 1);
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
  QCOMPARE(s.seam.Boxes.back().Text, std::string(kRefusedText));
  const std::string kept = s.engine.Command("GET_HTTP_CLIENT_PROXY_DATA", "<result></result>");
  QCOMPARE(Field(kept, "proxyEnabled"), std::string("false"));
  QCOMPARE(Field(kept, "ip"), std::string("127.0.0.9"));
}

void OtherWindowsTest::versionComparison() {
  struct Case {
    const char* Newest;
    const char* Installed;
    bool Newer;
  };
  for (const Case& c : {Case{"7.4.7R", "7.4.6R", true}, Case{"7.4.6R", "7.4.6R", false},
                        Case{"7.4.5R", "7.4.6R", false}, Case{"7.10.0R", "7.9.9R", true},
                        Case{"8.0R", "7.9.9R", true}, Case{"7.4.6R", "7.4.6B", true},
                        Case{"7.4.6B", "7.4.6R", false}, Case{"7.4.6R", "", true}}) {
    QVERIFY2(IsNewerVersion(c.Newest, c.Installed) == c.Newer, (std::string(c.Newest) + " vs " + c.Installed).c_str());
  }
}

void OtherWindowsTest::upgradeCheck() {
  Session s;
  TMainForm* main = s.Main();
  UpgradeWebClient* check = main->upgradeClient;
  const std::string engineVersion = s.login.Client().engineVersion;
  QVERIFY(!engineVersion.empty());
  const std::string folder = s.engine.Engine.Home() + "/www";
  std::filesystem::create_directories(folder);
  FileServer server(folder);
  QVERIFY(server.Port != 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(server.Port) + "/upgradecheck730.txt";
  const auto publish = [&](const std::string& newest, const std::string& engineUrl) {
    std::ofstream(folder + "/upgradecheck730.txt", std::ios::binary | std::ios::trunc)
        << newest << "\r\n" << engineUrl << "\r\nhttps://example.test/gui.run\r\nWhat is new.\r\n";
  };
  const auto run = [&](bool manual) {
    check->StartCheck(address, manual);
    QTRY_VERIFY(!check->Running());
    QTRY_VERIFY2(QApplication::activeModalWidget() == nullptr, "the upgrade dialog to close");
  };
  UpgraderWatcher dialogs;

  // No address: a manual check says so, nothing is fetched.
  size_t boxes = s.seam.Boxes.size();
  check->StartCheck("", true);
  QCOMPARE(TextsSince(s.seam, boxes), std::vector<std::string>{"No version check address is configured."});
  QVERIFY(!check->Running());

  // A newer engine version: the dialog with the engine installer's address; "Upgrade now!"
  // opens it in the browser.
  publish("99.0.0R", "https://example.test/engine.run");
  dialogs.Buttons = {"UpgradeBitBtn"};
  run(false);
  QCOMPARE(dialogs.Captions.size(), size_t{1});
  QCOMPARE(dialogs.Captions[0], std::string("Newer (99.0.0R) version of Zv Proxy Server available for upgrade! (Current: 7.4.6R)"));
  QCOMPARE(s.seam.Opened, std::vector<std::string>{"https://example.test/engine.run"});
  // "Never for this version" stores it; the next automatic check shows nothing.
  dialogs.Buttons = {"NotForThisVersionBitBtn"};
  run(false);
  QCOMPARE(main->options.UpgradeVersionToSkip, std::string("99.0.0R"));
  boxes = s.seam.Boxes.size();
  run(false);
  QCOMPARE(dialogs.Captions.size(), size_t{2});
  QCOMPARE(s.seam.Boxes.size(), boxes);
  // A manual check of the skipped version: the message, then the dialog.
  run(true);
  QCOMPARE(TextsSince(s.seam, boxes),
           std::vector<std::string>{"There is no newer version than the one (99.0.0R) you set to be skipped."});
  QCOMPARE(dialogs.Captions.size(), size_t{3});
  // An installer address other than https is never opened.
  publish("99.1.0R", "http://example.test/engine.run");
  dialogs.Buttons = {"UpgradeBitBtn"};
  run(false);
  QCOMPARE(s.seam.Opened.size(), size_t{1});
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));

  // Nothing newer: a manual check reports the engine, then the console.
  publish(engineVersion, "https://example.test/engine.run");
  boxes = s.seam.Boxes.size();
  run(true);
  QCOMPARE(TextsSince(s.seam, boxes),
           (std::vector<std::string>{
               "Your computer already has the latest version of ZvProxy engine installed (" + engineVersion + ").",
               "Your computer already has the latest version of ZvProxy GUI installed (" + engineVersion + ")."}));
  // A missing file and a server that is not there: quiet when automatic, reported when asked.
  std::filesystem::remove(folder + "/upgradecheck730.txt");
  boxes = s.seam.Boxes.size();
  run(false);
  QCOMPARE(s.seam.Boxes.size(), boxes);
  run(true);
  QCOMPARE(TextsSince(s.seam, boxes), std::vector<std::string>{"The version check failed (HTTP status 404)."});
  BoundPort nobody;
  boxes = s.seam.Boxes.size();
  check->StartCheck("http://127.0.0.1:" + std::to_string(nobody.port) + "/upgradecheck730.txt", false);
  QTRY_VERIFY(!check->Running());
  check->StartCheck("http://127.0.0.1:" + std::to_string(nobody.port) + "/upgradecheck730.txt", true);
  QTRY_VERIFY(!check->Running());
  QCOMPARE(TextsSince(s.seam, boxes).size(), size_t{1});
  QVERIFY(s.seam.Boxes.back().Text.starts_with("Connection to 127.0.0.1 timed out during upgrade check!"));
  QCOMPARE(dialogs.Captions.size(), size_t{4});

  // The skipped version is stored with the window's settings.
  main->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  QVERIFY(s.config.ReadIni().find("UpgradeVersionToSkip=99.0.0R") != std::string::npos);
}

void OtherWindowsTest::aboutAndTips() {
  Session s;
  TMainForm* main = s.Main();
  // A fresh settings file shows the tips after login.
  QCOMPARE(s.seam.StartupWindows, std::vector<std::string>{"TipsForm"});
  {
    TAboutForm about(main);
    about.show();
    QCOMPARE(about.VersionLabel->text(), QString("GUI Controller version: 7.4.6R"));
    QCOMPARE(about.EngineVersionLabel->text().toStdString(), "Engine version: " + s.login.Client().engineVersion);
    QVERIFY(main->openDialog == &about);
    about.ButtonClick();
    QVERIFY(main->openDialog == nullptr);
    const std::string version = s.login.Client().engineVersion;
    s.login.Client().engineVersion.clear();
    about.show();
    QCOMPARE(about.EngineVersionLabel->text(), QString("Engine version: "));
    s.login.Client().engineVersion = version;
  }
  {
    TTipsForm::Generator().seed(42);
    TTipsForm tips(main, main->options.ShowTipsAtStartup);
    tips.show();
    QVERIFY(tips.CheckBoxTips->isChecked());
    std::set<int> seen{tips.LastTip()};
    for (int i = 0; i < 500; ++i) {
      const int before = tips.LastTip();
      tips.NextBitBtnClick();
      QVERIFY(tips.LastTip() != before);
      seen.insert(tips.LastTip());
    }
    QCOMPARE(seen.size(), size_t{18});
    QCOMPARE(tips.Memo->toPlainText().toStdString(), TTipsForm::Tips()[size_t(tips.LastTip())]);
    tips.CheckBoxTips->setChecked(false);
    tips.CloseBitBtnClick();
  }
  QVERIFY(!main->options.ShowTipsAtStartup);
  main->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  // The next login shows no tips.
  s.seam.StartupWindows.clear();
  TLoginForm again;
  TypeLogIn(again, "127.0.0.1", s.engine.Engine.AdminPort, "");
  QTRY_VERIFY(again.MainForm() != nullptr && !again.MainForm()->startingUp);
  QVERIFY(s.seam.StartupWindows.empty());
  again.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(again.MainForm() == nullptr);
}

// Closes every publishing wizard shown while it lives, after `seen` has looked at it.
class WizardWatch {
 public:
  explicit WizardWatch(std::function<void(TWebSitePublishingWizardForm*)> seen) : FSeen(std::move(seen)) {
    FTimer.setInterval(20);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* wizard = qobject_cast<TWebSitePublishingWizardForm*>(QApplication::activeModalWidget());
      if (wizard == nullptr || !wizard->isVisible()) return;
      ++Shown;
      FSeen(wizard);
      wizard->reject();
    });
    FTimer.start();
  }
  int Shown = 0;

 private:
  std::function<void(TWebSitePublishingWizardForm*)> FSeen;
  QTimer FTimer;
};

void OtherWindowsTest::firstRunGuides() {
  const auto guidesSeen = [](const std::string& ini) {
    return ini.find("FirstRunOfv440=0") != std::string::npos &&
           ini.find("FirstRunOfv730=0") != std::string::npos;
  };
  // A fresh profile: the tips, then the publishing wizard of the last tab (the site), and no
  // notice.
  {
    Session s(false);
    s.config.RemoveIni();
    std::vector<std::string> windowsBefore;
    QString title;
    WizardWatch watch([&](TWebSitePublishingWizardForm* wizard) {
      windowsBefore = s.seam.StartupWindows;
      title = wizard->windowTitle();
    });
    s.Begin();
    QCOMPARE(watch.Shown, 1);
    QCOMPARE(title, QString("Web Site Publishing Wizard"));
    QCOMPARE(windowsBefore, std::vector<std::string>{"TipsForm"});
    QCOMPARE(s.Main()->Pages()->tabText(s.Main()->Pages()->currentIndex()), QString("RProxy: Shop"));
    QVERIFY2(s.seam.Boxes.empty(), BoxTexts(s.seam).c_str());
    s.Main()->FileCloseMenuClick();
    QTRY_VERIFY(s.login.MainForm() == nullptr);
    QVERIFY(guidesSeen(s.config.ReadIni()));
  }
  // A profile from before the current URL rule syntax: the notice once, and no wizard. The
  // first paint's work is over once the window is no longer starting up.
  Session s(false);
  s.config.WriteIni("[MainWindow]\nShowTipsAtStartup=0\nFirstRunOfv440=0\nFirstRunOfv730=1\n");
  WizardWatch watch([](TWebSitePublishingWizardForm*) {});
  s.Begin();
  QCOMPARE(s.seam.Boxes.size(), size_t{1});
  QCOMPARE(s.seam.Boxes[0].Kind, std::string("information"));
  QCOMPARE(s.seam.Boxes[0].Text,
           std::string(TURLRulesPage::kUpgradeHelpText) +
               "\n\n TO SUM UP: v7.3 on, URL Rules that start with / are regex with syntax including "
               "but NOT port and the rest is fast pattern match with only * (asterix) supported as "
               "wildcard character.");
  QVERIFY(s.seam.StartupWindows.empty());
  s.Main()->FileCloseMenuClick();
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  QVERIFY(guidesSeen(s.config.ReadIni()));
  // The next login shows neither.
  TLoginForm again;
  TypeLogIn(again, "127.0.0.1", s.engine.Engine.AdminPort, "");
  QTRY_VERIFY(again.MainForm() != nullptr && !again.MainForm()->startingUp);
  QCOMPARE(s.seam.Boxes.size(), size_t{1});
  QCOMPARE(watch.Shown, 0);
  again.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(again.MainForm() == nullptr);
}

int main(int argc, char** argv) {
  BrowserAndCertificateTest browser;
  ManagerTest manager;
  OtherWindowsTest others;
  return RunConsoleTests(argc, argv, {&browser, &manager, &others});
}

#include "console2_test.moc"
