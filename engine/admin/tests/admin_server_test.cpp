// The dispatcher and the connection/start-up/administration-server commands, without sockets.
#include "engine/admin/admin_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "engine/admin/admin_codec.h"
#include "engine/admin/tests/admin_test_util.h"
#include "engine/core/self_signed_cert.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "platform/loop/event_loop.h"
#include "platform/net/wsocket.h"
#include "platform/os/system.h"
#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// Stands in for the engine behind the dispatcher. It records each save request as
// "serverName|requestType" and can be told to fail in two ways, by returning false or by throwing,
// so the tests can see both when the hook is called and what its failure does to the command.
class FakeEngine : public AdminEngineLink {
 public:
  // "B site" has a space in it and comes before "A" so that the INITIALIZE reply must quote one
  // name, leave the other bare and keep this order: "B site",A with the quotes around the first.
  std::vector<std::string> GetReverseProxyNames() override { return {"B site", "A"}; }
  std::vector<std::string> GetContentProxyNames() override { return {"proxy"}; }
  bool SaveAfterAdminCommand(const std::string& serverName,
                             const std::string& requestType) override {
    // The call is recorded before the failure switches are looked at, so a save that fails still
    // shows in Saves.
    Saves.push_back(serverName + "|" + requestType);
    // When both switches are set, the exception wins over the false result.
    if (ThrowOnSave) throw std::runtime_error("disk full");
    return !FailSave;
  }
  std::vector<std::string> Saves;
  bool FailSave = false;
  bool ThrowOnSave = false;
};

// Fields is sorted by name because it is a map, so Order keeps the sequence of the field names
// separately for tests that compare it.
struct Reply {
  std::string Type;
  std::map<std::string, std::string> Fields;
  std::vector<std::string> Order;
};

// Gives each test a server that uses its own settings folder, a fake engine and one client
// connection. Requests go in as XML text and come back as decoded replies; no listener is opened
// here.
class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own for each run of a test (--gtest_repeat): the settings problems the
    // engine says are said once per file.
    static int runs = 0;
    FHome = fs::temp_directory_path() /
            ("zv_admin_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
             std::to_string(++runs));
    // A process id can come round again, so a folder left by an earlier process with the same
    // number is emptied before use.
    fs::remove_all(FHome);
    fs::create_directories(FHome);
    ::setenv("ZV_HOME", FHome.c_str(), 1);
    // LoadSettings is not called, so the server keeps the built-in addresses and ports; tests that
    // read settings from disk build a second server and load it themselves.
    FServer = std::make_unique<AdminServer>(&FEngine, false);
    // The stored form goes straight into memory, not through ZV.ini. It matches the default
    // password of Send, so a test that names no password is let in.
    FServer->adminPassword.LoadStored(AdminPassword::MakeStored("pw", "salt-for-tests!!", 1000));
    // A remote address, not a loopback one, so the special rule for an empty password does not
    // help the requests of a test unless it changes the peer.
    FConnection.peerAddress = "192.0.2.7";
  }
  void TearDown() override {
    // The server goes first, while the engine it points to and the settings folder still exist.
    FServer.reset();
    fs::remove_all(FHome);
  }

  // Wraps data in a full request document and decodes the answer. The type, data and password are
  // put in as raw XML, so callers pass ready elements and text that needs no escaping.
  Reply Send(const std::string& requestType, const std::string& data,
             const std::string& password = "pw") {
    const std::string body =
        "<message><type>request</type><adminlogindata><username>u</username><password>" +
        password + "</password></adminlogindata><requestType>" + requestType +
        "</requestType><data>" + data + "</data></message>";
    return Decode(Process(body));
  }

  // Returns the answer itself, even when the password is derived on a worker and the answer comes
  // later from the loop. Tests that care about the moment of the answer call ProcessRequest with a
  // callback instead.
  std::string Process(const std::string& body) {
    return admin_testing::ProcessNow(*FServer, body, FConnection);
  }

  static void RunLoopUntil(const std::function<bool()>& done) { admin_testing::RunLoopUntil(done); }

  // Reads the reply by the field names registered for its type, not by walking the document. Order
  // therefore shows the registered sequence, and an element in the document that the type does not
  // list is not seen.
  static Reply Decode(const std::string& document) {
    platform::XmlDocument doc;
    EXPECT_EQ(doc.Load(document), platform::XmlLoadStatus::Ok) << document;
    Reply reply;
    reply.Type = doc.Root().Child("responseType").Text().value_or("?");
    const QBType* type = QBTypes->FindResponseType(reply.Type);
    for (const auto& field : type->fieldNames) {
      // A field without a value reads as "<missing>", which differs from an element that is there
      // but empty; the tests expect "" for the latter, as with caFile.
      reply.Fields[field] = doc.Root().Child("data").Child(field).Text().value_or("<missing>");
      reply.Order.push_back(field);
    }
    return reply;
  }

  // CHANGE_ADMIN_SETTINGS data: a new address, both ports and TLS files that load (made here).
  std::string NewAdminSettings() {
    const std::string cert = (FHome / "c.pem").string();
    const std::string key = (FHome / "k.pem").string();
    std::string error;
    // Real files are made because the command is expected to accept only a pair that loads. They
    // go to FHome whatever ZV_HOME says, so a test can make the settings unwritable and still have
    // usable TLS files.
    EXPECT_TRUE(
        CreateSelfSignedCertificate(key, cert, 2048, "", "", "", "", "", "admin", "", error, 2))
        << error;
    // caFile and caPath are left out on purpose of the data; after the change caFile is still
    // expected to be empty.
    return "<ip>127.0.0.1</ip><listeningPort>4000</listeningPort>"
           "<secureServerPort>4001</secureServerPort><certFile>" +
           cert + "</certFile><privateKey>" + key +
           "</privateKey><acceptedHosts>a;b</acceptedHosts>";
  }

  // Binary mode keeps the "\r\n" line ends visible to the tests that search for them. If the file
  // does not exist the result is an empty string.
  std::string ReadIni() {
    std::ifstream in(FHome / "ZV.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The settings-file lock, as the engine's start-up makes it.
  struct SettingsFileGlobals {
    // This is the first member, so it is built before the others and destroyed after them. The
    // lock thus outlives the fixture's server and also the servers that are local to a test body.
    SettingsFileGlobals() { CreateSettingsFileGlobals(); }
    ~SettingsFileGlobals() { DestroySettingsFileGlobals(); }
  } FSettingsFile;
  QBTypeList FVocabulary;
  fs::path FHome;
  // Declared ahead of FServer, which holds a pointer to it, so the engine is destroyed after the
  // server.
  FakeEngine FEngine;
  std::unique_ptr<AdminServer> FServer;
  // Shared by the Send calls of a test. The dispatcher also writes to it, for example the user
  // name of the request.
  AdminServerConnectionData FConnection;
};

TEST_F(AdminServerTest, FrameAnswersAndSaveHook) {
  // An empty branch sets no result. The reply keeps the type of the request, and the save hook is
  // expected to stay silent.
  FServer->AddCommand("SET_PAT_RULES", [](AdminCommandCall&) {});
  FServer->AddCommand("SET_URL_DATA", [](AdminCommandCall& call) {
    // With this flag the branch tells the dispatcher that saving is done, so a "true" result must
    // not lead to a call of the engine's save.
    call.SavedItself = true;
    call.Reply.SetValue(qbw::result, qbw::True);
  });
  FServer->AddCommand("GET_CACHE_OPTIONS", [](AdminCommandCall&) {
    // The exception must not reach the caller. It becomes a WARNING_TYPE reply with a fixed text,
    // and "no cache" is not what the client gets to read.
    throw std::runtime_error("no cache");
  });
  // Each row is one request with the reply and the save it should cause. "notFound" is the server
  // name handed to the save when the data names no server. The row with a wrong password and a
  // type without a branch expects the password text, which shows that the password is checked
  // before the type is looked up.
  const struct {
    const char* Name;
    std::string Type;
    std::string Data;
    std::string Password;
    std::string ReplyType;
    std::string Field;
    std::string Value;
    const char* Saved;  // nullptr: no save
  } Cases[] = {
      {"check", "CHECK_CONNECTION", "", "pw", "CHECK_CONNECTION", "result", "true",
       "notFound|CHECK_CONNECTION"},
      {"lower case type", "check_connection", "", "pw", "CHECK_CONNECTION", "result", "true",
       "notFound|CHECK_CONNECTION"},
      {"wrong password", "CHECK_CONNECTION", "", "PW", "ERROR", "errorMessage",
       std::string(kWrongPasswordText), nullptr},
      {"wrong password, no branch", "RESET_ADMIN_PASSWORD", "<adminUsername/>", "x", "ERROR",
       "errorMessage", std::string(kWrongPasswordText), nullptr},
      {"unknown type", "NO_SUCH_COMMAND", "", "pw", "ERROR", "errorMessage",
       std::string(kUnsupportedCommandText), nullptr},
      {"empty type", "", "", "pw", "ERROR", "errorMessage", std::string(kUnsupportedCommandText),
       nullptr},
      {"type without branch", "RESET_ADMIN_PASSWORD", "<adminUsername>a</adminUsername>", "pw",
       "ERROR", "errorMessage", std::string(kUnsupportedCommandText), nullptr},
      {"later family not yet added", "CLEAR_CACHE", "", "pw", "ERROR", "errorMessage",
       std::string(kUnsupportedCommandText), nullptr},
      {"branch fails", "GET_CACHE_OPTIONS", "", "pw", "WARNING_TYPE", "warningMessage",
       std::string(kCommandFailedText), nullptr},
      {"reply without result", "SET_PAT_RULES", "<PATRules/>", "pw", "SET_PAT_RULES", "", "",
       nullptr},
      {"branch refuses", "CHANGE_ADMIN_PASSWORD", "<adminPassword/>", "pw",
       "CHANGE_ADMIN_PASSWORD", "result", "false", nullptr},
      {"branch saved itself", "SET_URL_DATA",
       "<serverName>A</serverName><URL/><serversAssignmentData/><authMode/>", "pw",
       "SET_URL_DATA", "result", "true", nullptr},
      {"initialize has no result", "INITIALIZE", "", "pw", "INITIALIZE", "engineVersion",
       "7.4.6R", nullptr},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    // The engine is shared by the rows, so saves of the row before must not count for this one.
    FEngine.Saves.clear();
    const Reply reply = Send(c.Type, c.Data, c.Password);
    EXPECT_EQ(reply.Type, c.ReplyType);
    // An empty Field marks a row where the type of the reply is enough, as the branch there sets
    // no value.
    if (!c.Field.empty()) {
      EXPECT_EQ(reply.Fields.at(c.Field), c.Value);
    }
    if (c.Saved) {
      EXPECT_EQ(FEngine.Saves, std::vector<std::string>{c.Saved});
    } else {
      EXPECT_TRUE(FEngine.Saves.empty());
    }
  }
  // The user name is kept but never compared.
  EXPECT_EQ(FConnection.userName, "u");
}

// Process is called directly because Send builds a well-formed document. Neither body carries a
// login, and still the answer names the parse problem, not a wrong password.
TEST_F(AdminServerTest, ParseErrorsAreAnsweredWithoutPasswordCheck) {
  const Reply empty = Decode(Process(""));
  EXPECT_EQ(empty.Fields.at("errorMessage"), kEmptyRequestText);
  const Reply broken = Decode(Process("<message><type>"));
  EXPECT_EQ(broken.Fields.at("errorMessage"), kParseErrorText);
  EXPECT_TRUE(FEngine.Saves.empty());
}

// A save that fails fails the command: "false" in its own reply type (never an ERROR reply,
// which closes the administration program), and what the command changed in memory goes back.
TEST_F(AdminServerTest, SaveHookFailureFailsTheCommandAndUndoesIt) {
  // Both rounds expect the same outcome: an exception from the save counts as a plain false and
  // does not turn into a WARNING_TYPE reply.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "save throws" : "save returns false");
    FEngine.FailSave = !throws;
    FEngine.ThrowOnSave = throws;
    // This command has no change of its own that could fail, so "false" here comes from the save
    // alone.
    const Reply reply = Send("CHECK_CONNECTION", "");
    EXPECT_EQ(reply.Type, "CHECK_CONNECTION");
    EXPECT_EQ(reply.Fields.at("result"), "false");

    const Reply changed = Send("CHANGE_ADMIN_PASSWORD", "<adminPassword>n3w</adminPassword>");
    EXPECT_EQ(changed.Type, "CHANGE_ADMIN_PASSWORD");
    EXPECT_EQ(changed.Fields.at("result"), "false");
    // Sent with the old password, so it already relies on the password change just above having
    // been taken back.
    const Reply settings = Send("CHANGE_ADMIN_SETTINGS", NewAdminSettings());
    EXPECT_EQ(settings.Fields.at("result"), "false");
    EXPECT_EQ(FServer->pendingPort, "");
    EXPECT_EQ(FServer->encryptionSettings.certFile, "");
    // Had the flag stayed set, a restart would be asked for although the client was told that the
    // command failed.
    EXPECT_FALSE(FServer->restartRequested);
    // The password checks below and the request after the loop need a save that works again.
    FEngine.FailSave = FEngine.ThrowOnSave = false;
    EXPECT_EQ(Send("CHECK_CONNECTION", "", "pw").Type, "CHECK_CONNECTION") << "old password";
    EXPECT_EQ(Send("CHECK_CONNECTION", "", "n3w").Type, "ERROR");
  }
  EXPECT_EQ(Send("CHECK_CONNECTION", "").Fields.at("result"), "true");
}

// The command's own save fails (no folder to write the settings in): the same answer, nothing
// changed in memory, and the section on disk is the old one.
TEST_F(AdminServerTest, OwnSaveFailureLeavesEverythingAsItWas) {
  ::setenv("ZV_HOME", (FHome / "missing").c_str(), 1);
  const Reply changed = Send("CHANGE_ADMIN_PASSWORD", "<adminPassword>n3w</adminPassword>");
  // Stops here on another reply type, since the lookup of "result" below would throw if the reply
  // had no such field.
  ASSERT_EQ(changed.Type, "CHANGE_ADMIN_PASSWORD");
  EXPECT_EQ(changed.Fields.at("result"), "false");
  EXPECT_EQ(Send("CHECK_CONNECTION", "", "n3w").Type, "ERROR");
  EXPECT_EQ(Send("CHECK_CONNECTION", "", "pw").Type, "CHECK_CONNECTION");
  // The certificate and key are still written to FHome, which exists, so they load and the failure
  // is left to the saving of the settings.
  const Reply settings = Send("CHANGE_ADMIN_SETTINGS", NewAdminSettings());
  EXPECT_EQ(settings.Fields.at("result"), "false");
  EXPECT_EQ(FServer->pendingPort, "");
  EXPECT_EQ(FServer->encryptionSettings.certFile, "");
  EXPECT_FALSE(FServer->restartRequested);
  // Called directly, the save reports the unwritable folder by returning false.
  EXPECT_FALSE(FServer->SaveSettings());
  ::setenv("ZV_HOME", FHome.c_str(), 1);
}

TEST_F(AdminServerTest, EmptyPasswordIsAcceptedFromLoopbackOnly) {
  // An empty stored text means that no password is set.
  FServer->adminPassword.LoadStored("");
  // The address decides first. From loopback the empty password runs the command and "x" is simply
  // wrong; from elsewhere both get the loopback-only text, so a remote client does not learn
  // whether its password matched. An unknown, empty peer address counts as remote.
  const struct {
    const char* Peer;
    const char* Password;
    std::string_view Error;  // empty: the command runs
  } Cases[] = {
      {"127.0.0.1", "", ""},                        {"127.1.2.3", "", ""},
      {"::1", "", ""},                              {"::ffff:127.0.0.1", "", ""},
      {"127.0.0.1", "x", kWrongPasswordText},       {"192.0.2.7", "", kLoopbackOnlyText},
      {"10.0.0.1", "x", kLoopbackOnlyText},         {"::ffff:10.0.0.1", "", kLoopbackOnlyText},
      {"", "", kLoopbackOnlyText},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Peer) + "/" + c.Password);
    FConnection.peerAddress = c.Peer;
    const Reply reply = Send("CHECK_CONNECTION", "", c.Password);
    if (c.Error.empty()) {
      EXPECT_EQ(reply.Type, "CHECK_CONNECTION");
    } else {
      EXPECT_EQ(reply.Type, "ERROR");
      EXPECT_EQ(reply.Fields.at("errorMessage"), c.Error);
    }
  }
}

// The service thread never derives a key: a request whose password needs one is answered
// later, from the loop, and meanwhile a request with the password verified before is answered
// at once. A connection that goes meanwhile gets no answer.
TEST_F(AdminServerTest, PasswordsAreDerivedOffTheServiceThread) {
  // The body is built by hand because Send waits for the answer, while this test has to look at
  // the state in between.
  auto body = [](const std::string& password) {
    return "<message><type>request</type><adminlogindata><username>u</username><password>" +
           password + "</password></adminlogindata><requestType>CHECK_CONNECTION</requestType>"
           "<data></data></message>";
  };
  std::optional<std::string> first;
  FServer->ProcessRequest(body("pw"), FConnection, [&first](std::string r) { first = r; });
  // Not a race: the answer is delivered from the loop, and the loop has not been run since the
  // request.
  EXPECT_FALSE(first.has_value()) << "derived on a worker, answered later";
  RunLoopUntil([&first] { return first.has_value(); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Decode(*first).Type, "CHECK_CONNECTION");

  AdminServerConnectionData guesser;
  guesser.peerAddress = "192.0.2.99";
  std::optional<std::string> wrong, right, gone;
  FServer->ProcessRequest(body("guess"), guesser, [&wrong](std::string r) { wrong = r; });
  // Sent after the guess but answered inside this call, before the loop runs, because "pw" was
  // verified by the first request.
  FServer->ProcessRequest(body("pw"), FConnection, [&right](std::string r) { right = r; });
  ASSERT_TRUE(right.has_value()) << "the verified password needs no derivation";
  EXPECT_FALSE(wrong.has_value());
  RunLoopUntil([&wrong] { return wrong.has_value(); });
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(Decode(*wrong).Fields.at("errorMessage"), kWrongPasswordText);

  AdminServerConnectionData leaving;
  leaving.peerAddress = "192.0.2.98";
  FServer->ProcessRequest(body("other"), leaving, [&gone](std::string r) { gone = r; });
  // The derivation for this connection may still be running; its result must find no callback to
  // run.
  FServer->ForgetConnection(leaving);
  std::optional<std::string> later;
  AdminServerConnectionData next;
  next.peerAddress = "192.0.2.97";
  // This request serves as a marker. Its unknown password needs a derivation too, so by the time
  // it is answered the loop has also had its chance to deliver the forgotten one, and an empty
  // "gone" means something.
  FServer->ProcessRequest(body("again"), next, [&later](std::string r) { later = r; });
  RunLoopUntil([&later] { return later.has_value(); });
  EXPECT_TRUE(later.has_value());
  EXPECT_FALSE(gone.has_value());
}

// The throttle takes the time as an argument, so the test moves a number forward instead of
// sleeping, and the start value has no meaning.
TEST(AdminLoginThrottleTest, RepeatedFailuresFromOneAddressWait) {
  AdminLoginThrottle throttle;
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  std::uint64_t now = 1000000;
  for (int i = 0; i < AdminLoginThrottle::kFreeFailures; ++i) {
    // Asked before the failure is recorded: even the last of the free failures was preceded by no
    // wait.
    EXPECT_EQ(throttle.DelayMs(a, now), 0u) << i;
    throttle.Failed(a, now);
    now += 100;
  }
  const struct {
    std::uint64_t After;  // ms after the last failure
    std::uint64_t Delay;
  } waits[] = {{0, 1000}, {400, 600}, {1000, 0}};
  // The loop above added 100 after the last failure, so now - 100 is the moment of that failure.
  // With a wait of 1000 ms, 400 ms later 600 are left, and after 1000 ms none.
  for (const auto& w : waits) EXPECT_EQ(throttle.DelayMs(a, now - 100 + w.After), w.Delay);
  EXPECT_EQ(throttle.DelayMs(b, now), 0u) << "other addresses are not slowed down";
  // Each further failure doubles the wait, up to the most.
  std::uint64_t expected = 1000;
  for (int i = 0; i < 6; ++i) {
    throttle.Failed(a, now);
    // The wait was 1000, so the next failures give 2000, 4000 and so on, until kMaxDelayMs cuts
    // the doubling off.
    expected = std::min(expected * 2, AdminLoginThrottle::kMaxDelayMs);
    EXPECT_EQ(throttle.DelayMs(a, now), expected);
    // Moves just to the end of the wait, the earliest time at which the next attempt would be let
    // through.
    now += expected;
  }
  // A minute without failures forgets the address; so does the right password.
  EXPECT_EQ(throttle.DelayMs(a, now + AdminLoginThrottle::kFailureWindowMs), 0u);
  // Had the old count survived, this failure would bring a long wait at once. It counts as a first
  // one, so the delay stays 0.
  throttle.Failed(a, now + AdminLoginThrottle::kFailureWindowMs);
  EXPECT_EQ(throttle.DelayMs(a, now + AdminLoginThrottle::kFailureWindowMs), 0u);
  // Ten failures at one moment are more than the free ones. The exact wait does not matter here,
  // only that there is one for Succeeded to remove.
  for (int i = 0; i < 10; ++i) throttle.Failed(b, now);
  EXPECT_GT(throttle.DelayMs(b, now), 0u);
  throttle.Succeeded(b);
  EXPECT_EQ(throttle.DelayMs(b, now), 0u);
}

TEST_F(AdminServerTest, InitializeReportsNamesListenersAndStatus) {
  // Set by hand; both INITIALIZE and GET_IP_STATUS should pass this text on as it is.
  FServer->ipStatusText = "WAN IP: 198.51.100.1";
  const Reply reply = Send("INITIALIZE", "");
  EXPECT_EQ(reply.Order, (std::vector<std::string>{"rproxyServerNameList",
                                                   "cproxyServerNameList", "engineVersion",
                                                   "adminServerIP", "adminServerPort",
                                                   "adminServerSecurePort", "IPStatusString"}));
  EXPECT_EQ(reply.Fields.at("rproxyServerNameList"), "\"B site\",A");
  EXPECT_EQ(reply.Fields.at("cproxyServerNameList"), "proxy");
  EXPECT_EQ(reply.Fields.at("engineVersion"), "7.4.6R");
  // This address and the two ports are the built-in defaults, as no settings were loaded.
  EXPECT_EQ(reply.Fields.at("adminServerIP"), "0.0.0.0");
  EXPECT_EQ(reply.Fields.at("adminServerPort"), "30033");
  EXPECT_EQ(reply.Fields.at("adminServerSecurePort"), "30034");
  EXPECT_EQ(reply.Fields.at("IPStatusString"), "WAN IP: 198.51.100.1");
  EXPECT_EQ(Send("GET_IP_STATUS", "").Fields.at("IPStatusString"), "WAN IP: 198.51.100.1");
}

TEST_F(AdminServerTest, FolderCommands) {
  const fs::path root = FHome / "browse";
  // The space in the name makes the quoting visible: this path comes back in quotes, while the
  // path of file.txt does not.
  fs::create_directories(root / "a b");
  std::ofstream(root / "file.txt") << "x";
  // Names no reply document can carry are left out; the rest is listed.
  fs::create_directories(root / "latin1 \xe9t\xe9");
  std::ofstream(root / "bad \xff\xfe.txt") << "x";
  std::ofstream(root / "control \x01.txt") << "x";
  const std::string folder = root.string();
  // The second row also shows that a trailing slash is not doubled in the results and that "TRUE"
  // works like "true". A folder that does not exist gives "false" with both lists empty.
  const struct {
    const char* Name;
    std::string Path;
    const char* SelectFile;
    const char* Result;
    std::string PathList;
    std::string FileList;
  } Cases[] = {
      {"folders only", folder, "false", "true", "\"" + folder + "/a b\"", ""},
      {"files too", folder + "/", "TRUE", "true", "\"" + folder + "/a b\"", folder + "/file.txt"},
      {"missing folder", folder + "/none", "true", "false", "", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    FEngine.Saves.clear();
    const Reply reply = Send("GET_FOLDER_LIST", "<path>" + c.Path + "</path><selectFile>" +
                                                    c.SelectFile + "</selectFile>");
    EXPECT_EQ(reply.Fields.at("result"), c.Result);
    EXPECT_EQ(reply.Fields.at("pathList"), c.PathList);
    EXPECT_EQ(reply.Fields.at("fileList"), c.FileList);
    EXPECT_EQ(FEngine.Saves.size(), 1u);  // "false" still runs the save step
  }
  EXPECT_EQ(Send("GET_FOLDER_LIST_NO_DEFAULT", "<path>" + folder + "/a b</path>")
                .Fields.at("result"),
            "true");
  // The path exists but is a file, and the command accepts a folder only.
  EXPECT_EQ(Send("GET_FOLDER_LIST_NO_DEFAULT", "<path>" + folder + "/file.txt</path>")
                .Fields.at("result"),
            "false");
}

TEST_F(AdminServerTest, ChangeAdminSettingsLeavesPendingValues) {
  const Reply reply = Send("CHANGE_ADMIN_SETTINGS", NewAdminSettings());
  EXPECT_EQ(reply.Fields.at("result"), "true");
  EXPECT_EQ(FServer->pendingIP, "127.0.0.1");
  EXPECT_EQ(FServer->pendingPort, "4000");
  EXPECT_EQ(FServer->pendingSecurePort, "4001");
  // The command just raises this flag and fills the pending values; the listeners are moved by a
  // later restart.
  EXPECT_TRUE(FServer->restartRequested);
  EXPECT_EQ(FServer->HttpPort(), "30033");  // nothing moves before the reply has gone
  // Unlike the addresses and ports, the TLS settings are visible at once.
  const Reply tls = Send("GET_ADMIN_ENCRYPTION_SETTINGS", "");
  EXPECT_EQ(tls.Order, (std::vector<std::string>{"certFile", "privateKey", "caFile", "caPath",
                                                 "acceptedHosts"}));
  EXPECT_EQ(tls.Fields.at("certFile"), (FHome / "c.pem").string());
  EXPECT_EQ(tls.Fields.at("privateKey"), (FHome / "k.pem").string());
  EXPECT_EQ(tls.Fields.at("caFile"), "");
  EXPECT_EQ(tls.Fields.at("acceptedHosts"), "a;b");
}

TEST_F(AdminServerTest, ChangeAdminPasswordTakesEffectAndIsSavedAtOnce) {
  // An empty new password is refused, and the next line shows that the old one still works.
  EXPECT_EQ(Send("CHANGE_ADMIN_PASSWORD", "<adminPassword></adminPassword>").Fields.at("result"),
            "false");
  EXPECT_EQ(Send("CHECK_CONNECTION", "", "pw").Type, "CHECK_CONNECTION");

  EXPECT_EQ(Send("CHANGE_ADMIN_PASSWORD", "<adminPassword>n3w</adminPassword>")
                .Fields.at("result"),
            "true");
  EXPECT_EQ(Send("CHECK_CONNECTION", "", "pw").Type, "ERROR");
  EXPECT_EQ(Send("CHECK_CONNECTION", "", "n3w").Type, "CHECK_CONNECTION");
  const std::string ini = ReadIni();
  EXPECT_NE(ini.find("Password=pbkdf2-sha256$"), std::string::npos) << ini;
  // The new password must not stand in the file as readable text.
  EXPECT_EQ(ini.find("n3w"), std::string::npos);

  // A second server with no engine knows nothing but the file, so this shows what was really
  // written, not what FServer has in memory.
  AdminServer reloaded(nullptr, false);
  reloaded.LoadSettings();
  EXPECT_TRUE(reloaded.adminPassword.Verify("n3w"));
}

TEST_F(AdminServerTest, DamagedStoredPasswordMeansLoopbackOnlyAndIsKept) {
  const std::string known = AdminPassword::MakeStored("pw", "0123456789abcdef", 1000);
  // Seven characters are cut off the end, so the text still starts like a stored password but can
  // no longer be checked against one.
  const std::string truncated = known.substr(0, known.size() - 7);
  {
    std::ofstream ini(FHome / "ZV.ini", std::ios::binary);
    ini << "[AdminServer]\r\nPassword=" << truncated << "\r\n";
  }
  AdminServer server(nullptr, false);
  server.LoadSettings();
  EXPECT_TRUE(server.adminPassword.IsDamaged());
  AdminServerConnectionData remote, local;
  remote.peerAddress = "192.0.2.7";
  local.peerAddress = "127.0.0.1";
  // A damaged password must not open the server to remote clients: neither the empty password nor
  // the once correct "pw" gets in from outside, while the empty one works from loopback.
  EXPECT_FALSE(server.CheckPassword("", remote));
  EXPECT_FALSE(server.CheckPassword("pw", remote));
  EXPECT_TRUE(server.CheckPassword("", local));
  EXPECT_TRUE(server.SaveSettings());
  EXPECT_NE(ReadIni().find("Password=" + truncated + "\r\n"), std::string::npos)
      << "kept for the operator, never re-hashed";
}

TEST_F(AdminServerTest, SettingsLoadDefaultsAndLegacyPassword) {
  {
    std::ofstream ini(FHome / "ZV.ini", std::ios::binary);
    // The password is in the older inverted form, and SecurePort and AcceptedHosts are left out so
    // that their defaults must step in.
    ini << "[AdminServer]\r\nIP=127.0.0.1\r\nPort=4100\r\nPassword=" << InvertTextBytes("legacy")
        << "\r\nCertFile=c.pem\r\n";
  }
  AdminServer server(nullptr, false);
  server.LoadSettings();
  EXPECT_EQ(server.HttpAddress(), "127.0.0.1");
  // The one IP key sets the address of both listeners.
  EXPECT_EQ(server.HttpsAddress(), "127.0.0.1");
  EXPECT_EQ(server.HttpPort(), "4100");
  EXPECT_EQ(server.HttpsPort(), "30034");
  EXPECT_EQ(server.encryptionSettings.certFile, "c.pem");
  EXPECT_EQ(server.encryptionSettings.acceptedHosts, "localhost");
  EXPECT_TRUE(server.adminPassword.Verify("legacy"));
  // Saving turns the older password form into the pbkdf2 one and writes the defaults for the keys
  // the file did not have.
  server.SaveSettings();
  const std::string ini = ReadIni();
  EXPECT_NE(ini.find("Password=pbkdf2-sha256$"), std::string::npos) << ini;
  EXPECT_NE(ini.find("SecurePort=30034"), std::string::npos) << ini;
  EXPECT_NE(ini.find("AcceptedHosts=localhost"), std::string::npos) << ini;
}

// A port that is no number or out of range is said with the file, its line and the key, and the
// default is used; 0 (the system picks) and real ports are taken as written.
TEST_F(AdminServerTest, UnreadableListenerPortsAreSaidAndTheDefaultIsUsed) {
  const struct {
    const char* Written;
    const char* Used;
    const char* Said;  // "" when nothing is said
  } cases[] = {
      {"47O33", "30033", "ZV.ini:2: [AdminServer] Port=47O33 cannot be read as a number: 30033 is used instead"},
      {"70000", "30033", "ZV.ini:2: [AdminServer] Port: 70000 is no port: 30033 is used instead"},
      {"-1", "30033", "ZV.ini:2: [AdminServer] Port: -1 is no port: 30033 is used instead"},
      {"0", "0", ""},
      {"4100", "4100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Written);
    {
      std::ofstream ini(FHome / "ZV.ini", std::ios::binary);
      // SecurePort is valid in each row, to show that a bad Port does not affect the key next to
      // it.
      ini << "[AdminServer]\r\nPort=" << c.Written << "\r\nSecurePort=4101\r\n";
    }
    AdminServer server(nullptr, false);
    testing::internal::CaptureStderr();
    server.LoadSettings();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.HttpPort(), c.Used);
    EXPECT_EQ(server.HttpsPort(), "4101");
    // For an accepted value the output has to be completely empty, not just free of one message.
    if (*c.Said == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.Said), std::string::npos) << err;
    }
  }
}

// A listener that "binds" unless its port is in the busy set.
class FakeListener : public AdminListener {
 public:
  // Keeps a reference to the set, not a copy, so a port that a test marks as busy later counts at
  // the next Listen.
  explicit FakeListener(const std::set<std::string>& busy) : FBusy(busy) {}
  void Listen() override {
    // An open listener returns before the busy check, so marking its port as busy does no harm
    // until it has been closed and is opened again.
    if (FListening) return;
    if (FBusy.count(Port) != 0) throw platform::ESocketException("address in use", 10048);
    FListening = true;
  }
  void Close() override { FListening = false; }
  void CloseClients() override {}
  bool Listening() const override { return FListening; }
  // Port must be numeric text while listening; a closed listener reports 0.
  int BoundPort() const override { return FListening ? std::stoi(Port) : 0; }
  void SetSslContext(platform::TSslContext*) override {}

 private:
  const std::set<std::string>& FBusy;
  bool FListening = false;
};

// Runs the rules for starting and moving listeners without opening sockets, by giving the server a
// factory that makes FakeListener objects.
class AdminListenerRulesTest : public AdminServerTest {
 protected:
  void SetUp() override {
    // The base part has to run first, as it makes the folder and sets ZV_HOME. Its server is then
    // replaced; the new one has no password loaded, which does not matter because these tests call
    // the listener methods directly.
    AdminServerTest::SetUp();
    FServer = std::make_unique<AdminServer>(
        &FEngine, false, [this](AdminServer&, bool) { return std::make_unique<FakeListener>(FBusy); });
  }
  // Being a member of the derived class, this set is destroyed before the base members. TearDown
  // has dropped the server and its listeners by then, so their references to it are gone in time.
  std::set<std::string> FBusy;
};

TEST_F(AdminListenerRulesTest, PendingValuesApplyOrFallBack) {
  ASSERT_TRUE(FServer->StartHttpListener());
  EXPECT_EQ(FServer->HttpPort(), "30033");

  // A pending port without a pending address waits; with one it applies.
  FServer->pendingPort = "4000";
  // The restart succeeds on the old port and drops the pending one, so the value does not linger
  // and apply later by surprise.
  FServer->Restart(false);
  EXPECT_EQ(FServer->HttpPort(), "30033");
  EXPECT_EQ(FServer->pendingPort, "");  // cleared by the successful start

  // The port is set again because the restart above has cleared it.
  FServer->pendingIP = "127.0.0.1";
  FServer->pendingPort = "4000";
  FServer->pendingSecurePort = "4001";
  FServer->Restart(true);
  EXPECT_EQ(FServer->HttpAddress(), "127.0.0.1");
  EXPECT_EQ(FServer->HttpPort(), "4000");
  EXPECT_TRUE(FServer->HttpListening());
  EXPECT_EQ(FServer->pendingIP, "");
  EXPECT_NE(ReadIni().find("Port=4000"), std::string::npos);

  // A busy pending port: back to the previous one, pending value gone, still listening.
  FBusy.insert("4500");
  FServer->pendingIP = "127.0.0.1";
  FServer->pendingPort = "4500";
  FServer->Restart(true);
  EXPECT_EQ(FServer->HttpPort(), "4000");
  EXPECT_TRUE(FServer->HttpListening());
  EXPECT_EQ(FServer->pendingPort, "");

  // Nothing to fall back to (a move to a busy port, the old one taken meanwhile): reported as a
  // failure.
  FBusy.insert("4000");
  FServer->pendingIP = "127.0.0.1";
  FServer->pendingPort = "4500";
  FServer->Restart(false);
  EXPECT_FALSE(FServer->HttpListening());
  EXPECT_FALSE(FServer->StartHttpListener());
}

TEST_F(AdminListenerRulesTest, HttpsNeverStartsWithoutAWorkingCertificate) {
  std::vector<std::string> logged;
  // Error messages are collected here instead of being shown, so that their number and text can be
  // checked.
  platform::SetErrorBoxSink(
      [&logged](const std::string&, const std::string& message) { logged.push_back(message); });
  const std::string missing = (FHome / "missing.pem").string();
  // Without a certificate the listener is simply off (a notice on standard error, no error);
  // a certificate that cannot be used is an error.
  const struct {
    const char* Name;
    std::string Cert;
    std::string Key;
    const char* Why;  // nullptr: no error reported
  } Cases[] = {
      {"nothing configured", "", "", nullptr},
      {"certificate only", missing, "", nullptr},
      {"key only", "", missing, nullptr},
      {"files missing", missing, missing, "certificate"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    logged.clear();
    FServer->encryptionSettings.certFile = c.Cert;
    FServer->encryptionSettings.privateKey = c.Key;
    // Set anew for each row, because the start attempt uses the pending value up even though it
    // fails.
    FServer->pendingSecurePort = "4001";
    EXPECT_FALSE(FServer->StartHttpsListener());
    EXPECT_FALSE(FServer->HttpsListening());
    // The port asked for is kept (saved and shown): the listener opens there once a working
    // certificate is set.
    EXPECT_EQ(FServer->pendingSecurePort, "");
    EXPECT_EQ(FServer->HttpsPort(), "4001");
    if (c.Why == nullptr) {
      EXPECT_EQ(logged.size(), 0u);
      continue;
    }
    // Checked with ASSERT because the lines below read logged[0].
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("HTTPS"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(c.Why), std::string::npos) << logged[0];
  }
  // The sink refers to the local vector, so it has to be removed before the test ends and the
  // vector goes away.
  platform::SetErrorBoxSink(nullptr);
}

TEST(AdminLoopbackTest, Addresses) {
  const struct {
    const char* Address;
    bool Loopback;
  } Cases[] = {{"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},
               {"::ffff:127.0.0.2", true}, {"128.0.0.1", false}, {"0.0.0.0", false},
               {"::", false},        {"localhost", false},   {"", false}};
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(IsLoopbackAddress(c.Address), c.Loopback);
  }
}

}  // namespace
}  // namespace zv
