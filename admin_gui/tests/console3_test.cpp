// Console 3: publishing a reverse-proxy site from the console: the Options pages, the Web
// Servers page and its dialogs, the URL Rules page with its country and assignment dialogs, and
// the publishing wizard; against a real engine with Python back ends (curl proves each step)
// and the fake engine for what the engine does not answer.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <functional>

#include "admin_gui/proxy_pages/access_lists.h"
#include "admin_gui/client/admin_client.h"
#include "admin_gui/client/site_entries.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/proxy_pages/log_page.h"
#include "admin_gui/proxy_pages/options_page.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/proxy_pages/server_dialogs.h"
#include "admin_gui/proxy_pages/servers_page.h"
#include "admin_gui/proxy_pages/url_rules_page.h"
#include "admin_gui/proxy_pages/wizard.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "admin_gui/tests/site_session.h"
#include "platform/vcl/string_list.h"
#include "tests/e2e/engine_fixture.h"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;

namespace {

// Confirms the next back-end server dialog with this URL.
void AnswerServer(const QString& url) {
  // OnDialog only arms the answer, so this must be called before the click that opens the dialog.
  // The URL is captured by value because the handler runs after this helper has returned.
  OnDialog<TServerIPEditForm>([url](TServerIPEditForm* d) {
    d->URLEdit->setText(url);
    Click(d->OkBitBtn);
  });
}

// Ticks these names in the next assignment dialog and confirms it.
void AnswerAssignment(const QStringList& names) {
  // Armed before the click, like AnswerServer. It only ticks: boxes already ticked stay ticked,
  // and a name that is not on offer is passed over without an error, so the result has to be
  // checked afterwards, through the engine or a request.
  OnDialog<TServerIPAddForm>([names](TServerIPAddForm* d) {
    for (int i = 0; i < d->URLCheckBoxList->count(); ++i) {
      if (names.contains(d->URLCheckBoxList->item(i)->text())) {
        d->URLCheckBoxList->item(i)->setCheckState(Qt::Checked);
      }
    }
    Click(d->OkBitBtn);
  });
}

// Returns the texts in display order, so comparing two results also compares the order of the
// rules or countries.
QStringList Items(const QListWidget* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

void SelectRule(TURLRulesPage* page, const QString& rule) {
  // The match is exact, so a clone has to be asked for with its number, such as "*://b.test/ [2]".
  // If nothing matches, QVERIFY2 records the failure and leaves this helper only; the calling test
  // goes on.
  const QList<QListWidgetItem*> found = page->URLsListBox->findItems(rule, Qt::MatchExactly);
  QVERIFY2(!found.isEmpty(), qPrintable(rule));
  page->URLsListBox->setCurrentItem(found.first());
  // The click handler is called by hand, because setting the current item in code is not a mouse
  // click.
  page->URLsListBoxClick();
}

// Adds a rule through "&Add" and gives it these servers.
void AddRuleWithServers(TURLRulesPage* page, const QString& typed, const QString& rule,
                        const QStringList& servers) {
  // The name answer is armed before "&Add" opens its dialog. The new rule is then selected, since
  // the assignment button works on the selected rule. The typed text and the rule differ where the
  // page completes the name: "b.test/" is listed as "*://b.test/".
  AnswerName(typed);
  Click(page->findChild<QPushButton*>("AddURLBitBtn"));
  SelectRule(page, rule);
  AnswerAssignment(servers);
  Click(page->findChild<QPushButton*>("EditAssignedIPsBitBtn"));
}

}  // namespace

// ---- Texts, dialogs and lists without an engine ------------------------------------------

class SiteTextsTest : public QObject {
  Q_OBJECT
 private slots:
  void ruleNamesTypedIntoTheBoxes();
  void serverEntriesAndOptionsText();
  void routedServerDialog();
  void redirectDialog();
  void countryDialog();
  void listsSortByValue();
  void wizardTextsShowWhole();
};

// Runs one table through the three name checks. A case expects a name to send, a message, or
// neither: "*://" alone and an edit that changes nothing end silently.
void SiteTextsTest::ruleNamesTypedIntoTheBoxes() {
  // These are only the starts of the messages. The cases append what follows, which differs by
  // check: adding a rule speaks of the "Options tabsheet", editing one only of "Options".
  const std::string port =
      "URL Rules cannot contain port! Ports for all the incoming connections are defined in ";
  const std::string numeric = "URL Rules cannot contain numeric IPs!\r\n\r\nYou can specify the listening IP from ";
  const std::string scheme =
      "Only protocols HTTP (as http://), HTTPS (as ssl://) and ANY (of the two, as *://) are supported.";
  enum Kind { Add, Regex, Edit };
  const struct {
    Kind How;
    // Used by the Edit cases alone. "*://portal [2]" edited to "*://portal" counts as a change and
    // is sent, while " *://portal " against "*://portal" is the same name once the blanks are
    // trimmed.
    const char* Current;
    const char* Typed;
    // The complete name expected back from the check; empty when nothing may be sent.
    std::string Sent;
    std::string Message;  // the start of the message
  } Cases[] = {
      {Add, "", "portal/shop", "*://portal/shop", ""},
      {Add, "", "https://portal", "ssl://portal", ""},
      {Add, "", "HTTP://portal", "", scheme},
      {Add, "", "ftp://portal", "", port + "Options tabsheet."},
      {Add, "", "*://portal:8080/", "", port + "Options tabsheet."},
      {Add, "", "*://10.0.0.1/", "", numeric + "Options tabsheet and"},
      {Add, "", "*://10.0.0.1.example.com/", "*://10.0.0.1.example.com/", ""},
      {Add, "", "*://", "", ""},
      {Add, "", "http://", "", ""},
      {Add, "", "", "", ""},
      {Add, "", "a b", "", "URL Rules cannot contain the space character!"},
      {Regex, "", "/^/shop/.*", "/^/shop/.*", ""},
      {Regex, "", "shop/.*", "", "Regex URL Rules must start with / (slash)."},
      {Regex, "", "/", "", ""},
      {Edit, "*://portal [2]", "*://portal", "*://portal", ""},
      {Edit, "*://portal", " *://portal ", "", ""},
      {Edit, "*://a", "portal:81", "", port + "Options."},
      {Edit, "*://a", "10.0.0.1/x", "", numeric + "Options and"},
      {Edit, "*://a", "HTTPS://portal", "", "Use \"ssl://\" instead of \"https://\"."},
      {Edit, "*://a", "ftp://portal", "", scheme},
      {Edit, "*://a", "portal/x", "*://portal/x", ""},
      {Edit, "*://a", "/^/x", "/^/x", ""},
  };
  for (const auto& c : Cases) {
    const RuleNameCheck check = c.How == Add     ? CheckNewRuleName(c.Typed)
                                : c.How == Regex ? CheckRegexRuleName(c.Typed)
                                                 : CheckEditedRuleName(c.Current, c.Typed);
    QVERIFY2(check.Name == c.Sent, c.Typed);
    // rfind with position 0 tests for a prefix. An empty prefix matches any message, so the two
    // emptiness flags are compared as well; without that, a case expecting silence would pass with
    // an unexpected message.
    QVERIFY2(check.Message.rfind(c.Message, 0) == 0 && check.Message.empty() == c.Message.empty(), c.Typed);
  }
  // The number in brackets goes together with the blank before it. A lone "]" without its opening
  // part is no suffix, so " ab] " only loses its outer blanks.
  QCOMPARE(StripRuleNameSuffix("*://portal/shop [12]"), std::string("*://portal/shop"));
  QCOMPARE(StripRuleNameSuffix(" ab] "), std::string("ab]"));
}

void SiteTextsTest::serverEntriesAndOptionsText() {
  // Defaults: a port from the TLS field, a ping URL from the address, ping texts.
  RouteServer s = ParseRouteServerEntry("10.0.0.5:/app*70*-1*300*2*1*Yes*");
  QCOMPARE(s.Port, std::string("443"));
  QCOMPARE(s.Path, std::string("/app"));
  // The ping field holds a number or a marker: -1 reads as "N/A" and, in the next entry, -2 as
  // "Untested".
  QCOMPARE(s.Ping, std::string("N/A"));
  QCOMPARE(s.PingURL, std::string("https://10.0.0.5:443/app"));
  QCOMPARE(RouteServerName(s), std::string("ssl://10.0.0.5:443/app"));
  // Fields that are not numbers fall back to defaults: "x" gives capacity 50 and "y" gives 128
  // connections. Writing the entry back therefore yields the defaults and the word "Untested", not
  // the text that was read.
  s = ParseRouteServerEntry("h:8080/*x*-2*y*0*0*No*http://h:8080/ping");
  QCOMPARE(s.Capacity, 50);
  QCOMPARE(s.MaxConnections, 128);
  QCOMPARE(s.Ping, std::string("Untested"));
  QCOMPARE(RouteServerEntry(s), std::string("h:8080/*50*Untested*128*0*0*No*http://h:8080/ping"));
  // A new redirection server as the Web Servers page sends it.
  RedirServer r;
  // Only the host and the ping URL are set. Port 80, capacity 50, "Untested", the two "No" flags
  // and code 301 come from the type's defaults, and the failures field stays empty, hence the star
  // at the end.
  r.Host = "10.0.0.9";
  r.PingURL = "http://10.0.0.9/";
  QCOMPARE(RedirServerEntry(r), std::string("10.0.0.9:80/*50*Untested*No*No*301*http://10.0.0.9/*"));
  r = ParseRedirServerEntry("t:8443/x*10*12*Yes*Yes*399*https://t/p*4");
  QCOMPARE(RedirServerName(r), std::string("rdssl://t:8443/x"));
  QCOMPARE(r.Code, std::string("399"));
  QCOMPARE(r.Failures, std::string("4"));
  // The options text: a new TLS server with a client certificate, nothing else.
  ConnectionOptions options;
  // The fifth field is empty and is replaced by the default bundle name, which is then also
  // written back. Whatever follows the thirteenth field is kept as one piece, stars included, so
  // "rest*more" survives loading and saving.
  options.LoadFromText("Yes*a*b*1**1*s*1080*1*1*HTTP/1.1*p*3128*rest*more");
  QCOMPARE(options.CAFile, std::string("TrustedCABundle.pem"));
  QCOMPARE(options.SocksLevel, 1);
  QCOMPARE(options.ExtraText, std::string("rest*more"));
  QCOMPARE(options.SettingsText(), std::string("Yes*a*b*1*TrustedCABundle.pem*1*s*1080*1*1*HTTP/1.1*p*3128*rest*more"));
}

void SiteTextsTest::routedServerDialog() {
  // Records the message boxes for the checks below. It is created before the dialogs and so
  // outlives them.
  RecordingSeam seam;
  {
    // New server: "http://" in both fields; an empty URL is refused and the dialog stays.
    RouteServer server;
    // An empty host is what makes the dialog start as for a new server.
    server.Host.clear();
    ConnectionOptions options;
    TServerIPEditForm dialog(nullptr, server, options);
    dialog.show();
    QCOMPARE(dialog.URLEdit->text(), QString("http://"));
    QCOMPARE(dialog.PingEdit->text(), QString("http://"));
    QCOMPARE(dialog.URLEdit->cursorPosition(), 7);
    dialog.URLEdit->clear();
    Click(dialog.OkBitBtn);
    QVERIFY(dialog.isVisible());
    QCOMPARE(seam.Boxes.back().Text, std::string("You must enter a valid IP address!"));
    // TLS with a certificate and key, capacity 150: the example text byte for byte.
    dialog.URLEdit->setText("https://backend.test");
    // 150 is not taken: the saved capacity is checked to be 50 further down.
    dialog.CapacityLabeledEdit->setText("150");
    dialog.CertFileEdit->setText("c.pem");
    dialog.PrivateKeyFileEdit->setText("k.pem");
    // SOCKS switched off keeps its texts (saved with the flag off).
    Click(dialog.SocksEnabledCheckBox);
    QVERIFY(dialog.SocksPortEdit->isEnabled());
    // Typed key by key, so that each character meets the box's limits: the "x" is dropped, 1 to 5
    // fill the five places and the 6 no longer fits, which leaves "12345".
    QTest::keyClicks(dialog.SocksPortEdit, "1x23456");
    QCOMPARE(dialog.SocksPortEdit->text(), QString("12345"));
    Click(dialog.SocksEnabledCheckBox);
    QVERIFY(!dialog.SocksPortEdit->isEnabled());
    Click(dialog.OkBitBtn);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // The dialog writes into the server and options objects it was given, so the results are read
    // from these locals after OK.
    QCOMPARE(server.Capacity, 50);
    QCOMPARE(server.Port, std::string("443"));
    QCOMPARE(server.Path, std::string());
    QCOMPARE(server.PingURL, std::string("https://backend.test"));
    QCOMPARE(options.SocksPort, std::string("12345"));
    // The port text was saved although SOCKS is off. It is cleared here because the expected text
    // below has an empty SOCKS port field.
    options.SocksPort.clear();
    QCOMPARE(options.SettingsText(), std::string("Yes*c.pem*k.pem*0**0***0*0*HTTP/1.1***"));
  }
  {
    // A server on its scheme's default port shows no port; another port shows it.
    const struct { bool Ssl; const char* Port; const char* Url; } Cases[] = {
        {true, "443", "https://h/app"}, {false, "443", "http://h:443/app"}, {false, "80", "http://h/app"}};
    for (const auto& c : Cases) {
      RouteServer server;
      server.Host = "h";
      server.Port = c.Port;
      server.Path = "/app";
      ConnectionOptions options;
      options.UseSsl = c.Ssl;
      TServerIPEditForm dialog(nullptr, server, options);
      QCOMPARE(dialog.URLEdit->text(), QString(c.Url));
    }
  }
}

// Loads a server with a code the dialog has no button for and a capacity out of the ordinary, then
// saves it: the code becomes the preselected 307, while the untouched capacity of 250 passes
// through unchanged.
void SiteTextsTest::redirectDialog() {
  RecordingSeam seam;
  RedirServer server;
  server.Host = "t";
  server.Code = "399";
  server.Capacity = 250;
  TServerRedirectURLForm dialog(nullptr, server);
  QVERIFY(dialog.RadioButton307->isChecked());
  QCOMPARE(dialog.URLLabeledEdit->text(), QString("http://t/"));
  dialog.URLLabeledEdit->clear();
  Click(dialog.OkBitBtn);
  QCOMPARE(seam.Boxes.back().Text, std::string("You must enter a valid URL!"));
  // A QDialog also reports Rejected before it is answered, so this shows that the OK click with an
  // empty URL did not accept the dialog.
  QCOMPARE(dialog.result(), int(QDialog::Rejected));
  dialog.URLLabeledEdit->setText("https://t/x");
  Click(dialog.OkBitBtn);
  QCOMPARE(server.Code, std::string("307"));
  QCOMPARE(server.Capacity, 250);
  QVERIFY(server.Ssl);
  QCOMPARE(server.Port, std::string("443"));
}

void SiteTextsTest::countryDialog() {
  // The positions matter: index 0 is "LAN Subnet", which ruleSwitchesAndCountries picks by number,
  // and the two separators stand at 1 and 9, so the countries begin at 10.
  const QStringList& choices = CountryChoices();
  QCOMPARE(choices[0], QString("LAN Subnet"));
  QCOMPARE(choices[1], QString("-----"));
  QCOMPARE(choices[9], QString("-----"));
  // The countries after the ten fixed choices in the lists' alphabetical order.
  QVERIFY(choices.size() > 200);
  // Compared with TextLess, the lists' own order, and not with QString's.
  QVERIFY(std::is_sorted(choices.begin() + 10, choices.end(), [](const QString& a, const QString& b) {
    return TextLess(a.toStdString(), b.toStdString());
  }));
  TCountryRestrictionSettingsForm dialog(nullptr, "*://a/", "Shop");
  QCOMPARE(dialog.windowTitle(), QString("Country Restriction for the URL Rule: *://a/"));
  const auto add = [&dialog](const QString& choice) {
    dialog.CountryFilterComboBox->setCurrentText(choice);
    Click(dialog.findChild<QPushButton*>("AddCountryButton"));
  };
  add("Europe");
  // "Europe" is spread into its countries. The count is kept as the base: adding France, which is
  // among them, Europe a second time and a separator must leave it unchanged.
  const int europe = dialog.CountryListBox->count();
  QVERIFY(europe > 30);
  add("France");
  add("Europe");
  dialog.CountryFilterComboBox->setCurrentIndex(1);  // "-----"
  Click(dialog.findChild<QPushButton*>("AddCountryButton"));
  QCOMPARE(dialog.CountryListBox->count(), europe);
  add("Japan");
  const QStringList items = Items(dialog.CountryListBox);
  QCOMPARE(items.count("France"), 1);
  QStringList sorted = items;
  // Japan was added last, so equality with a sorted copy shows that the list puts new entries in
  // their place instead of appending them.
  sorted.sort();
  QCOMPARE(items, sorted);
}

// Every text of every wizard page is shown whole inside the dialog, in the platform's font and
// in a larger one (the dialog then grows past its 520 x 352).
void SiteTextsTest::wizardTextsShowWhole() {
  // The font is set for the whole application, so the platform's own is kept to scale from and to
  // put back after each round.
  const QFont platformFont = QApplication::font();
  for (const double scale : {1.0, 1.6}) {
    QFont font = platformFont;
    // A font defined in pixels reports a point size of -1; its pixel size is scaled instead.
    if (platformFont.pointSizeF() > 0) {
      font.setPointSizeF(platformFont.pointSizeF() * scale);
    } else {
      font.setPixelSize(static_cast<int>(platformFont.pixelSize() * scale));
    }
    QApplication::setFont(font);
    // Declared outside the inner block because the wizard is destroyed at its end, before the font
    // is put back, while the size is still needed for the last check.
    QSize size;
    {
      TWebSitePublishingWizardForm wizard(nullptr, "Shop");
      wizard.show();
      // Sizes and positions are only settled once the window is on screen, so nothing is measured
      // earlier.
      QVERIFY(QTest::qWaitForWindowExposed(&wizard));
      size = wizard.size();
      QVERIFY(size.width() >= 520 && size.height() >= 352);
      for (int step = 0; step <= TWebSitePublishingWizardForm::kLastStep; ++step) {
        QCOMPARE(wizard.Step(), step);
        int texts = 0;
        for (QWidget* control : wizard.findChildren<QWidget*>()) {
          // The search returns the controls of the other steps too; hidden ones are skipped, since
          // each step is measured while it is shown.
          if (!control->isVisible()) continue;
          const QString what = QString("step %1 at %2: ").arg(step).arg(scale) +
                               (qobject_cast<QLabel*>(control) != nullptr ? qobject_cast<QLabel*>(control)->text()
                                                                          : control->objectName());
          // A control's position is relative to its parent, so it is converted to dialog
          // coordinates before it is compared with the dialog's rectangle.
          const QRect inDialog(control->mapTo(&wizard, QPoint(0, 0)), control->size());
          QVERIFY2(wizard.rect().contains(inDialog), qPrintable(what));
          if (auto* label = qobject_cast<QLabel*>(control)) {
            ++texts;
            // A wrapped label has no single right size: its height must suffice for the width it
            // was given, and the width must reach the minimum hint. A label without wrapping must
            // have its full size hint both ways.
            const bool whole = label->wordWrap()
                                   ? label->height() >= label->heightForWidth(label->width()) &&
                                         label->width() >= label->minimumSizeHint().width()
                                   : label->width() >= label->sizeHint().width() &&
                                         label->height() >= label->sizeHint().height();
            QVERIFY2(whole, qPrintable(what));
          } else if (qobject_cast<QAbstractButton*>(control) != nullptr) {
            QVERIFY2(control->width() >= control->sizeHint().width() &&
                         control->height() >= control->sizeHint().height(),
                     qPrintable(what));
          }
        }
        // Guards the loop itself: without visible labels it would pass having checked nothing.
        QVERIFY(texts >= 4);
        // Next is not clicked on the last step, where the button reads "Exit" and leaves the
        // wizard.
        if (step < TWebSitePublishingWizardForm::kLastStep) Click(wizard.NextBitBtn);
      }
    }
    QApplication::setFont(platformFont);
    // At 1.6 times the font the dialog must have grown in height; staying at 352 would mean that
    // it does not follow its texts.
    if (scale > 1) QVERIFY(size.height() > 352);
  }
}

void SiteTextsTest::listsSortByValue() {
  // The number list names columns counted from one: 2, 5, 7, 8 and 9 are port, capacity, the two
  // connection counts and failures. Ping, the sixth, is left out, as it can hold a word such as
  // "Untested".
  ServerListView list("ServersListView",
                      {"IP", "Port", "SSL", "Path", "Capacity", "Ping (ms)", "Max Connections",
                       "Current Connections", "Failures"},
                      {2, 5, 7, 8, 9}, 9);
  for (const auto& [host, port, failures] : {std::tuple{"b", "10", "3"}, std::tuple{"a", "9", "3"},
                                              std::tuple{"c", "10", "1"}}) {
    list.addTopLevelItem(new QTreeWidgetItem(QStringList{host, port, "No", "/", "50", "Untested", "1", "0", failures}));
  }
  const auto hosts = [&list] {
    QString order;
    for (int i = 0; i < list.topLevelItemCount(); ++i) order += list.topLevelItem(i)->text(0);
    return order;
  };
  // ColumnClick counts from zero, so 1 is the port. As numbers, 9 comes before 10 and gives "abc";
  // as text, "10" would come first and give "bca".
  list.ColumnClick(1);  // port ascending, ties by host
  QCOMPARE(hosts(), QString("abc"));
  list.ColumnClick(1);  // descending
  // The second click turns the whole order round, ties included: c and b share port 10 and now
  // stand as c, b.
  QCOMPARE(hosts(), QString("cba"));
  list.ColumnClick(8);  // failures ascending
  // c has one failure, a and b have three each, and that tie is settled by host.
  QCOMPARE(hosts(), QString("cab"));
  // Failures is column 9 counted from one; after its ascending click Tag holds the negative of
  // that number.
  QCOMPARE(list.Tag, -9);
}

// ---- Against the fake engine -------------------------------------------------------------

class SiteFakeTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt runs init before each test function, so each one starts with this wait setting.
  void init() { ShortWaits(); }
  void optionsPages();
  void defaultRuleMovedLast();
};

void SiteFakeTest::optionsPages() {
  FakeSite site;
  site.engine.Answer("GET_RPROXY_OPTIONS", "GET_RPROXY_OPTIONS",
                     {{"connectionLimit", "0"}, {"listeningPort", "8081"}, {"URLTranslate", "false"},
                      {"translateContent", "true"}, {"XClientCountryMode", "7"}});
  // The answers are set up before the frame is opened and the page shown, because the page asks
  // for its options when it is shown.
  site.engine.Answer("SET_RPROXY_SERVER_OPTIONS", "SET_RPROXY_SERVER_OPTIONS", {{"result", "true"}});
  site.engine.Answer("RPROXY_SERVER_ACTIVE", "RPROXY_SERVER_ACTIVE",
                     {{"serverRunning", "true"}, {"secureServerRunning", "true"}});
  ProxyFrameCommon* reverse = site.FrameNamed("RProxy: R");
  QVERIFY(reverse != nullptr);
  auto* page = reverse->PageControlHTTP->findChild<TOptionsPage*>("TabSheetOptionsHTTP");
  // Making the page current loads it; the checks that follow read the loaded values without any
  // further wait.
  reverse->PageControlHTTP->setCurrentWidget(page);
  // A loaded limit of 0 shows the track bar's lowest position; an unknown index the first item.
  QCOMPARE(page->MaximumConnectionsEdit->text(), QString("1"));
  QCOMPARE(page->findChild<QComboBox*>("XClientCountryComboBox")->currentIndex(), 0);
  // URLTranslate was loaded as false, which locks the dependent box but leaves its tick as loaded.
  // The save below must still send translateContent as true, so a locked box does not lose its
  // setting.
  QVERIFY(!page->TranslateContentCheckBox->isEnabled());
  QVERIFY(page->TranslateContentCheckBox->isChecked());
  // 9999 typed: four digits pass, key up caps at 4800 and moves the track bar.
  page->MaximumConnectionsEdit->clear();
  // Key clicks are needed because the cap works on key release. The fourth 9 makes 9999, which
  // becomes 4800; the fifth finds the four places full and changes nothing.
  QTest::keyClicks(page->MaximumConnectionsEdit, "99999");
  QCOMPARE(page->MaximumConnectionsEdit->text(), QString("4800"));
  QCOMPARE(page->HTTPMaxConnectionsTrackBar->value(), 4800);
  page->HTTPMaxConnectionsTrackBar->setValue(12);
  QCOMPARE(page->MaximumConnectionsEdit->text(), QString("12"));
  // Both listeners running: asked twice; No to both restarts nothing.
  site.seam.Answers = {false, false};
  Click(page->ApplyAndSaveServerSettingsButton);
  QCOMPARE(site.seam.Boxes.size(), size_t{2});
  QCOMPARE(site.seam.Boxes[0].Caption, std::string("Really restart HTTP port?"));
  QCOMPARE(site.seam.Boxes[1].Caption, std::string("Really restart SSL port?"));
  QVERIFY(!Has(site.engine.Received, "RESTART_RPROXY_SERVER"));
  const std::string sent = site.LastBody("SET_RPROXY_SERVER_OPTIONS");
  // The 12 was set through the track bar, so this also shows that the saved value follows it. The
  // options are sent even though both restarts are declined.
  QVERIFY2(sent.find("<connectionLimit>12</connectionLimit>") != std::string::npos, sent.c_str());
  QVERIFY(sent.find("<translateContent>true</translateContent>") != std::string::npos);

  // The content proxy sends the two cache fields empty and restarts after Yes.
  site.engine.Answer("GET_CPROXY_OPTIONS", "GET_CPROXY_OPTIONS",
                     {{"connectionLimit", "6000"}, {"cacheExceptionsExtensions", "gif"}, {"serveStaleCache", "true"}});
  site.engine.Answer("SET_CPROXY_SERVER_OPTIONS", "SET_CPROXY_SERVER_OPTIONS", {{"result", "true"}});
  // Only one listener is reported as running, so there is one question and a single answer is
  // prepared.
  site.engine.Answer("CPROXY_SERVER_ACTIVE", "CPROXY_SERVER_ACTIVE", {{"serverRunning", "true"}});
  site.engine.Answer("RESTART_CPROXY_SERVER", "RESTART_CPROXY_SERVER", {{"result", "true"}});
  ProxyFrameCommon* content = site.FrameNamed("CProxy: C");
  auto* cpage = content->PageControlHTTP->findChild<TOptionsPage*>("TabSheetOptionsHTTP");
  content->PageControlHTTP->setCurrentWidget(cpage);
  // The loaded 6000 lies above the upper limit and is shown as 4800, just as the 0 above was shown
  // as 1.
  QCOMPARE(cpage->MaximumConnectionsEdit->text(), QString("4800"));
  site.seam.Answers = {true};
  Click(cpage->ApplyAndSaveServerSettingsButton);
  // Polls for the command, since it need not have arrived when Click returns.
  QTRY_VERIFY(Has(site.engine.Received, "RESTART_CPROXY_SERVER"));
  const std::string csent = site.LastBody("SET_CPROXY_SERVER_OPTIONS");
  // An empty element may be written in either form, so both are accepted. The loaded "gif" must
  // not come back.
  QVERIFY2(csent.find("<cacheExceptionsExtensions></cacheExceptionsExtensions>") != std::string::npos ||
               csent.find("<cacheExceptionsExtensions/>") != std::string::npos,
           csent.c_str());
  QVERIFY(csent.find("<serveStaleCache>true") == std::string::npos);
}

void SiteFakeTest::defaultRuleMovedLast() {
  FakeSite site;
  // The default rule stands in the middle on purpose: the page has to show it last whatever the
  // engine's order.
  site.engine.Answer("GET_URL_LIST", "GET_URL_LIST", {{"URLList", "*://a/,*://*,*://b/"}});
  // Every rule is reported as an exact match, so the unticked box below shows that the page
  // overrides this for the default rule.
  site.engine.Answer("GET_URL_DATA", "GET_URL_DATA", {{"exactMatch", "true"}});
  site.engine.Answer("SET_URL_LIST", "SET_URL_LIST", {{"result", "false"}});
  ProxyFrameCommon* frame = site.FrameNamed("RProxy: R");
  auto* page = frame->PageControlHTTP->findChild<TURLRulesPage*>("TabSheetURLsHTTP");
  frame->PageControlHTTP->setCurrentWidget(page);
  QCOMPARE(Items(page->URLsListBox), (QStringList{"*://a/", "*://b/", "*://*"}));
  // Selecting the default rule: no exact match, no file path, no countries.
  SelectRule(page, "*://*");
  QVERIFY(!page->ExactMatchURLRuleCheckBox->isEnabled() && !page->ExactMatchURLRuleCheckBox->isChecked());
  QVERIFY(!page->URLRuleFilePathCheckBox->isEnabled());
  QVERIFY(!page->URLRuleCountryRestrictionCheckBox->isEnabled());
  Click(page->findChild<QPushButton*>("SpeedButtonUp"));
  QCOMPARE(site.seam.Boxes.back().Kind, std::string("warning"));
  // A refused order is told and reloaded: the page shows the engine's.
  SelectRule(page, "*://b/");
  // Moving the second rule up would put "*://b/" first. The engine refuses, and since the list it
  // returns is unchanged, the reload ends with the order from the start.
  Click(page->findChild<QPushButton*>("SpeedButtonUp"));
  QVERIFY(Has(site.engine.Received, "SET_URL_LIST"));
  QCOMPARE(site.seam.Boxes.back().Text, std::string(kRefusedText));
  QCOMPARE(Items(page->URLsListBox), (QStringList{"*://a/", "*://b/", "*://*"}));
}

// ---- Against a real engine ---------------------------------------------------------------

class SiteStoryTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { ShortWaits(20000); }
  void wizardPublishesTheSite();
  void serversRulesAndRedirects();
  void ruleSwitchesAndCountries();
  void optionsMoveThePort();
  void unchangedPagesSaveAsTheyAre();
};

void SiteStoryTest::wizardPublishesTheSite() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(false);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  const QString server = "http://127.0.0.1:" + QPort(alpha.Port()) + "/";
  // Starts as false, so the check after the wizard also fails when the handler never ran.
  bool sawExit = false;
  // Armed here and run by the wizard button's click below. Capturing by reference is sound because
  // that click comes while these locals still exist.
  OnDialog<TWebSitePublishingWizardForm>([&](TWebSitePublishingWizardForm* w) {
    QVERIFY(!w->BackBitBtn->isVisible());
    Click(w->NextBitBtn);
    AnswerServer(server);
    Click(w->findChild<QPushButton*>("AddRoutedServerBitBtn"));
    Click(w->NextBitBtn);
    Click(w->NextBitBtn);
    // One click on the create button leads through two dialogs, the name and then the servers, so
    // both answers are armed before it.
    AnswerName("www.shop.test");
    AnswerAssignment({server});
    Click(w->findChild<QPushButton*>("CreateURLRuleBitBtn"));
    Click(w->NextBitBtn);
    Click(w->EnableDDoSFirewallCheckBox);
    Click(w->NextBitBtn);
    Click(w->DisableContentTranslationCheckBox);
    Click(w->NextBitBtn);
    // The seventh Next reaches the last step. Back and Next are then tried there, because the
    // button's text must change from "Exit" to "Next" and back again before the final click leaves
    // the wizard.
    Click(w->NextBitBtn);
    sawExit = w->NextBitBtn->text() == "Exit";
    Click(w->BackBitBtn);
    sawExit = sawExit && w->NextBitBtn->text() == "Next";
    Click(w->NextBitBtn);
    Click(w->NextBitBtn);
  });
  // Forgets the commands sent while the session was set up, so the counts below cover the wizard
  // alone.
  s.Sent().clear();
  Click(s.frame->StatusPage->WizardBitBtn);
  QVERIFY(sawExit);
  // Both ports restarted without a question (the HTTPS port has no certificate and says so).
  for (const auto& box : s.seam.Boxes) QVERIFY2(box.Kind != "question", box.Text.c_str());
  QVERIFY(s.seam.Boxes[0].Text.rfind("The URL Rule *://www.shop.test has been created successfully!", 0) == 0);
  // Two restarts, one for each port. They follow from leaving by "Exit"; closing by the title bar,
  // tried below, must send none.
  QCOMPARE(std::count(s.Sent().begin(), s.Sent().end(), "RESTART_RPROXY_SERVER"), 2);
  QVERIFY(Has(s.Sent(), "SET_RPROXY_DDOS_FIREWALL_ENABLED"));
  QVERIFY(Has(s.Sent(), "ENABLE_RPROXY_SERVER_CONTENT_TRANSLATION"));
  // The assignment is read from the engine and then proved with a request for that host, so
  // neither check relies on what the wizard shows.
  QCOMPARE(Field(s.Command("GET_URL_DATA", "<URL>*://www.shop.test</URL>"), "serversAssignmentData"),
           S(server));
  QCOMPARE(ServerName(s.engine.SitePort, "www.shop.test"), std::string("alpha"));

  // Closed by the title bar: nothing restarts.
  OnDialog<TWebSitePublishingWizardForm>([](TWebSitePublishingWizardForm* w) { w->close(); });
  // The first run's restarts must be forgotten, or the check below would find them.
  s.Sent().clear();
  Click(s.frame->StatusPage->WizardBitBtn);
  QVERIFY(!Has(s.Sent(), "RESTART_RPROXY_SERVER") && !Has(s.Sent(), "RPROXY_SERVER_ACTIVE"));
}

void SiteStoryTest::serversRulesAndRedirects() {
  e2e::PythonBackend beta("beta");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && beta.Port() > 0);
  // Created after the session because this TLS back end uses the certificate and key files that
  // the session's engine provides.
  e2e::PythonBackend gamma("gamma", s.engine.CertFile, s.engine.KeyFile);
  QVERIFY(gamma.Port() > 0);
  auto* servers = s.Show<TServersPage>("TabSheetServersHTTP");
  auto* add = servers->findChild<QPushButton*>("AddRoutedServerBitBtn");
  const QString b = "127.0.0.1:" + QPort(beta.Port());
  AnswerServer("http://" + b + "/");
  Click(add);
  AnswerServer("http://Back.test:81/");
  Click(add);
  QCOMPARE(servers->ServersListView->topLevelItemCount(), 2);
  // The same server in another letter case is refused; over TLS it is another server.
  AnswerServer("http://back.TEST:81");
  Click(add);
  QCOMPARE(s.seam.Boxes.back().Text, std::string("This server already exists. Please use the edit button to edit."));
  AnswerServer("https://back.test:81/");
  Click(add);
  QCOMPARE(servers->ServersListView->topLevelItemCount(), 3);
  // Searches column 2, the SSL column. Only one server has "Yes" there at this point, so the first
  // match is the one to remove.
  servers->ServersListView->setCurrentItem(
      servers->ServersListView->findItems("Yes", Qt::MatchExactly, 2).first());
  Click(servers->findChild<QPushButton*>("RemoveRoutedServerBitBtn"));
  // Asks the engine instead of the page: of the three servers two must be left in its stored list.
  QCOMPARE(platform::ParseCommaText(Field(s.Command("GET_SERVERS_DATA", ""), "serversData")).size(), size_t{2});
  // A plain server edited into a TLS one: its options land under "ssl://".
  const QString g = "127.0.0.1:" + QPort(gamma.Port());
  AnswerServer("http://" + g + "/");
  Click(add);
  // Found by its port in column 1. Editing works on the current row, so the row is set before the
  // button is clicked.
  servers->ServersListView->setCurrentItem(
      servers->ServersListView->findItems(QPort(gamma.Port()), Qt::MatchExactly, 1).first());
  AnswerServer("https://" + g + "/");
  Click(servers->findChild<QPushButton*>("EditRoutedServerBitBtn"));
  QVERIFY(s.Command("GET_SERVER_SETTINGS", "<serverURL>ssl://" + S(g) + "/</serverURL>").find("<serverSettings>Yes*") !=
          std::string::npos);
  // A redirection server answering 302.
  OnDialog<TServerRedirectURLForm>([&](TServerRedirectURLForm* d) {
    d->URLLabeledEdit->setText("http://" + b + "/target");
    Click(d->RadioButton302);
    Click(d->OkBitBtn);
  });
  Click(servers->findChild<QPushButton*>("AddRedirectedServerBitBtn"));
  QCOMPARE(servers->RedirectedServersListView->topLevelItemCount(), 1);

  // Rules by host: each reaches its own back end.
  auto* rules = s.Show<TURLRulesPage>("TabSheetURLsHTTP");
  AddRuleWithServers(rules, "b.test/", "*://b.test/", {"http://" + b + "/"});
  AddRuleWithServers(rules, "c.test/", "*://c.test/", {"ssl://" + g + "/"});
  AddRuleWithServers(rules, "r.test/", "*://r.test/", {"rdhttp://" + b + "/target"});
  QCOMPARE(ServerName(s.engine.SitePort, "b.test"), std::string("beta"));
  QCOMPARE(ServerName(s.engine.SitePort, "c.test"), std::string("gamma"));
  // The request goes to the site's own port and names the rule only in the Host header, so r.test
  // needs no name lookup. With -I curl fetches the headers, which are all the two checks need.
  const std::string redirect = Curl({"-I", "-H", "Host: r.test", "http://127.0.0.1:" + Port(s.engine.SitePort) + "/"});
  QVERIFY2(redirect.rfind("HTTP/1.1 302", 0) == 0, redirect.c_str());
  QVERIFY2(redirect.find("Location: http://" + S(b) + "/target") != std::string::npos, redirect.c_str());
  // A changed assignment changes the back end.
  SelectRule(rules, "*://b.test/");
  // Written out instead of using AnswerAssignment, which can tick but not untick. Four servers are
  // on offer: beta, back.test and gamma from the routed pool, and the one redirection server.
  OnDialog<TServerIPAddForm>([&](TServerIPAddForm* d) {
    // Offered: both pools under their four schemes; the rule's server ticked.
    QCOMPARE(Items(d->URLCheckBoxList).size(), 4);
    QVERIFY(d->URLCheckBoxList->findItems("http://" + b + "/", Qt::MatchExactly).first()->checkState() == Qt::Checked);
    d->URLCheckBoxList->findItems("http://" + b + "/", Qt::MatchExactly).first()->setCheckState(Qt::Unchecked);
    d->URLCheckBoxList->findItems("ssl://" + g + "/", Qt::MatchExactly).first()->setCheckState(Qt::Checked);
    Click(d->OkBitBtn);
  });
  Click(rules->findChild<QPushButton*>("EditAssignedIPsBitBtn"));
  QCOMPARE(ServerName(s.engine.SitePort, "b.test", "/after"), std::string("gamma"));

  // Clone, edit, reorder, remove.
  SelectRule(rules, "*://b.test/");
  Click(rules->findChild<QPushButton*>("CopyURLBitBtn"));
  QVERIFY(Items(rules->URLsListBox).contains("*://b.test/ [2]"));
  SelectRule(rules, "*://b.test/ [2]");
  // Keeps the text the edit dialog offers, which must be the clone's name without its " [2]".
  QString offered;
  OnDialog<TNameForm>([&offered](TNameForm* form) {
    auto* edit = form->findChild<QLineEdit*>("NameEdit");
    offered = edit->text();
    edit->setText("d.test/");
    Click(form->findChild<QPushButton*>("OKBitBtn"));
  });
  Click(rules->findChild<QPushButton*>("EditURLBitBtn"));
  QCOMPARE(offered, QString("*://b.test/"));
  QVERIFY(Items(rules->URLsListBox).contains("*://d.test/"));
  // The name is read before the move, because afterwards another rule stands at this position.
  const QString second = rules->URLsListBox->item(1)->text();
  SelectRule(rules, second);
  Click(rules->findChild<QPushButton*>("SpeedButtonUp"));
  QCOMPARE(rules->URLsListBox->item(0)->text(), second);
  // The page's whole list, joined by commas, must equal the engine's, so both the names and the
  // order are compared.
  QCOMPARE(Field(s.Command("GET_URL_LIST", ""), "URLList"), S(Items(rules->URLsListBox).join(",")));
  SelectRule(rules, "*://d.test/");
  Click(rules->findChild<QPushButton*>("RemoveURLBitBtn"));
  QVERIFY(!Items(rules->URLsListBox).contains("*://d.test/"));
  QVERIFY(Field(s.Command("GET_URL_LIST", ""), "URLList").find("d.test") == std::string::npos);
  // Refused names send nothing.
  s.Sent().clear();
  AnswerName("*://10.0.0.1/");
  Click(rules->findChild<QPushButton*>("AddURLBitBtn"));
  // The refusal happens in the console: the engine must not even see an attempt to add the rule.
  QVERIFY(!Has(s.Sent(), "ADD_URL_DATA"));
  QVERIFY(s.seam.Boxes.back().Text.rfind("URL Rules cannot contain numeric IPs!", 0) == 0);
}

void SiteStoryTest::ruleSwitchesAndCountries() {
  e2e::PythonBackend alpha("alpha"), beta("beta");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0 && beta.Port() > 0);
  auto* servers = s.Show<TServersPage>("TabSheetServersHTTP");
  for (const e2e::PythonBackend* backend : {&alpha, &beta}) {
    AnswerServer("http://127.0.0.1:" + QPort(backend->Port()) + "/");
    Click(servers->findChild<QPushButton*>("AddRoutedServerBitBtn"));
  }
  auto* rules = s.Show<TURLRulesPage>("TabSheetURLsHTTP");
  const QString a = "http://127.0.0.1:" + QPort(alpha.Port()) + "/";
  const QString b = "http://127.0.0.1:" + QPort(beta.Port()) + "/";
  // The default rule gets alpha and the "/geo/" rule gets beta, so the name a request returns
  // tells which of the two rules served it.
  SelectRule(rules, "*://*");
  AnswerAssignment({a});
  Click(rules->findChild<QPushButton*>("EditAssignedIPsBitBtn"));
  AddRuleWithServers(rules, "*://*/geo/*", "*://*/geo/*", {b});
  SelectRule(rules, "*://*/geo/*");

  // Each switch reaches the engine.
  const auto ruleData = [&s](const char* field) {
    // Asks the engine anew on each call, so a switch counts only once the engine has stored it.
    return Field(s.Command("GET_URL_DATA", "<URL>*://*/geo/*</URL>"), field);
  };
  const struct { QCheckBox* Box; const char* Field; } Switches[] = {
      {rules->URLRuleFilePathCheckBox, "filePath"},
      {rules->PreserveRequestHostHeaderCheckBox, "preserveRequestHost"},
      {rules->URLRuleLinkTranslationCheckBox, "URLTranslate"},
      {rules->URLRuleContentTranslationCheckBox, "translateContent"},
      {rules->WebProxyThroughURLRuleCheckBox, "webProxyThroughURLRuleEnabled"},
      {rules->PreservePathCheckBox, "preservePath"},
  };
  for (const auto& sw : Switches) {
    // Two flips cover both directions and leave the switch as it was. The expected value is taken
    // from the box itself, so its starting state does not matter.
    for (int flip = 0; flip < 2; ++flip) {
      Click(sw.Box);
      QCOMPARE(ruleData(sw.Field), std::string(sw.Box->isChecked() ? "true" : "false"));
    }
  }
  QVERIFY(!rules->ExactMatchURLRuleCheckBox->isEnabled());
  // The two preserve boxes are never both ticked.
  Click(rules->PreserveWebServerPathCheckBox);
  Click(rules->PreservePathCheckBox);
  // Ticking one box has to clear the other, on the page and in the engine, where the cleared one
  // is called "preserveTargetPath".
  QVERIFY(!rules->PreserveWebServerPathCheckBox->isChecked());
  QCOMPARE(ruleData("preservePath"), std::string("true"));
  QCOMPARE(ruleData("preserveTargetPath"), std::string("false"));
  Click(rules->PreservePathCheckBox);
  // "Apply &Limits": empty boxes become "0".
  rules->ConnectionsPerIPLimitLabeledEdit->clear();
  rules->BandwidthLimitLabeledEdit->setText("7");
  // One button sends both limits, so the cleared box must arrive as a number next to the 7.
  Click(rules->findChild<QPushButton*>("SetBandwidthBitBtn"));
  QCOMPARE(rules->ConnectionsPerIPLimitLabeledEdit->text(), QString("0"));
  QCOMPARE(ruleData("bandwidthLimit"), std::string("7"));
  QCOMPARE(ruleData("connectionsPerIP"), std::string("0"));

  // Countries: "LAN Subnet" with mode 0 keeps loopback clients on the rule, mode 1 sends them on.
  Click(rules->URLRuleCountryRestrictionCheckBox);
  QVERIFY(rules->URLRuleCountryRestrictionBitBtn->isEnabled());
  QCOMPARE(ruleData("countryRestrictionEnabled"), std::string("true"));
  const auto countries = [&](int mode) {
    // Armed anew for each mode, because one armed answer serves one dialog. Index 0 in the country
    // box is "LAN Subnet".
    OnDialog<TCountryRestrictionSettingsForm>([mode](TCountryRestrictionSettingsForm* d) {
      d->CountryModeComboBox->setCurrentIndex(mode);
      d->CountryFilterComboBox->setCurrentIndex(0);
      Click(d->findChild<QPushButton*>("AddCountryButton"));
      Click(d->SaveAndApplyCountryFilterButton);
    });
    Click(rules->URLRuleCountryRestrictionBitBtn);
  };
  countries(0);
  // With mode 0 the loopback client counts as being in the list and stays on the rule, so beta
  // answers. Mode 1 turns the rule away from the same client, and alpha answers through the
  // default rule.
  QCOMPARE(ServerName(s.engine.SitePort, "x", "/geo/1"), std::string("beta"));
  countries(1);
  QCOMPARE(ServerName(s.engine.SitePort, "x", "/geo/2"), std::string("alpha"));
}

void SiteStoryTest::optionsMoveThePort() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true);
  QVERIFY(s.frame != nullptr && alpha.Port() > 0);
  s.AssignDefaultRule(alpha.Port());
  // Shows that the site works on its old port first, so that the checks at the end can be put down
  // to the move.
  QCOMPARE(ServerName(s.engine.SitePort, "x"), std::string("alpha"));
  auto* options = s.Show<TOptionsPage>("TabSheetOptionsHTTP");
  QCOMPARE(options->ListeningPortWebLinkEdit->text(), QPort(s.engine.SitePort));
  const int moved = e2e::FreePortList(1)[0];
  // Selects the old port so that typing replaces it instead of adding to it.
  options->ListeningPortWebLinkEdit->selectAll();
  // The extra 7 must be dropped: with 54321 as the free port, the keys are 543217 and the box
  // keeps 54321. This relies on the free port having five digits.
  QTest::keyClicks(options->ListeningPortWebLinkEdit, QPort(moved) + "7");
  QCOMPARE(options->ListeningPortWebLinkEdit->text(), QPort(moved));
  // Yes to the HTTP restart, No to starting the stopped HTTPS port.
  s.seam.Answers = {true, false};
  Click(options->ApplyAndSaveServerSettingsButton);
  QCOMPARE(s.seam.Boxes.size(), size_t{2});
  QCOMPARE(s.seam.Boxes[0].Caption, std::string("Really restart HTTP port?"));
  // The caption says "start" and not "restart" because this listener is stopped.
  QCOMPARE(s.seam.Boxes[1].Caption, std::string("Really start SSL port?"));
  QCOMPARE(ServerName(moved, "x"), std::string("alpha"));
  // curl reports 000 when it gets no HTTP answer, so the old port is no longer served.
  QCOMPARE(SiteStatus(s.engine.SitePort), std::string("000"));
}

// Saving what a page shows, unchanged, is taken by the real engine: the Options and Log pages
// of a site and of a content proxy, and a server of each of the site's pools edited and kept.
void SiteStoryTest::unchangedPagesSaveAsTheyAre() {
  e2e::PythonBackend alpha("alpha");
  SiteSession s(true, true);
  // The engine's error output is read twice: as the failure text if the session does not come up,
  // and at the end to look for refused commands.
  const std::string stderrFile = s.engine.Engine.Home() + "/stderr.txt";
  QVERIFY2(s.frame != nullptr && alpha.Port() > 0, ReadFile(stderrFile).c_str());
  s.AssignDefaultRule(alpha.Port());
  // The redirection server is written straight to the engine, in the star-separated form the page
  // itself uses; the -2 is the ping marker for an untested server.
  QCOMPARE(Field(s.Command("SET_REDIRECT_SERVERS_DATA",
                           "<redirectServersData>127.0.0.1:" + Port(alpha.Port()) +
                               "/target*10*-2*No*No*302*http://127.0.0.1:" + Port(alpha.Port()) +
                               "/</redirectServersData>"),
                 "result"),
           std::string("true"));
  // Only what the pages send from here on may count: a redirect server command is among those
  // expected below, and one was just given in setting up.
  s.Sent().clear();
  auto* servers = s.Show<TServersPage>("TabSheetServersHTTP");
  QCOMPARE(servers->ServersListView->topLevelItemCount(), 1);
  QCOMPARE(servers->RedirectedServersListView->topLevelItemCount(), 1);
  // The edit button works on the current row, so a row is chosen first in each of the two lists.
  servers->ServersListView->setCurrentItem(servers->ServersListView->topLevelItem(0));
  OnDialog<TServerIPEditForm>([](TServerIPEditForm* d) { Click(d->OkBitBtn); });
  Click(servers->findChild<QPushButton*>("EditRoutedServerBitBtn"));
  QTreeWidget* redirected = servers->RedirectedServersListView;
  redirected->setCurrentItem(redirected->topLevelItem(0));
  OnDialog<TServerRedirectURLForm>([](TServerRedirectURLForm* d) { Click(d->OkBitBtn); });
  Click(servers->findChild<QPushButton*>("EditRedirectedServerBitBtn"));
  ProxyFrameCommon* site = s.frame;
  // The site and the content proxy go through the same steps, which is why the expected commands
  // below come in pairs for options and log settings.
  for (ProxyFrameCommon* frame : {site, s.FrameOf("CProxy: Gate")}) {
    QVERIFY(frame != nullptr);
    auto* options = frame->PageControlHTTP->findChild<TOptionsPage*>("TabSheetOptionsHTTP");
    frame->PageControlHTTP->setCurrentWidget(options);
    Click(options->ApplyAndSaveServerSettingsButton);
    auto* log = frame->PageControlHTTP->findChild<TLogPage*>("TabSheetLogHTTP");
    frame->PageControlHTTP->setCurrentWidget(log);
    Click(log->LogSettingsApplySaveBitBtn);
  }
  // Proves that each save really sent its command. Without it, the search for refusals at the end
  // would also pass if nothing had been sent.
  for (const char* sent : {"SET_SERVERS_DATA", "SET_SERVER_SETTINGS", "SET_REDIRECT_SERVERS_DATA",
                           "SET_RPROXY_SERVER_OPTIONS", "SET_CPROXY_SERVER_OPTIONS",
                           "SET_RPROXY_LOG_SETTINGS", "SET_CPROXY_LOG_SETTINGS"}) {
    QVERIFY2(Has(s.Sent(), sent), sent);
  }
  // Restarts are declined; nothing else is said.
  for (const auto& box : s.seam.Boxes) QVERIFY2(box.Kind == "question", box.Text.c_str());
  // Read last, after all the saves, so that a refusal of any of them would be in the text.
  const std::string engineLog = ReadFile(stderrFile);
  QVERIFY2(engineLog.find(" refused: ") == std::string::npos, engineLog.c_str());
}

int main(int argc, char** argv) {
  SiteTextsTest texts;
  SiteFakeTest fake;
  SiteStoryTest story;
  // The three objects live on main's stack and so last through the whole run. A new test class has
  // to be added to this list to be run.
  return RunConsoleTests(argc, argv, {&texts, &fake, &story});
}

#include "console3_test.moc"
