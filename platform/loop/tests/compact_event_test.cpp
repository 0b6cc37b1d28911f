/*
 * Checks that a slot two pointers wide behaves like a std::function when callables are stored,
 * called, copied, moved, replaced and cleared. Ownership is watched from outside through the use
 * count of a captured shared_ptr, and calls through return values, a log string or an output
 * reference. The tests share only the Event alias and Twice, so they can run in any order.
 */
#include "platform/loop/compact_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace zv::platform {
namespace {

using Event = CompactEvent<int(int)>;

// Stops the build if the slot changes size: 16 bytes where a pointer takes 8.
static_assert(sizeof(Event) == 2 * sizeof(void*));

int Twice(int v) { return 2 * v; }

TEST(CompactEventTest, CallsEveryKindOfCallableAndCopiesIt) {
  int base = 5;
  const std::string text = "a text longer than the room of one pointer";
  struct Case {
    const char* name;
    Event event;
    int expected;  // for the argument 3
  };
  const Case cases[] = {
      {"a lambda with one pointer", [p = &base](int v) { return *p + v; }, 8},
      {"a lambda with no capture", [](int v) { return v + 1; }, 4},
      {"a function pointer", &Twice, 6},
      {"a lambda with a string", [text](int v) { return static_cast<int>(text.size()) + v; },
       static_cast<int>(text.size()) + 3},
      {"a std::function", std::function<int(int)>([](int v) { return v * v; }), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.event);
    EXPECT_FALSE(c.event == nullptr);
    EXPECT_EQ(c.event(3), c.expected);
    Event copy = c.event;  // a copy calls the same
    EXPECT_EQ(copy(3), c.expected);
    Event moved = std::move(copy);
    EXPECT_FALSE(copy);  // NOLINT: a moved-from slot is unset
    EXPECT_EQ(moved(3), c.expected);
    Event assigned;
    assigned = moved;
    EXPECT_EQ(assigned(3), c.expected);
    assigned = nullptr;
    EXPECT_FALSE(assigned);
    // Clearing one copy must leave the slot it was copied from callable.
    EXPECT_EQ(moved(3), c.expected);
  }
}

TEST(CompactEventTest, AnEmptyCallableLeavesTheSlotUnset) {
  EXPECT_FALSE(Event());
  EXPECT_FALSE(Event(nullptr));
  EXPECT_FALSE(Event(std::function<int(int)>()));
  // A typed null pointer takes the callable path, not the nullptr one, yet must also count as
  // unset.
  int (*none)(int) = nullptr;
  EXPECT_FALSE(Event(none));
  Event set = &Twice;
  set = std::function<int(int)>();
  EXPECT_FALSE(set);
}

TEST(CompactEventTest, FreesACallableKeptOutOfPlaceOnceAndKeepsCopiesApart) {
  auto counter = std::make_shared<int>(0);
  {
    Event first = [counter](int v) { return ++*counter + v; };  // a shared_ptr: out of place
    EXPECT_EQ(counter.use_count(), 2);
    Event second = first;
    // The copy holds its own shared_ptr: counter, first and second make 3.
    EXPECT_EQ(counter.use_count(), 3);
    EXPECT_EQ(first(0), 1);
    // Both captures point at one int, so second's first call already returns 2.
    EXPECT_EQ(second(0), 2);
    second = [](int v) { return v; };
    EXPECT_EQ(counter.use_count(), 2);
    second = std::move(first);
    // The move hands the capture over without adding one, leaving counter and second.
    EXPECT_EQ(counter.use_count(), 2);
    EXPECT_EQ(second(0), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(CompactEventTest, AHandlerMayClearOrReplaceItsOwnSlotWhileItRuns) {
  CompactEvent<void(std::string& log)> slot;
  struct Owner {
    CompactEvent<void(std::string& log)>* slot;
    void Clear(std::string& log) {
      *slot = nullptr;
      // Runs after the slot was cleared, so it uses only log, which the test owns.
      log += "cleared;";
    }
    void Replace(std::string& log) {
      *slot = [this](std::string& l) { l += "next;"; (void)this; };
      log += "replaced;";
    }
  } owner{&slot};
  std::string log;
  slot = [o = &owner](std::string& l) { o->Replace(l); };
  slot(log);
  // The first call swapped the handler, so this one appends "next;".
  slot(log);
  slot = [o = &owner](std::string& l) { o->Clear(l); };
  slot(log);
  EXPECT_FALSE(slot);
  EXPECT_EQ(log, "replaced;next;cleared;");
}

TEST(CompactEventTest, PassesReferencesThrough) {
  CompactEvent<void(int& out, const std::string& in)> event = [](int& out, const std::string& in) {
    out = static_cast<int>(in.size());
  };
  int out = 0;
  // The literal becomes a temporary string that lives until the call returns.
  event(out, "four");
  EXPECT_EQ(out, 4);
}

}  // namespace
}  // namespace zv::platform
