/*
 * Decides whether PAM accepts a user name and password, off the caller's thread when asked through
 * the pool. Submit puts a job into FQueue and may start a thread; Run takes jobs in order, calls
 * CheckMachineAccount without the lock and hands the verdict to Answer. During the check PAM calls
 * back into Converse for the credentials. A job still queued at shutdown is answered by the
 * destructor instead of Run.
 */
#include "engine/reverse_proxy/auth/account_check.h"

#include <openssl/crypto.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/loop/event_loop.h"

namespace zv {

namespace {

// Borrowed pointers: both strings must outlive the PAM transaction that Converse serves.
struct Credentials {
  const std::string* User;
  const std::string* Password;
};

// Answers PAM's prompts: the password for a hidden prompt, the user name for a visible one,
// nothing for messages. PAM frees the answers.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* credentials = static_cast<const Credentials*>(data);
  // Zeroed, so that a message keeps a null resp and the cleanup loops can tell filled answers from
  // untouched ones.
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count),
                                                         sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = credentials->Password->c_str(); break;
      case PAM_PROMPT_ECHO_ON: text = credentials->User->c_str(); break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default:
        // PAM does not take over the array when the conversation fails, so the answers already
        // copied are wiped and freed here.
        for (int j = 0; j < i; ++j) {
          if (answers[j].resp != nullptr) {
            OPENSSL_cleanse(answers[j].resp, std::strlen(answers[j].resp));
            std::free(answers[j].resp);
          }
        }
        std::free(answers);
        return PAM_CONV_ERR;
    }
    if (text != nullptr) {
      answers[i].resp = strdup(text);
      if (answers[i].resp == nullptr) {
        for (int j = 0; j <= i; ++j) std::free(answers[j].resp);
        std::free(answers);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// Converse passes C strings, so a NUL would cut the text: "abc\0x" would be checked as "abc".
bool AcceptableField(const std::string& text) {
  return !text.empty() && text.size() <= AccountCheckMaxField &&
         text.find('\0') == std::string::npos;
}

}  // namespace

bool CheckMachineAccount(const std::string& service, const std::string& confDir,
                         const std::string& user, const std::string& password) {
  if (!AcceptableField(user) || !AcceptableField(password)) return false;
  Credentials credentials{&user, &password};
  const pam_conv conversation{&Converse, &credentials};
  pam_handle_t* handle = nullptr;
  int status = confDir.empty()
                   ? pam_start(service.c_str(), user.c_str(), &conversation, &handle)
                   : pam_start_confdir(service.c_str(), user.c_str(), &conversation,
                                       confDir.c_str(), &handle);
  if (status != PAM_SUCCESS) {
    if (handle != nullptr) pam_end(handle, status);
    return false;
  }
  status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: this stage can still refuse the account, for example an
  // expired one.
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

AccountCheckPool::AccountCheckPool() : AccountCheckPool(Settings{}) {}

AccountCheckPool::AccountCheckPool(Settings settings) : FSettings(std::move(settings)) {}

// The flag is set under FLock, so no later Submit adds a job or a thread and FThreads can be
// joined without the lock. Holding it while joining would deadlock, since Run needs it to see the
// flag.
AccountCheckPool::~AccountCheckPool() {
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    left.swap(FQueue);
  }
  FReady.notify_all();
  for (std::thread& thread : FThreads) thread.join();
  for (Job& job : left) {
    OPENSSL_cleanse(job.Password.data(), job.Password.size());
    Answer(job.Reply, false);
  }
}

bool AccountCheckPool::Submit(std::string user, std::string password,
                              const AccountCheckReply& reply) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Each idle thread adds one place: with MaxQueued 64 and two threads idle 66 jobs fit, with
    // none idle 64.
    if (FStopping || FQueue.size() >= FSettings.MaxQueued + FIdle) {
      OPENSSL_cleanse(password.data(), password.size());
      return false;
    }
    FQueue.push_back(Job{std::move(user), std::move(password), reply});
    // A Threads setting of 0 still gives one thread, or queued jobs would never run.
    if (FIdle == 0 && FThreads.size() < std::max<std::size_t>(FSettings.Threads, 1)) {
      FThreads.emplace_back(&AccountCheckPool::Run, this);
    }
  }
  FReady.notify_one();
  return true;
}

void AccountCheckPool::Answer(const AccountCheckReply& reply, bool passed) {
  const platform::LPARAM answer = passed ? 1 : 0;
  if (reply.Window != 0) {
    platform::PostMessage(reply.Window, reply.Msg, reply.Tag, answer);
  } else if (reply.Thread != 0) {
    platform::PostThreadMessage(reply.Thread, reply.Msg, reply.Tag, answer);
  }
}

void AccountCheckPool::Run() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      ++FIdle;
      // The predicate is tested before sleeping, so a job queued while no thread was waiting is
      // still found.
      FReady.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      --FIdle;
      if (FStopping) return;
      job = std::move(FQueue.front());
      FQueue.pop_front();
    }
    const bool passed =
        CheckMachineAccount(FSettings.Service, FSettings.ConfDir, job.User, job.Password);
    OPENSSL_cleanse(job.Password.data(), job.Password.size());
    Answer(job.Reply, passed);
  }
}

}  // namespace zv
