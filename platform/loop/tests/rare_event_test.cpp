#include "platform/loop/rare_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::platform {
namespace {

using Event = RareEvent<int(int)>;

static_assert(sizeof(Event) == 1);

TEST(RareEventTest, SetsCallsReplacesAndClearsLikeAFunction) {
  Event event;
  EXPECT_FALSE(event);
  event = [](int v) { return v + 1; };
  ASSERT_TRUE(event);
  EXPECT_EQ(event(3), 4);
  const std::string text = "a text longer than any small-object room of a function";
  event = [text](int v) { return static_cast<int>(text.size()) + v; };  // replaced in place
  EXPECT_EQ(event(3), static_cast<int>(text.size()) + 3);
  event = std::function<int(int)>();  // an empty function clears it
  EXPECT_FALSE(event);
  event = [](int v) { return v * v; };
  event = nullptr;
  EXPECT_FALSE(event);
}

TEST(RareEventTest, CopiesAndMovesKeepTheirOwnFunctions) {
  auto counter = std::make_shared<int>(0);
  Event first = [counter](int v) { return ++*counter + v; };
  Event copy = first;
  EXPECT_EQ(counter.use_count(), 3);  // each slot holds its own function
  EXPECT_EQ(first(10), 11);
  EXPECT_EQ(copy(10), 12);
  Event moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT: a moved-from slot is unset
  EXPECT_EQ(moved(10), 13);
  copy = moved;  // assigned over a set slot
  EXPECT_EQ(counter.use_count(), 3);
  copy = Event();  // an unset slot assigned clears it
  EXPECT_FALSE(copy);
  EXPECT_EQ(counter.use_count(), 2);
  {
    Event scoped = moved;
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 2);  // a slot that ends frees its function
  moved = nullptr;
  EXPECT_EQ(counter.use_count(), 1);
}

// A function that ends other slots when it is freed (an owner's handler holding objects that
// have slots of their own) does not wait for the table's lock it is freed from.
TEST(RareEventTest, AFunctionFreedWithItsSlotMayEndOtherSlots) {
  auto inner = std::make_shared<std::vector<Event>>(64);
  for (Event& e : *inner) e = [](int v) { return v; };
  Event outer = [inner](int v) { return static_cast<int>(inner->size()) + v; };
  inner.reset();
  EXPECT_EQ(outer(1), 65);
  outer = nullptr;  // frees the 64 inner slots' functions too
  EXPECT_FALSE(outer);
}

// Slots of many objects set, called and cleared on several threads at once (each object on its
// own thread, as owners use them).
TEST(RareEventTest, ThreadsUseTheirOwnSlotsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kSlots = 500;
  std::vector<std::thread> threads;
  std::vector<long> sums(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &sums] {
      for (int round = 0; round < 20; ++round) {
        std::vector<Event> slots(kSlots);
        for (int i = 0; i < kSlots; ++i) {
          if (i % 3 != 0) slots[static_cast<std::size_t>(i)] = [i, t](int v) { return i + t + v; };
        }
        for (int i = 0; i < kSlots; ++i) {
          const Event& e = slots[static_cast<std::size_t>(i)];
          if (e) sums[static_cast<std::size_t>(t)] += e(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    long expected = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (i % 3 != 0) expected += i + t + 1;
    }
    EXPECT_EQ(sums[static_cast<std::size_t>(t)], 20 * expected) << t;
  }
}

}  // namespace
}  // namespace zv::platform
