/*
 * Checks that the lock can be entered repeatedly by its owner, shuts out other threads until the
 * last matching exit, and knows its holder. Helper threads are joined before their results are
 * read. They probe with TryEnter, since a blocking Enter would keep the join from returning.
 */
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
  // A thread that gets in must also leave, or the section would stay held after the thread ends.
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

// What the assertions of "the caller holds the lock" ask.
TEST(CriticalSectionTest, KnowsWhetherTheCallingThreadHoldsIt) {
  TCriticalSection section;
  EXPECT_FALSE(section.HeldByCurrentThread());
  section.Enter();
  section.Enter();
  EXPECT_TRUE(section.HeldByCurrentThread());
  // Starts as true so that only the helper's answer can make the check pass.
  bool heldThere = true;
  std::thread other([&] { heldThere = section.HeldByCurrentThread(); });
  other.join();
  EXPECT_FALSE(heldThere);
  section.Leave();
  EXPECT_TRUE(section.HeldByCurrentThread()) << "one hold left";
  section.Leave();
  EXPECT_FALSE(section.HeldByCurrentThread());
  ASSERT_TRUE(section.TryEnter());
  EXPECT_TRUE(section.HeldByCurrentThread());
  section.Leave();
  EXPECT_DEBUG_DEATH(section.Leave(), "does not hold it");
}

TEST(CriticalSectionTest, SerialisesCounter) {
  TCriticalSection section;
  // A plain long: without the lock the two loops could lose increments and end below 40000.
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
