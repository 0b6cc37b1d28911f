// Console 4: who may use a listener. The client lists, the DDoS guard and the SYN thresholds
// of a real site asked with curl from several loopback addresses; logins and users; the
// content proxy's filters against the fake engine; the HTTPS domains with openssl.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/proxy_pages/access_lists.h"
#include "admin_gui/proxy_pages/auth_pages.h"
#include "admin_gui/proxy_pages/filter_page.h"
#include "admin_gui/proxy_pages/firewall_page.h"
#include "admin_gui/proxy_pages/page_support.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "platform/vcl/string_list.h"
#include "protocol/protocol_words.h"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;

namespace {

// Returns as soon as the click is handled, so the sessions below wait for the main form
// themselves. The secure box is switched off, so these logins use the plain connection to the
// loopback port given.
void LogIn(TLoginForm& login, int port) {
  auto* hostBox = login.findChild<QComboBox*>("IPComboBox");
  hostBox->setEditText("127.0.0.1");
  login.findChild<QLineEdit*>("PortLabeledEdit")->setText(QString::number(port));
  login.findChild<QLineEdit*>("PasswordLabeledEdit")->clear();
  login.findChild<QCheckBox*>("SecureConnectionCheckBox")->setChecked(false);
  QTest::mouseClick(login.findChild<QPushButton*>("ConnectBitBtn"), Qt::LeftButton);
}

// findChild searches the whole tree below `parent` by class and object name. A control that is
// missing or of another class ends the program with its name, so callers use the result without a
// null test.
template <class T>
T* Find(QObject* parent, const char* name) {
  T* child = parent->findChild<T*>(name);
  if (child == nullptr) qFatal("no control %s", name);
  return child;
}

// The click is delivered synchronously: the button's slots have run when this returns, and if they
// open a modal dialog it returns only after that dialog closes. Answers must therefore be
// registered with the OnModal helpers before the click. A disabled button ignores the click, which
// is why tests first wait for isEnabled().
void Click(QObject* parent, const char* name) {
  QTest::mouseClick(Find<QPushButton>(parent, name), Qt::LeftButton);
}

// Runs `act` on the next modal window `match` accepts (`what` names it) once it is up and no
// request is in flight; fails naming it when none comes.
void OnModal(const QString& what, std::function<bool(QWidget*)> match, std::function<void(QWidget*)> act) {
  AnswerModal(
      what,
      [match](QWidget* modal) {
        // The instance is tested for null before it is asked, because a modal window can be up
        // while no client exists. With a client, a window still loading its contents is passed
        // over until the request is done.
        return match(modal) && (AdminClientInstance == nullptr || !AdminClientInstance->IsBusy());
      },
      std::move(act));
}

// OnModal for the modal window of that object name.
void OnModalNamed(const QString& name, std::function<void(QWidget*)> act) {
  // `name` is captured by value because the matcher is used after this call has returned.
  OnModal("the window " + name, [name](QWidget* w) { return w->objectName() == name; }, std::move(act));
}

// Accepts whichever modal window comes up, so it suits a click that opens exactly one. Nested or
// consecutive boxes need a match by name or caption.
void OnNextModal(std::function<void(QWidget*)> act) {
  OnModal("the next modal window", [](QWidget*) { return true; }, std::move(act));
}

// Answers the input box captioned `caption` with `text`; cancels it when `text` is empty.
void AnswerNameBox(const QString& caption, const QString& text) {
  // User names and passwords are asked for in windows with the same object name, so the caption
  // tells them apart. This lets a test register the answers for "Enter new user name" and "Enter
  // password for bob" together, before the click that asks both.
  OnModal("the input box \"" + caption + "\"",
          [caption](QWidget* w) { return w->objectName() == "NameForm" && w->windowTitle() == caption; },
          [text](QWidget* box) {
            // An empty text takes the Close button, so this helper cannot confirm a box with an
            // empty entry.
            if (text.isEmpty()) {
              Click(box, "CloseBitBtn");
              return;
            }
            Find<QLineEdit>(box, "NameEdit")->setText(text);
            Click(box, "OKBitBtn");
          });
}

// The local file question of a bulk user dialog: a text file, saved under `suggested` or read.
void CheckUserFileQuestion(const LocalFileQuestion& question, bool save, const QString& suggested) {
  // A failing QCOMPARE returns from this helper only, not from the test that called it. Callers
  // therefore check QTest::currentTestFailed() right afterwards.
  QCOMPARE(question.Title, save ? QString("Enter file name to export user data:")
                                : QString("Enter file name to import user data:"));
  QCOMPARE(question.Save, save);
  QCOMPARE(question.Filter, QString("Text files (*.txt *.TXT)"));
  QCOMPARE(question.SuggestedName, suggested);
  QCOMPARE(question.DefaultSuffix, QString("txt"));
}

// Items come in row order, so comparing the result also checks how the list is sorted.
std::vector<std::string> ListItems(QListWidget* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text().toStdString());
  return items;
}

// Waits until something listens on the loopback port, for at most the tests' wait.
bool WaitForPort(int port) {
  QElapsedTimer waited;
  waited.start();
  // The loop tries at least once and takes a fresh socket each round. The time is checked only
  // after an attempt, so the wait can run over its limit by one round. qWait keeps the event loop
  // turning between attempts.
  do {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (socket.waitForConnected(100)) return true;
    QTest::qWait(50);
  } while (waited.elapsed() < kWaitMs);
  return false;
}

// The status curl gets from the site when it connects from `from` ("000": no answer).
std::string StatusFrom(int port, const std::string& from, const std::string& path = "/a.txt",
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   "--max-time", "10", "--interface", from};
  // Extra options go in before the URL, for example {"-u", "alice-1:secret"} for a login.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return e2e::RunClient(argv, 15s).Output;
}

// The real engine with "Shop" sending every request to a Python file server, logged in; the
// test's frame is "Shop".
struct ShopSession {
  // `withProxy`: the engine also runs the content proxy "Gate" on a port of its own.
  explicit ShopSession(bool withProxy = false) {
    // The back end and the ini files are prepared before engine.Start(), so the engine finds its
    // configuration when it comes up. Everything is placed under the engine's home folder.
    const std::string docs = engine.Engine.Home() + "/docs";
    mkdir(docs.c_str(), 0700);
    std::ofstream(docs + "/a.txt") << "a";
    backendPort = e2e::FreePortList(1)[0];
    backend = std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(backendPort),
                                 "--bind", "127.0.0.1", "--directory", docs},
        std::map<std::string, std::string>{}, engine.Engine.Home() + "/backend.txt");
    const std::string server = "127.0.0.1:" + std::to_string(backendPort);
    std::ofstream(engine.Engine.Home() + "/ZV - Shop.ini", std::ios::app)
        << "[HTTPServerData]\nDomain Count=1\nDomain0=*://*\nServers=" << server
        << "/*50*-2*128*0*0*http://" << server
        << "/\nSettings=No***0**0***0*0****\nTargetServers=http://" << server << "/\n";
    if (withProxy) {
      proxyPort = e2e::FreePortList(1)[0];
      // The content proxy reads the country database from its program folder.
      std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", engine.Engine.Home() + "/GeoIP.dat");
      // The file has to exist before ADD_NEW_CPROXY_SERVER names "Gate" further down. It binds the
      // proxy to loopback on the port that ThroughProxy later hands to curl.
      std::ofstream(engine.Engine.Home() + "/ZV - Gate.ini")
          << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << proxyPort << "\n";
    }
    // What did not come, for the failure message.
    if (!WaitForPort(backendPort)) {
      // The chain ends at the first step that fails, so later steps are not waited for and the
      // message names the real cause. The order matters: the proxy can be added only once the
      // engine is ready, and its port can answer only once it is added.
      notStarted = "the back end listening on port " + std::to_string(backendPort);
    } else if (!engine.Start()) {
      notStarted = "the engine's READY";
    } else if (!WaitForPort(engine.SitePort)) {
      notStarted = "the site listening on port " + std::to_string(engine.SitePort);
    } else if (withProxy && Field(engine.Command("ADD_NEW_CPROXY_SERVER", "<serverName>Gate</serverName>"),
                                  "result") != "true") {
      notStarted = "the engine adding the content proxy";
    } else if (withProxy && !WaitForPort(proxyPort)) {
      notStarted = "the content proxy listening on port " + std::to_string(proxyPort);
    }
    started = notStarted.empty();
    // Without a started engine there is no login: `frame` stays null and the tests must check
    // `started` before they touch anything else.
    if (!started) return;
    LogIn(login, engine.Engine.AdminPort);
    // The main form existing is not enough, because it is still loading while `startingUp` is set.
    // Starting up against the real engine gets 20 seconds here.
    QTRY_VERIFY_WITH_TIMEOUT(login.MainForm() != nullptr && !login.MainForm()->startingUp, 20000);
    // Tab 5 is the frame of "Shop". The cast yields null when the tab holds another kind of frame.
    frame = dynamic_cast<ProxyFrameCommon*>(login.MainForm()->FrameOfTab(5));
    login.MainForm()->Pages()->setCurrentIndex(5);
  }
  ~ShopSession() {
    // Runs before any member is destroyed, so the session is closed while the engine is still
    // there to be told. There is no main form when the start failed or the session has already
    // ended.
    if (login.MainForm() != nullptr) login.MainForm()->FileCloseMenuClick();
  }
  // Shows a page of the frame by its tree node.
  void ShowPage(int node) { login.MainForm()->Tree()->setCurrentItem(frame->RootNode()->child(node)); }
  // Handed out by reference so that a test can clear the record just before an action and then
  // compare exactly what that action sent.
  std::vector<std::string>& Sent() { return login.Client().sentTypes; }
  // The frame of the tab captioned `caption`, shown.
  ProxyFrameCommon* FrameOf(const QString& caption) {
    // Searching by caption keeps tests independent of the tab order once a second listener is
    // present. Returns null when no tab has the caption; the tab found is also made current.
    QTabWidget* pages = login.MainForm()->Pages();
    for (int i = 0; i < pages->count(); ++i) {
      if (pages->tabText(i) != caption) continue;
      pages->setCurrentIndex(i);
      return dynamic_cast<ProxyFrameCommon*>(login.MainForm()->FrameOfTab(i));
    }
    return nullptr;
  }
  // The status curl gets for `url` through the content proxy.
  std::string ThroughProxy(const std::string& url, const std::vector<std::string>& options = {}) {
    // Like StatusFrom, but the request goes to the content proxy. The status can come from the
    // target, such as 200, or from the proxy itself, such as 403 for a filtered request or 407 for
    // a missing login.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "10", "-x",
                                     "http://127.0.0.1:" + std::to_string(proxyPort)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return e2e::RunClient(argv, 15s).Output;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the configuration, the seam and the engine exist before the login form and outlive
  // it.
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  int backendPort = 0;
  int proxyPort = 0;
  std::unique_ptr<e2e::ChildProcess> backend;
  bool started = false;
  std::string notStarted;  // what was waited for in vain
  TLoginForm login;
  ProxyFrameCommon* frame = nullptr;
};

}  // namespace

// ---- Pure compositions ------------------------------------------------------------------

class CompositionTest : public QObject {
  Q_OBJECT
 private slots:
  void addressRules();
  void countryChoicesAndMerge();
  void synSettings();
};

void CompositionTest::addressRules() {
  const struct {
    const char* Rule;
    bool Valid;
  } Cases[] = {
      {"123.251.12x-14x.xxx", true}, {"141.x.x.x", true}, {"127.0.0.2", true},
      {"10.0.0.256", false},         {"10.0.0", false},   {"", false},
      {"1.2.3.4.5", false},
  };
  for (const auto& c : Cases) QVERIFY2(IsValidIPRule(c.Rule) == c.Valid, c.Rule);
}

void CompositionTest::countryChoicesAndMerge() {
  // Index 0 is "LAN Subnet", 1 a separator, 2 to 8 the continents and 9 the second separator. That
  // makes ten fixed entries, so the countries start at index 10.
  QStringList choices = CountryChoices();
  // The seven continents, "LAN Subnet", two separators and the table's country names.
  QStringList names = choices.mid(10);
  // removeDuplicates() returns how many entries it dropped, so 0 proves that each country is
  // offered once. A total of 255 leaves at least 245 countries after the ten fixed entries.
  QVERIFY(choices.size() >= 255 && names.removeDuplicates() == 0);
  QCOMPARE(choices.mid(0, 3), (QStringList{"LAN Subnet", "-----", "Africa"}));
  QCOMPARE(choices[9], QString("-----"));
  // "Europe" may appear among the continents but not again among the countries. The
  // pseudo-countries "N/A" and "Anonymous Proxy" must not be offered at all.
  QVERIFY(!choices.mid(10).contains("Europe") && !choices.contains("N/A") &&
          !choices.contains("Anonymous Proxy") && choices.contains("United States"));

  const std::vector<std::string> europe = MergeCountryChoice({}, "Europe");
  QVERIFY(europe.size() > 40 && std::is_sorted(europe.begin(), europe.end()));
  // Merging is idempotent: adding a continent that is already there changes nothing. A separator
  // adds nothing either, while "LAN Subnet" is stored like a country name.
  QCOMPARE(MergeCountryChoice(europe, "Europe"), europe);
  QCOMPARE(MergeCountryChoice({"Chad"}, "-----"), std::vector<std::string>{"Chad"});
  QCOMPARE(MergeCountryChoice({"Chad"}, "LAN Subnet"), (std::vector<std::string>{"Chad", "LAN Subnet"}));
  // Oceania into a list holding one of its countries: the rest once each, sorted.
  const std::vector<std::string> oceania = MergeCountryChoice({"Fiji", "Zambia"}, "Oceania");
  // QCOMPARE wants both sides to have the same type. std::count returns a signed difference type,
  // which is long on 64-bit Linux, hence 1L.
  QCOMPARE(std::count(oceania.begin(), oceania.end(), "Fiji"), 1L);
  // "Fiji" is one of Oceania's countries and "Zambia" is not, so the result is all of Oceania plus
  // one. A second "Fiji" would make it plus two.
  QCOMPARE(oceania.size(), GetCountriesOfContinent("Oceania").size() + 1);
  QVERIFY(std::is_sorted(oceania.begin(), oceania.end()) && oceania.back() == "Zambia");
  // A name with a blank travels quoted.
  QCOMPARE(platform::CommaTextOf({"Chad", "United States"}), std::string("Chad,\"United States\""));
}

void CompositionTest::synSettings() {
  // Each row sends its key with the value of the first row that has this key. A blank row still
  // contributes a lone "*", so two rows always give two entries, while an empty table gives an
  // empty string.
  const struct {
    std::vector<KeyValueRow> Rows;
    const char* Sent;
  } Cases[] = {
      {{{"500", "10"}, {"1000", "9"}}, "500*10,1000*9"},
      {{{"500", "10"}, {"500", "20"}}, "500*10,500*10"},  // the first row of a key answers
      {{{"500", "10"}, {"", ""}}, "500*10,*"},
      {{}, ""},
  };
  for (const auto& c : Cases) QCOMPARE(ComposeSYNSettings(c.Rows), std::string(c.Sent));
  // The split is at the first "*" only: "1*2*3" gives the key "1" and the value "2*3". An entry
  // without "*" serves as both key and value, as "7" does.
  QCOMPARE(SplitSYNEntry("500*10"), (KeyValueRow{"500", "10"}));
  QCOMPARE(SplitSYNEntry("7"), (KeyValueRow{"7", "7"}));
  QCOMPARE(SplitSYNEntry("1*2*3"), (KeyValueRow{"1", "2*3"}));
}

// ---- Firewall page against the real engine ---------------------------------------------

class FirewallTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    // These are static members shared by all the test classes in this program, and Qt Test calls
    // init() before each test function. Setting them here keeps a value left by another class,
    // such as the longer timeout of EncryptionTest, from carrying over.
    AdminClient::ExchangeTimeoutMs = 20000;
    ProxyFrameCommon::RestartCheckDelayMs = 300;
  }
  void clientListsKeepClientsOut();
  void ddosGuardAndExceptions();
  void firewallModeAndSynRows();
};

// One session goes through the IP, country and domain lists in turn. The IP and country parts each
// end with the site open again; otherwise the next status check could not tell which list refused
// the client.
void FirewallTest::clientListsKeepClientsOut() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.2"), std::string("200"));
  auto* sub = Find<QTabWidget>(s.frame, "FirewallPageControl");
  // The sub-tab is picked before the page is shown, so showing the page loads the IP list. Its
  // save button becoming enabled is the sign that the load has finished.
  sub->setCurrentIndex(2);
  s.ShowPage(5);
  QTRY_VERIFY(Find<QPushButton>(s.frame, "HTTPSaveAndApplyBitBtn")->isEnabled());
  auto* ipList = Find<QListWidget>(s.frame, "HTTPIPListBox");
  QCOMPARE(ipList->count(), 0);

  // Rules the check refuses are named and nothing is sent.
  auto* edit = Find<QLineEdit>(s.frame, "HTTPIPFilterEdit");
  // Cleared after the page's own loads, so the empty check below speaks only of the refused rules.
  s.Sent().clear();
  for (const char* bad : {"10.0.0.256", "10.0.0"}) {
    edit->setText(bad);
    Click(s.frame, "HTTPAddIPBitBtn");
    QCOMPARE(s.seam.Boxes.back().Text, std::string("Invalid IP address/rule entered."));
    // A refused rule stays in the edit, so the user can correct it instead of typing it again.
    QCOMPARE(edit->text(), QString(bad));
  }
  QCOMPARE(ipList->count(), 0);
  QVERIFY(s.Sent().empty());
  // Typing keeps to digits, "-", ".", "x" and 15 characters.
  edit->clear();
  // The "a" and the "/" are dropped, which leaves "12.x-X", six characters with the capital X
  // kept. Nine of the thirteen nines then fill the edit up to 15.
  QTest::keyClicks(edit, "1a2.x-X/9999999999999");
  QCOMPARE(edit->text(), QString("12.x-X999999999"));

  // Block only 127.0.0.2: it is refused, 127.0.0.1 is served.
  edit->setText("127.0.0.2");
  Click(s.frame, "HTTPAddIPBitBtn");
  Find<QComboBox>(s.frame, "HTTPModeComboBox")->setCurrentIndex(2);
  Click(s.frame, "HTTPSaveAndApplyBitBtn");
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.2"), std::string("000"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("200"));
  // "Disable" sends -1 with the list; the engine keeps both and serves everyone.
  Find<QComboBox>(s.frame, "HTTPModeComboBox")->setCurrentIndex(0);
  Click(s.frame, "HTTPSaveAndApplyBitBtn");
  // Command asks the engine directly instead of reading the page, so this checks what was really
  // stored. Index 0 of the mode box travels as -1.
  const std::string ip = s.engine.Command("GET_RPROXY_IP_FIREWALL_MODE_DATA",
                                          "<serverName>Shop</serverName>");
  QCOMPARE(Field(ip, "filterMode"), std::string("-1"));
  QCOMPARE(Field(ip, "filterData"), std::string("127.0.0.2"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.2"), std::string("200"));

  // Country: "LAN Subnet" blocked refuses loopback clients; "Europe" twice merges once; a name
  // with a blank travels quoted.
  sub->setCurrentIndex(4);
  QTRY_VERIFY(Find<QPushButton>(s.frame, "HTTPSaveAndApplyCountryFilterButton")->isEnabled());
  auto* countries = Find<QComboBox>(s.frame, "CountryFilterComboBox");
  auto* countryList = Find<QListWidget>(s.frame, "HTTPCountryListBox");
  // With n countries in Europe, the first choice adds n, the second adds none, "United States"
  // adds one, the separator none and "LAN Subnet" one. That gives the n + 2 compared below.
  for (const char* choice : {"Europe", "Europe", "United States", "-----", "LAN Subnet"}) {
    countries->setCurrentText(choice);
    Click(s.frame, "HTTPAddCountryButton");
  }
  const std::vector<std::string> listed = ListItems(countryList);
  QCOMPARE(listed.size(), GetCountriesOfContinent("Europe").size() + 2);
  // The list widget is expected in order without regard to case. The comparison is a strict
  // "less", as is_sorted requires.
  QVERIFY(std::is_sorted(listed.begin(), listed.end(),
                         [](const std::string& a, const std::string& b) { return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0; }));
  Find<QComboBox>(s.frame, "HTTPCountryModeComboBox")->setCurrentIndex(2);
  Click(s.frame, "HTTPSaveAndApplyCountryFilterButton");
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("000"));
  const std::string country = s.engine.Command("GET_RPROXY_COUNTRY_FIREWALL_MODE_DATA",
                                               "<serverName>Shop</serverName>");
  QVERIFY2(Field(country, "filterData").find("\"United States\"") != std::string::npos, country.c_str());
  // Delete Selected with nothing selected removes nothing and selects the first entry.
  countryList->clearSelection();
  // clearSelection() alone leaves the current row where it was, so the current row is reset as
  // well to get a state with nothing chosen.
  countryList->setCurrentRow(-1);
  Click(s.frame, "HTTPDeleteSelectedCountryButton");
  QCOMPARE(countryList->count(), static_cast<int>(listed.size()));
  QCOMPARE(countryList->currentRow(), 0);
  Click(s.frame, "HTTPDeleteAllCountryButton");
  Click(s.frame, "HTTPSaveAndApplyCountryFilterButton");
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("200"));

  // Domain: another letter case is the same entry.
  sub->setCurrentIndex(3);
  QTRY_VERIFY(Find<QPushButton>(s.frame, "SaveAndApplyDomainFilterButton")->isEnabled());
  auto* domain = Find<QLineEdit>(s.frame, "DomainFilterEdit");
  // The first spelling entered is the one that stays. This part looks at the list in the page only
  // and saves nothing.
  for (const char* name : {"Bad.Example", "bad.example"}) {
    domain->setText(name);
    Click(s.frame, "AdDomainFilterButton");
  }
  QCOMPARE(ListItems(Find<QListWidget>(s.frame, "DomainListBox")), std::vector<std::string>{"Bad.Example"});
}

void FirewallTest::ddosGuardAndExceptions() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  s.ShowPage(5);
  auto* enable = Find<QCheckBox>(s.frame, "EnableDDoSFirewallCheckBox");
  auto* limit404 = Find<QLineEdit>(s.frame, "DDoS404Edit");
  // The limit is empty until the engine's settings arrive, so a non-empty text marks the end of
  // the load. Changing the controls earlier could be undone by the reply.
  QTRY_VERIFY(!limit404->text().isEmpty());
  QVERIFY(!enable->isChecked());
  // Four digits at most, digits only.
  limit404->clear();
  // The digits that arrive are 1, 2, 3, 4, 5 and 6; the letter and the dash are dropped and the
  // edit is full after "1234".
  QTest::keyClicks(limit404, "1a-23456");
  QCOMPARE(limit404->text(), QString("1234"));
  limit404->setText("2");
  enable->setChecked(true);
  Click(s.frame, "SaveAndApplyDDoSFirewallBitBtn");
  const std::string ddos = s.engine.Command("GET_RPROXY_DDOS_FIREWALL_SETTINGS", "<serverName>Shop</serverName>");
  QCOMPARE(Field(ddos, "ddos404Times"), std::string("2"));
  QCOMPARE(Field(ddos, "ddosFirewallEnabled"), std::string("true"));

  // The excepted address: saved from the dialog it is served through the burst.
  OnNextModal([](QWidget* dialog) {
    auto* memo = Find<QPlainTextEdit>(dialog, "Memo");
    memo->setPlainText("127.0.0.1\n");
    Click(dialog, "ApplySaveUsersBitBtn");
  });
  Click(s.frame, "DDoSExcludedIPsBitBtn");
  QCOMPARE(s.seam.Boxes.back().Text,
           std::string("DDoS firewall excepted IP addresses successfully imported!"));
  QCOMPARE(Field(s.engine.Command("GET_RPROXY_DDOS_EXCEPTIONS", "<serverName>Shop</serverName>"), "IPList"),
           std::string("127.0.0.1"));
  for (int i = 0; i < 4; ++i) {
    QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.2", "/none"), std::string("404"));
    QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/none"), std::string("404"));
    // Leaves the loop after the second round, so each address has had two 404 answers, which is
    // the limit saved above.
    if (i == 1) break;
  }
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.2"), std::string("000"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/none"), std::string("404"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("200"));

  // The dialog shows the engine's list; a cancelled dialog sends nothing.
  s.Sent().clear();
  std::string shown;
  // `shown` can be captured by reference because the click below does not return until the dialog
  // is closed.
  OnNextModal([&shown](QWidget* dialog) {
    shown = Find<QPlainTextEdit>(dialog, "Memo")->toPlainText().toStdString();
    Click(dialog, "CancelBitBtn");
  });
  Click(s.frame, "DDoSExcludedIPsBitBtn");
  QCOMPARE(shown, std::string("127.0.0.1"));
  QCOMPARE(s.Sent(), std::vector<std::string>{"GET_RPROXY_DDOS_EXCEPTIONS"});
}

void FirewallTest::firewallModeAndSynRows() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  // The site starts in TCP mode.
  QCOMPARE(Field(s.engine.Command("SET_RPROXY_ENABLE_SYN_FIREWALL",
                                  "<serverName>Shop</serverName><enableSYNFirewall>false</enableSYNFirewall>"),
                 "result"),
           std::string("true"));
  auto* sub = Find<QTabWidget>(s.frame, "FirewallPageControl");
  sub->setCurrentIndex(1);
  s.Sent().clear();
  s.ShowPage(5);
  auto* editor = Find<QTableWidget>(s.frame, "ValueListEditorSYN");
  QTRY_COMPARE(editor->rowCount(), 8);  // the engine's default list
  // Exactly the two loads, the mode first. Filling the mode box from the reply must not look like
  // a user's choice and send a SET request.
  QCOMPARE(s.Sent(), (std::vector<std::string>{"GET_RPROXY_ENABLE_SYN_FIREWALL",
                                               "GET_RPROXY_SYN_FIREWALL_SETTINGS"}));
  auto* mode = Find<QComboBox>(s.frame, "FirewallModeComboBox");
  QCOMPARE(mode->currentIndex(), 0);

  // Choosing NDIS sends "true" once; showing the page again with the engine at "true" sends
  // nothing but the loads.
  s.Sent().clear();
  mode->setCurrentIndex(1);
  QCOMPARE(s.Sent(), std::vector<std::string>{"SET_RPROXY_ENABLE_SYN_FIREWALL"});
  QCOMPARE(Field(s.engine.Command("GET_RPROXY_ENABLE_SYN_FIREWALL", "<serverName>Shop</serverName>"),
                 "enableSYNFirewall"),
           std::string("true"));
  {
    // Puts the box back to index 0 without telling the page, so page and engine now disagree. The
    // reload has to move it to 1 by itself, and that change by program must not send anything.
    QSignalBlocker quiet(mode);
    mode->setCurrentIndex(0);
  }
  s.Sent().clear();
  // Selecting the tree node that is already current gives no change signal, so the test goes to
  // another page and comes back.
  s.ShowPage(0);
  s.ShowPage(5);
  QTRY_COMPARE(mode->currentIndex(), 1);
  // Waits until the last of the two loads has been sent before looking for SET requests, so that
  // one sent in between is not missed. rfind with position 0 is a test for the prefix.
  QTRY_VERIFY(!s.Sent().empty() && s.Sent().back() == "GET_RPROXY_SYN_FIREWALL_SETTINGS");
  for (const std::string& type : s.Sent()) QVERIFY2(type.rfind("SET_", 0) != 0, type.c_str());

  // Rows round-trip; a key twice sends its first value; an empty row sends "*".
  SetEditorRows(editor, {{"500", "10"}, {"1000", "9"}});
  Click(s.frame, "SaveAndApplySYNSettingsBitBtn");
  QCOMPARE(EditorRows(editor), (std::vector<KeyValueRow>{{"500", "10"}, {"1000", "9"}}));
  QCOMPARE(Field(s.engine.Command("GET_RPROXY_SYN_FIREWALL_SETTINGS", "<serverName>Shop</serverName>"),
                 "SYNSettings"),
           std::string("500*10,1000*9"));
  SetEditorRows(editor, {{"500", "10"}, {"500", "20"}});
  // The Insert key appends an empty row to the two set above. Row two is sent with the first row's
  // value and row three as "*", which gives "500*10,500*10,*".
  QTest::keyClick(editor, Qt::Key_Insert);
  QCOMPARE(editor->rowCount(), 3);
  Click(s.frame, "SaveAndApplySYNSettingsBitBtn");
  QCOMPARE(Field(s.engine.Command("GET_RPROXY_SYN_FIREWALL_SETTINGS", "<serverName>Shop</serverName>"),
                 "SYNSettings"),
           std::string("500*10,500*10,*"));
}

// ---- Logins and users -------------------------------------------------------------------

class LoginsTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    AdminClient::ExchangeTimeoutMs = 20000;
    ProxyFrameCommon::RestartCheckDelayMs = 300;
  }
  void usersOfAUrlRule();
  void engineGoneWhileTheUserDialogIsOpen();
  void bulkImportAndLocalFiles();
};

// The engine goes away while the user database dialog is open: the next command in the dialog
// shows the error once and the session ends, dialog and all.
void LoginsTest::engineGoneWhileTheUserDialogIsOpen() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  QSignalSpy finished(&s.login, &TLoginForm::Finished);
  // The login controls are used on their own, bound to the frame, instead of through a page of the
  // tree. The rule must be selected before the method is chosen, as without one the choice is not
  // sent.
  TReverseProxyAuthControls auth(*s.frame);
  auth.SetSelectedRule("*://*");
  auth.ShowRule(0, "");
  auth.AuthMethodComboBox->setCurrentIndex(1);
  // Checked after the click to prove that the dialog opened and the callback ran. A failing check
  // inside the callback leaves only the lambda, not the test.
  bool dialogRan = false;
  OnModalNamed("AssignUsersForm", [&](QWidget* form) {
    dialogRan = true;
    // The engine is stopped only when the dialog is up, so adding the user is the first command
    // that meets the dead connection. Both input boxes are answered before the click because they
    // open during it.
    QVERIFY(s.engine.Engine.Stop());
    AnswerNameBox("Enter new user name", "bob");
    AnswerNameBox("Enter password for bob", "secret");
    Click(form, "AddAssignedUserBitBtn");
  });
  Click(&auth, "AuthUsersBitBtn");
  QVERIFY(dialogRan);
  QTRY_COMPARE(finished.count(), 1);
  QTRY_VERIFY(s.login.MainForm() == nullptr);
  // Exactly one box: the lost connection is reported once, not again by the dialog or the main
  // form as they close.
  QCOMPARE(s.seam.Boxes.size(), size_t{1});
  QVERIFY(s.seam.Boxes[0].Text.find("is unreachable!") != std::string::npos);
  QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void LoginsTest::usersOfAUrlRule() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  TReverseProxyAuthControls auth(*s.frame);
  auth.ShowRule(0, "authHTMLForm.htm");
  // Without a rule a method changes only the enabled state.
  s.Sent().clear();
  // Each row gives the method's index and whether the group, the user button and the form controls
  // are enabled. For index 5 all are; index 6 uses an HTML form but no user list, so only the user
  // button is off.
  const struct {
    int Item;
    bool Group, Users, Form;
  } States[] = {{0, false, false, false}, {1, true, true, false}, {3, true, true, false},
                {4, false, false, false}, {5, true, true, true},  {6, true, false, true}};
  for (const auto& c : States) {
    auth.AuthMethodComboBox->setCurrentIndex(c.Item);
    QCOMPARE(auth.AuthSettingsGroupBox->isEnabled(), c.Group);
    QCOMPARE(auth.AuthUsersBitBtn->isEnabled(), c.Users);
    QCOMPARE(auth.AuthHTMLFormLabeledEdit->isEnabled(), c.Form);
    QCOMPARE(auth.ApplyAuthHTMLFormBitBtn->isEnabled(), c.Form);
  }
  QVERIFY(s.Sent().empty());

  // Basic on the rule; a user added from the database dialog.
  auth.SetSelectedRule("*://*");
  auth.ShowRule(0, "");
  // Showing a rule fills the controls without sending. Only the choice that follows sends
  // SET_AUTH_MODE, at once and without an apply button.
  QVERIFY(s.Sent().empty());
  auth.AuthMethodComboBox->setCurrentIndex(1);
  QCOMPARE(s.Sent(), std::vector<std::string>{"SET_AUTH_MODE"});
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("401"));
  std::vector<std::string> users;
  OnModalNamed("AssignUsersForm", [&users](QWidget* form) {
    auto* list = Find<QListWidget>(form, "AssignedUsersListBox");
    // A cancelled password box adds nobody.
    AnswerNameBox("Enter new user name", "bob");
    AnswerNameBox("Enter password for bob", "");
    Click(form, "AddAssignedUserBitBtn");
    AnswerNameBox("Enter new user name", "alice-1");
    AnswerNameBox("Enter password for alice-1", "secret");
    Click(form, "AddAssignedUserBitBtn");
    // Copied while the form is open, since its widgets cannot be relied on after the dialog has
    // ended.
    users = ListItems(list);
    Click(form, "BitBtn1");
  });
  Click(&auth, "AuthUsersBitBtn");
  QCOMPARE(users, std::vector<std::string>{"alice-1"});
  // Three cases for the same user: the right password is served, a wrong one and none at all both
  // get 401. The last shows that the rule still demands a login after a successful one.
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/a.txt", {"-u", "alice-1:secret"}), std::string("200"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/a.txt", {"-u", "alice-1:wrong"}), std::string("401"));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("401"));

  // Digest; a new password; removing asks nothing and needs a selection.
  auth.AuthMethodComboBox->setCurrentIndex(2);
  // The owner names the listener, the rule's URL and whether it is a content proxy. The form is
  // built here without being run as a dialog, and its list is already filled when the constructor
  // returns.
  TAssignUsersForm form(nullptr, {"Shop", "*://*", false});
  QCOMPARE(ListItems(form.AssignedUsersListBox), std::vector<std::string>{"alice-1"});
  form.AssignedUsersListBox->setCurrentRow(0);
  AnswerNameBox("Enter password for alice-1", "other");
  Click(&form, "SetAssignedUserPasswordBitBtn");
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/a.txt", {"--digest", "-u", "alice-1:other"}),
           std::string("200"));
  // The old password must stop working, which shows that the new one replaced it and was not just
  // added.
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/a.txt", {"--digest", "-u", "alice-1:secret"}),
           std::string("401"));
  // Removing without a selection is refused by the dialog itself: a message appears and no request
  // goes out.
  form.AssignedUsersListBox->clearSelection();
  s.Sent().clear();
  Click(&form, "RemoveAssignedUserBitBtn");
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Please first select a user!"));
  QVERIFY(s.Sent().empty());
  form.AssignedUsersListBox->setCurrentRow(0);
  Click(&form, "RemoveAssignedUserBitBtn");
  QCOMPARE(form.AssignedUsersListBox->count(), 0);
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1", "/a.txt", {"--digest", "-u", "alice-1:other"}),
           std::string("401"));
}

void LoginsTest::bulkImportAndLocalFiles() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  // One owner for all the dialogs below, so import, export and the user list all work on the same
  // rule of "Shop".
  const UserListOwner rule{"Shop", "*://*", false};
  const std::string file = s.engine.Engine.Home() + "/users.txt";
  {
    // The engine refuses a name it cannot take, with its line; the dialog keeps the memo.
    TImportExportUsersForm bulk(nullptr, rule);
    bulk.show();
    // The dialog loads the present users when it is shown. Waiting for that request keeps its
    // reply from overwriting the text set next.
    QTRY_VERIFY(!AdminClientInstance->IsBusy());
    // "b-b" stands on the second line, and the warning must name that line. The memo keeps both
    // lines, so the user can correct one without typing the rest again.
    bulk.Memo->setPlainText("ann one\nb-b two\n");
    Click(&bulk, "ApplySaveUsersBitBtn");
    QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
    QVERIFY2(s.seam.Boxes.back().Text.find("Error in line: 2") != std::string::npos,
             s.seam.Boxes.back().Text.c_str());
    QVERIFY(bulk.isVisible());
    QCOMPARE(bulk.Memo->toPlainText(), QString("ann one\nb-b two\n"));
    // A password with a blank keeps everything after the first blank.
    bulk.Memo->setPlainText("ann one\ncy two words");
    Click(&bulk, "ApplySaveUsersBitBtn");
    QCOMPARE(s.seam.Boxes.back().Text, std::string("Users/passwords successfully imported!"));
    QVERIFY(!bulk.isVisible());
  }
  // Each user is one list item of name, blank and password, and is quoted because of the blank.
  // "cy two words" therefore means the user "cy" with the password "two words".
  QCOMPARE(Field(s.engine.Command("EXPORT_USER_DATA", "<serverName>Shop</serverName><URL>*://*</URL>"),
                 "userDataList"),
           std::string("\"ann one\",\"cy two words\""));
  {
    // Export to a local file: the engine's users, CR LF, the owner's alone.
    TImportExportUsersForm bulk(nullptr, rule);
    bulk.show();
    QTRY_COMPARE(bulk.Memo->toPlainText(), QString("ann one\ncy two words"));
    // The seam answers the file question with this path, so no file dialog opens, and records what
    // was asked for the check below.
    s.seam.FileAnswers = {QString::fromStdString(file)};
    Click(&bulk, "SaveToFileBitBtn");
    QCOMPARE(s.seam.FileQuestions.size(), size_t{1});
    CheckUserFileQuestion(s.seam.FileQuestions[0], true, "ExportedZVContentProxyUsers.txt");
    if (QTest::currentTestFailed()) return;
    // The memo has no line break at its end, but the file gets CR LF after every line, the last
    // included.
    QCOMPARE(ReadFile(file), std::string("ann one\r\ncy two words\r\n"));
    struct stat st {};
    QCOMPARE(stat(file.c_str(), &st), 0);
    // The mask keeps the nine permission bits: read and write for the owner and nothing for
    // others, as the file holds passwords in plain text. The suffix makes the constant unsigned
    // like st_mode.
    QCOMPARE(st.st_mode & 0777, 0600u);
    Click(&bulk, "CancelBitBtn");
  }
  // Users gone, then the file brings them back.
  QCOMPARE(Field(s.engine.Command("IMPORT_USER_DATA",
                                  "<serverName>Shop</serverName><URL>*://*</URL><userDataList></userDataList>"),
                 "result"),
           std::string("true"));
  TAssignUsersForm form(nullptr, rule);
  QCOMPARE(form.AssignedUsersListBox->count(), 0);
  s.seam.FileAnswers = {QString::fromStdString(file)};
  OnModalNamed("ImportExportUsersForm", [](QWidget* w) {
    // The file was written with CR LF. The names compared below show that no carriage return ends
    // up in a user's entry.
    Click(w, "LoadFromFileBitBtn");
    Click(w, "ApplySaveUsersBitBtn");
  });
  Click(&form, "ImportExportUsersBitBtn");
  // The recorded questions add up over the whole test, so the export's is at index 0 and this one
  // at index 1.
  QCOMPARE(s.seam.FileQuestions.size(), size_t{2});
  CheckUserFileQuestion(s.seam.FileQuestions[1], false, "");
  if (QTest::currentTestFailed()) return;
  QCOMPARE(ListItems(form.AssignedUsersListBox), (std::vector<std::string>{"ann", "cy"}));
  QCOMPARE(StatusFrom(s.engine.SitePort, "127.0.0.1"), std::string("200"));  // no method set
}


// ---- Content proxy pages against the fake engine ------------------------------------------

class ContentProxyTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    AdminClient::ExchangeTimeoutMs = 20000;
    ProxyFrameCommon::RestartCheckDelayMs = 300;
  }
  void filterCompositions();
  void firewallAndAuthentication();
  void filterLists();
  void headerFilterAndSchedule();
};

// Logs in to the fake engine, which lists the content proxy "A" only; the frame is A's.
struct ProxySession {
  ProxySession() {
    // These replies must be in place before LogIn, because the console asks for them while it
    // starts. "A" is the only listener, so its frame takes the tab that "Shop" has in the tests
    // with the real engine.
    Script("INITIALIZE", {{"rproxyServerNameList", ""}, {"cproxyServerNameList", "A"},
                          {"engineVersion", "7.4.6R"}});
    Script("GET_CPROXY_STATUS", {{"serverRunning", "true"}});
    Script("CPROXY_SERVER_ACTIVE", {{"serverRunning", "true"}});
    Script("GET_IP_STATUS", {});
    LogIn(login, engine.Port());
    QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
    frame = dynamic_cast<ProxyFrameCommon*>(login.MainForm()->FrameOfTab(5));
    login.MainForm()->Pages()->setCurrentIndex(5);
  }
  ~ProxySession() {
    if (login.MainForm() != nullptr) login.MainForm()->FileCloseMenuClick();
  }
  // The reply of a request type (its reply type has the same name).
  void Script(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
    // A misspelled type ends the run here with its name, rather than showing up later as a wait
    // that times out. Scripting a type again changes its later replies, which tests use to
    // simulate a changed engine.
    if (!engine.Answer(type, type, fields)) qFatal("no such reply: %s", type.c_str());
  }
  void ShowPage(int node) { login.MainForm()->Tree()->setCurrentItem(frame->RootNode()->child(node)); }
  // The request types since the last Clear, and a field of the last request of a type.
  void Clear() { engine.Received.clear(); engine.Bodies.clear(); }
  std::string Sent(const std::string& type, const std::string& field) {
    // Runs from the newest request to the oldest. Testing before decrementing also handles the
    // empty list without wrapping the unsigned index. The text "(not sent)" keeps a missing
    // request apart from a field that was sent empty.
    for (size_t i = engine.Received.size(); i-- > 0;) {
      if (engine.Received[i] == type) return Field(engine.Bodies[i], field);
    }
    return "(not sent)";
  }

  ScratchConfig config;
  RecordingSeam seam;
  FakeEngine engine;
  TLoginForm login;
  ProxyFrameCommon* frame = nullptr;
};

void ContentProxyTest::filterCompositions() {
  // An invalid or empty hour becomes 9 at the start and 18 at the end, and an invalid or empty
  // minute becomes "00". "24" and "60" are just past their ranges, while "7", "05" and "23" pass
  // unchanged without padding.
  const struct {
    const char* Text;
    bool Hour, Start;
    const char* Sent;
  } Schedule[] = {
      {"24", true, true, "9"},   {"24", true, false, "18"}, {"", true, true, "9"},
      {"7", true, true, "7"},    {"", false, true, "00"},   {"60", false, false, "00"},
      {"05", false, true, "05"}, {"x", false, true, "00"},  {"23", true, false, "23"},
  };
  for (const auto& c : Schedule) QCOMPARE(CorrectScheduleText(c.Text, c.Hour, c.Start), std::string(c.Sent));

  // "All": the lines of every item in the choice's order.
  std::vector<KeyValueRow> request, response;
  // Each line goes to the request or the response list by its own flag. The result is ten request
  // and two response rows, the counts the header page must show for the same choice. "Server"
  // stays twice because the values differ.
  for (const PresetLine& line : HeaderPresetLines(0)) {
    AddPresetLine(line.Request ? request : response, {line.Name, line.Value});
  }
  QCOMPARE(request.size(), size_t{10});
  QCOMPARE(request.front(), (KeyValueRow{"User-Agent", "Gecko/"}));
  QCOMPARE(request.back().first, std::string("Host"));
  QCOMPARE(response, (std::vector<KeyValueRow>{{"Server", "Bearshare"}, {"Server", "Morpheus"}}));
  QCOMPARE(HeaderPresetItems().indexOf("Kazaa"), 6);
  // Kazaa twice: its three lines once; a line differing in case only counts as present.
  std::vector<KeyValueRow> rows = {{"user-agent", "kazaaclient"}};
  for (int round = 0; round < 2; ++round) {
    for (const PresetLine& line : HeaderPresetLines(6)) AddPresetLine(rows, {line.Name, line.Value});
  }
  QCOMPARE(rows, (std::vector<KeyValueRow>{{"user-agent", "kazaaclient"},
                                           {"P2P-Agent", "KazaaKazaaclient"},
                                           {"X-Kazaa-Network", "KaZaA"}}));
}

void ContentProxyTest::firewallAndAuthentication() {
  ProxySession s;
  s.Script("GET_CPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "false"}});
  s.Script("SET_CPROXY_ENABLE_SYN_FIREWALL", {});
  // The upper-case "TRUE" checks that the page reads the flag without regard to case.
  s.Script("GET_CPROXY_DDOS_FIREWALL_SETTINGS", {{"ddosFirewallEnabled", "TRUE"}, {"ddos404Times", "15"}});
  s.Script("GET_CPROXY_SYN_FIREWALL_SETTINGS", {{"SYNSettings", "500*10"}});
  s.Script("SET_CPROXY_SYN_FIREWALL_SETTINGS", {});
  s.ShowPage(5);
  QTRY_COMPARE(Find<QLineEdit>(s.frame, "DDoS404Edit")->text(), QString("15"));
  QVERIFY(Find<QCheckBox>(s.frame, "EnableDDoSFirewallCheckBox")->isChecked());
  // The mode and SYN saves carry no verdict: the page asks what the engine kept.
  s.Clear();
  // The reply is changed before the choice is made, because the page reads the mode back right
  // after saving it. The fake engine does not store what it is sent.
  s.Script("GET_CPROXY_ENABLE_SYN_FIREWALL", {{"enableSYNFirewall", "true"}});
  Find<QComboBox>(s.frame, "FirewallModeComboBox")->setCurrentIndex(1);
  QCOMPARE(s.engine.Received, (std::vector<std::string>{"SET_CPROXY_ENABLE_SYN_FIREWALL",
                                                        "GET_CPROXY_ENABLE_SYN_FIREWALL"}));
  QCOMPARE(s.Sent("SET_CPROXY_ENABLE_SYN_FIREWALL", "enableSYNFirewall"), std::string("true"));
  Find<QTabWidget>(s.frame, "FirewallPageControl")->setCurrentIndex(1);
  auto* editor = Find<QTableWidget>(s.frame, "ValueListEditorSYN");
  QTRY_COMPARE(EditorRows(editor), (std::vector<KeyValueRow>{{"500", "10"}}));
  s.Clear();
  // The blank row is sent as "*", but the scripted reply still says "500*10". The editor dropping
  // back to one row shows that the page displays what the engine answers, not what was typed.
  SetEditorRows(editor, {{"500", "10"}, {"", ""}});
  Click(s.frame, "SaveAndApplySYNSettingsBitBtn");
  QCOMPARE(s.Sent("SET_CPROXY_SYN_FIREWALL_SETTINGS", "SYNSettings"), std::string("500*10,*"));
  QCOMPARE(s.engine.Received.back(), std::string("GET_CPROXY_SYN_FIREWALL_SETTINGS"));
  QCOMPARE(EditorRows(editor), (std::vector<KeyValueRow>{{"500", "10"}}));
  // The excepted addresses' refusal has no text of its own.
  s.Script("GET_CPROXY_DDOS_EXCEPTIONS", {{"IPList", "10.0.0.1,192.168.1.5"}});
  // With the import refused, the dialog must stay open so the addresses are not lost. `stayed`
  // records this before the test cancels the dialog.
  s.Script("SET_CPROXY_DDOS_EXCEPTIONS", {{"result", "false"}});
  Find<QTabWidget>(s.frame, "FirewallPageControl")->setCurrentIndex(0);
  bool stayed = false;
  OnNextModal([&stayed](QWidget* dialog) {
    // The engine's comma-separated list is shown with one address per line and turned back into
    // commas when saved.
    QCOMPARE(Find<QPlainTextEdit>(dialog, "Memo")->toPlainText(), QString("10.0.0.1\n192.168.1.5"));
    Click(dialog, "ApplySaveUsersBitBtn");
    stayed = dialog->isVisible();
    Click(dialog, "CancelBitBtn");
  });
  Click(s.frame, "DDoSExcludedIPsBitBtn");
  QVERIFY(stayed);
  QCOMPARE(s.Sent("SET_CPROXY_DDOS_EXCEPTIONS", "IPList"), std::string("10.0.0.1,192.168.1.5"));
  QCOMPARE(s.seam.Boxes.back().Text, std::string(kRefusedText));

  // Authentication: a method the page does not offer selects nothing and sends nothing.
  s.Script("GET_CPROXY_AUTH_DATA", {{"authMode", "5"}});
  s.Script("SET_CPROXY_AUTH_DATA", {{"result", "true"}});
  s.ShowPage(1);
  auto* method = Find<QComboBox>(s.frame, "AuthMethodComboBox");
  auto* group = Find<QGroupBox>(s.frame, "AuthSettingsGroupBox");
  // The page has no entry for method 5, so the box ends at index -1. Applying in this state must
  // send nothing, or an unknown method would be replaced by a mere click.
  QTRY_COMPARE(method->currentIndex(), -1);
  QVERIFY(!group->isVisibleTo(s.frame));
  s.Clear();
  Click(s.frame, "ApplyAuthHTMLFormBitBtn");
  QVERIFY(s.engine.Received.empty());
  method->setCurrentIndex(3);
  // isVisibleTo() asks whether the widget would show if the frame did, so the result does not
  // depend on the window being on screen. Method 3 shows the group without its panel, method 4
  // hides the whole group.
  QVERIFY(group->isVisibleTo(s.frame) && !Find<QWidget>(s.frame, "AuthSettingsPanel")->isVisibleTo(s.frame));
  // Unlike the URL rules of a reverse proxy, where the choice is sent at once, this page waits for
  // the apply button.
  QVERIFY(s.engine.Received.empty());  // choosing sends nothing
  Click(s.frame, "ApplyAuthHTMLFormBitBtn");
  QCOMPARE(s.Sent("SET_CPROXY_AUTH_DATA", "authMode"), std::string("3"));
  method->setCurrentIndex(4);
  QVERIFY(!group->isVisibleTo(s.frame));
  // Users of the content proxy: an empty password adds nobody.
  s.Script("GET_CPROXY_AUTH_USER_LIST", {{"authUsernameList", "zed"}});
  s.Script("ADD_CPROXY_AUTH_USER", {{"result", "true"}});
  s.Clear();
  // The last value marks a content proxy, which has one user list and therefore no URL. The form
  // then carries another object name.
  TAssignUsersForm users(nullptr, {"A", "", true});
  QCOMPARE(users.objectName(), QString("AssignCProxyUsersForm"));
  AnswerNameBox("Enter new user name", "amy");
  // The empty text makes AnswerNameBox close the password box, so only the second round may send
  // ADD_CPROXY_AUTH_USER, as the count below confirms.
  AnswerNameBox("Enter password for amy", "");
  Click(&users, "AddAssignedUserBitBtn");
  AnswerNameBox("Enter new user name", "amy");
  AnswerNameBox("Enter password for amy", "pw");
  Click(&users, "AddAssignedUserBitBtn");
  QCOMPARE(ListItems(users.AssignedUsersListBox), (std::vector<std::string>{"amy", "zed"}));
  QCOMPARE(std::count(s.engine.Received.begin(), s.engine.Received.end(), "ADD_CPROXY_AUTH_USER"), 1L);
  QCOMPARE(s.Sent("ADD_CPROXY_AUTH_USER", "authUserPassword"), std::string("pw"));
}

void ContentProxyTest::filterLists() {
  ProxySession s;
  // Until a load succeeds the save button stays off, so an empty list never replaces the
  // engine's.
  auto* saveDomains = Find<QPushButton>(s.frame, "FilterApplyDomainSettingsBitBtn");
  QVERIFY(!saveDomains->isEnabled());
  s.Script("GET_CPROXY_FILTER_SCHEDULE", {{"scheduleEnabled", "false"}, {"startHour", "9"}});
  // "x" is not a number, and the mode box must then fall back to index 0.
  s.Script("GET_CPROXY_DOMAIN_FILTER_MODE_DATA", {{"filterMode", "x"}, {"filterData", "a.example"}});
  s.Script("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", {{"result", "true"}});
  s.ShowPage(4);
  QTRY_VERIFY(saveDomains->isEnabled());
  QTRY_COMPARE(Find<QLineEdit>(s.frame, "ScheduleStartHoursEdit")->text(), QString("9"));
  // The start hour is filled in although the schedule is off; only the group is disabled.
  QVERIFY(!Find<QGroupBox>(s.frame, "FilterScheduleGroupBox")->isEnabled());
  QCOMPARE(Find<QComboBox>(s.frame, "FilterDomainModeComboBox")->currentIndex(), 0);
  auto* edit = Find<QLineEdit>(s.frame, "FilterAddDomainEdit");
  // "A.Example" matches the loaded "a.example" and the third name matches the second, so only one
  // of the three is added.
  for (const char* name : {"A.Example", "blocked.example", "BLOCKED.example"}) {
    edit->setText(name);
    Click(s.frame, "FilterAddDomainBitBtn");
  }
  QCOMPARE(ListItems(Find<QListWidget>(s.frame, "FilterDomainListBox")),
           (std::vector<std::string>{"a.example", "blocked.example"}));
  Find<QComboBox>(s.frame, "FilterDomainModeComboBox")->setCurrentIndex(2);
  s.Clear();
  // Answers the restart question with No. It has to be set before the click, since the question
  // comes up while the click is handled.
  s.seam.Answers = {false};
  Click(s.frame, "FilterApplyDomainSettingsBitBtn");
  // The mode goes out as the index of the box less one, so index 2 is sent as "1".
  QCOMPARE(s.Sent("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "filterMode"), std::string("1"));
  QCOMPARE(s.Sent("SET_CPROXY_DOMAIN_FILTER_MODE_DATA", "filterData"), std::string("a.example,blocked.example"));
  // Then the restart question of the running listener.
  QCOMPARE(s.seam.Boxes.back().Caption, std::string("Really restart HTTP port?"));
  QCOMPARE(s.engine.Received.back(), std::string("CPROXY_SERVER_ACTIVE"));

  // Country: Oceania into a list holding one of its countries.
  s.Script("GET_CPROXY_COUNTRY_FILTER_MODE_DATA", {{"filterMode", "0"}, {"filterData", "Fiji"}});
  s.Script("SET_CPROXY_COUNTRY_FILTER_MODE_DATA", {{"result", "true"}});
  // Switching to the country tab loads its list, so both replies are scripted before the switch.
  Find<QTabWidget>(s.frame, "FilterPageControl")->setCurrentIndex(1);
  auto* countries = Find<QListWidget>(s.frame, "FilterCountryListBox");
  QTRY_COMPARE(ListItems(countries), std::vector<std::string>{"Fiji"});
  auto* choice = Find<QComboBox>(s.frame, "FilterCountryListComboBox");
  QCOMPARE(choice->currentText(), QString("LAN Subnet"));
  for (const char* c : {"Oceania", "-----"}) {
    choice->setCurrentText(c);
    Click(s.frame, "FilterAddCountryBitBtn");
  }
  QCOMPARE(ListItems(countries), MergeCountryChoice({"Fiji"}, "Oceania"));
}

void ContentProxyTest::headerFilterAndSchedule() {
  ProxySession s;
  s.Script("GET_CPROXY_HEADER_FILTER_DATA", {});
  s.Script("SET_CPROXY_HEADER_FILTER_DATA", {});
  s.Script("GET_CPROXY_FILTER_SCHEDULE", {{"scheduleEnabled", "true"}, {"startHour", "24"},
                                          {"startMin", "0"}, {"endHour", "18"}, {"endMin", ""},
                                          {"onlyWeekdays", "false"}});
  s.Script("SET_CPROXY_FILTER_SCHEDULE", {{"result", "true"}});
  // The header tab is chosen first, so showing the page loads the header lists along with the
  // schedule.
  Find<QTabWidget>(s.frame, "FilterPageControl")->setCurrentIndex(3);
  s.ShowPage(4);
  QTRY_VERIFY(Find<QGroupBox>(s.frame, "FilterScheduleGroupBox")->isEnabled());
  auto* request = Find<QTableWidget>(s.frame, "ValueListEditorFilterRequestHeader");
  auto* response = Find<QTableWidget>(s.frame, "ValueListEditorFilterResponseHeader");
  auto* preset = Find<QComboBox>(s.frame, "HeaderFilterPresetComboBox");
  preset->setCurrentIndex(0);
  // In Qt, activated() is emitted only when the user picks an entry, not by setCurrentIndex(). The
  // test emits it to set off the preset.
  emit preset->activated(0);
  QCOMPARE(request->rowCount(), 10);
  QCOMPARE(response->rowCount(), 2);
  // With one empty row left, deleting leaves it.
  SetEditorRows(request, {});
  SetEditorRows(response, {});
  Click(s.frame, "AddFilterRequestLineBitBtn");
  Click(s.frame, "DeleteFilterRequestLineBitBtn");
  QCOMPARE(request->rowCount(), 1);
  // Empty rows keep their positions in both lists.
  SetEditorRows(request, {{"User-Agent", "x"}, {"", ""}, {"Host", "h"}});
  s.Clear();
  s.seam.Answers = {false};
  Click(s.frame, "SaveAndRestartHeaderFilterBitBtn");
  // Names and values travel as two lists matched by position. Dropping the blank middle row from
  // either would pair "Host" with the wrong value, so both keep an empty item there:
  // "User-Agent,,Host" and "x,,h".
  QCOMPARE(s.Sent("SET_CPROXY_HEADER_FILTER_DATA", "filterRequestHeaderList"), std::string("User-Agent,,Host"));
  QCOMPARE(s.Sent("SET_CPROXY_HEADER_FILTER_DATA", "filterRequestValueList"), std::string("x,,h"));
  QCOMPARE(s.Sent("SET_CPROXY_HEADER_FILTER_DATA", "filterResponseHeaderList"), std::string(""));
  // The save is followed by reading the lists back, and only then does the page ask whether the
  // listener runs, to decide on the restart question.
  QCOMPARE(s.engine.Received, (std::vector<std::string>{"SET_CPROXY_HEADER_FILTER_DATA",
                                                        "GET_CPROXY_HEADER_FILTER_DATA",
                                                        "CPROXY_SERVER_ACTIVE"}));

  // The schedule: corrected before it is sent.
  s.Clear();
  Click(s.frame, "SaveAndRestartScheduleBitBtn");
  // The loaded start hour "24" is out of range and becomes "9", the start minute "0" stays as it
  // is and the empty end minute becomes "00". The corrected hour is also written back to the edit,
  // so page and engine agree.
  QCOMPARE(s.Sent("SET_CPROXY_FILTER_SCHEDULE", "startHour"), std::string("9"));
  QCOMPARE(s.Sent("SET_CPROXY_FILTER_SCHEDULE", "startMin"), std::string("0"));
  QCOMPARE(s.Sent("SET_CPROXY_FILTER_SCHEDULE", "endMin"), std::string("00"));
  QCOMPARE(s.Sent("SET_CPROXY_FILTER_SCHEDULE", "scheduleEnabled"), std::string("true"));
  QCOMPARE(Find<QLineEdit>(s.frame, "ScheduleStartHoursEdit")->text(), QString("9"));
}

// The Filter page against the engine's content proxy, asked with curl -x.
class ContentProxyEngineTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    AdminClient::ExchangeTimeoutMs = 20000;
    ProxyFrameCommon::RestartCheckDelayMs = 300;
  }
  void filtersActOnTheProxy();
  void usersOfTheProxy();
};

void ContentProxyEngineTest::filtersActOnTheProxy() {
  ShopSession s(true);
  QVERIFY2(s.started, ReadFile(s.engine.Engine.Home() + "/stderr.txt").c_str());
  // Asked before any control is used: an engine that answers the command with an error makes the
  // test skip instead of fail.
  if (s.engine.Command("GET_CPROXY_DOMAIN_FILTER_MODE_DATA", "<serverName>Gate</serverName>")
          .find("<responseType>ERROR") != std::string::npos) {
    QSKIP("the engine does not answer the content proxy's filter commands yet");
  }
  // The target is the Python file server itself, not "Shop", so only the content proxy stands
  // between curl and the file. The first 200 proves this path before a filter is set.
  const std::string target = "http://127.0.0.1:" + std::to_string(s.backendPort);
  QCOMPARE(s.ThroughProxy(target + "/a.txt"), std::string("200"));
  ProxyFrameCommon* gate = s.FrameOf("CProxy: Gate");
  QVERIFY(gate != nullptr);
  gate->PageControlHTTP->setCurrentWidget(Find<QWidget>(gate, "TabSheetFilterHTTP"));
  auto* save = Find<QPushButton>(gate, "FilterApplyDomainSettingsBitBtn");
  // The button is enabled once the domain list has loaded; a domain added earlier could be lost to
  // the reply.
  QTRY_VERIFY(save->isEnabled());
  // A blocked target: 403 (the listener is not restarted: the question is answered No).
  Find<QLineEdit>(gate, "FilterAddDomainEdit")->setText("127.0.0.1");
  Click(gate, "FilterAddDomainBitBtn");
  Find<QComboBox>(gate, "FilterDomainModeComboBox")->setCurrentIndex(2);
  s.seam.Answers = {false};
  Click(gate, "FilterApplyDomainSettingsBitBtn");
  QCOMPARE(s.seam.Boxes.back().Caption, std::string("Really restart HTTP port?"));
  QCOMPARE(s.ThroughProxy(target + "/a.txt"), std::string("403"));
  // Switched off again, with the list kept.
  Find<QComboBox>(gate, "FilterDomainModeComboBox")->setCurrentIndex(0);
  Click(gate, "FilterApplyDomainSettingsBitBtn");
  QCOMPARE(s.ThroughProxy(target + "/a.txt"), std::string("200"));
  // A URL keyword.
  Find<QTabWidget>(gate, "FilterPageControl")->setCurrentIndex(2);
  auto* keywords = Find<QLineEdit>(gate, "URLFilterKeywordsEdit");
  // The keywords edit goes disabled when the loaded setting says the filter is off, so this waits
  // for the load. Ticking the box is what makes the edit usable.
  QTRY_VERIFY(!keywords->isEnabled());
  Find<QCheckBox>(gate, "URLFilterEnabledCheckBox")->setChecked(true);
  keywords->setText("secret;hidden");
  Click(gate, "ApplyContentFilterBitBtn");
  // The back end has no secret.txt and would answer 404, so 403 can only come from the keyword
  // filter. One match out of the list separated by semicolons is enough.
  QCOMPARE(s.ThroughProxy(target + "/secret.txt"), std::string("403"));
  QCOMPARE(s.ThroughProxy(target + "/a.txt"), std::string("200"));
}

void ContentProxyEngineTest::usersOfTheProxy() {
  ShopSession s(true);
  QVERIFY2(s.started, ReadFile(s.engine.Engine.Home() + "/stderr.txt").c_str());
  if (s.engine.Command("GET_CPROXY_AUTH_DATA", "<serverName>Gate</serverName>")
          .find("<responseType>ERROR") != std::string::npos) {
    QSKIP("the engine does not answer the content proxy's user commands yet");
  }
  const std::string target = "http://127.0.0.1:" + std::to_string(s.backendPort) + "/a.txt";
  ProxyFrameCommon* gate = s.FrameOf("CProxy: Gate");
  gate->PageControlHTTP->setCurrentWidget(Find<QWidget>(gate, "TabSheetAuthHTTP"));
  auto* method = Find<QComboBox>(gate, "AuthMethodComboBox");
  // Waits for the loaded method before choosing another, so that the reply cannot undo the choice.
  QTRY_COMPARE(method->currentIndex(), 0);
  method->setCurrentIndex(1);
  Click(gate, "ApplyAuthHTMLFormBitBtn");
  // A proxy asks for a login with 407, where a site uses 401. The credentials below are
  // accordingly given with curl's -U, not -u.
  QCOMPARE(s.ThroughProxy(target), std::string("407"));
  OnModalNamed("AssignCProxyUsersForm", [](QWidget* form) {
    AnswerNameBox("Enter new user name", "amy");
    AnswerNameBox("Enter password for amy", "pw");
    Click(form, "AddAssignedUserBitBtn");
    Click(form, "BitBtn1");
  });
  Click(gate, "AuthUsersBitBtn");
  QCOMPARE(s.ThroughProxy(target, {"-U", "amy:pw"}), std::string("200"));
  QCOMPARE(s.ThroughProxy(target, {"-U", "amy:other"}), std::string("407"));
}

// ---- HTTPS domains against the real engine ------------------------------------------------

class EncryptionTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    // Longer than in the other classes, as these exchanges include generating keys and
    // certificates.
    AdminClient::ExchangeTimeoutMs = 30000;
    ProxyFrameCommon::RestartCheckDelayMs = 300;
  }
  void domainsAndCertificates();
};

// The subject of the certificate the site's HTTPS port sends for `serverName`.
std::string ServedSubject(int port, const std::string& serverName) {
  // -servername sets the name in the TLS handshake by which the site picks a certificate. The
  // empty input ends s_client after the handshake, and the second openssl prints only the subject.
  // If the connection fails the output is empty, so a search for a name in it fails too.
  return e2e::RunClient({"sh", "-c",
                         "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                             " -servername " + serverName +
                             " </dev/null 2>/dev/null | openssl x509 -noout -subject"},
                        20s)
      .Output;
}

void EncryptionTest::domainsAndCertificates() {
  ShopSession s;
  QVERIFY2(s.started, ("not started: waited in vain for " + s.notStarted).c_str());
  const std::string home = s.engine.Engine.Home();
  // Stands in for the console's certificate dialog: what it sends for the domain.
  std::vector<std::string> dialogDomains;
  // The function captures this test's local variables by reference, so it must be taken out again
  // before they go, which the last line does.
  SetCertificateDialog([&](QWidget*, bool csr, const std::string& domain, const std::string& listener) {
    dialogDomains.push_back(domain);
    // The default domain "*" uses files named "default" and the common name "default.test"; other
    // domains use their own name for both. A test can thus tell from the subject which certificate
    // was served.
    const std::string file = home + "/" + (domain == "*" ? "default" : domain);
    auto request = std::make_unique<QBData>(csr ? qbw::CREATE_CSR : qbw::CREATE_CERTIFICATE, true);
    request->SetValue(qbw::serverName, listener);
    request->SetValue(qbw::SNIDomain, domain);
    request->SetValue(qbw::commonName, domain == "*" ? "default.test" : domain);
    request->SetValue(qbw::keySize, "2048");
    request->SetValue(qbw::assignCertToServer, "true");
    request->SetValue(qbw::certFile, file + (csr ? ".csr" : ".pem"));
    // A signing request gets a key file of its own, so generating one does not overwrite the key
    // of the certificate in use.
    request->SetValue(qbw::privateKey, file + (csr ? "-csr.key" : ".key"));
    std::unique_ptr<QBData> reply;
    QVERIFY(AdminClientInstance->SendRequest(*request, reply));
    QCOMPARE(reply->GetValue(qbw::result), std::string("true"));
  });
  s.ShowPage(7);
  auto* list = Find<QListWidget>(s.frame, "SNIListBox");
  auto* cert = Find<QLineEdit>(s.frame, "CertFileLabeledEdit");
  QTRY_COMPARE(ListItems(list), std::vector<std::string>{"*"});
  QCOMPARE(list->currentRow(), 0);

  // The default domain: a certificate from the dialog shows in its edit; it cannot be renamed
  // or removed, and nothing is sent for trying.
  Click(s.frame, "GenerateCertificateBitBtn");
  QCOMPARE(cert->text(), QString::fromStdString(home + "/default.pem"));
  s.Sent().clear();
  Click(s.frame, "SNIEditDomainBitBtn");
  QVERIFY(s.seam.Boxes.back().Text.rfind("The default domain cannot be modified/edited.", 0) == 0);
  Click(s.frame, "SNIRemoveDomainBitBtn");
  QVERIFY(s.seam.Boxes.back().Text.rfind("The default domain cannot be deleted.", 0) == 0);
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
  QVERIFY(s.Sent().empty());

  // Adding: lower-cased; again in another case, or "localhost", is refused here.
  AnswerNameBox("Enter SSL/SNI Domain", "Shop.Intranet");
  Click(s.frame, "SNIAddDomainBitBtn");
  QCOMPARE(ListItems(list), (std::vector<std::string>{"*", "shop.intranet"}));
  QCOMPARE(Find<QLineEdit>(s.frame, "AcceptedHostsLabeledEdit")->text(), QString("shop.intranet"));
  s.Sent().clear();
  const struct {
    const char* Typed;
    const char* Message;
  } Refused[] = {
      {"SHOP.intranet", "The SNI domain shop.intranet already exists. Please either delete or edit it."},
      {"localhost", "The SNI domain \"localhost\" already exists by default. Please either delete or edit it."},
  };
  for (const auto& c : Refused) {
    AnswerNameBox("Enter SSL/SNI Domain", c.Typed);
    Click(s.frame, "SNIAddDomainBitBtn");
    QCOMPARE(s.seam.Boxes.back().Text, std::string(c.Message));
  }
  // The new domain is the selected one, and even changing it to its own name is refused in the
  // console, without a request.
  AnswerNameBox("Edit SSL/SNI Domain", "shop.intranet");
  Click(s.frame, "SNIEditDomainBitBtn");
  QCOMPARE(s.seam.Boxes.back().Text,
           std::string("The SNI domain shop.intranet already exists. Please either edit or delete it."));
  QVERIFY(s.Sent().empty());

  // A certificate named without its key is refused: the page says so and restarts nothing.
  cert->setText(QString::fromStdString(home + "/default.pem"));
  Find<QLineEdit>(s.frame, "PrivateKeyLabeledEdit")->clear();
  Click(s.frame, "ApplyAndSaveEncryptionBitBtn");
  // Here the refusal comes from the engine, so the save itself was sent. It being the only request
  // shows that neither a restart nor a question about one followed.
  QCOMPARE(s.Sent(), std::vector<std::string>{"RPROXY_SET_SNI_DOMAIN_SETTINGS"});
  QCOMPARE(s.seam.Boxes.back().Kind, std::string("warning"));
  QCOMPARE(s.seam.Boxes.back().Text, std::string(kRefusedText));

  // Its own certificate; "Save && Restart" asks the HTTPS question only and openssl gets the
  // domain's certificate by its name, the default one for any other.
  Click(s.frame, "GenerateCertificateBitBtn");
  QCOMPARE(cert->text(), QString::fromStdString(home + "/shop.intranet.pem"));
  // The count is taken before the save, so plus one proves that a single question was asked and
  // not a second one for the HTTP port.
  const size_t boxes = s.seam.Boxes.size();
  s.seam.Answers = {true};
  Click(s.frame, "ApplyAndSaveEncryptionBitBtn");
  QCOMPARE(s.seam.Boxes.size(), boxes + 1);
  // (The engine restarted the port itself on the save, so it asks to restart it.)
  QCOMPARE(s.seam.Boxes.back().Caption, std::string("Really restart SSL port?"));
  // Both names are asked on the same port, so the certificate depends on the name alone. The text
  // searched for includes the blanks that openssl prints around the equals sign.
  QVERIFY2(ServedSubject(s.engine.SiteSecurePort, "shop.intranet").find("CN = shop.intranet") != std::string::npos,
           ServedSubject(s.engine.SiteSecurePort, "shop.intranet").c_str());
  QVERIFY(ServedSubject(s.engine.SiteSecurePort, "other.test").find("CN = default.test") != std::string::npos);

  // A signing request the dialog wrote is one openssl verifies.
  Click(s.frame, "GenerateCSRBitBtn");
  // -verify checks the request's signature against the key inside it, so exit code 0 means the
  // file is complete and belongs to that key.
  QCOMPARE(e2e::RunClient({"openssl", "req", "-verify", "-noout", "-in", home + "/shop.intranet.csr"}, 20s).ExitCode, 0);

  // Removing selects the first domain and shows it.
  Click(s.frame, "SNIRemoveDomainBitBtn");
  QCOMPARE(ListItems(list), std::vector<std::string>{"*"});
  QCOMPARE(cert->text(), QString::fromStdString(home + "/default.pem"));
  // With nothing selected: the dialog is for "localhost", and saving sends nothing.
  list->setCurrentRow(-1);
  Click(s.frame, "GenerateCertificateBitBtn");
  QCOMPARE(dialogDomains.back(), std::string("localhost"));
  s.Sent().clear();
  Click(s.frame, "ApplyAndSaveEncryptionBitBtn");
  QVERIFY(s.Sent().empty());
  SetCertificateDialog(nullptr);
}

// The test objects live until RunConsoleTests returns, which is given only their addresses. The
// moc file is included at the end because the Q_OBJECT classes are defined in this source file and
// not in a header.
int main(int argc, char** argv) {
  CompositionTest composition;
  FirewallTest firewall;
  LoginsTest logins;
  ContentProxyTest content;
  ContentProxyEngineTest contentEngine;
  EncryptionTest encryption;
  return RunConsoleTests(argc, argv,
                         {&composition, &firewall, &logins, &content, &contentEngine, &encryption});
}

#include "console4_test.moc"
