#include "platform/vcl/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv::platform {
namespace {

TEST(CriticalSectionTest, ReentrantForOwnerAndExclusiveForOthers) {
  TCriticalSection section;
  section.Enter();
  section.Enter();  // the owner enters again without blocking
  std::atomic<bool> otherGotIn{false};
  std::thread other([&] { otherGotIn = section.TryEnter(); if (otherGotIn) section.Leave(); });
  other.join();
  EXPECT_FALSE(otherGotIn);
  section.Leave();
  std::thread stillHeld([&] { otherGotIn = section.TryEnter(); if (otherGotIn) section.Leave(); });
  stillHeld.join();
  EXPECT_FALSE(otherGotIn) << "one Leave per Enter";
  section.Leave();
  std::thread free([&] { otherGotIn = section.TryEnter(); if (otherGotIn) section.Leave(); });
  free.join();
  EXPECT_TRUE(otherGotIn);
}

TEST(CriticalSectionTest, SerialisesCounter) {
  TCriticalSection section;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      section.Acquire();
      ++counter;
      section.Release();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace zv::platform
