// Account checks through a PAM configuration folder of the test's own: one service file that
// accepts every account (pam_permit) and one that refuses every account (pam_deny). The
// machine's accounts and PAM configuration are never touched.
#include "engine/reverse_proxy/auth/account_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "platform/loop/event_loop.h"
#include "platform/loop/thread.h"

namespace zv {
namespace {

constexpr platform::UINT AnswerMsg = platform::WM_APP + 500;

class PamFolder {
 public:
  // A folder whose "zvproxy" service runs module for authentication and account checks.
  explicit PamFolder(const char* module)
      : PamFolder(std::string("auth required ") + module + "\naccount required " + module + "\n",
                  true) {}
  PamFolder(const std::string& serviceFile, bool) {
    char pattern[] = "/tmp/zv-pam-XXXXXX";
    FPath = mkdtemp(pattern);
    std::ofstream(FPath + "/" + AccountCheckServiceName) << serviceFile;
  }
  ~PamFolder() { std::filesystem::remove_all(FPath); }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

TEST(AccountCheck, ThePamConfigurationDecides) {
  PamFolder permit("pam_permit.so");
  PamFolder deny("pam_deny.so");
  const struct {
    const char* Name;
    const std::string* Folder;
    std::string User, Password;
    bool Passed;
  } cases[] = {
      {"permitted", &permit.Path(), "someone", "pw", true},
      {"denied", &deny.Path(), "someone", "pw", false},
      {"empty user", &permit.Path(), "", "pw", false},
      {"empty password", &permit.Path(), "someone", "", false},
      {"over-long user", &permit.Path(), std::string(AccountCheckMaxField + 1, 'u'), "pw", false},
      {"NUL in the password", &permit.Path(), "someone", std::string("p\0w", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckMachineAccount(AccountCheckServiceName, *c.Folder, c.User, c.Password),
              c.Passed);
  }
}

// Collects the answers posted to this thread's loop.
std::map<platform::WPARAM, platform::LPARAM> WaitForAnswers(std::size_t count) {
  std::map<platform::WPARAM, platform::LPARAM> answers;
  platform::EventLoop& loop = platform::EventLoop::Current();
  platform::Message msg;
  while (answers.size() < count && loop.GetMessage(msg)) {
    if (msg.message == AnswerMsg) answers[msg.wParam] = msg.lParam;
  }
  return answers;
}

TEST(AccountCheckPool, AnswersArePostedBackToTheCallersLoop) {
  PamFolder permit("pam_permit.so");
  PamFolder deny("pam_deny.so");
  AccountCheckPool permitting({AccountCheckServiceName, permit.Path(), 2, 16});
  AccountCheckPool refusing({AccountCheckServiceName, deny.Path(), 1, 16});
  const platform::ThreadId self = platform::GetCurrentThreadId();
  for (platform::WPARAM tag = 1; tag <= 6; ++tag) {
    AccountCheckPool& pool = tag % 2 == 0 ? permitting : refusing;
    ASSERT_TRUE(pool.Submit("someone", "pw", {0, self, AnswerMsg, tag}));
  }
  const auto answers = WaitForAnswers(6);
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& [tag, answer] : answers) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(answer, tag % 2 == 0 ? 1 : 0);
  }
}

// A window on this thread's loop receives the answer as a window message.
class AnswerWindow : public platform::MessageWindow {
 public:
  void WndProc(platform::Message& msg) override {
    if (msg.message == AnswerMsg) {
      Answer = msg.lParam;
      Tag = msg.wParam;
      Thread = platform::GetCurrentThreadId();
    }
  }
  platform::LPARAM Answer = -1;
  platform::WPARAM Tag = 0;
  platform::ThreadId Thread = 0;
};

TEST(AccountCheckPool, AnswerToAWindow) {
  PamFolder permit("pam_permit.so");
  AccountCheckPool pool({AccountCheckServiceName, permit.Path(), 1, 4});
  AnswerWindow window;
  window.AllocateHWnd();
  ASSERT_TRUE(pool.Submit("someone", "pw", {window.Handle(), 0, AnswerMsg, 77}));
  platform::EventLoop& loop = platform::EventLoop::Current();
  platform::Message msg;
  while (window.Answer < 0 && loop.GetMessage(msg)) {
    if (msg.hwnd != 0) platform::EventLoop::DispatchMessage(msg);
  }
  EXPECT_EQ(window.Answer, 1);
  EXPECT_EQ(window.Tag, 77u);
  EXPECT_EQ(window.Thread, platform::GetCurrentThreadId());
  window.DeallocateHWnd();
}

TEST(AccountCheckPool, FailureDelayNeverStallsTheCallerAndTheQueueIsBounded) {
  // Every refusal takes 300 ms (the module's failure delay), on the pool's thread.
  PamFolder slow(
      "auth optional pam_faildelay.so delay=300000\nauth required pam_deny.so\n"
      "account required pam_deny.so\n",
      true);
  const platform::ThreadId self = platform::GetCurrentThreadId();
  constexpr platform::UINT MarkerMsg = AnswerMsg + 1;
  {
    // The caller's loop goes on while the check waits out its delay: a message posted after
    // the check was submitted is handled before the check's answer arrives.
    AccountCheckPool pool({AccountCheckServiceName, slow.Path(), 1, 2});
    ASSERT_TRUE(pool.Submit("someone", "pw", {0, self, AnswerMsg, 1}));
    ASSERT_TRUE(platform::PostThreadMessage(self, MarkerMsg, 0, 0));
    std::vector<platform::UINT> order;
    platform::Message msg;
    while (order.size() < 2 && platform::EventLoop::Current().GetMessage(msg)) {
      order.push_back(msg.message);
      if (msg.message == AnswerMsg) {
        EXPECT_EQ(msg.lParam, 0);
      }
    }
    EXPECT_EQ(order, (std::vector<platform::UINT>{MarkerMsg, AnswerMsg}));
  }
  std::size_t accepted = 0;
  {
    AccountCheckPool pool({AccountCheckServiceName, slow.Path(), 1, 2});
    // The one thread is busy with the first check (or about to take it) while the rest come
    // in: the queue takes two more at most, the others are refused at once.
    for (platform::WPARAM tag = 1; tag <= 50; ++tag) {
      if (pool.Submit("someone", "pw", {0, self, AnswerMsg, tag})) ++accepted;
    }
    EXPECT_GE(accepted, 2u);
    EXPECT_LE(accepted, 3u);
  }
  // Every accepted check is answered (refused), by the thread or by the stopping pool.
  const auto answers = WaitForAnswers(accepted);
  EXPECT_EQ(answers.size(), accepted);
  for (const auto& [tag, answer] : answers) EXPECT_EQ(answer, 0) << tag;
}

}  // namespace
}  // namespace zv
