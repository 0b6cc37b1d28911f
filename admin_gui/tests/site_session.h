// What the console tests of a reverse-proxy site share: a console logged in to a real engine
// whose site "Shop" is shown, answers to modal dialogs, clicks, and curl probes.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "admin_gui/client/admin_client.h"
#include "admin_gui/core/login_form.h"
#include "admin_gui/core/main_form.h"
#include "admin_gui/core/name_form.h"
#include "admin_gui/proxy_pages/proxy_frames.h"
#include "admin_gui/tests/fake_engine.h"
#include "admin_gui/tests/gui_test_support.h"
#include "tests/e2e/process.h"

namespace zv::test {

using namespace std::chrono_literals;

// Runs `act` on the next modal dialog of type T once it is shown (inside its own loop); fails
// naming the class when none comes.
template <typename T>
inline void OnDialog(std::function<void(T*)> act) {
  AnswerModal<T>(QString("a ") + T::staticMetaObject.className(), std::move(act));
}

// A click where a person clicks: on a check or radio box's indicator, a button's middle.
inline void Click(QAbstractButton* button) {
  if (qobject_cast<QCheckBox*>(button) != nullptr || qobject_cast<QRadioButton*>(button) != nullptr) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
  } else {
    QTest::mouseClick(button, Qt::LeftButton);
  }
}

// Types `text` into the next input box and confirms it.
inline void AnswerName(const QString& text) {
  AnswerModal<TNameForm>("the input box to type \"" + text + "\" in", [text](TNameForm* form) {
    auto* edit = form->findChild<QLineEdit*>("NameEdit");
    edit->setText(text);
    Click(form->findChild<QPushButton*>("OKBitBtn"));
  });
}

inline std::string Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "10"});
  return e2e::RunClient(args, 15s).Output;
}

// The "X-Server" header of the answer to GET `path` with that Host ("" when none came).
inline std::string ServerName(int port, const std::string& host, const std::string& path = "/") {
  const std::string headers = Curl({"-D", "-", "-o", "/dev/null", "-H", "Host: " + host,
                                    "http://127.0.0.1:" + std::to_string(port) + path});
  const size_t at = headers.find("X-Server: ");
  if (at == std::string::npos) return "";
  return headers.substr(at + 10, headers.find('\r', at) - at - 10);
}

inline std::string Port(int port) { return std::to_string(port); }
inline QString QPort(int port) { return QString::number(port); }

// A console logged in to a real engine whose site "Shop" is shown; `withProxy`: the engine also
// runs the content proxy "Gate" on a port of its own.
struct SiteSession {
  explicit SiteSession(bool running, bool withProxy = false) : engine(running) {
    if (withProxy) {
      proxyPort = e2e::FreePortList(1)[0];
      // The content proxy reads the country database from its program folder.
      std::filesystem::copy_file("/usr/share/GeoIP/GeoIP.dat", engine.Engine.Home() + "/GeoIP.dat");
      std::ofstream(engine.Engine.Home() + "/ZV - Gate.ini")
          << "[CProxyServerData]\nUserSetHTTPServerIP=127.0.0.1\nWebServerPort=" << proxyPort << "\n";
    }
    if (!engine.Start()) return;
    if (withProxy && (Field(engine.Command("ADD_NEW_CPROXY_SERVER", "<serverName>Gate</serverName>"), "result") != "true" ||
                      !QTest::qWaitFor([this] { return ThroughProxy("http://127.0.0.1:1/") != "000"; }, 20000))) {
      return;
    }
    LogIn(login, "127.0.0.1", engine.Engine.AdminPort, "");
    if (!QTest::qWaitFor([this] { return login.MainForm() != nullptr && !login.MainForm()->startingUp; }, 20000)) return;
    main = login.MainForm();
    frame = dynamic_cast<TReverseProxyFrame*>(FrameOf("RProxy: Shop"));
  }
  ~SiteSession() {
    if (main != nullptr) {
      main->FileCloseMenuClick();
      (void)QTest::qWaitFor([this] { return login.MainForm() == nullptr; }, 10000);
    }
  }
  template <typename T>
  T* Show(const char* sheet) {
    auto* page = frame->PageControlHTTP->findChild<T*>(sheet);
    frame->PageControlHTTP->setCurrentWidget(page);
    return page;
  }
  std::string Command(const std::string& type, const std::string& fields) {
    return engine.Command(type, "<serverName>Shop</serverName>" + fields);
  }
  std::vector<std::string>& Sent() { return login.Client().sentTypes; }
  // The frame of the tab captioned `caption`, shown.
  ProxyFrameCommon* FrameOf(const QString& caption) {
    QTabWidget* pages = main->Pages();
    for (int i = 0; i < pages->count(); ++i) {
      if (pages->tabText(i) != caption) continue;
      pages->setCurrentIndex(i);
      return dynamic_cast<ProxyFrameCommon*>(main->FrameOfTab(i));
    }
    return nullptr;
  }
  // The status curl gets for `url` through the content proxy ("000": no answer).
  std::string ThroughProxy(const std::string& url, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://127.0.0.1:" + Port(proxyPort)});
    options.push_back(url);
    return Curl(options);
  }
  // The back end on 127.0.0.1:port becomes the site's only server and the default rule's.
  void AssignDefaultRule(int port) {
    const std::string server = "127.0.0.1:" + std::to_string(port) + "/";
    Command("SET_SERVERS_DATA", "<serversData>" + server + "*50*Untested*256*0*0*No*http://" + server + "</serversData>");
    Command("SET_URL_DATA", "<URL>*://*</URL><serversAssignmentData>http://" + server +
                                "</serversAssignmentData><authMode></authMode>");
  }

  ScratchConfig config;
  RecordingSeam seam;
  ShopEngine engine;
  int proxyPort = 0;
  TLoginForm login;
  TMainForm* main = nullptr;
  TReverseProxyFrame* frame = nullptr;
};

inline bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A console logged in to the fake engine, which lists the reverse proxy "R" and the content
// proxy "C".
struct FakeSite {
  FakeSite() {
    engine.Answer("INITIALIZE", "INITIALIZE",
                  {{"rproxyServerNameList", "R"}, {"cproxyServerNameList", "C"}, {"engineVersion", "7.4.6R"}});
    engine.Answer("GET_RPROXY_STATUS", "GET_RPROXY_STATUS", {{"serverRunning", "true"}});
    engine.Answer("GET_CPROXY_STATUS", "GET_CPROXY_STATUS", {{"serverRunning", "true"}});
    engine.Answer("GET_IP_STATUS", "GET_IP_STATUS", {});
    LogIn(login, "127.0.0.1", engine.Port(), "");
    (void)QTest::qWaitFor([this] { return login.MainForm() != nullptr && !login.MainForm()->startingUp; }, 10000);
  }
  ~FakeSite() {
    login.MainForm()->FileCloseMenuClick();
    (void)QTest::qWaitFor([this] { return login.MainForm() == nullptr; }, 10000);
  }
  ProxyFrameCommon* FrameNamed(const QString& tab) {
    for (int i = 0; i < login.MainForm()->Pages()->count(); ++i) {
      if (login.MainForm()->Pages()->tabText(i) == tab) {
        login.MainForm()->Pages()->setCurrentIndex(i);
        return dynamic_cast<ProxyFrameCommon*>(login.MainForm()->FrameOfTab(i));
      }
    }
    return nullptr;
  }
  std::string LastBody(const std::string& type) {
    for (size_t i = engine.Received.size(); i-- > 0;) {
      if (engine.Received[i] == type) return engine.Bodies[i];
    }
    return "";
  }

  ScratchConfig config;
  RecordingSeam seam;
  FakeEngine engine;
  TLoginForm login;
};

}  // namespace zv::test
