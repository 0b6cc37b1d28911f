// A content proxy "fwd" in the real engine: its settings file, the engine started with it, a
// recording Python back end, and curl through the proxy (content-proxy end-to-end tests).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {

class ContentProxyFixture : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    ProxyPort = FreePortList(1)[0];
    const std::string geoIP = "/usr/share/GeoIP/GeoIP.dat";
    ASSERT_EQ(std::system(("cp " + geoIP + " '" + ProgramFolder + "/'").c_str()), 0);
    WriteAdminSection();
  }
  void TearDown() override {
    if (Engine) ExpectCleanStop(Engine);
    Backend.reset();
    EngineProcessTest::TearDown();
  }
  // The settings file of the proxy "fwd": its port and `extra` keys of "CProxyServerData".
  void WriteProxyFile(const std::string& extra = "") {
    std::ofstream out(ProgramFolder + "/ZV - fwd.ini");
    out << "[CProxyServerData]\nWebServerPort=" << ProxyPort << "\n" << extra;
  }
  // Starts the back end, the engine, and adds the proxy "fwd" by command.
  void StartProxy(const std::string& extra = "") {
    Backend = std::make_unique<PythonBackend>("origin");
    ASSERT_NE(Backend->Port(), 0);
    WriteProxyFile(extra);
    Engine = StartReadyEngine();
    ASSERT_EQ(Field(SendCommand("ADD_NEW_CPROXY_SERVER", "<serverName>fwd</serverName>"), "result"),
              "true");
    ASSERT_TRUE(WaitForListener(ProxyPort)) << Stderr();  // no connection: none is logged
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Backend->Port()); }
  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(ProxyPort); }
  // curl through the proxy: the exit output (head and body with -i) and extra arguments.
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-x", Proxy()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunClient(argv, std::chrono::seconds(30)).Output;
  }
  std::string StatusOf(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return Curl(args);
  }
  // An administration command for the proxy "fwd": the whole reply.
  std::string Command(const std::string& type, const std::string& data = "") {
    return SendCommand(type, "<serverName>fwd</serverName>" + data);
  }
  // SET_CPROXY_LOG_SETTINGS: the screen log on, the file log as `fileLogs` says (the default
  // file of the format), the line format 1 (plain) or 2 (W3C); the reply's result.
  std::string SetLogFormat(int format, bool fileLogs) {
    return Field(Command("SET_CPROXY_LOG_SETTINGS",
                         std::string("<fileLogsEnabled>") + (fileLogs ? "true" : "false") +
                             "</fileLogsEnabled><screenLogsEnabled>true</screenLogsEnabled>"
                             "<logFormat>" + std::to_string(format) +
                             "</logFormat><logRotationDay>0</logRotationDay><logRotationHour>0"
                             "</logRotationHour><logFile></logFile>"),
                 "result");
  }
  std::string Active() {
    return Field(SendCommand("CPROXY_SERVER_ACTIVE", "<serverName>fwd</serverName>"), "serverRunning");
  }

  int ProxyPort = 0;
  std::unique_ptr<PythonBackend> Backend;
  std::unique_ptr<ChildProcess> Engine;
};

}  // namespace zv::e2e
