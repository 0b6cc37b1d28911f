// Helpers of the administration server's tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/admin/admin_server.h"
#include "platform/loop/event_loop.h"

namespace zv::admin_testing {

// Delivers this thread's messages and timers until `done` holds (at most about 20 s).
template <class Done>
void RunLoopUntil(Done&& done) {
  platform::EventLoop& loop = platform::EventLoop::Current();
  platform::Message msg;
  for (int i = 0; i < 4000 && !done(); ++i) {
    while (loop.PeekMessage(msg)) {
      if (msg.hwnd != 0) platform::EventLoop::DispatchMessage(msg);
    }
    if (!done()) loop.Poll(5);
  }
}

// Runs one request through the dispatcher and this thread's loop until it is answered (a
// password that needs a key derivation is answered later, from the loop).
inline std::string ProcessNow(AdminServer& server, const std::string& body,
                              AdminServerConnectionData& connection) {
  std::optional<std::string> reply;
  server.ProcessRequest(body, connection, [&reply](std::string r) { reply = std::move(r); });
  RunLoopUntil([&reply] { return reply.has_value(); });
  EXPECT_TRUE(reply.has_value()) << "no answer";
  return reply.value_or("");
}

}  // namespace zv::admin_testing
