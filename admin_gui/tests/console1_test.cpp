// Console 1: settings file, helpers and input box, the administration client (real engine and
// fake), login window, main window, frames and the Status page against a real engine.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <fstream>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/gui_settings.h"
#include "admin_gui/client/gui_utils.h"
#include "admin_gui/core/dialogs.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "protocol/protocol_words.h"

using namespace zv;
using namespace zv::test;

namespace {

// Types text key by key; characters outside ASCII arrive as key events carrying their text.
void TypeText(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    // keyClick with a character works for ASCII, which it can map to key codes; other characters
    // need an event that carries the text itself.
    if (c.unicode() < 128) {
      QTest::keyClick(widget, static_cast<char>(c.unicode()));
    } else {
      QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
      QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
}

// With ZV_GUI_GRAB_DIR set, saves a picture of the window there (to look at by hand; the
// tests never compare pictures).
void Grab(QWidget* window, const char* name) {
  // An unset variable reads as an empty array, so in a normal run nothing is saved.
  const QByteArray folder = qgetenv("ZV_GUI_GRAB_DIR");
  if (!folder.isEmpty()) window->grab().save(QString::fromUtf8(folder) + "/" + name + ".png");
}

// Null when the tab's frame is not a proxy frame. Tabs 0 to 4 are the fixed pages, so proxy frames
// start at index 5.
ProxyFrameCommon* Frame(TMainForm* main, int index) {
  return dynamic_cast<ProxyFrameCommon*>(main->FrameOfTab(index));
}

// Returns an int because QCOMPARE wants both sides of one type and the callers compare with plain
// int literals.
int Count(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<int>(std::count(list.begin(), list.end(), item));
}

}  // namespace

// ---- Settings file, helpers, input box -----------------------------------------------------

class SettingsAndHelpersTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test runs each private slot as one test, in the order declared here. Those that touch the
  // settings file begin with their own ScratchConfig, so none relies on what an earlier one
  // stored.
  void noFileGivesTheDefaults();
  void maximisedExitReopensMaximised();
  void firstRunIsWrittenBackAsRead();
  void historyOfThreeHostsDropsTheRest();
  void addingHostsToTheHistory();
  void passwordsComeBackByteForByte();
  void damagedFileGivesTheDefaults();
  void portEditsTakeFiveDigits();
  void helperTables();
  void inputBoxFilters();
  void inputBoxOutcomes();
  void logLinesKeepTheirColoursAndLimit();
};

// Covers what login and main window show with no file at all, then what closing the main window
// leaves on disk.
void SettingsAndHelpersTest::noFileGivesTheDefaults() {
  ScratchConfig config;
  config.RemoveIni();
  TLoginForm login;
  QCOMPARE(login.findChild<QComboBox*>("IPComboBox")->currentText(), QString("localhost"));
  QCOMPARE(login.findChild<QLineEdit*>("PortLabeledEdit")->text(), QString("30033"));
  QCOMPARE(login.findChild<QLineEdit*>("SecurePortLabeledEdit")->text(), QString("30034"));
  QVERIFY(login.findChild<QCheckBox*>("RememberPasswordCheckBox")->isChecked());
  QVERIFY(!login.findChild<QCheckBox*>("SecureConnectionCheckBox")->isChecked());
  TMainForm main;
  main.show();
  QVERIFY(QTest::qWaitForWindowExposed(&main));
  // The stored 760 x 478 grows to the window's smallest client area.
  const QSize smallest = main.minimumSize();
  // The smallest width is 690 without the left panel and 840 with it. The difference of 150 is the
  // narrowest that the splitter lets that panel become.
  QCOMPARE(smallest, QSize(main.findChild<QWidget*>("PanelLeft")->isHidden() ? 690 : 840, 598));
  // The stored width of 760 holds while the minimum is 690 and gives way when it is 840; the
  // height of 478 is below 598 in both cases.
  QCOMPARE(main.size(), QSize(std::max(760, smallest.width()), 598));
  QCOMPARE(main.pos(), QPoint(0, 0));
  // The folder is the user's alone, the file too from its creation.
  main.allowClose = true;
  // Closing is what writes the settings, so it has to come before the file's mode is looked at.
  main.close();
  struct stat folder {}, file {};
  QCOMPARE(stat((GetProfileFolder()).c_str(), &folder), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions alone.
  QCOMPARE(folder.st_mode & 0777, 0700u);
  QCOMPARE(stat(config.IniPath().c_str(), &file), 0);
  QCOMPARE(file.st_mode & 0777, 0600u);
}

void SettingsAndHelpersTest::maximisedExitReopensMaximised() {
  ScratchConfig config;
  // Negative sizes mark a window that was maximised on exit; the number without its sign is the
  // normal size, here 700 x 500.
  config.WriteIni("[MainWindow]\nTop=10\nLeft=20\nHeight=-500\nWidth=-700\n");
  {
    TMainForm main;
    main.show();
    // The window system may apply the maximised state after show() has returned, hence the
    // retrying check.
    QTRY_VERIFY(main.isMaximized());
    QVERIFY(main.maximized);
    main.allowClose = true;
    main.close();
  }
  const std::string ini = config.ReadIni();
  // The old numbers must come back with their sign. Storing the maximised window's real size
  // instead would lose the size to restore to.
  QVERIFY2(ini.find("Height=-500") != std::string::npos, ini.c_str());
  QVERIFY(ini.find("Width=-700") != std::string::npos);
  QVERIFY(ini.find("Top=10") != std::string::npos);
}

void SettingsAndHelpersTest::firstRunIsWrittenBackAsRead() {
  // A stored 0 stays 0, and a missing key counts as a first run and is written as 1. Loading and
  // saving alone must not turn one into the other.
  for (const auto& [text, expected] : {std::pair{"[MainWindow]\nFirstRun=0\n", "FirstRun=0"},
                                       std::pair{"", "FirstRun=1"}}) {
    ScratchConfig config;
    config.WriteIni(text);
    GUIOptions options;
    options.Load();
    options.Save();
    QVERIFY2(config.ReadIni().find(expected) != std::string::npos, text);
  }
}

void SettingsAndHelpersTest::historyOfThreeHostsDropsTheRest() {
  ScratchConfig config;
  // Prepares ten hosts, h0 to h9, and ten numbered sections, so that saving three hosts has
  // leftovers to clear in both places.
  std::string text = "[Login Info]\nv4.2.7 First Run=0\nLoginInfo Count=10\n";
  for (int n = 0; n < 10; ++n) text += "LoginIP - " + std::to_string(n) + "=h" + std::to_string(n) + "\n";
  for (int n = 0; n < 10; ++n) text += "[Login Info - " + std::to_string(n) + "]\nPort=1\n";
  config.WriteIni(text);
  {
    auto ini = OpenGuiIniFile();
    // The host called "5" is deliberate: its own section would be "Login Info - 5", the same name
    // as one of the numbered sections due for removal.
    SaveLoginHistory(*ini, "h1", {"h0", "h1", "5"});
  }
  auto ini = OpenGuiIniFile();
  QCOMPARE(ini->ReadString("Login Info", "LoginInfo Count", ""), std::string("3"));
  QCOMPARE(ini->ReadString("Login Info", "LoginIP - 2", ""), std::string("5"));
  // Entries 3 to 9 lie past the new count of 3. Their host lines must go, and their sections too
  // except number 5, which now belongs to a listed host.
  for (int n = 3; n < 10; ++n) {
    QVERIFY(!ini->ValueExists("Login Info", "LoginIP - " + std::to_string(n)));
    // A numbered section goes unless a listed host has that name.
    QCOMPARE(ini->SectionExists("Login Info - " + std::to_string(n)), n == 5);
  }
  // Number 0 lies below the new count, so the clean-up leaves its section alone.
  QVERIFY(ini->SectionExists("Login Info - 0"));
  const LoginHistory history = LoadLoginHistory(*ini);
  // Selected is an index into the hosts: "h1", the host passed as chosen, stands second.
  QCOMPARE(history.Selected, 1);
  QCOMPARE(history.Hosts.size(), size_t{3});
}

void SettingsAndHelpersTest::addingHostsToTheHistory() {
  std::vector<std::string> hosts;
  for (int n = 0; n < 10; ++n) hosts.push_back("host" + std::to_string(n));
  // Another letter case counts as stored: nothing moves.
  QCOMPARE(AddLoginHost(hosts, "HOST3"), std::string());
  QCOMPARE(hosts.size(), size_t{10});
  // A new host with ten stored drops the first entry (the most recent) and takes its place.
  QCOMPARE(AddLoginHost(hosts, "new"), std::string("host0"));
  QCOMPARE(hosts.front(), std::string("new"));
  // host1 still at index 1 shows that the new host overwrote the first place and the others did
  // not shift.
  QCOMPARE(hosts[1], std::string("host1"));
  QCOMPARE(hosts.size(), size_t{10});
}

void SettingsAndHelpersTest::passwordsComeBackByteForByte() {
  ScratchConfig config;
  std::string all;
  // All byte values but zero, 255 in total. Among them are line breaks, "=" and brackets, which
  // would break the file's line structure if written raw.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The further cases are bytes outside ASCII next to a bracket, blanks at both ends that a reader
  // might trim, and the empty password.
  for (const std::string& password : {all, std::string("\xF2\xF5 [x]"), std::string(" a "), std::string()}) {
    {
      auto ini = OpenGuiIniFile();
      HostSettings s;
      s.Password = password;
      SaveHostSettings(*ini, "engine", s);
      // Writes the changes to disk; the check below opens the file anew, so it compares what was
      // really stored.
      QVERIFY(UpdateGuiIniFile(*ini));
    }
    auto ini = OpenGuiIniFile();
    QVERIFY(LoadHostSettings(*ini, "engine").Password == password);
  }
  // Not remembered: stored empty.
  auto ini = OpenGuiIniFile();
  HostSettings s;
  s.Password = "secret";
  s.RememberPassword = false;
  SaveHostSettings(*ini, "engine", s);
  // The default "x" tells a key stored empty from a key that is missing, which would read back as
  // "x".
  QCOMPARE(ini->ReadString("Login Info - engine", "Password", "x"), std::string());
}

void SettingsAndHelpersTest::damagedFileGivesTheDefaults() {
  ScratchConfig config;
  // The length is given because the text holds a zero byte, at which a string built from the bare
  // literal would end.
  config.WriteIni(std::string("\x01\x02garbage\0\xff\n\x7f\x80\n", 16));
  TLoginForm login;
  QCOMPARE(login.findChild<QLineEdit*>("PortLabeledEdit")->text(), QString("30033"));
  GUIOptions options;
  options.Load();
  QCOMPARE(options.Width, 760);
}

void SettingsAndHelpersTest::portEditsTakeFiveDigits() {
  ScratchConfig config;
  TLoginForm login;
  auto* port = login.findChild<QLineEdit*>("PortLabeledEdit");
  port->clear();
  // The letter is refused, then 1 to 5 fill the field and the 6 is one digit too many.
  QTest::keyClicks(port, "12a3456");
  QCOMPARE(port->text(), QString("12345"));
  // The field is full, yet a digit typed over a selection is accepted because it replaces text:
  // "12" becomes "9", which leaves "9345".
  port->setSelection(0, 2);
  QTest::keyClicks(port, "9");
  QCOMPARE(port->text(), QString("9345"));
  // The cursor stands after the typed 9, so Backspace removes that digit. It has to work even
  // though it is not a digit key.
  QTest::keyClick(port, Qt::Key_Backspace);
  QCOMPARE(port->text(), QString("345"));
}

// Runs the small helper functions over tables of input and expected result; the cases sit mostly
// on the borders of each rule.
void SettingsAndHelpersTest::helperTables() {
  // The limit includes the three dots. The first text has 28 characters, so 21 are kept and the
  // dots make 24; the second has exactly 24 and stays whole. With KeepStart false the end is kept:
  // 3 characters and the dots make 6.
  const struct {
    const char* Text;
    size_t Max;
    bool KeepStart;
    const char* Out;
  } Shorten[] = {
      {"RProxy: ABCDEFGHIJKLMNOPQRST", 24, true, "RProxy: ABCDEFGHIJKLM..."},
      {"RProxy: ABCDEFGHIJKLMNOP", 24, true, "RProxy: ABCDEFGHIJKLMNOP"},
      {"abcdefgh", 6, false, "...fgh"},
  };
  for (const auto& c : Shorten) QCOMPARE(ShortenText(c.Text, c.Max, c.KeepStart), std::string(c.Out));

  // An address needs four parts of at most 255, so 256 fails. A range passes with three digits on
  // both sides of the dash, while "1-5" and a range without its end fail.
  const struct {
    const char* Rule;
    bool Valid;
  } Rules[] = {{"192.168.1.x", true},   {"10.0.0.xxx", true}, {"10.0.0.1-5", false},
               {"10.0.0.001-005", true}, {"010.1.1.255", true}, {"1.2.3", false},
               {"1.2.3.4.5", false},     {"1.2.3.256", false},  {"1.2.3.010-", false}};
  for (const auto& c : Rules) QVERIFY2(IsValidIPRule(c.Rule) == c.Valid, c.Rule);

  const struct {
    const char* Rule;
    const char* Out;
  } Schemes[] = {{"HTTPS://a.b/c", "ssl://a.b/c"}, {"http://a/b", "http://a/b"},
                 {"ssl://a", "ssl://a"},           {"a/b", "*://a/b"},
                 {"https://", "*://https://"}};
  for (const auto& c : Schemes) QCOMPARE(NormalizeURLRuleScheme(c.Rule), std::string(c.Out));

  // Continent names are matched by exact letter case; an unknown name gives an empty list.
  QVERIFY(GetCountriesOfContinent("europe").empty());
  const std::vector<std::string> europe = GetCountriesOfContinent("Europe");
  QCOMPARE(europe.size(), size_t{52});
  QVERIFY(Count(europe, "Aland Islands") == 1 && Count(europe, "Czech Republic") == 1);
  const struct {
    const char* Name;
    size_t Size;
  } Sizes[] = {{"Africa", 57}, {"Antarctica", 5}, {"Asia", 50}, {"North America", 41},
               {"Oceania", 27}, {"South America", 14}};
  for (const auto& c : Sizes) QCOMPARE(GetCountriesOfContinent(c.Name).size(), c.Size);

  // Length is what the field holds before the key, against a limit of 5. A digit at length 5
  // passes only with a selection to replace, while Backspace passes in a full field.
  const struct {
    int Key;
    size_t Length;
    bool Selection;
    bool Passes;
  } Keys[] = {{'5', 4, false, true}, {'5', 5, false, false}, {'5', 5, true, true},
              {kKeyBackspace, 5, false, true}, {'a', 0, false, false}, {'-', 0, false, false}};
  for (const auto& c : Keys) QCOMPARE(AcceptsNumericKey(c.Key, c.Length, c.Selection, 5), c.Passes);

  // A slash at the end does not count as the start of an empty last part.
  QCOMPARE(ExtractLastPathPart("/var/log/"), std::string("log"));
  QCOMPARE(ExtractLastPathPart("name"), std::string("name"));
  QVERIFY(!IsNewerVersion("7.4.6R", "7.4.6R"));
  // Parts are compared as numbers: 10 is above 9, although as text "10" would sort first.
  QVERIFY(IsNewerVersion("7.4.10R", "7.4.9R"));
  // With equal numbers the letter decides, and R ranks above B.
  QVERIFY(IsNewerVersion("7.4.6R", "7.4.6B"));
  // The second part already decides, 3 against 4, so the longer number does not win by having a
  // third part.
  QVERIFY(!IsNewerVersion("7.3.9R", "7.4R"));
}

void SettingsAndHelpersTest::inputBoxFilters() {
  // With the first switch alone, letters, digits and "_" pass; each further switch lets one more
  // character through.
  NameFilter listener{true};
  NameFilter user{true};
  user.Minus = user.Percent = user.Tilde = true;
  NameFilter rule{true};
  rule.Star = rule.Minus = rule.Dot = rule.Slash = rule.Colon = rule.Percent = rule.Tilde = true;
  NameFilter domain{true};
  domain.Star = domain.Minus = domain.Dot = true;
  // With no switch set the filter is off and lets everything through, blanks and letters outside
  // ASCII included.
  const NameFilter open{};
  const struct {
    const char* Use;
    NameFilter Filter;
    const char* Typed;
    const char* Kept;
  } Cases[] = {
      {"listener", listener, "Web_1 .-x", "Web_1x"},
      {"user", user, "a-b%c~d e.f", "a-b%c~def"},
      {"URL rule", rule, "*://a.b/c d:8%~", "*://a.b/cd:8%~"},
      {"dynamic DNS", domain, "*.my-host.org/x", "*.my-host.orgx"},
      {"no filter", open, "a b.c/\xc3\xa9", "a b.c/\xc3\xa9"},
      {"letters outside ASCII", listener, "caf\xc3\xa9", "caf"},
  };
  for (const auto& c : Cases) {
    TNameForm form(nullptr, "", false, c.Use, "&Ok", c.Filter);
    form.show();
    auto* edit = form.findChild<QLineEdit*>("NameEdit");
    // Typed one key at a time because the filter acts on key presses.
    TypeText(edit, QString::fromUtf8(c.Typed));
    QVERIFY2(edit->text() == QString::fromUtf8(c.Kept), c.Use);
  }
  // Pasted text is not filtered.
  TNameForm form(nullptr, "", false, "listener", "&Ok", listener);
  form.show();
  auto* edit = form.findChild<QLineEdit*>("NameEdit");
  QApplication::clipboard()->setText("a b.c");
  // Ctrl+V is a key press as well, so this also shows that the filter does not swallow the
  // shortcut.
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  QCOMPARE(edit->text(), QString("a b.c"));
}

void SettingsAndHelpersTest::inputBoxOutcomes() {
  {
    // Enter on an empty box is an acceptance with empty text. Outcome() alone cannot tell that
    // from a cancel; result() does.
    TNameForm form(nullptr, "", false, "Enter", "&Ok", {});
    form.show();
    QTest::keyClick(form.findChild<QLineEdit*>("NameEdit"), Qt::Key_Return);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.Outcome(), std::string());
  }
  {
    TNameForm form(nullptr, "start", false, "Escape", "&Ok", {});
    form.show();
    auto* edit = form.findChild<QLineEdit*>("NameEdit");
    QTest::keyClicks(edit, "more");
    QTest::keyClick(edit, Qt::Key_Escape);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    // Escape gives an empty outcome and not the starting text "start", so a caller cannot mistake
    // a cancel for an unchanged name.
    QCOMPARE(form.Outcome(), std::string());
  }
  {
    TNameForm form(nullptr, "", true, "Password", "&Ok", {});
    form.show();
    auto* edit = form.findChild<QLineEdit*>("NameEdit");
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    // The box holds 200 characters at most, so the last 50 keys are dropped and the first 200 come
    // back.
    QTest::keyClicks(edit, QString(250, 'x'));
    QCOMPARE(edit->text().size(), 200);
    QTest::mouseClick(form.findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
    QCOMPARE(form.Outcome(), std::string(200, 'x'));
  }
}

void SettingsAndHelpersTest::logLinesKeepTheirColoursAndLimit() {
  QTextEdit view;
  // The text is a comma-separated list with optional quotes. The first character picks the colour:
  // ">" and "<" blue, "!" red, anything else dark green. The empty items at the end add no lines.
  AppendLogLines("\">in\",<out,!error,plain,,", &view);
  QTextDocument* doc = view.document();
  // Takes the colour from the first fragment of a block, so it may be asked only for blocks that
  // hold text.
  const auto colourOf = [doc](int block) {
    return doc->findBlockByNumber(block).begin().fragment().charFormat().foreground().color();
  };
  QCOMPARE(doc->findBlockByNumber(0).text(), QString(">in"));
  QCOMPARE(colourOf(0), QColor(Qt::blue));
  QCOMPARE(colourOf(1), QColor(Qt::blue));
  QCOMPARE(colourOf(2), QColor(Qt::red));
  QCOMPARE(colourOf(3), QColor(Qt::darkGreen));
  QCOMPARE(doc->blockCount(), 5);  // four lines and the empty one after the last line break
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "line" + std::to_string(i) + ",";
  AppendLogLines(many, &view);
  // 1504 lines have been added by now, far more than the view keeps, so the oldest must have been
  // dropped.
  QVERIFY(doc->blockCount() <= 1002);
  // The last block is the empty one after the final line break, so the newest line is the one
  // before it.
  QCOMPARE(doc->findBlockByNumber(doc->blockCount() - 2).text(), QString("line1499"));
}

// ---- The administration client and the main window against the fake engine -----------------

class FakeEngineTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls init() before each of the slots below.
  void init() { ShortWaits(); }
  void repliesTheRealEngineCannotGive();
  void busyClientSendsNothing();
  void checkConnectionToADeadPort();
  void tabsTimerAndStatusPolling();
  void guardsDuringARequest();
  void closeGoesToTheTray();
  void closedWhileAFrameWaitsForItsAnswer();
  void closedWhileADialogOfItIsInItsLoop();
  void contentProxyStatusAndStop();
};

// Logs in to the fake engine, which lists content proxies A and B and the reverse proxy R.
struct FakeSession {
  explicit FakeSession(const std::string& rproxies = "R", const std::string& ip = "")
  {
    // The answers are registered before LogIn because the login asks for INITIALIZE right away.
    engine.Answer("INITIALIZE", "INITIALIZE",
                  {{"rproxyServerNameList", rproxies}, {"cproxyServerNameList", "A,B"},
                   {"engineVersion", "7.4.6R"}, {"IPStatusString", ip}});
    engine.Answer("GET_RPROXY_STATUS", "GET_RPROXY_STATUS",
                  {{"serverRunning", "true"}, {"secureServerRunning", "false"},
                   {"clientCount", "2"}, {"downloadBytes", "3072"}, {"uploadBytes", "1"},
                   {"serverStartTime", "00:01:02"}, {"secureServerStartTime", "-"}});
    engine.Answer("GET_CPROXY_STATUS", "GET_CPROXY_STATUS",
                  {{"serverRunning", "true"}, {"httpHitsCount", "12"}});
    // The word "reach" in this text is what makes the main window go on asking for the IP status.
    engine.Answer("GET_IP_STATUS", "GET_IP_STATUS", {{"IPStatusString", "Cannot reach"}});
    // guardsDuringARequest loses the engine on purpose and clears this again.
    seam.LostEngineFails = true;
    LogIn(login, "127.0.0.1", engine.Port(), "");
  }
  TMainForm* Main() { return login.MainForm(); }

  // Members are destroyed in reverse order, so the login form, and with it the main window, goes
  // first, while the engine, the seam and the settings folder still exist.
  ScratchConfig config;
  RecordingSeam seam;
  FakeEngine engine;
  TLoginForm login;
};

// Each case makes the exchange fail in a different way. SendRequest then returns false, yet still
// fills `reply` with an ERROR whose text can be shown.
void FakeEngineTest::repliesTheRealEngineCannotGive() {
  RecordingSeam seam;
  FakeEngine engine;
  AdminClient client;
  LoginData data{"127.0.0.1", std::to_string(engine.Port()), "", false, "", ""};
  client.SetLoginData(data);
  const std::string url = client.Url();
  const struct {
    const char* Name;
    int Status;
    const char* Body;
    bool Silent;
    std::string Text;
  } Cases[] = {
      {"type in capitals", 200,
       "<message><type>RESPONSE</type><responseType>INITIALIZE</responseType></message>", false,
       "Error in Types"},
      {"broken document", 200, "<message><type>response</type>", false,
       "Last command response contains invalid characters."},
      {"status 500", 500, "", false,
       "The remote admin server at " + url + " returned invalid response!\r\n\r\nHTTP error code: 500"},
      {"silence", 200, "", true, "Connection timed out!"},
  };
  for (const auto& c : Cases) {
    // Silence is answered by the exchange's own limit, kept short where that is what is checked.
    AdminClient::ExchangeTimeoutMs = c.Silent ? 1500 : kWaitMs;
    if (c.Silent) {
      // Silence means the request is taken but not answered, so the client's own time limit has to
      // end the exchange.
      engine.Silence("INITIALIZE");
    } else {
      engine.AnswerRaw("INITIALIZE", c.Status, c.Body);
    }
    std::unique_ptr<QBData> reply;
    QVERIFY2(!client.SendRequest(QBData(qbw::INITIALIZE, true), reply), c.Name);
    QCOMPARE(reply->type()->name, std::string("ERROR"));
    const std::string text = reply->GetValue(qbw::errorMessage);
    // Whatever the cause, the name of the failed command is added after a blank line.
    QVERIFY2(text == c.Text + "\r\n\r\nCommand type failed: INITIALIZE", text.c_str());
  }
  // An absent field reads "", a field of another type "notFound"; WARNING_TYPE is an answer.
  QVERIFY(engine.Answer("GET_IP_STATUS", "GET_IP_STATUS", {}));
  // The fake engine refuses to set up an answer with a field the protocol does not know, so the
  // empty answer registered just before stays in force.
  QVERIFY(!engine.Answer("GET_IP_STATUS", "GET_IP_STATUS", {{"noSuchField", "x"}}));
  std::unique_ptr<QBData> reply;
  QVERIFY(client.SendRequest(QBData(qbw::GET_IP_STATUS, true), reply));
  QCOMPARE(reply->GetValue(qbw::IPStatusString), std::string());
  QCOMPARE(reply->GetValue(qbw::result), std::string("notFound"));
  QVERIFY(engine.Answer("CLEAR_CACHE", "WARNING_TYPE", {{"warningMessage", "XML command processing error!"}}));
  QVERIFY(client.SendRequest(QBData(qbw::CLEAR_CACHE, true), reply));
}

// Checks that a second request made while the first still waits is turned away inside the client
// and does not reach the engine.
void FakeEngineTest::busyClientSendsNothing() {
  RecordingSeam seam;
  FakeEngine engine;
  AdminClient client;
  LoginData data{"127.0.0.1", std::to_string(engine.Port()), "", false, "", ""};
  client.SetLoginData(data);
  engine.Silence("INITIALIZE");
  // Starts as true, so that false afterwards can only come from the nested call.
  bool nestedResult = true;
  std::unique_ptr<QBData> nestedReply;
  size_t receivedMeanwhile = 0;
  // The second request is tried once the engine holds the first one, while the client waits.
  QTimer poll;
  poll.setInterval(20);
  // The timer fires inside the event loop in which the first SendRequest waits, so the call made
  // here is truly nested in it.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (engine.Received.empty()) return;
    poll.stop();
    receivedMeanwhile = engine.Received.size();
    nestedResult = client.SendRequest(QBData(qbw::RPROXY_SERVER_ACTIVE, true), nestedReply);
    // Seen: the held exchange ends now rather than at its limit.
    client.CancelWait();
  });
  poll.start();
  std::unique_ptr<QBData> reply;
  // Returns once the handler above has cancelled the wait, so everything the handler recorded is
  // ready to check.
  client.SendRequest(QBData(qbw::INITIALIZE, true), reply);
  QVERIFY2(nestedReply != nullptr, "the engine did not receive INITIALIZE while the client waited for it");
  QVERIFY(!nestedResult);
  // A refused request still gets a reply object of the type asked for, with empty fields, so code
  // that reads a field finds "" and not a null pointer.
  QCOMPARE(nestedReply->type()->name, std::string("RPROXY_SERVER_ACTIVE"));
  QCOMPARE(nestedReply->GetValue(qbw::serverRunning), std::string());
  QCOMPARE(receivedMeanwhile, size_t{1});
  QCOMPARE(engine.Received.size(), size_t{1});
  // The refused request is not recorded as sent either.
  QCOMPARE(client.sentTypes.size(), size_t{1});
}

void FakeEngineTest::checkConnectionToADeadPort() {
  RecordingSeam seam;
  AdminClient client;
  LoginData data{"127.0.0.1", std::to_string(e2e::FreePortList(1)[0]), "", false, "", ""};
  client.SetLoginData(data);
  std::unique_ptr<QBData> reply;
  // Unlike the failures above, this request returns true with an ERROR as its reply: being
  // unreachable is a valid result of a connection check, and no box is shown for it.
  QVERIFY(client.SendRequest(QBData(qbw::CHECK_CONNECTION, true), reply));
  QCOMPARE(reply->type()->name, std::string("ERROR"));
  QVERIFY(reply->GetValue(qbw::errorMessage).find("is unreachable!") != std::string::npos);
  QVERIFY(seam.Boxes.empty());
}

void FakeEngineTest::tabsTimerAndStatusPolling() {
  FakeSession s("R,ABCDEFGHIJKLMNOPQRST");
  QTRY_VERIFY(s.Main() != nullptr && s.Main()->isVisible());
  TMainForm* main = s.Main();
  QTabWidget* pages = main->Pages();
  // Five fixed pages come first, then the content proxies, then the reverse proxies. The long name
  // is cut to the 24 characters checked below.
  const QStringList expected = {"Manager", "Cache", "WAN Load Balancer", "NPAT", "Dynamic DNS",
                                "CProxy: A", "CProxy: B", "RProxy: R", "RProxy: ABCDEFGHIJKLM..."};
  QCOMPARE(pages->count(), expected.size());
  for (int i = 0; i < pages->count(); ++i) QCOMPARE(pages->tabText(i), expected[i]);
  QCOMPARE(pages->tabText(8).size(), 24);
  // After the first paint the last tab is active and its Status page loaded.
  QTRY_COMPARE(pages->currentIndex(), 8);
  QTRY_VERIFY(!main->startingUp);
  ProxyFrameCommon* frame = Frame(main, 8);
  QTRY_COMPARE(frame->StatusPage->ClientCountLabel->text(), QString("2"));
  // 3072 bytes are 3 KB, and a single byte shows as 1 KB, so the count is rounded up.
  QCOMPARE(frame->StatusPage->TransferredHTTPKBDisplayLabel->text(), QString("1KB UL, 3KB DL"));
  QCOMPARE(frame->StatusPage->Http.ElapsedLabel->text(), QString("Elapsed: 00:01:02"));
  // The answer says the HTTP listener runs and the HTTPS one does not, so Start is off for the
  // first and on for the second.
  QVERIFY(!frame->StatusPage->Http.Start->isEnabled());
  QVERIFY(frame->StatusPage->Https.Start->isEnabled());
  // Page trees in the Part's order.
  QTreeWidgetItem* root = frame->RootNode();
  // The tree shows the full name; the cut applies to the tab's caption.
  QCOMPARE(root->text(0), QString("RProxy: ABCDEFGHIJKLMNOPQRST"));
  QCOMPARE(root->childCount(), 15);
  QCOMPARE(root->child(7)->text(0), QString("Encryption"));
  QCOMPARE(Frame(main, 5)->RootNode()->childCount(), 11);
  for (const char* name : {"TabSheetServersHTTP", "TabSheetAntiHotLink", "TabSheetActions",
                           "FirewallPageControl"}) {
    QVERIFY2(frame->findChild<QWidget*>(name) != nullptr, name);
  }
  QVERIFY(Frame(main, 5)->findChild<QWidget*>("TabSheetAuthHTTP") != nullptr);

  // The timer refreshes the visible tab only, and nothing while a box is open.
  s.engine.Received.clear();
  // Called directly, so the counts below depend on one tick and not on when a timer fires.
  main->TimerTimer();
  QCOMPARE(Count(s.engine.Received, "GET_RPROXY_STATUS"), 1);
  QCOMPARE(Count(s.engine.Received, "GET_CPROXY_STATUS"), 0);
  MessageBoxOpen = true;
  main->TimerTimer();
  MessageBoxOpen = false;
  // Still 1: the tick made while a box was open sent nothing.
  QCOMPARE(Count(s.engine.Received, "GET_RPROXY_STATUS"), 1);

  // GET_IP_STATUS every 15 s while the status is empty or holds "reach", then no more.
  s.engine.Received.clear();
  // Starts the count from zero, so that time already spent during start-up does not shift the
  // ticks. The ten ticks then pass the 15 s mark twice, which gives two requests.
  main->elapsedSeconds = 0;
  for (int tick = 0; tick < 10; ++tick) main->TimerTimer();
  QCOMPARE(Count(s.engine.Received, "GET_IP_STATUS"), 2);
  QCOMPARE(main->findChild<QLabel*>("StatusPanel0")->text(), QString("Cannot reach"));
  s.engine.Answer("GET_IP_STATUS", "GET_IP_STATUS", {{"IPStatusString", "WAN IP: 192.0.2.1"}});
  // The first request due now brings a status without "reach", and that ends the polling: two
  // requests before and one here make three.
  for (int tick = 0; tick < 10; ++tick) main->TimerTimer();
  QCOMPARE(Count(s.engine.Received, "GET_IP_STATUS"), 3);
}

// Tries to change the tab, the tree node and the page while a status request is waiting, then lets
// the request fail and checks that the session ends.
void FakeEngineTest::guardsDuringARequest() {
  FakeSession s;
  QTRY_VERIFY(s.Main() != nullptr && !s.Main()->startingUp);
  TMainForm* main = s.Main();
  QTabWidget* pages = main->Pages();
  // Index 7 is the reverse proxy R: five fixed pages, then A and B at 5 and 6.
  QTRY_COMPARE(pages->currentIndex(), 7);
  ProxyFrameCommon* frame = Frame(main, 7);
  QTreeWidgetItem* before = main->Tree()->currentItem();
  s.engine.Silence("GET_RPROXY_STATUS");
  // This test ends by losing the engine, which is expected here.
  s.seam.LostEngineFails = false;
  int tabDuring = -1, pageDuring = -1;
  QTreeWidgetItem* nodeDuring = nullptr;
  // The clicks come once the engine holds the status request, while the frame waits for it.
  const int asked = Count(s.engine.Received, "GET_RPROXY_STATUS");
  QTimer during;
  during.setInterval(10);
  QObject::connect(&during, &QTimer::timeout, [&] {
    // Waits until the count of status requests has grown, which proves that this refresh, and not
    // an earlier one, is being held.
    if (Count(s.engine.Received, "GET_RPROXY_STATUS") == asked) return;
    during.stop();
    pages->setCurrentIndex(0);
    main->Tree()->setCurrentItem(main->Tree()->topLevelItem(1));
    frame->PageControlHTTP->setCurrentIndex(3);
    // Read back inside the handler, because the window with its tabs and tree is gone once the
    // failed request has ended the session.
    tabDuring = pages->currentIndex();
    nodeDuring = main->Tree()->currentItem();
    pageDuring = frame->PageControlHTTP->currentIndex();
    // Seen: the held exchange ends now as one that ran out its limit would (the limit itself is
    // checked in repliesTheRealEngineCannotGive), not when a timer happens to fire.
    s.login.Client().CancelWait();
  });
  during.start();
  // Blocks in the client's wait loop, where the timer above runs, and returns after CancelWait.
  frame->RefreshStatusBitBtnClick();
  // A timer that is still active means the handler never saw the request, and the values below
  // would prove nothing.
  QVERIFY2(!during.isActive(), "the status request did not reach the engine while the frame waited");
  // Tab, page and node are all as before: the changes were undone or refused while the request was
  // running.
  QCOMPARE(tabDuring, 7);
  QCOMPARE(pageDuring, 0);
  QVERIFY(nodeDuring == before);
  // Silence ended the exchange as an unreachable engine: the session is over.
  QTRY_VERIFY(!s.seam.Boxes.empty());
  QVERIFY(QString::fromStdString(s.seam.Boxes.back().Text).contains("Connection timed out!"));
  QTRY_VERIFY(s.login.MainForm() == nullptr);

  // The splitter keeps the left panel between 150 and 500 pixels.
  TMainForm other;
  // Both bounds belong to the allowed range: 150 and 500 pass, 149 and 501 do not.
  for (const auto& [width, kept] : {std::pair{149, false}, std::pair{150, true},
                                    std::pair{500, true}, std::pair{501, false}}) {
    QCOMPARE(other.MainSplitterCanResize(width), kept);
  }
  other.resize(1200, 600);
  other.show();
  // Screens up to 1000 pixels wide start without the left panel.
  if (other.findChild<QWidget*>("PanelLeft")->isHidden()) {
    other.findChild<QAction*>("ShowTreeViewEditMenu")->trigger();
  }
  auto* splitter = other.findChild<QSplitter*>("MainSplitter");
  // Asks for 100 pixels; the panel's minimum width makes the splitter settle at 150.
  splitter->setSizes({100, 1000});
  QCOMPARE(splitter->sizes().first(), 150);
  // The offscreen screen is too narrow to drag it to 500 pixels: the bound itself is checked.
  QCOMPARE(other.findChild<QWidget*>("PanelLeft")->maximumWidth(), 500);
  other.allowClose = true;
}

void FakeEngineTest::closeGoesToTheTray() {
  FakeSession s;
  s.seam.Tray = true;
  QTRY_VERIFY(s.Main() != nullptr && !s.Main()->startingUp);
  TMainForm* main = s.Main();
  QSignalSpy finished(&s.login, &TLoginForm::Finished);
  // With a tray the window is hidden but not deleted, so the login form still returns the same
  // main form and the tray icon can bring it back.
  main->close();
  QVERIFY(!main->isVisible());
  QVERIFY(s.login.MainForm() == main);
  main->TrayIconRestore();
  QVERIFY(main->isVisible());
  // Without a tray closing only minimises: the window stays on the task bar and the connection
  // stays open.
  s.seam.Tray = false;
  main->close();
  QVERIFY(main->isMinimized());
  QVERIFY(main->isVisible());
  QVERIFY(s.login.MainForm() == main);
  QCOMPARE(finished.count(), 0);
  // An exchange that succeeds here proves that the connection outlived the close.
  QVERIFY(main->InitializeSession());
  main->TrayIconRestore();
  QVERIFY(!main->isMinimized() && main->isVisible());
  // "Minimize to Tray" without a tray minimises the same way.
  main->findChild<QAction*>("MinimizetoTrayMenu")->trigger();
  QVERIFY(main->isMinimized() && main->isVisible());
  // This menu entry really ends the session: Finished is emitted once and the main form goes.
  main->findChild<QAction*>("CloseConnectionTray")->trigger();
  QTRY_COMPARE(finished.count(), 1);
  QVERIFY(s.login.MainForm() == nullptr);
  // The host was written to the login history on the way out.
  QVERIFY(s.config.ReadIni().find("LoginIP - 0=127.0.0.1") != std::string::npos);
}

void FakeEngineTest::closedWhileAFrameWaitsForItsAnswer() {
  FakeSession s;
  QTRY_VERIFY(s.Main() != nullptr && !s.Main()->startingUp);
  TMainForm* main = s.Main();
  // A QPointer turns null when the frame is deleted, so the checks below can ask about it without
  // touching a dead object.
  QPointer<ProxyFrameCommon> frame = Frame(main, 5);
  QSignalSpy finished(&s.login, &TLoginForm::Finished);
  // 300 ms leave the 10 ms timer time to close the window while the answer is still on its way.
  // Both status types are delayed, as the visible tab shows the other kind of proxy.
  s.engine.Delay("GET_CPROXY_STATUS", 300);
  s.engine.Delay("GET_RPROXY_STATUS", 300);
  s.engine.Received.clear();
  // The window is closed for good (as the session manager does) while the frame's status
  // request waits for its answer.
  QTimer close;
  close.setInterval(10);
  QObject::connect(&close, &QTimer::timeout, [&] {
    if (s.engine.Received.empty()) return;
    close.stop();
    // Runs inside the wait of the refresh below, with the frame's own method still on the call
    // stack. Deleting the window at once would pull the frame away from under it.
    main->CloseForGood();
  });
  close.start();
  frame->RefreshStatusBitBtnClick();
  // The frame had its answer before its window went.
  QVERIFY(!frame.isNull());
  QVERIFY(!close.isActive());
  QTRY_COMPARE(finished.count(), 1);
  QVERIFY(s.login.MainForm() == nullptr);
  // The frame is deleted later, from the event loop, hence the retrying check.
  QTRY_VERIFY(frame.isNull());
}

// The window is closed for good while a dialog it owns still runs its loop, no longer the
// active modal window (hidden, its loop told to end but not yet back): the window stays until
// that loop has returned, as the dialog lives on the stack of the handler that opened it.
void FakeEngineTest::closedWhileADialogOfItIsInItsLoop() {
  FakeSession s;
  QTRY_VERIFY(s.Main() != nullptr && !s.Main()->startingUp);
  QPointer<TMainForm> main = s.Main();
  QSignalSpy finished(&s.login, &TLoginForm::Finished);
  bool keptWhileInLoop = false;
  {
    // The dialog is on the stack and also a child of the window. If the window were deleted first
    // it would delete the dialog too, which must not happen to a stack object.
    QDialog dialog(main);
    QTimer act;
    act.setInterval(10);
    QObject::connect(&act, &QTimer::timeout, [&] {
      // Waits until exec() has made the dialog modal; before that there is no loop to test.
      if (QApplication::activeModalWidget() != &dialog) return;
      act.stop();
      // Hiding tells the dialog's loop to end, but exec() cannot return until this handler does.
      // The close therefore falls exactly in between.
      dialog.hide();
      main->CloseForGood();
      // Whatever the handler below the loop still does may run queued work before the loop
      // regains control: here the whole end of the session.
      keptWhileInLoop = QTest::qWaitFor([&] { return finished.count() == 1; }) && !main.isNull();
    });
    act.start();
    dialog.exec();
  }
  QVERIFY(keptWhileInLoop);
  QVERIFY(s.login.MainForm() == nullptr);
  // With the loop returned, nothing holds the window back and it is deleted.
  QTRY_VERIFY(main.isNull());
}

void FakeEngineTest::contentProxyStatusAndStop() {
  FakeSession s("");
  QTRY_VERIFY(s.Main() != nullptr && !s.Main()->startingUp);
  // Without reverse proxies the tabs end with A at 5 and B at 6, and the last one is opened at the
  // start.
  ProxyFrameCommon* frame = Frame(s.Main(), 6);
  QTRY_COMPARE(s.Main()->Pages()->currentIndex(), 6);
  QTRY_COMPARE(frame->StatusPage->TotalRequestsLabel->text(), QString("12"));
  QVERIFY(frame->StatusPage->Http.Stop->isEnabled());
  // A refused stop shows the engine's refusal and asks for the status again.
  s.engine.Answer("STOP_CPROXY_SERVER", "STOP_CPROXY_SERVER", {{"result", "FALSE"}});
  s.engine.Received.clear();
  QTest::mouseClick(frame->StatusPage->Http.Stop, Qt::LeftButton);
  QCOMPARE(s.seam.Boxes.back().Text, std::string(kRefusedText));
  // The order matters: the status is asked for after the refused stop, so the page shows what the
  // engine really does.
  QCOMPARE(s.engine.Received, (std::vector<std::string>{"STOP_CPROXY_SERVER", "GET_CPROXY_STATUS"}));
  // The status still says running, so Stop stays available for another try.
  QVERIFY(frame->StatusPage->Http.Stop->isEnabled());
}

// ---- Against the real engine ---------------------------------------------------------------

class RealEngineTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void loginOverHttpAndHttps();
  void wrongPasswordEndsTheProgram();
  void startStopRestartRemove();
  void engineRestartedThenGone();
  void loginByIPv6Address();
};

// Logs in over plain HTTP first, then over HTTPS with a certificate that differs from the stored
// one, once declined and once accepted.
void RealEngineTest::loginOverHttpAndHttps() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  QVERIFY(engine.Start());
  {
    TLoginForm login;
    login.show();
    Grab(&login, "login");
    LogIn(login, "127.0.0.1", engine.Engine.AdminPort, "");
    QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
    QTabWidget* pages = login.MainForm()->Pages();
    QCOMPARE(pages->count(), 6);
    QCOMPARE(pages->tabText(5), QString("RProxy: Shop"));
    ProxyFrameCommon* frame = Frame(login.MainForm(), 5);
    // isVisibleTo asks whether the image would show if the frame did, so the result does not
    // depend on the window's own state.
    QTRY_VERIFY(frame->StatusPage->Http.GreenImage->isVisibleTo(frame));
    QVERIFY(!frame->StatusPage->Https.GreenImage->isVisibleTo(frame));
    QCOMPARE(frame->StatusPage->Https.ElapsedLabel->text(), QString("Elapsed: -"));
    QCOMPARE(frame->StatusPage->ClientCountLabel->text(), QString("No user"));
    Grab(login.MainForm(), "main");
    // Selecting a node in the tree has to open the page with the same index, here 5.
    login.MainForm()->Tree()->setCurrentItem(frame->RootNode()->child(5));
    QTRY_COMPARE(frame->PageControlHTTP->currentIndex(), 5);
    Grab(login.MainForm(), "main-firewall");
    login.MainForm()->FileCloseMenuClick();
    QTRY_VERIFY(login.MainForm() == nullptr);
  }
  // HTTPS: a certificate other than the one accepted before is named with both fingerprints;
  // declined, the refusal is said and the session ends before any command.
  PinHostCertificate("localhost", "00:11");
  {
    TLoginForm login;
    QSignalSpy finished(&login, &TLoginForm::Finished);
    // The plain port is 0, so a session can come about only over the secure port.
    LogIn(login, "localhost", 0, "", true, engine.Engine.SecurePort);
    QTRY_COMPARE(finished.count(), 1);
    // The first box is the question about the changed certificate, the second says that it was
    // refused.
    QCOMPARE(seam.Boxes.size(), size_t{2});
    QVERIFY(seam.Boxes[0].Text.find("00:11") != std::string::npos);
    QVERIFY(seam.Boxes[0].Text.find("has changed") != std::string::npos);
    QVERIFY2(seam.Boxes[1].Text.find("certificate of the remote admin server at https://localhost:" +
                                     std::to_string(engine.Engine.SecurePort) + " was refused") !=
                 std::string::npos,
             seam.Boxes[1].Text.c_str());
    // A refused certificate must not read like a network fault, so the usual wording for those may
    // not appear.
    QVERIFY(seam.Boxes[1].Text.find("unreachable") == std::string::npos);
    QVERIFY(seam.Boxes[1].Text.find("Socket error") == std::string::npos);
    // Declining leaves the earlier fingerprint in place, so the next login asks again.
    QCOMPARE(PinnedHostCertificate("localhost"), std::string("00:11"));
  }
  // Accepted, it is pinned for the host and the console logs in.
  seam.Boxes.clear();
  seam.Answers = {true};
  TLoginForm login;
  LogIn(login, "localhost", 0, "", true, engine.Engine.SecurePort);
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  QCOMPARE(login.MainForm()->Pages()->count(), 6);
  // Accepting the certificate leads to one INITIALIZE and not to a second login.
  QCOMPARE(Count(login.Client().sentTypes, "INITIALIZE"), 1);
  QVERIFY(seam.Boxes.size() == 1 && seam.Boxes[0].Text.find("SHA-256") != std::string::npos);
  const std::string pinned = PinnedHostCertificate("localhost");
  // A SHA-256 fingerprint has 32 bytes: 64 hex digits and 31 colons between the pairs make 95
  // characters.
  QVERIFY(pinned.size() == 95 && pinned != "00:11");
  login.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
  QVERIFY(config.ReadIni().find("Certificate SHA256=") != std::string::npos);
}

void RealEngineTest::wrongPasswordEndsTheProgram() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  QVERIFY(engine.Start());
  // The password is set by a direct command before the console logs in, so the login below is the
  // first to meet it.
  QCOMPARE(Field(engine.Command("CHANGE_ADMIN_PASSWORD", "<adminPassword>secret</adminPassword>"),
                 "result"),
           std::string("true"));
  TLoginForm login;
  QSignalSpy finished(&login, &TLoginForm::Finished);
  LogIn(login, "127.0.0.1", engine.Engine.AdminPort, "wrong");
  QTRY_COMPARE(finished.count(), 1);
  // One box and no second message: the session ends on the first refusal.
  QCOMPARE(seam.Boxes.size(), size_t{1});
  QCOMPARE(seam.Boxes[0].Text,
           std::string("Error in response from server: Authentication Error: wrong password!"));
}

void RealEngineTest::startStopRestartRemove() {
  ScratchConfig config;
  RecordingSeam seam;
  // Shop is not running at the start, and Blog is a second listener that must outlive the removal
  // of Shop.
  ShopEngine engine(false, "Blog");
  QVERIFY(engine.Start());
  TLoginForm login;
  LogIn(login, "127.0.0.1", engine.Engine.AdminPort, "");
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  TMainForm* main = login.MainForm();
  int shopTab = -1;
  // Searches from index 5, past the fixed pages, so the test does not depend on the order in which
  // the engine lists the two listeners.
  for (int i = 5; i < main->Pages()->count(); ++i) {
    if (main->Pages()->tabText(i) == "RProxy: Shop") shopTab = i;
  }
  QVERIFY(shopTab >= 5);
  main->Pages()->setCurrentIndex(shopTab);
  ProxyFrameCommon* frame = Frame(main, shopTab);
  ListenerControls& http = frame->StatusPage->Http;
  QTRY_VERIFY(http.RedImage->isVisibleTo(frame));
  QVERIFY(http.Start->isEnabled() && !http.Stop->isEnabled() && http.Restart->isEnabled());
  QCOMPARE(http.ElapsedLabel->text(), QString("Elapsed: -"));
  // "000" stands here for no answer from the port at all, as opposed to any HTTP status.
  QCOMPARE(SiteStatus(engine.SitePort), std::string("000"));

  // Start asks the engine, then restarts; no question.
  std::vector<std::string>& sent = login.Client().sentTypes;
  sent.clear();
  QTest::mouseClick(http.Start, Qt::LeftButton);
  QTRY_VERIFY(http.GreenImage->isVisibleTo(frame));
  // The first question finds out whether the listener is active, the restart starts it, and the
  // second question reads the result that the page shows.
  QCOMPARE(sent, (std::vector<std::string>{"RPROXY_SERVER_ACTIVE", "RESTART_RPROXY_SERVER",
                                           "RPROXY_SERVER_ACTIVE"}));
  QVERIFY(seam.Boxes.empty());
  QVERIFY(SiteStatus(engine.SitePort) != "000");

  // Also frees the port, which the next step needs for a socket of its own.
  QTest::mouseClick(http.Stop, Qt::LeftButton);
  QVERIFY(http.RedImage->isVisibleTo(frame) && !http.Stop->isEnabled());
  QCOMPARE(SiteStatus(engine.SitePort), std::string("000"));

  // A port held by another socket: the stopped look and the port message.
  {
    QTcpServer squatter;
    // The socket holds the port for the length of this block, so the restart cannot bind to it.
    QVERIFY(squatter.listen(QHostAddress::LocalHost, static_cast<quint16>(engine.SitePort)));
    QTest::mouseClick(http.Restart, Qt::LeftButton);
    QTRY_VERIFY(!seam.Boxes.empty());
    QVERIFY(http.RedImage->isVisibleTo(frame));
    QCOMPARE(seam.Boxes.back().Kind, std::string("information"));
    // rfind with position 0 tests that the text begins with the message; what follows it is left
    // open.
    QVERIFY(seam.Boxes.back().Text.rfind("ZvProxy could not listen on HTTP port.", 0) == 0);
  }

  // Remove: No sends nothing; Yes drops the tab and the engine forgets the listener.
  const int tabs = main->Pages()->count();
  sent.clear();
  seam.Answers = {false};
  QTest::mouseClick(frame->StatusPage->DeleteServerButton, Qt::LeftButton);
  // The question comes before any command, so answering No leaves the engine untouched.
  QVERIFY(sent.empty());
  seam.Answers = {true};
  QTest::mouseClick(frame->StatusPage->DeleteServerButton, Qt::LeftButton);
  QTRY_COMPARE(main->Pages()->count(), tabs - 1);
  for (int i = 5; i < main->Pages()->count(); ++i) QVERIFY(main->Pages()->tabText(i) != "RProxy: Shop");
  // Asks the engine itself, since a tab that is gone would not prove that the listener was removed
  // there.
  const std::string names = Field(engine.Command("INITIALIZE"), "rproxyServerNameList");
  QVERIFY2(names.find("Shop") == std::string::npos, names.c_str());
  QVERIFY(names.find("Blog") != std::string::npos);
  main->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

// The engine restarted between two refreshes is reached again; an engine that is gone ends the
// session with one box.
void RealEngineTest::engineRestartedThenGone() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  QVERIFY(engine.Start());
  TLoginForm login;
  QSignalSpy finished(&login, &TLoginForm::Finished);
  LogIn(login, "127.0.0.1", engine.Engine.AdminPort, "");
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  TMainForm* main = login.MainForm();
  ProxyFrameCommon* frame = Frame(main, 5);
  QTRY_VERIFY(frame->StatusPage->Http.GreenImage->isVisibleTo(frame));
  std::vector<std::string>& sent = login.Client().sentTypes;

  // The console's connection is cut without its knowledge; the next tick must connect again by
  // itself, without a box and in the same window.
  QVERIFY(engine.Engine.Stop());
  QVERIFY(engine.Start());
  sent.clear();
  main->TimerTimer();
  QVERIFY(!sent.empty());
  QVERIFY2(seam.Boxes.empty(), seam.Boxes.empty() ? "" : seam.Boxes[0].Text.c_str());
  QCOMPARE(login.MainForm(), main);
  QVERIFY(frame->StatusPage->Http.GreenImage->isVisibleTo(frame));

  QVERIFY(engine.Engine.Stop());
  // Now nobody listens any more. However the tick fails, the user must see one box and not one for
  // each request.
  main->TimerTimer();
  QTRY_COMPARE(finished.count(), 1);
  QTRY_VERIFY(login.MainForm() == nullptr);
  QCOMPARE(seam.Boxes.size(), size_t{1});
  QVERIFY2(seam.Boxes[0].Text.find("is unreachable!") != std::string::npos, seam.Boxes[0].Text.c_str());
}

// An engine whose administration server listens on an IPv6 address is reached by that address.
void RealEngineTest::loginByIPv6Address() {
  {
    // Only finds out whether the machine has an IPv6 loopback; the probe's port is released at the
    // end of the block. Without one the test is skipped and not failed.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) QSKIP("no IPv6 loopback here");
  }
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  const std::string ini = engine.Engine.Home() + "/ZV.ini";
  std::string text = ReadFile(ini);
  // Replaces exactly the 12 characters of the search text. If the file did not hold them, find
  // would return npos and replace would throw.
  text.replace(text.find("IP=127.0.0.1"), 12, "IP=::1");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the engine starts and reads it.
  std::ofstream(ini, std::ios::trunc) << text;
  QVERIFY(engine.Engine.Start());
  TLoginForm login;
  LogIn(login, "::1", engine.Engine.AdminPort, "");
  QTRY_VERIFY2(login.MainForm() != nullptr && !login.MainForm()->startingUp,
               seam.Boxes.empty() ? "" : seam.Boxes[0].Text.c_str());
  QCOMPARE(login.MainForm()->Pages()->tabText(5), QString("RProxy: Shop"));
  // An IPv6 address stands in brackets in a URL, as its own colons could not be told from the one
  // before the port.
  QCOMPARE(login.Client().Url(), "http://[::1]:" + std::to_string(engine.Engine.AdminPort));
  login.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

// The three test objects are created before RunConsoleTests gets the program's arguments. They
// therefore must not create widgets in their constructors; each test makes its own.
int main(int argc, char** argv) {
  SettingsAndHelpersTest settings;
  FakeEngineTest fake;
  RealEngineTest real;
  return RunConsoleTests(argc, argv, {&settings, &fake, &real});
}

#include "console1_test.moc"
