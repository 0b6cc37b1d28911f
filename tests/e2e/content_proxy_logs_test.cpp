// A content proxy's request log through the real engine: the W3C extended file read back field
// by field (blanks as "+", control characters as "\xHH", cookie values hidden, a refusal as
// 403), the plain sentences and the screen log by stamp, the lines of connections that end
// without a completed answer, the log commands, a relative log path under the program folder,
// an empty path as the default one, and lines in the file while the engine runs (still there
// after it is killed).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/content_proxy_fixture.h"
#include "tests/e2e/held_listener.h"

namespace zv::e2e {
namespace {

class ContentProxyLogsTest : public ContentProxyFixture {
 protected:
  std::string Command(const std::string& type, const std::string& data = "") {
    return SendCommand(type, "<serverName>fwd</serverName>" + data);
  }
  // The files of a folder whose names begin with `prefix`.
  std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(folder + "/" + e->d_name);
      }
      closedir(dir);
    }
    return names;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // True when `lines` is an interleaving of the sequences, each kept in its order: the log keeps
  // the order of one connection's requests, not the order of separate connections.
  static bool Interleaves(const std::vector<std::string>& lines,
                          const std::vector<std::vector<std::string>>& sequences) {
    std::vector<size_t> next(sequences.size(), 0);
    const auto from = [&](const auto& self, size_t at) -> bool {
      if (at == lines.size()) {
        for (size_t i = 0; i < sequences.size(); ++i)
          if (next[i] != sequences[i].size()) return false;
        return true;
      }
      for (size_t i = 0; i < sequences.size(); ++i) {
        if (next[i] == sequences[i].size() || sequences[i][next[i]] != lines[at]) continue;
        ++next[i];
        const bool found = self(self, at + 1);
        --next[i];
        if (found) return true;
      }
      return false;
    };
    return from(from, 0);
  }
};

TEST_F(ContentProxyLogsTest, W3CFileFieldByField) {
  std::string fields;
  for (int i = 0; i < 22; ++i) fields += "LogField " + std::to_string(i) + "=1\n";
  StartProxy("HTTPLogMode=2\nFileLoggingEnabled=1\nHTTPLogFileELFF=mylogs/w3c.log\n" + fields +
             "FilterDomainListMode=1\nFilterDomainListCount=1\nFilterDomainListData0=refused.test\n");
  EXPECT_EQ(StatusOf(Origin() + "/echo?q=a%20b",
                     {"-H", "User-Agent: agent one\ttwo", "-H", "Cookie: sid=secret; pref=2",
                      "-e", "http://ref.test/a b"}),
            "200");
  EXPECT_EQ(StatusOf("http://refused.test/x"), "403");
  const std::string screen = Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"),
                                   "logLines");
  EXPECT_NE(screen.find("#Software: Morvane Zv Content Proxy"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/echo"), std::string::npos) << screen;
  const std::string stamp = Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"),
                                  "lastReadTime");
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>" + stamp + "</lastReadTime>"),
                  "logLines"),
            "");
  ExpectCleanStop(Engine);  // the pending lines reach the file

  const std::vector<std::string> files = FilesStartingWith(ProgramFolder + "/mylogs", "w3c@");
  ASSERT_EQ(files.size(), 1u) << "a relative path lands under the program folder";
  const std::vector<std::string> lines = Lines(ReadFile(files[0]));
  ASSERT_GE(lines.size(), 6u) << ReadFile(files[0]);
  EXPECT_EQ(lines[0], "#Software: Morvane Zv Content Proxy");
  EXPECT_EQ(lines[1], "#Version: 1.0");
  EXPECT_EQ(lines[3].rfind("#Fields: date time c-ip c-port cs-username s-sitename", 0), 0u);
  const auto split = [](const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; in >> x;) f.push_back(x);
    return f;
  };
  // The two requests came on separate connections: their lines may come in either order.
  const bool okFirst = split(lines[4]).size() > 12 && split(lines[4])[12] == "200";
  const std::vector<std::string> ok = split(lines[okFirst ? 4 : 5]);
  const std::vector<std::string> refused = split(lines[okFirst ? 5 : 4]);
  ASSERT_EQ(ok.size(), 22u) << lines[4];
  ASSERT_EQ(refused.size(), 22u) << lines[5];
  const struct {
    int Field;
    std::string Ok, Refused;
  } cases[] = {
      {2, "127.0.0.1", "127.0.0.1"},
      {4, "-", "-"},
      {5, "127.0.0.1", "refused.test"},
      {6, "fwd", "fwd"},
      {8, std::to_string(Backend->Port()), "80"},
      {9, "GET", "GET"},
      {10, "/echo", "/x"},
      {11, "q=a%20b", "-"},
      {12, "200", "403"},
      {13, "-", "-"},
      {17, "HTTP/1.1", "HTTP/1.1"},
      {18, "127.0.0.1:" + std::to_string(Backend->Port()), "refused.test"},
      {19, "agent+one\\x09two", "curl/" + refused[19].substr(5)},  // the one control byte a value may hold
      {20, "sid=-;+pref=-", "-"},
      {21, "http://ref.test/a+b", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Field);
    EXPECT_EQ(ok[c.Field], c.Ok);
    EXPECT_EQ(refused[c.Field], c.Refused);
  }
  EXPECT_EQ(ReadFile(files[0]).find("secret"), std::string::npos);
}

// cs-username names the proxy user whose credentials passed for that very request: "-" for a
// refused password, and for a later request of the same connection refused before its
// credentials were looked at; a request refused as unreadable shows nothing of the one before.
TEST_F(ContentProxyLogsTest, W3CUserNameIsTheVerifiedProxyUser) {
  std::string fields;  // cs-username, cs-method, cs-uri-query and sc-status
  for (int i = 0; i < 22; ++i) {
    const bool on = i == 4 || i == 9 || i == 11 || i == 12;
    fields += "LogField " + std::to_string(i) + (on ? "=1\n" : "=0\n");
  }
  StartProxy("HTTPLogMode=2\nFileLoggingEnabled=1\nHTTPLogFileELFF=w3c.log\nAuthType=1\n"
             "URLFilterEnabled=1\nURLFilterKeywords=refused\n" + fields);
  ASSERT_EQ(Field(Command("ADD_CPROXY_AUTH_USER",
                          "<authUsername>ann</authUsername><authUserPassword>pw</authUserPassword>"),
                  "result"),
            "true");
  EXPECT_EQ(StatusOf(Origin() + "/echo?right", {"--proxy-basic", "-U", "ann:pw"}), "200");
  EXPECT_EQ(StatusOf(Origin() + "/echo?wrong", {"--proxy-basic", "-U", "ann:bad"}), "407");
  const std::string target = Origin() + "/echo?kept";
  const std::string verified =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n";
  for (const std::string& next : {"GET " + target + "-refused HTTP/1.1\r\nHost: x\r\n\r\n",
                                 std::string("G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    const int fd = ConnectTo(ProxyPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, verified).substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(Exchange(fd, next).substr(0, 9), "HTTP/1.1 ");
    close(fd);
  }
  ExpectCleanStop(Engine);  // the pending lines reach the file

  const std::vector<std::string> files = FilesStartingWith(ProgramFolder, "w3c@");
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> body;
  for (const std::string& line : Lines(ReadFile(files[0]))) {
    if (!line.empty() && line[0] != '#') body.push_back(line);
  }
  // One sequence per connection.
  EXPECT_TRUE(Interleaves(body, {{"ann GET right 200 "},
                                 {"- GET wrong 407 "},
                                 {"ann GET kept 200 ", "- GET kept-refused 403 "},
                                 {"ann GET kept 200 ", "- - - 400 "}}))
      << ::testing::PrintToString(body);
}

// A connection that ends without a completed answer to its request is logged, in both forms:
// one the listener's client limit refused as 503, and as 500 one that connected and closed, one
// that closed while the target had not answered yet and one whose head took too long (with what
// was read of it). One that closes after its answer leaves that answer's line only. Each row is a client address of its own; the log file is read
// once the engine has stopped, when every connection has ended.
TEST_F(ContentProxyLogsTest, AConnectionThatEndsUnansweredIsLogged) {
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", hms = R"(\d\d:\d\d:\d\d)";
  PythonBackend hung("h", "", "", "hostile_backend.py");
  ASSERT_NE(hung.Port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(hung.Port());
  const auto ask = [&target](const std::string& query) {
    return "GET http://" + target + "/hang?" + query + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  };
  const struct {
    const char* Client;
    const char* What;
    std::function<void(const char* client)> Act;
    std::vector<std::string> Plain, W3C;  // the client's lines
  } rows[] = {
      {"127.0.0.3", "connects and closes",
       [this](const char* client) { close(ConnectFrom(client, ProxyPort)); },
       {"< 500 returned for 127\\.0\\.0\\.3 since client disconnected during connecting at " + date},
       {hms + " 127\\.0\\.0\\.3 - - 500 "}},
      {"127.0.0.4", "closes before the target's header",
       [&](const char* client) {
         // The target keeps its request log across both engines: this engine's request is the
         // one more than it has seen. (Closed sooner, the client's end could be read with its
         // request, which is then still served, or its connection be taken back for room.)
         const int seen = RequestsSeen(hung.Port(), "/hang?row");
         const int fd = ConnectFrom(client, ProxyPort);
         const std::string request = ask("row");
         send(fd, request.data(), request.size(), MSG_NOSIGNAL);
         EXPECT_TRUE(Within(std::chrono::seconds(30),
                            [&] { return RequestsSeen(hung.Port(), "/hang?row") >= seen + 1; }));
         close(fd);
       },
       {"< 500 returned for 127\\.0\\.0\\.4 since client disconnected during connecting at " + date},
       {hms + " 127\\.0\\.0\\.4 GET /hang 500 "}},
      {"127.0.0.5", "closes after its answer",
       [this](const char* client) {
         const int fd = ConnectFrom(client, ProxyPort);
         const std::string answer = Exchange(fd, "GET " + Origin() + "/echo HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
         close(fd);
       },
       {"< 200 returned for GET 127\\.0\\.0\\.1:\\d+/echo to 127\\.0\\.0\\.5 at " + date},
       {hms + " 127\\.0\\.0\\.5 GET /echo 200 "}},
      {"127.0.0.7", "runs out of time inside its request head",
       [&](const char* client) {
         const int fd = ConnectFrom(client, ProxyPort);
         const std::string line = "GET http://" + target + "/hang?head HTTP/1.1\r\n";
         send(fd, line.data(), line.size(), MSG_NOSIGNAL);
         char byte;
         EXPECT_TRUE(PeerSpoke(fd, 30000) && recv(fd, &byte, 1, 0) == 0) << "closed unanswered";
         close(fd);
       },
       {"< 500 returned for 127\\.0\\.0\\.7 since client disconnected during connecting at " + date},
       {hms + " 127\\.0\\.0\\.7 GET /hang 500 "}},
      // Last: the listener's two places are held by requests the target never answers.
      {"127.0.0.6", "is refused by the client limit",
       [&](const char* client) {
         HeldListener held("127.0.0.2", ProxyPort, 2, ask("held"));
         const int seen = RequestsSeen(hung.Port(), "/hang?held");
         ASSERT_TRUE(held.Fill([&] { return RequestsSeen(hung.Port(), "/hang?held") >= seen + 2; },
                               std::chrono::seconds(30)));
         const int fd = ConnectFrom(client, ProxyPort);
         EXPECT_EQ(ReadToClose(fd), OverloadAnswer);
         close(fd);
       },
       {"< 503 returned for 127\\.0\\.0\\.6 since maximum number of concurrent users has been "
        "reached on this port at " + date},
       {hms + " 127\\.0\\.0\\.6 - - 503 "}},
  };
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode == 1 ? "plain" : "W3C");
    const std::string file = mode == 1 ? "ends-plain" : "ends-w3c";
    const std::string settings = "WebServerConnections65=2\nRequest Total Time=1\nHTTPLogMode=" +
                                 std::to_string(mode) +
                                 "\nFileLoggingEnabled=1\nHTTPLogFile=" + file +
                                 ".log\nHTTPLogFileELFF=" + file + ".log\n";
    if (mode == 1) {
      StartProxy(settings);
    } else {
      WriteProxyFile(settings);
      Engine = StartReadyEngine();
      ASSERT_TRUE(WaitForListener(ProxyPort)) << Stderr();
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(row.What);
      row.Act(row.Client);
    }
    ExpectCleanStop(Engine);
    Engine.reset();
    const std::vector<std::string> lines = LogLines(ProgramFolder, file + "@");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.What);
      const std::string client = std::string(" ") + row.Client + " ";
      std::vector<std::string> own;
      for (const std::string& line : lines) {
        if (line.find(client) != std::string::npos) own.push_back(line);
      }
      const std::vector<std::string>& expected = mode == 1 ? row.Plain : row.W3C;
      EXPECT_EQ(own.size(), expected.size()) << ::testing::PrintToString(lines);
      for (size_t i = 0; i < std::min(own.size(), expected.size()); ++i) {
        EXPECT_TRUE(std::regex_match(own[i], std::regex(expected[i]))) << own[i];
      }
    }
  }
}

TEST_F(ContentProxyLogsTest, PlainLogAndCommands) {
  StartProxy();
  EXPECT_EQ(Field(Command("SET_CPROXY_LOG_SETTINGS",
                          "<fileLogsEnabled>true</fileLogsEnabled><screenLogsEnabled>true"
                          "</screenLogsEnabled><logFormat>1</logFormat><logRotationDay>0"
                          "</logRotationDay><logRotationHour></logRotationHour>"
                          "<logFile>plain.log</logFile>"),
                  "result"),
            "true");
  const std::string settings = Command("GET_CPROXY_LOG_SETTINGS");
  EXPECT_EQ(Field(settings, "logFile"), "plain.log");
  EXPECT_EQ(Field(settings, "logFormat"), "1");
  EXPECT_EQ(Field(settings, "fileLogsEnabled"), "true");
  EXPECT_EQ(Field(settings, "logRotationHour"), "0");
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_FILE_LOC", "<logFormat>TRUE</logFormat>"), "logFile"),
            "plain.log");
  EXPECT_EQ(StatusOf(Origin() + "/echo?x=1"), "200");
  ASSERT_EQ(Field(Command("SET_CPROXY_CONTENT_FILTER_SETTINGS",
                          "<urlFilterEnabled>true</urlFilterEnabled><contentFilterEnabled>false"
                          "</contentFilterEnabled><urlFilterData>nope</urlFilterData>"
                          "<contentFilterData></contentFilterData>"),
                  "result"),
            "true");
  EXPECT_EQ(StatusOf(Origin() + "/nope"), "403");
  const std::string port = std::to_string(Backend->Port());
  const std::string screen = Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"),
                                   "logLines");
  EXPECT_NE(screen.find("&lt; 200 returned for GET 127.0.0.1:" + port + "/echo?x=1 to 127.0.0.1 at "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("&lt; 403 returned for 127.0.0.1 since it is refused"), std::string::npos)
      << screen;

  // The field switches: three items change three flags.
  EXPECT_EQ(Field(Command("SET_CPROXY_LOG_FIELDS", "<logFieldsString>true,true,false</logFieldsString>"),
                  "result"),
            "true");
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_FIELDS"), "logFieldsString"),
            "true,true,false,false,false,false,false,false,false,true,true,false,true,false,false,"
            "false,false,false,false,false,false,false");
  EXPECT_EQ(Field(Command("CLEAR_CPROXY_SCREEN_LOGS"), "result"), "true");
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_TEXT", "<lastReadTime>0</lastReadTime>"), "logLines"), "");

  ExpectCleanStop(Engine);
  const std::vector<std::string> files = FilesStartingWith(ProgramFolder, "plain@");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("/echo?x=1 to 127.0.0.1 at "), std::string::npos);
  Engine = StartReadyEngine();
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_SETTINGS"), "logFile"), "plain.log") << "kept";
  EXPECT_EQ(Field(Command("GET_CPROXY_LOG_FIELDS"), "logFieldsString").substr(0, 16),
            "true,true,false,");
}

// Lines reach the file while the proxy serves, not at its stop: a tail of the file shows them and
// a killed engine leaves them. An empty path is the default file of the mode under "logs". A
// CONNECT refused for its port says so.
TEST_F(ContentProxyLogsTest, LinesReachTheDefaultFileWhileServingAndOutliveAKill) {
  StartProxy();
  const std::string logs = ProgramFolder + "/logs";
  const auto fileHolds = [&logs](const std::string& prefix, const std::string& text) {
    return Within(std::chrono::seconds(20), [&] {
      for (const std::string& line : LogLines(logs, prefix)) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  };
  const struct {
    int Mode;
    std::string Path, FilePrefix, Request, Line;
  } cases[] = {
      {2, logs + "/ZVCP-fwd-ELFF.log", "ZVCP-fwd-ELFF@", "/echo?w3c", " GET /echo 200 "},
      {1, logs + "/ZVCP-fwd.log", "ZVCP-fwd@", "/echo?plain", "/echo?plain to 127.0.0.1 at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    ASSERT_EQ(SetLogFormat(c.Mode, true), "true");
    EXPECT_EQ(Field(Command("GET_CPROXY_LOG_SETTINGS"), "logFile"), c.Path);
    ASSERT_EQ(StatusOf(Origin() + c.Request), "200");
    EXPECT_TRUE(fileHolds(c.FilePrefix, c.Line)) << Stderr();
  }
  // The W3C header went to its file with the switch, before any request.
  EXPECT_TRUE(fileHolds("ZVCP-fwd-ELFF@", "#Software: Morvane Zv Content Proxy"));

  const int unlisted = FreePortList(1)[0];
  const int fd = ConnectTo(ProxyPort);
  ASSERT_GE(fd, 0);
  const std::string target = "127.0.0.1:" + std::to_string(unlisted);
  EXPECT_EQ(Exchange(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n").substr(9, 3),
            "403");
  close(fd);
  EXPECT_TRUE(fileHolds("ZVCP-fwd@", "< 403 returned for 127.0.0.1 since CONNECT to port " +
                                         std::to_string(unlisted) + " is not allowed at "));

  Engine->Signal(SIGKILL);
  Engine->Wait(std::chrono::seconds(30));
  Engine.reset();
  std::string plain;
  for (const std::string& line : LogLines(logs, "ZVCP-fwd@")) plain += line + "\n";
  EXPECT_NE(plain.find("/echo?plain to 127.0.0.1 at "), std::string::npos) << plain;
  EXPECT_NE(plain.find("since CONNECT to port "), std::string::npos) << plain;
}

}  // namespace
}  // namespace zv::e2e
