// Checks of a user name and password as an account of this machine (authentication type 6),
// through PAM with the service name "zvproxy": the administrator decides in the PAM
// configuration which accounts may pass. Any PAM failure refuses.
//
// A PAM module may sleep for seconds on a failure (its failure delay), so checks never run on a
// connection's loop: Submit queues the check for a small, bounded pool of threads, and the
// answer is posted back to the caller's loop as a message (to a window, or to a thread).
//
// Threads: Submit from any thread. The pool's threads run PAM only. Locks: FLock guards the
// queue and the stop flag (a leaf lock; PAM never runs under it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/message.h"

namespace zv {

// The PAM service name of the engine's account checks.
inline constexpr char AccountCheckServiceName[] = "zvproxy";
// Longest user name or password handed to PAM, in bytes.
inline constexpr std::size_t AccountCheckMaxField = 256;

// Checks one account synchronously (on the calling thread): pam_authenticate, then
// pam_acct_mgmt, for service under the PAM configuration folder confDir (empty: the system's).
// False for an empty or over-long user name or password, or any PAM failure.
bool CheckMachineAccount(const std::string& service, const std::string& confDir,
                         const std::string& user, const std::string& password);

// Where the answer of a check goes: the window when set, else the thread. The message carries
// Tag as WParam and the answer (1 passed, 0 refused) as LParam.
struct AccountCheckReply {
  platform::HWND Window = 0;
  platform::ThreadId Thread = 0;
  platform::UINT Msg = 0;
  platform::WPARAM Tag = 0;
};

class AccountCheckPool {
 public:
  struct Settings {
    std::string Service = AccountCheckServiceName;
    std::string ConfDir;          // empty: the system's PAM configuration
    std::size_t Threads = 2;      // started on demand, up to this many
    std::size_t MaxQueued = 64;   // checks waiting beyond the running ones
  };
  AccountCheckPool();
  explicit AccountCheckPool(Settings settings);
  // Stops the threads after the checks they are running; queued checks are answered refused.
  ~AccountCheckPool();
  AccountCheckPool(const AccountCheckPool&) = delete;
  AccountCheckPool& operator=(const AccountCheckPool&) = delete;

  // Queues a check. False, posting nothing, when the queue is full or the pool is stopping: the
  // caller then refuses the login at once.
  bool Submit(std::string user, std::string password, const AccountCheckReply& reply);

 private:
  struct Job {
    std::string User;
    std::string Password;
    AccountCheckReply Reply;
  };
  void Run();
  static void Answer(const AccountCheckReply& reply, bool passed);

  const Settings FSettings;
  std::mutex FLock;  // guards FQueue, FStopping, FThreads, FIdle
  std::condition_variable FReady;
  std::deque<Job> FQueue;
  bool FStopping = false;
  std::size_t FIdle = 0;
  std::vector<std::thread> FThreads;
};

}  // namespace zv
