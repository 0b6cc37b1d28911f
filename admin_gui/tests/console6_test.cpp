// Console 6: the engine-wide tabs. The cache tab against a scripted engine (list, sorting,
// deleting, limits) and a real one (options loaded and saved).
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <filesystem>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/cache_page.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/core/remote_browser.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "platform/vcl/string_list.h"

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

// A console on a scripted engine whose cache holds `entries`; the Cache tab shown.
struct CacheSession {
  explicit CacheSession(const std::vector<std::string>& entries) {
    AdminClient::ExchangeTimeoutMs = 3000;
    engine.Answer("INITIALIZE", "INITIALIZE", {{"engineVersion", "7.4.6R"}});
    engine.Answer("GET_ADMIN_ENCRYPTION_SETTINGS", "GET_ADMIN_ENCRYPTION_SETTINGS", {});
    engine.Answer("GET_CACHE_OPTIONS", "GET_CACHE_OPTIONS",
                  {{"cacheMaxObjectSize", "16"}, {"cacheSize", "256"}, {"diskCacheMaxObjectSize", "0"},
                   {"diskCacheSize", "0"}, {"diskCacheFolder", "/var/cache/zv"}});
    SetEntries(entries);
    LogIn(login, engine.Port());
    QTRY_VERIFY(login.MainForm() != nullptr && !login.MainForm()->startingUp);
    login.MainForm()->Pages()->setCurrentIndex(1);
    page = login.MainForm()->CachePage;
  }
  ~CacheSession() {
    if (login.MainForm() != nullptr) {
      login.MainForm()->FileCloseMenuClick();
      QTRY_VERIFY(login.MainForm() == nullptr);
    }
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
  size_t Count(const std::string& type) const {
    return static_cast<size_t>(std::count(engine.Received.begin(), engine.Received.end(), type));
  }

  ScratchConfig config;
  RecordingSeam seam;
  FakeEngine engine;
  TLoginForm login;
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
}

void CacheTest::deleting() {
  CacheSession s(kObjects);
  QTRY_COMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  // "&Selected": the row goes when the engine answers "true", stays otherwise.
  s.page->ListViewCache->setCurrentItem(s.page->ListViewCache->topLevelItem(1));
  s.engine.Answer("DELETE_CACHE_ENTRY", "DELETE_CACHE_ENTRY", {{"result", "false"}});
  s.page->DeleteSelectedCacheBitBtnClick();
  QCOMPARE(s.page->ListViewCache->topLevelItemCount(), 4);
  s.engine.Answer("DELETE_CACHE_ENTRY", "DELETE_CACHE_ENTRY", {{"result", "true"}});
  s.page->DeleteSelectedCacheBitBtnClick();
  QCOMPARE(s.Keys(), (std::vector<std::string>{"GET@a.test/x", "GET@c.test/z", "https://GET@s.test/p"}));
  QCOMPARE(s.page->ListViewCache->currentItem()->text(0), QString("GET@c.test/z"));
  // "&Regex": the count, or "No files matched!"; the list is asked for again either way.
  for (const auto& [count, text] : {std::pair{"3", "3 files have been matched and deleted from RAM and DISK caches!"},
                                    std::pair{"0", "No files matched!"}}) {
    s.engine.Answer("DELETE_CACHE_WITH_REGEX", "DELETE_CACHE_WITH_REGEX", {{"deletedCount", count}});
    const size_t lists = s.Count("GET_CACHE_DATA");
    QTimer::singleShot(50, [] {
      auto* form = qobject_cast<TNameForm*>(QApplication::activeModalWidget());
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
  auto answer = std::make_shared<std::function<void()>>();
  *answer = [folder, answer] {
    auto* browser = qobject_cast<TFolderSelectionForm*>(QApplication::activeModalWidget());
    if (browser == nullptr || browser->FolderPathEdit->text().isEmpty()) {
      QTimer::singleShot(20, *answer);
      return;
    }
    browser->FolderPathEdit->setText(QString::fromStdString(folder));
    QTest::mouseClick(browser->OkBitBtn, Qt::LeftButton);
  };
  QTimer::singleShot(20, *answer);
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

int main(int argc, char** argv) {
  CacheTest cache;
  return RunConsoleTests(argc, argv, {&cache});
}

#include "console6_test.moc"
