// Console 6: the engine-wide tabs. The cache tab against a scripted engine (list, sorting,
// deleting, limits) and a real one (options loaded and saved).
#include <QApplication>
#include <QSlider>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTabBar>
#include <QStatusBar>
#include <QScrollBar>
#include <QScrollArea>
#include <QRegularExpression>
#include <QMenuBar>
#include <QAction>
#include <QAbstractSpinBox>
#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QSplitter>
#include <QListWidget>
#include <QTreeWidget>
#include <QXmlStreamReader>

#include <algorithm>
#include <functional>
#include <memory>
#include <filesystem>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/cache_page.h"
#include "admin_gui/core/dynamic_dns_page.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/nat_page.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/core/page_widgets.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/core/wan_lb_page.h"
#include "admin_gui/proxy_pages/options_page.h"
#include "admin_gui/proxy_pages/url_rules_page.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "admin_gui/tests/site_session.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "tests/e2e/engine_fixture.h"

using namespace zv;
using namespace zv::test;

namespace {

void LogIn(TLoginForm& login, int port) {
  login.findChild<QComboBox*>("IPComboBox")->setEditText("127.0.0.1");
  login.findChild<QLineEdit*>("PortLabeledEdit")->setText(QString::number(port));
  login.findChild<QLineEdit*>("PasswordLabeledEdit")->setText("");
  login.findChild<QCheckBox*>("SecureConnectionCheckBox")->setChecked(false);
  QTest::mouseClick(login.findChild<QPushButton*>("ConnectBitBtn"), Qt::LeftButton);
}

std::string Entry(const std::vector<std::string>& fields) { return platform::CommaTextOf(fields); }

// The fields of a request document's "data" element, in document order.
using FieldList = std::vector<std::pair<std::string, std::string>>;
FieldList DataFields(const std::string& body) {
  FieldList fields;
  QXmlStreamReader xml(QString::fromStdString(body));
  int depth = 0;
  bool inData = false;
  while (!xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (depth == 2 && xml.name() == QString("data")) {
        inData = true;
      } else if (inData && depth == 3) {
        const std::string name = xml.name().toString().toStdString();
        fields.emplace_back(name, xml.readElementText().toStdString());
        --depth;
      }
    } else if (token == QXmlStreamReader::EndElement) {
      if (depth == 2) inData = false;
      --depth;
    }
  }
  return fields;
}

// A console logged in to a scripted engine that lists no listener; Open shows a fixed tab.
struct FakeConsole {
  FakeConsole() {
    AdminClient::ExchangeTimeoutMs = kWaitMs;
    seam.LostEngineFails = true;
    engine.Answer("INITIALIZE", "INITIALIZE", {{"engineVersion", "7.4.6R"}});
    engine.Answer("GET_ADMIN_ENCRYPTION_SETTINGS", "GET_ADMIN_ENCRYPTION_SETTINGS", {});
  }
  ~FakeConsole() {
    if (login.MainForm() != nullptr) {
      login.MainForm()->FileCloseMenuClick();
      QTRY_VERIFY(login.MainForm() == nullptr);
    }
  }
  void Open(int tab) {
    LogIn(login, engine.Port());
    QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
    login.MainForm()->Pages()->setCurrentIndex(tab);
  }
  void Script(const std::string& type, const FieldList& fields) {
    if (!engine.Answer(type, type, fields)) qFatal("no such reply: %s", type.c_str());
  }
  size_t Count(const std::string& type) const {
    return static_cast<size_t>(std::count(engine.Received.begin(), engine.Received.end(), type));
  }
  // The fields of the last request of a type ({"(not sent)", ""} when none came).
  FieldList Sent(const std::string& type) const {
    for (size_t i = engine.Received.size(); i-- > 0;) {
      if (engine.Received[i] == type) return DataFields(engine.Bodies[i]);
    }
    return {{"(not sent)", ""}};
  }

  ScratchConfig config;
  RecordingSeam seam;
  FakeEngine engine;
  TLoginForm login;
};

// A console on a scripted engine whose cache holds `entries`; the Cache tab shown.
struct CacheSession : FakeConsole {
  explicit CacheSession(const std::vector<std::string>& entries) {
    engine.Answer("GET_CACHE_OPTIONS", "GET_CACHE_OPTIONS",
                  {{"cacheMaxObjectSize", "16"}, {"cacheSize", "256"}, {"diskCacheMaxObjectSize", "0"},
                   {"diskCacheSize", "0"}, {"diskCacheFolder", "/var/cache/zv"}});
    SetEntries(entries);
    Open(1);
    page = login.MainForm()->CachePage;
  }
  void SetEntries(const std::vector<std::string>& entries) {
    engine.Answer("GET_CACHE_DATA", "GET_CACHE_DATA",
                  {{"cacheData", platform::CommaTextOf(entries)}, {"ramCacheHitRate", "50"},
                   {"diskCacheHitRate", "0"}, {"totalCacheSize", "1.52MB"}, {"totalRAMFileCount", "3"},
                   {"totalDiskFileCount", "1"}, {"ramCacheCurrentSize", "1.51MB"},
                   {"diskCacheCurrentSize", "1KB"}});
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (int i = 0; i < page->ListViewCache->topLevelItemCount(); ++i) {
      keys.push_back(page->ListViewCache->topLevelItem(i)->text(0).toStdString());
    }
    return keys;
  }

  TCachePage* page = nullptr;
};

const std::vector<std::string> kObjects = {
    Entry({"GET@a.test/x", "1.50MB", "1", "2", "0", "RAM"}),
    Entry({"GET@b.test/y", "1500KB", "3", "1", "0", "DISK"}),
    Entry({"GET@c.test/z", "12KB", "0", "7", "0", "RAM"}),
    Entry({"https://GET@s.test/p", "12KB", "2", "0", "1", "RAM"}),
    Entry({"five", "1KB", "1", "1", "RAM"}),
    Entry({"seven", "1KB", "1", "1", "1", "RAM", "x"}),
};

}  // namespace

class CacheTest : public QObject {
  Q_OBJECT
 private slots:
  void listAndSorting();
  void deleting();
  void limitsAndAddresses();
  void optionsOnARealEngine();
  void cachingSwitchedForASite();
};

void CacheTest::listAndSorting() {
  CacheSession s(kObjects);
  QTRY_COMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  QCOMPARE(s.page->CacheCapacityEdit->text(), QString("256"));
  QCOMPARE(s.page->DiskCacheFolderEdit->text(), QString("/var/cache/zv"));
  QCOMPARE(s.page->RAMUsedPanel->text(), QString("1.51MB"));
  // The first key sorts by URL, smallest first.
  QCOMPARE(s.Keys().front(), std::string("GET@a.test/x"));
  struct Click {
    int Column;
    std::vector<std::string> Order;
  };
  for (const Click& c :
       {Click{2, {"GET@a.test/x", "GET@b.test/y", "https://GET@s.test/p", "GET@c.test/z"}},
        Click{2, {"GET@c.test/z", "https://GET@s.test/p", "GET@b.test/y", "GET@a.test/x"}},
        Click{4, {"GET@c.test/z", "GET@a.test/x", "GET@b.test/y", "https://GET@s.test/p"}},
        // Equal types keep the order they had.
        Click{6, {"GET@b.test/y", "GET@c.test/z", "GET@a.test/x", "https://GET@s.test/p"}},
        Click{1, {"https://GET@s.test/p", "GET@c.test/z", "GET@b.test/y", "GET@a.test/x"}}}) {
    s.page->ListViewCacheColumnClick(c.Column);
    QCOMPARE(s.Keys(), c.Order);
  }
  // Size texts: a thousands separator is read as one; 1.50MB is above 1500KB.
  QVERIFY(TCachePage::SizeValue("1.50MB") > TCachePage::SizeValue("1500KB"));
  QCOMPARE(TCachePage::SizeValue("1,024KB"), TCachePage::SizeValue("1.00MB"));
  // At most the first 10000 objects are shown.
  std::vector<std::string> many;
  for (int i = 0; i < 10005; ++i) many.push_back(Entry({"GET@h/" + std::to_string(i), "1KB", "0", "0", "0", "RAM"}));
  s.SetEntries(many);
  s.page->RefreshCacheBitBtnClick();
  QCOMPARE(s.page->ListViewCache->topLevelItemCount(), 10000);
  // A busy engine's list runs past the 4 MiB an administration request may hold (long URLs):
  // it is still read, and the session goes on.
  many.clear();
  for (int i = 0; i < 2200; ++i) {
    many.push_back(Entry({"GET@long.test/" + std::string(2000, 'q') + std::to_string(i), "1KB", "0", "0", "0", "RAM"}));
  }
  s.SetEntries(many);
  s.page->RefreshCacheBitBtnClick();
  QVERIFY2(s.seam.Boxes.empty(), s.seam.Boxes.empty() ? "" : s.seam.Boxes[0].Text.c_str());
  QCOMPARE(s.page->ListViewCache->topLevelItemCount(), 2200);
  QVERIFY(s.login.MainForm() != nullptr);
}

void CacheTest::deleting() {
  CacheSession s(kObjects);
  QTRY_COMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  // "&Selected": the row goes when the engine answers "true", stays otherwise (a refusal told).
  s.page->ListViewCache->setCurrentItem(s.page->ListViewCache->topLevelItem(1));
  s.engine.Answer("DELETE_CACHE_ENTRY", "DELETE_CACHE_ENTRY", {{"result", "false"}});
  s.page->DeleteSelectedCacheBitBtnClick();
  QCOMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  QCOMPARE(s.seam.Boxes.back().Text, std::string(kRefusedText));
  s.engine.Answer("DELETE_CACHE_ENTRY", "DELETE_CACHE_ENTRY", {{"result", "true"}});
  s.page->DeleteSelectedCacheBitBtnClick();
  QCOMPARE(s.Keys(), (std::vector<std::string>{"GET@a.test/x", "GET@c.test/z", "https://GET@s.test/p"}));
  QCOMPARE(s.page->ListViewCache->currentItem()->text(0), QString("GET@c.test/z"));
  // "&Regex": the count, or "No files matched!"; the list is asked for again either way.
  for (const auto& [count, text] : {std::pair{"3", "3 files have been matched and deleted from RAM and DISK caches!"},
                                    std::pair{"0", "No files matched!"}}) {
    s.engine.Answer("DELETE_CACHE_WITH_REGEX", "DELETE_CACHE_WITH_REGEX", {{"deletedCount", count}});
    const size_t lists = s.Count("GET_CACHE_DATA");
    AnswerModal<TNameForm>("the input box for the pattern", [](TNameForm* form) {
      QTest::keyClicks(form->findChild<QLineEdit*>("NameEdit"), ".*\\.png$");
      QTest::mouseClick(form->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
    });
    s.page->DeleteRegexCacheBitBtnClick();
    QCOMPARE(s.seam.Boxes.back().Text, std::string(text));
    QCOMPARE(s.Count("GET_CACHE_DATA"), lists + 1);
  }
  // "&Clear All": No sends nothing; Yes clears and lists again.
  s.page->ClearCacheBitBtnClick();
  QCOMPARE(s.Count("CLEAR_CACHE"), size_t{0});
  s.engine.Answer("CLEAR_CACHE", "CLEAR_CACHE", {{"result", "true"}});
  s.SetEntries({});
  s.seam.Answers = {true};
  s.page->ClearCacheBitBtnClick();
  QCOMPARE(s.Count("CLEAR_CACHE"), size_t{1});
  QCOMPARE(s.page->ListViewCache->topLevelItemCount(), 0);
  s.page->DeleteSelectedCacheBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("There are no files in the Cache!"));
}

void CacheTest::limitsAndAddresses() {
  for (const auto& [key, address] : {std::pair{"GET@a.test/x", "http://a.test/x"},
                                     std::pair{"https://GET@s.test/p", "https://s.test/p"},
                                     std::pair{"plainkey", "http://plainkey"},
                                     std::pair{"GET@", ""}, std::pair{"GET@x", ""}}) {
    QCOMPARE(TCachePage::AddressOfKey(key), std::string(address));
  }
  CacheSession s(kObjects);
  QTRY_COMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  s.page->BrowseCachePopupClick();
  QCOMPARE(s.seam.Opened, std::vector<std::string>{"http://a.test/x"});
  s.page->CopyURLPopupClick();
  QCOMPARE(QApplication::clipboard()->text(), QString("http://a.test/x"));
  // A RAM capacity of 1025 is refused and set to 1024; 1024 is sent with the rest as typed.
  s.engine.Answer("SET_CACHE_OPTIONS", "SET_CACHE_OPTIONS", {{"result", "true"}});
  s.page->CacheCapacityEdit->setText("1025");
  s.page->SetCacheSizeBitBtnClick();
  QCOMPARE(s.page->CacheCapacityEdit->text(), QString("1024"));
  QCOMPARE(s.Count("SET_CACHE_OPTIONS"), size_t{0});
  s.page->DiskCacheCapacityEdit->setText("12345678");
  s.page->SetCacheSizeBitBtnClick();
  QCOMPARE(s.Count("SET_CACHE_OPTIONS"), size_t{1});
  // The RAM edits take four digits, the disk edits eight.
  s.page->CacheMaxObjectSizeEdit->clear();
  QTest::keyClicks(s.page->CacheMaxObjectSizeEdit, "123456");
  QCOMPARE(s.page->CacheMaxObjectSizeEdit->text(), QString("1234"));
  s.page->DiskCacheMaxObjectSizeEdit->clear();
  QTest::keyClicks(s.page->DiskCacheMaxObjectSizeEdit, "1234567890");
  QCOMPARE(s.page->DiskCacheMaxObjectSizeEdit->text(), QString("12345678"));
}

void CacheTest::optionsOnARealEngine() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  QVERIFY(engine.Start());
  TLoginForm login;
  LogIn(login, engine.Engine.AdminPort);
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  login.MainForm()->Pages()->setCurrentIndex(1);
  TCachePage* page = login.MainForm()->CachePage;
  QTRY_VERIFY(!page->CacheCapacityEdit->text().isEmpty());
  QCOMPARE(page->CacheCapacityEdit->text().toStdString(),
           Field(engine.Command("GET_CACHE_OPTIONS"), "cacheSize"));
  // The disk folder is picked on the engine's computer.
  const std::string folder = engine.Engine.Home() + "/diskcache";
  std::filesystem::create_directories(folder);
  // Answered once its first listing is shown.
  AnswerModal(
      "the remote folder browser with its first listing",
      [](QWidget* modal) {
        auto* browser = qobject_cast<TFolderSelectionForm*>(modal);
        return browser != nullptr && !browser->FolderPathEdit->text().isEmpty();
      },
      [folder](QWidget* modal) {
        auto* browser = qobject_cast<TFolderSelectionForm*>(modal);
        browser->FolderPathEdit->setText(QString::fromStdString(folder));
        QTest::mouseClick(browser->OkBitBtn, Qt::LeftButton);
      });
  page->BrowseDiskCacheFolderBitBtnClick();
  QCOMPARE(page->DiskCacheFolderEdit->text().toStdString(), folder);
  page->CacheCapacityEdit->setText("64");
  page->CacheMaxObjectSizeEdit->setText("2");
  page->DiskCacheCapacityEdit->setText("100");
  page->DiskCacheMaxObjectSizeEdit->setText("5");
  page->SetCacheSizeBitBtnClick();
  const std::string stored = engine.Command("GET_CACHE_OPTIONS");
  QCOMPARE(Field(stored, "cacheSize"), std::string("64"));
  QCOMPARE(Field(stored, "cacheMaxObjectSize"), std::string("2"));
  QCOMPARE(Field(stored, "diskCacheSize"), std::string("100"));
  QCOMPARE(Field(stored, "diskCacheMaxObjectSize"), std::string("5"));
  QCOMPARE(Field(stored, "diskCacheFolder"), folder);
  login.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

// The site's cache switched on and off with the console's own command; the back end counts
// what reaches it, the Cache tab lists what the engine kept.
void CacheTest::cachingSwitchedForASite() {
  ShortWaits(3000);
  SiteSession s(true);
  QVERIFY(s.frame != nullptr);
  e2e::PythonBackend backend("cache", "", "", "cache_backend.py");
  QVERIFY(backend.Port() != 0);
  s.AssignDefaultRule(backend.Port());
  const auto count = [&](const std::string& path) {
    return QString::fromStdString(Curl({"http://127.0.0.1:" + Port(backend.Port()) + "/_count?p=" + path}));
  };
  const auto fetch = [&](const std::string& path) {
    return QString::fromStdString(
        Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + Port(s.engine.SitePort) + path}));
  };
  // The engine-wide RAM cache sized on the Cache tab.
  s.main->Pages()->setCurrentIndex(1);
  TCachePage* page = s.main->CachePage;
  QTRY_VERIFY(!page->CacheCapacityEdit->text().isEmpty());
  page->CacheCapacityEdit->setText("64");
  page->CacheMaxObjectSizeEdit->setText("2");
  page->SetCacheSizeBitBtnClick();
  const auto switchRAMCache = [&](bool on) {
    QBData request(qbw::SET_RPROXY_CACHE_OPTIONS, true);
    request.SetValue(qbw::serverName, "Shop");
    request.SetValue(qbw::enableRAMCache, on ? qbw::True : qbw::False);
    request.SetValue(qbw::enableDiskCache, qbw::False);
    request.SetValue(qbw::cacheWaitTimeout, "2000");
    std::unique_ptr<QBData> reply;
    if (!AdminClientInstance->SendRequest(request, reply)) return false;
    // The site takes its cache options when its listener starts: the frame's restart step.
    s.frame->StartOrRestartHTTPListener(true);
    return true;
  };
  QVERIFY(switchRAMCache(false));
  QTRY_COMPARE_WITH_TIMEOUT(fetch("/ready"), QString("200"), 20000);
  for (int i = 0; i < 2; ++i) QCOMPARE(fetch("/off?bytes=3000"), QString("200"));
  QCOMPARE(count("/off"), QString("2"));
  QVERIFY(switchRAMCache(true));
  QTRY_COMPARE_WITH_TIMEOUT(fetch("/ready"), QString("200"), 20000);
  for (int i = 0; i < 2; ++i) QCOMPARE(fetch("/on?bytes=3000"), QString("200"));
  // The second request was answered from the cache.
  QCOMPARE(count("/on"), QString("1"));
  page->RefreshCacheBitBtnClick();
  const QList<QTreeWidgetItem*> rows = page->ListViewCache->findItems("/on?bytes=3000", Qt::MatchContains, 0);
  QCOMPARE(rows.size(), 1);
  QTreeWidgetItem* row = rows.front();
  QVERIFY(row->text(1).endsWith("KB"));
  QCOMPARE(row->text(3), QString("1"));
  QCOMPARE(row->text(5), QString("RAM"));
}

class DynamicDNSTest : public QObject {
  Q_OBJECT
 private slots:
  void domainsOnAScriptedEngine();
  void updateThroughARealEngine();
};

void DynamicDNSTest::domainsOnAScriptedEngine() {
  const std::string longName = "zone-of-thirty-characters.test";
  FakeConsole s;
  s.Script("GET_DYNAMIC_DNS_DOMAINS", {{"dynamicDNSDomainList", "b.test," + longName + ",A.test"}});
  s.Script("GET_DYNAMIC_DNS_PARAMETERS",
           {{"userName", "joe"}, {"password", "pw"}, {"dynamicDNSType", "2"}, {"autoDetectWANIP", "False"},
            {"manualDYNDNSEnabled", "198.51.100.4"},
            {"dynDNSStatus", platform::CommaTextOf({"> Updated 198.51.100.4", "! Refused"})}});
  s.Script("GET_DYNAMIC_DNS_STATUS", {{"dynDNSStatus", ""}});
  s.Open(4);
  TDynamicDNSPage* page = s.login.MainForm()->DynamicDNSPage;
  QTRY_COMPARE(page->DynamicDNSDomainsListView->count(), 3);
  // Sorted without regard to case, the last one current with its settings shown.
  QCOMPARE(page->DynamicDNSDomainsListView->item(0)->text(), QString("A.test"));
  QCOMPARE(page->DynamicDNSDomainsListView->item(2)->text(), QString::fromStdString(longName));
  QCOMPARE(page->currentDomain, longName);
  QCOMPARE(page->CurrentDynDNSDomainLabel->text(), QString("...-thirty-characters.test"));
  QCOMPARE(s.Sent("GET_DYNAMIC_DNS_PARAMETERS"), (FieldList{{"dynamicDNSDomainName", longName}}));
  QCOMPARE(s.Sent("GET_DYNAMIC_DNS_STATUS"), (FieldList{{"dynamicDNSDomainName", longName}, {"lastReadTime", ""}}));
  QCOMPARE(page->UserName->text(), QString("joe"));
  QCOMPARE(page->Password->text(), QString("pw"));
  QCOMPARE(page->DynamicDNSTypeComboBox->currentText(), QString("TZO"));
  QVERIFY(!page->AutoDetectWANIPCheckbox->isChecked());
  QVERIFY(page->ManualDynDNSIPEdit->isEnabled());
  QCOMPARE(page->ManualDynDNSIPEdit->text(), QString("198.51.100.4"));
  const QString shown = page->DynDNSStatus->toPlainText();
  QVERIFY2(shown.startsWith("> Updated 198.51.100.4\n! Refused"), qPrintable(shown));
  // "&Refresh" with nothing new appends nothing.
  Click(page->RefreshDynamicDNSStatusBitBtn);
  Click(page->RefreshDynamicDNSStatusBitBtn);
  s.login.MainForm()->TimerTimer();
  QCOMPARE(s.Count("GET_DYNAMIC_DNS_STATUS"), size_t{4});
  QCOMPARE(page->DynDNSStatus->toPlainText(), shown);

  // A name differing only in case is refused before anything is sent.
  AnswerName("B.TEST");
  page->AddDynDNSDomainButtonClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("The domain B.TEST already exists. Please either delete or modify it."));
  QCOMPARE(s.Count("ADD_DYN_DNS_DOMAIN"), size_t{0});
  // An added domain is pending: no settings loaded, the provider controls empty.
  s.Script("ADD_DYN_DNS_DOMAIN", {{"result", "true"}});
  s.Script("DELETE_DYN_DNS_DOMAIN", {{"result", "true"}});
  const size_t loads = s.Count("GET_DYNAMIC_DNS_PARAMETERS");
  AnswerName("new.test");
  page->AddDynDNSDomainButtonClick();
  QCOMPARE(s.Sent("ADD_DYN_DNS_DOMAIN"), (FieldList{{"dynamicDNSDomainName", "new.test"}}));
  QVERIFY(page->pendingExists);
  QCOMPARE(page->currentDomain, std::string("new.test"));
  QCOMPARE(page->DynamicDNSDomainsListView->currentItem()->text(), QString("new.test"));
  QCOMPARE(page->UserName->text(), QString());
  QCOMPARE(s.Count("GET_DYNAMIC_DNS_PARAMETERS"), loads);
  // Leaving it asks; No keeps it selected, Yes deletes it in the engine.
  page->DynamicDNSDomainsListView->setCurrentRow(0);
  QCOMPARE(s.seam.Boxes.back().Caption, std::string("Do you want to continue?"));
  QCOMPARE(page->DynamicDNSDomainsListView->currentItem()->text(), QString("new.test"));
  QCOMPARE(s.Count("DELETE_DYN_DNS_DOMAIN"), size_t{0});
  s.seam.Answers = {true};
  page->DynamicDNSDomainsListView->setCurrentRow(0);
  QCOMPARE(s.Sent("DELETE_DYN_DNS_DOMAIN"), (FieldList{{"dynamicDNSDomainName", "new.test"}}));
  QCOMPARE(page->DynamicDNSDomainsListView->count(), 3);
  QVERIFY(!page->pendingExists);
  QCOMPARE(page->currentDomain, std::string("A.test"));
  QCOMPARE(s.Sent("GET_DYNAMIC_DNS_PARAMETERS"), (FieldList{{"dynamicDNSDomainName", "A.test"}}));

  // TZO refuses a private address typed by hand; 172.17.0.1 is not one of its ranges.
  s.Script("SET_DYNAMIC_DNS_PARAMETERS", {{"dynDNSStatus", platform::CommaTextOf({"> Connecting to update server..."})}});
  page->ManualDynDNSIPEdit->clear();
  QTest::keyClicks(page->ManualDynDNSIPEdit, "172.16.0.1x");
  QCOMPARE(page->ManualDynDNSIPEdit->text(), QString("172.16.0.1"));
  Click(page->SaveDNSBtn);
  QCOMPARE(s.seam.Boxes.back().Text, std::string("TZO does not accept (non-real) LAN IPs!"));
  QCOMPARE(s.Count("SET_DYNAMIC_DNS_PARAMETERS"), size_t{0});
  page->ManualDynDNSIPEdit->setText("172.17.0.1");
  Click(page->SaveDNSBtn);
  QCOMPARE(s.Sent("SET_DYNAMIC_DNS_PARAMETERS"),
           (FieldList{{"dynamicDNSDomainName", "A.test"}, {"userName", "joe"}, {"password", "pw"},
                      {"dynamicDNSType", "2"}, {"autoDetectWANIP", "false"},
                      {"manualDYNDNSEnabled", "172.17.0.1"}}));
  QVERIFY(page->DynDNSStatus->toPlainText().endsWith("> Connecting to update server...\n"));

  // Removing the last domain leaves the provider controls disabled and the label empty.
  for (int left = 2; left >= 0; --left) {
    s.seam.Answers = {true};
    page->RemoveDynDNSDomainButtonClick();
    QCOMPARE(page->DynamicDNSDomainsListView->count(), left);
  }
  QCOMPARE(s.Count("DELETE_DYN_DNS_DOMAIN"), size_t{4});
  QCOMPARE(page->CurrentDynDNSDomainLabel->text(), QString());
  QVERIFY(!page->UserName->isEnabled() && !page->SaveDNSBtn->isEnabled());
  page->RemoveDynDNSDomainButtonClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Please select a domain from the list view first."));
}

// The engine's updater pointed at the loopback stand-in of the providers.
void DynamicDNSTest::updateThroughARealEngine() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  const int fakePort = e2e::FreePortList(1)[0];
  const std::string log = engine.Engine.Home() + "/provider-requests.txt";
  e2e::ChildProcess provider({"python3", std::string(ZV_SOURCE_ROOT) + "/tests/fixtures/wan_fake.py",
                              Port(fakePort), log},
                             {});
  const std::string base = "http://127.0.0.1:" + Port(fakePort);
  QTRY_VERIFY_WITH_TIMEOUT(Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/ready"}) == "404", 30000);
  {
    platform::TMemIniFile ini(engine.Engine.Home() + "/ZV.ini");
    ini.WriteString("DynamicDNS", "DynDNSUpdateURL", base);
    ini.WriteString("DynamicDNS", "LastWANIP", "203.0.113.7");
    ini.UpdateFile();
  }
  QVERIFY(engine.Start());
  TLoginForm login;
  LogIn(login, engine.Engine.AdminPort);
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  login.MainForm()->Pages()->setCurrentIndex(4);
  TDynamicDNSPage* page = login.MainForm()->DynamicDNSPage;
  QCOMPARE(page->DynamicDNSDomainsListView->count(), 0);
  QVERIFY(!page->SaveDNSBtn->isEnabled());
  const auto domains = [&] { return Field(engine.Command("GET_DYNAMIC_DNS_DOMAINS"), "dynamicDNSDomainList"); };

  // An added domain is pending until its account is saved; the provider then sees the update.
  AnswerName("home.example.com");
  page->AddDynDNSDomainButtonClick();
  QVERIFY(page->pendingExists);
  QCOMPARE(domains(), std::string("home.example.com"));
  page->DynamicDNSTypeComboBox->setCurrentIndex(TDynamicDNSPage::DynDNS);
  page->UserName->setText("user");
  page->Password->setText("p&w");
  Click(page->AutoDetectWANIPCheckbox);
  QVERIFY(page->ManualDynDNSIPEdit->isEnabled());
  // An address the engine cannot take: the refusal is told, the status area stays empty, the
  // engine stored nothing and the domain stays pending.
  page->ManualDynDNSIPEdit->setText("198.51.100");
  Click(page->SaveDNSBtn);
  QCOMPARE(seam.Boxes.back().Kind, std::string("warning"));
  QCOMPARE(seam.Boxes.back().Text, std::string(kRefusedText));
  QCOMPARE(page->DynDNSStatus->toPlainText(), QString());
  QVERIFY(page->pendingExists);
  QCOMPARE(Field(engine.Command("GET_DYNAMIC_DNS_PARAMETERS",
                                "<dynamicDNSDomainName>home.example.com</dynamicDNSDomainName>"),
                 "userName"),
           std::string());
  page->ManualDynDNSIPEdit->setText("198.51.100.9");
  Click(page->SaveDNSBtn);
  QVERIFY(!page->pendingExists);
  QTRY_VERIFY_WITH_TIMEOUT(ReadFile(log).find("REQ /nic/update?system=dyndns&wildcards=nochg&hostname=home.example.com"
                                               "&myip=198.51.100.9 AUTH=Basic dXNlcjpwJnc=\n") != std::string::npos,
                           20000);
  QVERIFY(page->DynDNSStatus->toPlainText().contains("> Connecting to update server..."));
  QTRY_VERIFY_WITH_TIMEOUT((page->RefreshDynamicDNSStatus(),
                            page->DynDNSStatus->toPlainText().contains("< Server returned: good 198.51.100.9")),
                           20000);
  // Nothing new from the provider: "&Refresh" appends at most the one line of the engine's own
  // checks that found nothing to do (its timer may run one between two refreshes), and the log
  // never holds that line twice in a row.
  const QString noChange = "> No change in DNS status";
  for (int refresh = 1; refresh <= 2; ++refresh) {
    const QString before = page->DynDNSStatus->toPlainText();
    Click(page->RefreshDynamicDNSStatusBitBtn);
    const QString after = page->DynDNSStatus->toPlainText();
    QVERIFY2(after.startsWith(before), qPrintable(after));
    const QStringList added = after.mid(before.size()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(added.isEmpty() || added == QStringList{noChange},
             qPrintable(QString("refresh %1 added: %2").arg(refresh).arg(added.join(" | "))));
  }
  const QStringList lines = page->DynDNSStatus->toPlainText().split('\n', Qt::SkipEmptyParts);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QVERIFY2(lines[i] != noChange || lines[i - 1] != noChange, qPrintable(lines.join(" | ")));
  }

  // Leaving a new domain without settings: Yes deletes it in the engine.
  AnswerName("spare.example.com");
  page->AddDynDNSDomainButtonClick();
  QCOMPARE(domains(), std::string("home.example.com,spare.example.com"));
  seam.Answers = {true};
  page->DynamicDNSDomainsListView->setCurrentRow(0);
  QCOMPARE(domains(), std::string("home.example.com"));
  QCOMPARE(page->UserName->text(), QString("user"));
  QCOMPARE(page->ManualDynDNSIPEdit->text(), QString("198.51.100.9"));
  login.MainForm()->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

class NATTest : public QObject {
  Q_OBJECT
 private slots:
  void portCounts();
  void settingsAndRulesOnAScriptedEngine();
  void wanLoadBalancerOnAScriptedEngine();
  void withoutThePacketRedirector();
};

// The real engine with no packet redirector: both tabs say so and hide their controls, and the
// session goes on.
void NATTest::withoutThePacketRedirector() {
  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  QVERIFY(engine.Start());
  TLoginForm login;
  LogIn(login, engine.Engine.AdminPort);
  QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
  TMainForm* main = login.MainForm();
  main->Pages()->setCurrentIndex(3);
  QTRY_COMPARE(main->NPATPage->DriverStatusLabel->text(), QString("Driver Status: NOT loaded"));
  QVERIFY(!main->NPATPage->PageControlNPAT->isVisibleTo(main->NPATPage));
  main->Pages()->setCurrentIndex(2);
  QTRY_COMPARE(main->WANLBPage->WANLBDriverStatusLabel->text(), QString("Driver Status: NOT loaded"));
  QVERIFY(!main->WANLBPage->PanelWANLB->isVisibleTo(main->WANLBPage));
  main->TimerTimer();
  QVERIFY2(seam.Boxes.empty(), seam.Boxes.empty() ? "" : seam.Boxes[0].Text.c_str());
  QCOMPARE(login.MainForm(), main);
  main->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

void NATTest::portCounts() {
  const struct {
    const char* Listen;
    const char* Internal;
    int Count;  // 0: "Port range lengths must match!"
  } cases[] = {
      {"10000-12000", "20000-22000", 2001}, {"10000-12000", "20000-21000", 0}, {"8080-", "80", 0},
      {"8080-8090", "80", 0}, {"8080", "80-90", 1}, {"8080", "80", 1},
  };
  for (const auto& c : cases) {
    const std::optional<int> count = TPATRulePropertiesForm::PortCount(c.Listen, c.Internal);
    QCOMPARE(count.value_or(0), c.Count);
  }
  // Rule texts: a missing count reads as 1, and the text comes back as it was.
  const PATRule rule = PATRule::Parse("1.2.3.4*53*10.0.0.7*53*BOTH");
  QCOMPARE(rule.Count, 1);
  QCOMPARE(rule.Protocol, 2);
  QCOMPARE(PATRule::Parse("192.168.0.10*8080*10.0.0.5*80*UDP*1").Text(),
           std::string("192.168.0.10*8080*10.0.0.5*80*UDP*1"));
}

namespace {

const char* kRules =
    "192.168.0.10*8080*10.0.0.5*80*TCP*1,192.168.0.10*10000-12000*10.0.0.6*20000-22000*UDP*2001,"
    "192.168.0.10*53*10.0.0.7*53*BOTH";

// Fills the next rule dialog and presses "&Set"; with `cancelAfter` also "&Cancel" (the dialog
// refused the input and stayed open).
void AnswerRule(const PATRule& rule, bool cancelAfter = false) {
  OnDialog<TPATRulePropertiesForm>([rule, cancelAfter](TPATRulePropertiesForm* form) {
    form->InboundIPEdit->setText(QString::fromStdString(rule.ListenIP));
    form->InboundPortEdit->setText(QString::fromStdString(rule.ListenPorts));
    form->InternalIPEdit->setText(QString::fromStdString(rule.InternalIP));
    form->InternalPortEdit->setText(QString::fromStdString(rule.InternalPorts));
    form->ProtocolComboBox->setCurrentIndex(rule.Protocol);
    Click(form->SetBitBtn);
    if (cancelAfter) {
      QVERIFY(form->isVisible());
      Click(form->CancelBitBtn);
    }
  });
}

std::vector<std::string> RuleTexts(const TNPATPage* page) {
  std::vector<std::string> texts;
  for (const PATRule& rule : page->Rules()) texts.push_back(rule.Text());
  return texts;
}

}  // namespace

void NATTest::settingsAndRulesOnAScriptedEngine() {
  FakeConsole s;
  const FieldList settings = {{"adapterList", "eth0,eth1"}, {"defaultDNS", "10.0.0.53"}, {"LANAdapter", "eth1"},
                              {"blockedNATIPList", "10.0.0.2"}, {"PATRules", kRules}, {"NPATEnabled", "True"},
                              {"fileLogsEnabled", "false"}, {"logFile", "/var/log/npat.log"},
                              {"logRotationDay", "1"}, {"logRotationHour", "2"}};
  s.Script("GET_NPAT_SETTINGS", settings);
  s.Script("GET_NPAT_IP_LIST_PER_ADAPTER", {{"IPList", "10.0.0.2,10.0.0.1"}});
  s.Open(3);
  TNPATPage* page = s.login.MainForm()->NPATPage;
  QTRY_COMPARE(page->ListViewPAT->topLevelItemCount(), 3);
  // Loading twice shows each address and rule once; the blocked address unticked.
  page->LoadNPATPage();
  QCOMPARE(page->ListViewPAT->topLevelItemCount(), 3);
  QCOMPARE(page->LANIPCheckBoxList->count(), 2);
  QCOMPARE(page->LANIPCheckBoxList->item(0)->text(), QString("10.0.0.1"));
  QCOMPARE(page->LANIPCheckBoxList->item(0)->checkState(), Qt::Checked);
  QCOMPARE(page->LANIPCheckBoxList->item(1)->checkState(), Qt::Unchecked);
  QCOMPARE(page->LANAdaptersListBox->currentItem()->text(), QString("eth1"));
  QCOMPARE(s.Sent("GET_NPAT_IP_LIST_PER_ADAPTER"), (FieldList{{"LANAdapter", "eth1"}}));
  QCOMPARE(page->NATDNSIPEdit->text(), QString("10.0.0.53"));
  QVERIFY(page->EnableNPATCheckBox->isChecked() && page->LANIPCheckBoxList->isEnabled());
  QVERIFY(!page->EnableFileLogsCheckBox->isChecked() && !page->LogFileEdit->isEnabled());
  QCOMPARE(page->LogFileEdit->text(), QString("/var/log/npat.log"));
  QCOMPARE(page->ListViewPAT->topLevelItem(1)->text(3), QString("20000-22000"));

  // A switch the engine refuses puts the box back and shows its text.
  s.Script("SET_NPAT_SETTINGS", {{"result", "false"}, {"errorMessage", "Please configure from NPAT settings first!"}});
  Click(page->SaveAndRestartNATBitBtn);
  QCOMPARE(s.Sent("SET_NPAT_SETTINGS"), (FieldList{{"NPATEnabled", "true"}, {"LANAdapter", "eth1"},
                                                   {"blockedNATIPList", "10.0.0.2"}, {"defaultDNS", "10.0.0.53"}}));
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Please configure from NPAT settings first!"));
  QVERIFY(!page->EnableNPATCheckBox->isChecked() && !page->LANIPCheckBoxList->isEnabled());
  // The engine answers "true" with the reason when the redirector could not switch NAT on:
  // still a failure, shown, and the box put back.
  page->EnableNPATCheckBox->setChecked(true);
  s.Script("SET_NPAT_SETTINGS", {{"result", "true"}, {"errorMessage", "ZVNDIS driver not loaded!"}});
  Click(page->SaveAndRestartNATBitBtn);
  QCOMPARE(s.Sent("SET_NPAT_SETTINGS")[0], (std::pair<std::string, std::string>{"NPATEnabled", "true"}));
  QCOMPARE(s.seam.Boxes.back().Text, std::string("ZVNDIS driver not loaded!"));
  QVERIFY(!page->EnableNPATCheckBox->isChecked() && !page->LANIPCheckBoxList->isEnabled());
  // Off: the adapter still goes, without blocked addresses and relay.
  const size_t boxes = s.seam.Boxes.size();
  s.Script("SET_NPAT_SETTINGS", {{"result", "true"}, {"errorMessage", ""}});
  Click(page->SaveAndRestartNATBitBtn);
  QCOMPARE(s.Sent("SET_NPAT_SETTINGS"), (FieldList{{"NPATEnabled", "false"}, {"LANAdapter", "eth1"},
                                                   {"blockedNATIPList", ""}, {"defaultDNS", ""}}));
  QCOMPARE(s.seam.Boxes.size(), boxes);
  // On with every address unticked: refused before sending.
  page->EnableNPATCheckBox->setChecked(true);
  page->LANIPCheckBoxList->item(0)->setCheckState(Qt::Unchecked);
  const size_t sets = s.Count("SET_NPAT_SETTINGS");
  Click(page->SaveAndRestartNATBitBtn);
  QCOMPARE(s.seam.Boxes.back().Text,
           std::string("You must select at least one LAN IP from the selected listening adapter!"));
  QCOMPARE(s.Count("SET_NPAT_SETTINGS"), sets);

  // Saving right after loading sends every rule with its count; the tab then shows what the
  // engine kept.
  s.Script("SET_PAT_RULES", {});
  const size_t loads = s.Count("GET_NPAT_SETTINGS");
  Click(page->SaveAndRestartPATBitBtn);
  QCOMPARE(s.Sent("SET_PAT_RULES"),
           (FieldList{{"PATRules", "192.168.0.10*8080*10.0.0.5*80*TCP*1,"
                                   "192.168.0.10*10000-12000*10.0.0.6*20000-22000*UDP*2001,"
                                   "192.168.0.10*53*10.0.0.7*53*BOTH*1"}}));
  QCOMPARE(s.Count("GET_NPAT_SETTINGS"), loads + 1);

  // The dialog: the same five values are refused, another protocol is a new rule; a bad
  // address or port keeps the dialog open with its input.
  AnswerRule({"192.168.0.10", "8080", "10.0.0.5", "80", 0, 0});
  page->AddPATRuleBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("PAT rule already exists!"));
  AnswerRule({"192.168.0.10", "8080", "10.0.0.5", "80", 1, 0});
  page->AddPATRuleBitBtnClick();
  QCOMPARE(RuleTexts(page).back(), std::string("192.168.0.10*8080*10.0.0.5*80*UDP*1"));
  for (const auto& [rule, text] :
       {std::pair{PATRule{"192.168.0", "81", "10.0.0.5", "80", 0, 0},
                  "Listening IP must be an IPv4 address such as 192.168.0.10!"},
        std::pair{PATRule{"192.168.0.10", "81", "10.0.0.5", "70000", 0, 0},
                  "Internal (Server) Port(s) must be a port or a range of ports between 1 and 65535!"},
        std::pair{PATRule{"192.168.0.10", "81-", "10.0.0.5", "80", 0, 0}, "Port range lengths must match!"}}) {
    AnswerRule(rule, true);
    page->AddPATRuleBitBtnClick();
    QCOMPARE(s.seam.Boxes.back().Text, std::string(text));
  }
  QCOMPARE(page->ListViewPAT->topLevelItemCount(), 4);
  // The port edits: a text of 11 characters takes a further digit only over a selection; "-"
  // always; letters never. The address edits take digits and ".".
  OnDialog<TPATRulePropertiesForm>([](TPATRulePropertiesForm* form) {
    QTest::keyClicks(form->InboundPortEdit, "1000-1200x");
    QCOMPARE(form->InboundPortEdit->text(), QString("1000-1200"));
    QTest::keyClicks(form->InboundPortEdit, "345");
    QCOMPARE(form->InboundPortEdit->text(), QString("1000-120034"));
    QTest::keyClicks(form->InboundPortEdit, "-");
    QCOMPARE(form->InboundPortEdit->text(), QString("1000-120034-"));
    form->InboundPortEdit->setText("1000-120034");
    form->InboundPortEdit->setSelection(10, 1);
    QTest::keyClicks(form->InboundPortEdit, "5");
    QCOMPARE(form->InboundPortEdit->text(), QString("1000-120035"));
    QTest::keyClicks(form->InternalIPEdit, "10.0a.0.5");
    QCOMPARE(form->InternalIPEdit->text(), QString("10.0.0.5"));
    Click(form->CancelBitBtn);
  });
  page->AddPATRuleBitBtnClick();
  QCOMPARE(page->ListViewPAT->topLevelItemCount(), 4);
  // Moving: the first row up changes nothing; a moved row keeps its protocol and count.
  const std::vector<std::string> before = RuleTexts(page);
  page->ListViewPAT->setCurrentItem(page->ListViewPAT->topLevelItem(0));
  page->PATUpSpeedButtonClick();
  QCOMPARE(RuleTexts(page), before);
  page->ListViewPAT->setCurrentItem(page->ListViewPAT->topLevelItem(1));
  page->PATDownSpeedButtonClick();
  QCOMPARE(RuleTexts(page)[2], before[1]);
  QCOMPARE(page->ListViewPAT->currentItem(), page->ListViewPAT->topLevelItem(2));
  // Editing keeps the row's place and takes the dialog's count.
  AnswerRule({"192.168.0.10", "9000-9001", "10.0.0.9", "90-91", 2, 0});
  page->EditPATRuleBitBtnClick();
  QCOMPARE(RuleTexts(page)[2], std::string("192.168.0.10*9000-9001*10.0.0.9*90-91*BOTH*2"));
  page->RemovePATRuleBitBtnClick();
  QCOMPARE(page->ListViewPAT->topLevelItemCount(), 3);

  // 4000 rules take one more; 4001 refuse.
  page->ListViewPAT->clear();
  for (int i = 0; i < TNPATPage::kMaxPATRules; ++i) {
    page->AddRuleRow({"192.168.0.10", std::to_string(i + 1), "10.0.0.5", std::to_string(i + 1), 0, 1});
  }
  AnswerRule({"192.168.0.10", "5000", "10.0.0.5", "80", 0, 0});
  page->AddPATRuleBitBtnClick();
  QCOMPARE(page->ListViewPAT->topLevelItemCount(), 4001);
  page->AddPATRuleBitBtnClick();
  QCOMPARE(s.seam.Boxes.back().Text, std::string("Too many PAT rules exist!"));

  // The log settings go as typed.
  // The vocabulary has no reply type for it: the engine answers with an empty type.
  s.engine.AnswerRaw("SET_NPAT_LOG_SETTINGS", 200,
                     "<message><type>response</type><responseType></responseType><data></data></message>");
  page->EnableFileLogsCheckBox->setChecked(true);
  page->EnableFileLogsCheckBoxClick();
  QVERIFY(page->LogFileEdit->isEnabled());
  page->LogFileEdit->setText("/var/log/zv/npat.log");
  page->LogFileRotationDateDayEdit->setText("7");
  page->LogFileRotationDateHourEdit->setText("x");
  Click(page->LogSettingsApplySaveBitBtn);
  QCOMPARE(s.Sent("SET_NPAT_LOG_SETTINGS"), (FieldList{{"fileLogsEnabled", "true"}, {"logFile", "/var/log/zv/npat.log"},
                                                       {"logRotationDay", "7"}, {"logRotationHour", "x"}}));

  // Without the packet redirector the engine lists no adapters.
  s.Script("GET_NPAT_SETTINGS", {{"adapterList", ""}});
  page->LoadNPATPage();
  QCOMPARE(page->DriverStatusLabel->text(), QString("Driver Status: NOT loaded"));
  QVERIFY(page->PageControlNPAT->isHidden());
}

void NATTest::wanLoadBalancerOnAScriptedEngine() {
  FakeConsole s;
  s.Script("GET_WANLB_SETTINGS", {{"adapterList", "eth0,eth1"}, {"WANLBData", "eth1*203.0.113.7*1000"}});
  s.Script("GET_NPAT_IP_LIST_PER_ADAPTER", {{"IPList", "198.51.100.2,198.51.100.1"}});
  s.Script("GET_NPAT_COUNTERS", {{"uploadBytes", "0"}, {"downloadBytes", "0"}});
  s.Open(2);
  TWANLBPage* page = s.login.MainForm()->WANLBPage;
  QTRY_COMPARE(page->WANLBListView->topLevelItemCount(), 1);
  QCOMPARE(page->CounterLabel->text(), QString("Transferred: 0KB UL, 0KB DL"));
  QCOMPARE(s.Sent("GET_NPAT_IP_LIST_PER_ADAPTER"), (FieldList{{"LANAdapter", "eth0"}}));
  QCOMPARE(page->WANIPListBox->currentItem()->text(), QString("198.51.100.1"));
  // The main window's timer refreshes the counters of this tab only.
  const size_t counts = s.Count("GET_NPAT_COUNTERS");
  s.login.MainForm()->TimerTimer();
  QCOMPARE(s.Count("GET_NPAT_COUNTERS"), counts + 1);
  QCOMPARE(s.Count("GET_WANLB_SETTINGS"), size_t{1});
  // The same adapter and address twice keep one row with the later bandwidth.
  page->WANLBBWEdit->clear();
  QTest::keyClicks(page->WANLBBWEdit, "500x");
  QCOMPARE(page->WANLBBWEdit->text(), QString("500"));
  Click(page->AssignWANLBAdapterIPBitBtn);
  page->WANLBBWEdit->setText("700");
  Click(page->AssignWANLBAdapterIPBitBtn);
  QCOMPARE(page->WANLBListView->topLevelItemCount(), 2);
  // After saving, the tab shows what the engine kept.
  const std::string saved = "eth0*198.51.100.1*700,eth1*203.0.113.7*1000";
  s.Script("SET_WANLB_SETTINGS", {});
  s.Script("GET_WANLB_SETTINGS", {{"adapterList", "eth0,eth1"}, {"WANLBData", saved}});
  Click(page->SaveAndApplyWANLBSettingsBitBtn);
  QCOMPARE(s.Sent("SET_WANLB_SETTINGS"), (FieldList{{"WANLBData", saved}}));
  QCOMPARE(s.Count("GET_WANLB_SETTINGS"), size_t{2});
  QCOMPARE(page->WANLBListView->topLevelItemCount(), 2);
  QCOMPARE(page->WANLBListView->topLevelItem(0)->text(2), QString("700"));
  // Removing selects the first row that is left; the last leaves no selection.
  page->WANLBListView->setCurrentItem(page->WANLBListView->topLevelItem(1));
  Click(page->RemoveWANLBAdapterIPBitBtn);
  QCOMPARE(page->WANLBListView->topLevelItemCount(), 1);
  QCOMPARE(page->WANLBListView->currentItem(), page->WANLBListView->topLevelItem(0));
  Click(page->RemoveWANLBAdapterIPBitBtn);
  QCOMPARE(page->WANLBListView->topLevelItemCount(), 0);
  QVERIFY(page->WANLBListView->currentItem() == nullptr);
  // Without the packet redirector the controls go; the counters still show.
  s.Script("GET_WANLB_SETTINGS", {{"adapterList", ""}, {"WANLBData", ""}});
  s.Script("GET_NPAT_COUNTERS", {{"uploadBytes", "2048"}, {"downloadBytes", "x"}});
  page->LoadWANLBPage();
  page->RefreshNATCounters();
  QVERIFY(page->PanelWANLB->isHidden());
  QCOMPARE(page->WANLBDriverStatusLabel->text(), QString("Driver Status: NOT loaded"));
  QCOMPARE(page->CounterLabel->text(), QString("Transferred: 2KB UL, 0KB DL"));
}

// The site pages' help boxes and pane sizes (a reverse-proxy frame on the scripted engine).
class SitePagesTest : public QObject {
  Q_OBJECT
 private slots:
  void helpAndPanes();
  // One function per smallest size, so each stays well within the per-function limit.
  void everyPageAtTheSmallestWindowWithThePanel();
  void everyPageAtTheSmallestWindowWithoutThePanel();

 private:
  void WalkAtTheSmallestWindow(bool withPanel);
};

void SitePagesTest::helpAndPanes() {
  // The rule page's splitter: the lower panel over 222 pixels and the upper under 232.
  const struct {
    int Total, NewLower;
    bool Accepted;
  } drags[] = {{450, 223, true}, {450, 222, false}, {455, 223, false}, {700, 469, true}, {700, 468, false}};
  for (const auto& d : drags) QCOMPARE(TURLRulesPage::Splitter3CanResize(d.Total, d.NewLower), d.Accepted);

  FakeSite site;
  site.engine.Answer("GET_URL_LIST", "GET_URL_LIST", {{"URLList", "*://*"}});
  site.engine.Answer("GET_URL_DATA", "GET_URL_DATA", {});
  site.engine.Answer("GET_SERVERS_DATA", "GET_SERVERS_DATA", {});
  site.engine.Answer("GET_REDIRECT_SERVERS_DATA", "GET_REDIRECT_SERVERS_DATA", {});
  ProxyFrameCommon* frame = site.FrameNamed("RProxy: R");
  QVERIFY(frame != nullptr);
  auto* rules = frame->PageControlHTTP->findChild<TURLRulesPage*>("TabSheetURLsHTTP");
  frame->PageControlHTTP->setCurrentWidget(rules);
  Click(rules->findChild<QPushButton*>("HelpBitBtn"));
  QCOMPARE(site.seam.Boxes.back().Kind, std::string("information"));
  QCOMPARE(site.seam.Boxes.back().Text, std::string(TURLRulesPage::kUsageHelpText));
  for (const char* part : {"\"/\"", "any://", "*://", "/^any://", "/^ssl://.*."}) {
    QVERIFY2(site.seam.Boxes.back().Text.find(part) != std::string::npos, part);
  }
  Click(rules->findChild<QPushButton*>("UpgradeGuideBitBtn"));
  QCOMPARE(site.seam.Boxes.back().Text, std::string(TURLRulesPage::kUpgradeHelpText));
  for (const char* part : {"6.6R", "7.2R", "7.3R", "one by one"}) {
    QVERIFY2(site.seam.Boxes.back().Text.find(part) != std::string::npos, part);
  }
  // The redirected servers take half the Web Servers page, as the window grows too.
  auto* servers = frame->PageControlHTTP->findChild<QWidget*>("TabSheetServersHTTP");
  frame->PageControlHTTP->setCurrentWidget(servers);
  auto* splitter = servers->findChild<QSplitter*>("WebServersSplitter");
  auto* redirected = servers->findChild<QGroupBox*>("RedirectedServersGroupBox");
  QVERIFY(splitter != nullptr && redirected != nullptr && servers->findChild<QWidget*>("PanelServers") != nullptr);
  for (const QSize& size : {QSize(900, 700), QSize(1000, 900)}) {
    site.login.MainForm()->resize(size);
    QTRY_VERIFY2(std::abs(redirected->height() - (splitter->height() - splitter->handleWidth()) / 2) <= 1,
                 qPrintable(QString("%1 of %2").arg(redirected->height()).arg(splitter->height())));
  }
}

namespace {

// Whether a person can see the whole control: inside each of its parents up to the window, where
// a scroll box's contents count whole when the box scrolls that way.
bool Reachable(const QWidget* control, const QWidget* window) {
  QRect at = control->geometry();
  for (const QWidget* parent = control->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
    const auto* box = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    if (box != nullptr && box->viewport() == parent) {
      const QSize contents = at.size();
      const QSize seen = parent->size();
      if ((contents.width() > seen.width() && box->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) ||
          (contents.height() > seen.height() && box->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)) {
        return false;
      }
      // Scrolled into view as needed: the box itself must be seen.
      at = box->geometry();
      parent = box;
      if (parent == window) return true;
      continue;
    }
    if (!parent->rect().contains(at)) return false;
    if (parent == window) return true;
    at.translate(parent->pos());
  }
  return false;
}

// Whether the control has at least the size it needs (its own minimum, else its hint unless it may
// be shrunk at will): a layout short of room squeezes controls below it.
bool Whole(const QWidget* control) {
  QSize need = control->minimumSize();
  const QSize hint = control->minimumSizeHint();
  const QSizePolicy policy = control->sizePolicy();
  if (need.width() == 0 && policy.horizontalPolicy() != QSizePolicy::Ignored) need.setWidth(hint.width());
  if (need.height() == 0 && policy.verticalPolicy() != QSizePolicy::Ignored) need.setHeight(hint.height());
  return control->width() >= need.width() && control->height() >= need.height();
}

// The controls a person uses, enabled and shown, that cannot be seen whole in the window.
QStringList Unreachable(QWidget* window, const QString& where) {
  QStringList faults;
  for (QWidget* control : window->findChildren<QWidget*>()) {
    const bool used = qobject_cast<QAbstractButton*>(control) != nullptr || qobject_cast<QLineEdit*>(control) != nullptr ||
                      qobject_cast<QComboBox*>(control) != nullptr || qobject_cast<QAbstractSpinBox*>(control) != nullptr ||
                      qobject_cast<QAbstractItemView*>(control) != nullptr || qobject_cast<QTextEdit*>(control) != nullptr ||
                      qobject_cast<QPlainTextEdit*>(control) != nullptr || qobject_cast<QSlider*>(control) != nullptr ||
                      qobject_cast<QTabBar*>(control) != nullptr;
    if (!used || !control->isVisible() || !control->isEnabled() || control->window() != window) continue;
    // Parts of a list's own view (its editors, header buttons) move with the list, a tab row's
    // scroll buttons with the row.
    bool insideList = false;
    for (QWidget* p = control->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
      insideList = insideList || qobject_cast<QAbstractItemView*>(p) != nullptr || qobject_cast<QTabBar*>(p) != nullptr;
    }
    if (insideList || (Reachable(control, window) && Whole(control))) continue;
    const QRect at(control->mapTo(window, QPoint(0, 0)), control->size());
    faults << QString("%1: %2 %3 \"%4\" at %5,%6 %7x%8")
                  .arg(where, control->metaObject()->className(), control->objectName(),
                       qobject_cast<QAbstractButton*>(control) != nullptr ? qobject_cast<QAbstractButton*>(control)->text() : QString())
                  .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
  }
  return faults;
}

// The page boxes (scroll areas other than lists) shown in the window whose contents are wider
// than the box: the page needs sideways scrolling.
QStringList ScrolledSideways(QWidget* window, const QString& where) {
  QStringList faults;
  for (QScrollArea* box : window->findChildren<QScrollArea*>()) {
    if (!box->isVisible() || box->widget() == nullptr) continue;
    if (box->horizontalScrollBar()->maximum() > 0 || box->widget()->width() > box->viewport()->width()) {
      faults << QString("%1: %2 scrolls sideways: contents %3 wide (at least %4) in %5")
                    .arg(where, box->widget()->objectName())
                    .arg(box->widget()->width())
                    .arg(box->widget()->minimumSizeHint().width())
                    .arg(box->viewport()->width());
    }
  }
  return faults;
}

// The longest text the edit lets a person type: what is left of twenty nines typed into it
// (its key filter, validator or length limit stops them), "255.255.255.255" for an address
// edit (digits and dots without a length limit), or nothing when the edit takes any text.
QString LongestTyped(QLineEdit* edit) {
  const QString kept = edit->text();
  edit->clear();
  QTest::keyClicks(edit, QString(20, QChar('9')));
  QString longest = edit->text();
  if (longest.size() >= 20) {
    edit->clear();
    QTest::keyClicks(edit, "a.");
    longest = edit->text() == "." ? QString("255.255.255.255") : QString();
  }
  edit->setText(kept);
  return longest;
}

// The width an edit `width` pixels wide gives its text: what the style leaves inside its frame,
// less its text margins and the 2 pixels it keeps on each side.
int TextRoom(const QLineEdit* edit, int width) {
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = QRect(0, 0, width, edit->height());
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
  return contents.width() - edit->textMargins().left() - edit->textMargins().right() - 2 * 2;
}

// Edits shown that cannot show the longest value they take whole (with room for the caret),
// and list titles cut short.
QStringList TooNarrow(QWidget* window, const QString& where) {
  QStringList faults;
  for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
    if (!edit->isVisible() || !edit->isEnabled() || edit->isReadOnly() || edit->window() != window) continue;
    bool insideList = false;
    for (QWidget* p = edit->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
      insideList = insideList || qobject_cast<QAbstractItemView*>(p) != nullptr ||
                   qobject_cast<QComboBox*>(p) != nullptr || qobject_cast<QAbstractSpinBox*>(p) != nullptr;
    }
    if (insideList) continue;
    const QString longest = LongestTyped(edit);
    if (longest.isEmpty()) continue;
    // Now and at the least a layout may squeeze it to (its minimum width, else its hint's).
    const int need = edit->fontMetrics().horizontalAdvance(longest) + 1;
    const int least = edit->minimumWidth() > 0 ? edit->minimumWidth() : edit->minimumSizeHint().width();
    for (const int width : {edit->width(), least}) {
      if (TextRoom(edit, width) < need) {
        faults << QString("%1: %2 %3 pixels wide shows %4 pixels of \"%5\" (%6 wide)")
                      .arg(where, edit->objectName())
                      .arg(width)
                      .arg(TextRoom(edit, width))
                      .arg(longest)
                      .arg(need);
        break;
      }
    }
  }
  for (QHeaderView* header : window->findChildren<QHeaderView*>()) {
    if (!header->isVisible() || header->orientation() != Qt::Horizontal || header->model() == nullptr) continue;
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int i = 0; i < header->count(); ++i) {
      if (header->isSectionHidden(i)) continue;
      const QString title = header->model()->headerData(i, Qt::Horizontal).toString();
      const int need = header->fontMetrics().horizontalAdvance(title) + 2 * margin;
      if (header->sectionSize(i) < need) {
        faults << QString("%1: %2 title \"%3\" gets %4 of %5 pixels")
                      .arg(where, header->parentWidget()->objectName(), title)
                      .arg(header->sectionSize(i))
                      .arg(need);
      }
    }
  }
  return faults;
}

// Shows each page of the tabs in turn (and each page of the tabs inside it), checking the window
// at every one; `pages` counts the pages seen.
void WalkPages(QWidget* window, QTabWidget* tabs, const QString& where, QStringList& faults, int& pages) {
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (tabs->currentIndex() != i) {
      faults << where + "/" + tabs->tabText(i) + ": not shown";
      continue;
    }
    ++pages;
    const QString here = where + "/" + tabs->tabText(i);
    // With ZV_GUI_GRAB_DIR set, a picture of each page to look at by hand (never compared).
    if (const QByteArray folder = qgetenv("ZV_GUI_GRAB_DIR"); !folder.isEmpty()) {
      QString file = here;
      file.replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
      window->grab().save(QString::fromUtf8(folder) + "/" + file + ".png");
    }
    faults << Unreachable(window, here);
    faults << ScrolledSideways(window, here);
    faults << TooNarrow(window, here);
    for (QTabWidget* inner : tabs->widget(i)->findChildren<QTabWidget*>()) {
      QWidget* owner = inner->parentWidget();
      while (owner != nullptr && qobject_cast<QTabWidget*>(owner) == nullptr) owner = owner->parentWidget();
      if (owner == tabs && inner->isVisible()) WalkPages(window, inner, here, faults, pages);
    }
  }
}

}  // namespace

// At the window's smallest size (with the left panel as a new window shows it, and without it)
// every enabled control of every page, engine-wide tabs and both kinds of listener, can be
// reached without scrolling a page sideways; every edit shows the longest value it takes and
// every list its column titles whole.
void SitePagesTest::everyPageAtTheSmallestWindowWithThePanel() { WalkAtTheSmallestWindow(true); }
void SitePagesTest::everyPageAtTheSmallestWindowWithoutThePanel() { WalkAtTheSmallestWindow(false); }

void SitePagesTest::WalkAtTheSmallestWindow(bool withPanel) {
  SiteSession s(true, true);
  QVERIFY(s.main != nullptr && s.frame != nullptr);
  TMainForm* main = s.main;
  QCOMPARE(main->Pages()->count(), 7);
  QWidget* panel = main->findChild<QWidget*>("PanelLeft");
  QAction* showPanel = main->findChild<QAction*>("ShowTreeViewEditMenu");
  // A window whose settings show the left panel (a new profile on a wide screen) starts it at
  // the width "Show Left Panel" gives it.
  constexpr int kPanelWidth = 160;
  if (withPanel) {
    s.config.WriteIni("[MainWindow]\nShowLeftPane=1\nFirstRunOfv440=0\nFirstRunOfv730=0\n");
    TMainForm fresh;
    QVERIFY(!fresh.findChild<QWidget*>("PanelLeft")->isHidden());
    fresh.show();
    fresh.resize(TMainForm::kMinWidth, TMainForm::kMinHeight);
    QTRY_COMPARE(fresh.size(), QSize(TMainForm::kMinWidth, TMainForm::kMinHeight));
    QCOMPARE(fresh.findChild<QWidget*>("PanelLeft")->width(), kPanelWidth);
  } else {
    // The Options page's connection limit: the track bar and its box in one titled group.
    for (ProxyFrameCommon* frame : {static_cast<ProxyFrameCommon*>(s.frame), s.FrameOf("CProxy: Gate")}) {
      QVERIFY(frame != nullptr);
      auto* options = frame->PageControlHTTP->findChild<TOptionsPage*>("TabSheetOptionsHTTP");
      QGroupBox* group = nullptr;
      for (QGroupBox* g : options->findChildren<QGroupBox*>()) {
        if (g->title() == "Maximum Connections") group = g;
      }
      QVERIFY2(group != nullptr, qPrintable(frame->objectName()));
      QVERIFY(group->isAncestorOf(options->HTTPMaxConnectionsTrackBar));
      QVERIFY(group->isAncestorOf(options->MaximumConnectionsEdit));
    }
  }
  QStringList faults;
  if (panel->isHidden() == withPanel) showPanel->trigger();
  QCOMPARE(panel->isHidden(), !withPanel);
  if (withPanel) QCOMPARE(panel->width(), kPanelWidth);
  const QSize smallest(withPanel ? 840 : 690, 598);
  QCOMPARE(main->minimumSize(), smallest);
  main->showNormal();
  main->resize(400, 300);
  QTRY_COMPARE(main->size(), smallest);
  QVERIFY(main->menuBar()->isVisible() && main->statusBar()->isVisible());
  QVERIFY(Reachable(main->statusBar(), main));
  int pages = 0;
  WalkPages(main, main->Pages(), withPanel ? "with panel" : "without panel", faults, pages);
  QVERIFY2(pages > 40, qPrintable(QString::number(pages)));
  // One line each: a long failure message is cut short.
  for (const QString& fault : faults) qWarning().noquote() << fault;
  QVERIFY2(faults.isEmpty(), qPrintable(QString("%1 faults, listed above").arg(faults.size())));
  // The smallest size holds while a listener is shown, wider on request.
  main->resize(1000, 700);
  QTRY_COMPARE(main->size(), QSize(1000, 700));
}

// The NPAT and WAN Load Balancer tabs on the engine in the rig's router namespace, with the
// rig's hosts reached through "ip netns exec" (tests/netns/console_nat_test.sh runs this as
// root and passes the rig's names and addresses).
class NATRigTest : public QObject {
  Q_OBJECT
 private slots:
  void natForwardingAndBalancing();
};

namespace {

std::string Env(const char* name) { return qEnvironmentVariable(name).toStdString(); }

// curl in one of the rig's namespaces; its output.
std::string CurlIn(const std::string& netns, const std::string& url) {
  return e2e::RunClient({"ip", "netns", "exec", netns, "curl", "-sS", "--max-time", "20", url}, 30s).Output;
}

QListWidgetItem* ItemNamed(QListWidget* list, const std::string& text) {
  const QList<QListWidgetItem*> found = list->findItems(QString::fromStdString(text), Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.front();
}

}  // namespace

void NATRigTest::natForwardingAndBalancing() {
  const std::string adminPort = Env("ZV_RIG_ADMIN_PORT");
  if (adminPort.empty()) QSKIP("runs in the rig: tests/netns/console_nat_test.sh (root)");
  const std::string lan = Env("RIG_LAN"), wan = Env("RIG_WAN"), wanIP = Env("RIG_WAN_IP");
  const std::string routerLanIP = Env("RIG_ROUTER_LAN_IP"), routerWanIP = Env("RIG_ROUTER_WAN_IP");
  const std::string insideIP = Env("RIG_INSIDE_IP");
  ScratchConfig config;  // the first-run guides seen: no modal wizard in the way
  RecordingSeam seam;
  TLoginForm login;
  LogIn(login, std::stoi(adminPort));
  QTRY_VERIFY_WITH_TIMEOUT(login.MainForm() != nullptr && !login.MainForm()->startingUp, 20000);
  TMainForm* main = login.MainForm();
  const auto command = [](std::string_view type) {
    std::unique_ptr<QBData> reply;
    AdminClientInstance->SendRequest(QBData(type, true), reply);
    return reply;
  };

  // NAT on for the LAN adapter, its second address left out.
  main->Pages()->setCurrentIndex(3);
  TNPATPage* nat = main->NPATPage;
  QTRY_VERIFY(nat->LANAdaptersListBox->count() >= 2);
  QCOMPARE(nat->DriverStatusLabel->text(), QString("Driver Status: Loaded"));
  QListWidgetItem* rl0 = ItemNamed(nat->LANAdaptersListBox, "rl0");
  QVERIFY(rl0 != nullptr && ItemNamed(nat->LANAdaptersListBox, "rw0") != nullptr);
  nat->EnableNPATCheckBox->setChecked(true);
  nat->EnableNPATCheckBoxClick();
  nat->LANAdaptersListBox->setCurrentItem(rl0);
  nat->LANAdaptersListBoxClick(true);
  QListWidgetItem* second = ItemNamed(nat->LANIPCheckBoxList, "192.0.2.77");
  QVERIFY(second != nullptr && ItemNamed(nat->LANIPCheckBoxList, routerLanIP) != nullptr);
  second->setCheckState(Qt::Unchecked);
  Click(nat->SaveAndRestartNATBitBtn);
  QVERIFY2(seam.Boxes.empty(), seam.Boxes.empty() ? "" : seam.Boxes.back().Text.c_str());
  nat->LoadNPATPage();
  QVERIFY(nat->EnableNPATCheckBox->isChecked());
  QCOMPARE(nat->LANAdaptersListBox->currentItem()->text(), QString("rl0"));
  QCOMPARE(ItemNamed(nat->LANIPCheckBoxList, "192.0.2.77")->checkState(), Qt::Unchecked);
  QCOMPARE(ItemNamed(nat->LANIPCheckBoxList, routerLanIP)->checkState(), Qt::Checked);
  QCOMPARE(CurlIn(lan, "http://" + wanIP + ":8080/page.txt"), std::string("page\n"));

  // A port range rule made in the dialog: the WAN host reaches the LAN server on the range's
  // first port.
  AnswerRule({routerWanIP, "8090-8091", insideIP, "8000-8001", 0, 0});
  Click(nat->AddPATRuleBitBtn);
  Click(nat->SaveAndRestartPATBitBtn);
  QCOMPARE(RuleTexts(nat),
           (std::vector<std::string>{routerWanIP + "*8090-8091*" + insideIP + "*8000-8001*TCP*2"}));
  QCOMPARE(CurlIn(wan, "http://" + routerWanIP + ":8090/inside.txt"), std::string("inside\n"));

  // A WAN assignment: what the engine returns is what was saved, by adapter name; the counters
  // grow with traffic.
  main->Pages()->setCurrentIndex(2);
  TWANLBPage* balancer = main->WANLBPage;
  QTRY_VERIFY(balancer->WANAdaptersListBox->count() >= 2);
  QVERIFY(balancer->CounterLabel->text().startsWith("Transferred: "));
  balancer->WANAdaptersListBox->setCurrentItem(ItemNamed(balancer->WANAdaptersListBox, "rw0"));
  balancer->WANAdaptersListBoxClick();
  QCOMPARE(balancer->WANIPListBox->currentItem()->text(), QString::fromStdString(routerWanIP));
  balancer->WANLBBWEdit->setText("2000");
  Click(balancer->AssignWANLBAdapterIPBitBtn);
  Click(balancer->SaveAndApplyWANLBSettingsBitBtn);
  const std::string stored = command(qbw::GET_WANLB_SETTINGS)->GetValue(qbw::WANLBData);
  const std::vector<std::string> entries = platform::ParseCommaText(stored);
  QVERIFY2(std::find(entries.begin(), entries.end(), "rw0*" + routerWanIP + "*2000") != entries.end(), stored.c_str());
  QCOMPARE(balancer->WANLBListView->topLevelItemCount(), static_cast<int>(entries.size()));
  const int64_t before = platform::StrToInt64Def(command(qbw::GET_NPAT_COUNTERS)->GetValue(qbw::downloadBytes), 0);
  const QString shown = balancer->CounterLabel->text();
  QCOMPARE(CurlIn(lan, "http://" + wanIP + ":8080/large.bin").size(), size_t{300000});
  QTRY_VERIFY_WITH_TIMEOUT(
      platform::StrToInt64Def(command(qbw::GET_NPAT_COUNTERS)->GetValue(qbw::downloadBytes), 0) >= before + 300000, 10000);
  balancer->RefreshNATCounters();
  QVERIFY2(balancer->CounterLabel->text() != shown, qPrintable(shown));
  main->FileCloseMenuClick();
  QTRY_VERIFY(login.MainForm() == nullptr);
}

int main(int argc, char** argv) {
  CacheTest cache;
  DynamicDNSTest dynamicDNS;
  NATTest nat;
  SitePagesTest sitePages;
  NATRigTest natRig;
  return RunConsoleTests(argc, argv, {&cache, &dynamicDNS, &nat, &sitePages, &natRig});
}

#include "console6_test.moc"
