// LentState: a lent group comes from the thread's pool and goes back to it; the pool gives back
// what no borrower needed between two trims.
#include "platform/loop/lent_state.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

namespace zv::platform {
namespace {

struct Group {
  std::string Text;
  int Value = 0;
};

struct OtherGroup {
  int Value = 0;
};

// Borrows `count` groups and gives them back.
void BorrowAndReturn(std::size_t count) {
  std::array<LentState<Group>, 8> states;
  for (std::size_t i = 0; i < count; ++i) states[i]->Value = 1;
  for (auto& state : states) state.Return();
}

TEST(LentStateTest, AReturnedGroupIsResetAndLentAgain) {
  LentState<Group> state;
  EXPECT_FALSE(state.Held());
  EXPECT_EQ(state.View().Value, 0);  // a blank group, nothing lent
  EXPECT_FALSE(state.Held());
  state->Text = "some text";
  state->Value = 7;
  Group* lent = &*state;
  state.Return();
  EXPECT_FALSE(state.Held());
  LentState<Group> next;
  EXPECT_EQ(&*next, lent);  // the pool's object
  EXPECT_TRUE(next->Text.empty());
  EXPECT_EQ(next->Value, 0);
  next.Return();
}

TEST(LentStateTest, ATrimFreesWhatNoBorrowerNeededSinceThePreviousTrim) {
  std::thread([] {  // a thread of its own: its pools start empty
    BorrowAndReturn(6);
    EXPECT_EQ(LentState<Group>::PooledCount(), 6u);
    {
      LentState<OtherGroup> state;
      state->Value = 1;
      state.Return();
    }
    // The groups were pooled during the period: the first trim keeps them.
    EXPECT_EQ(LentPools::TrimIdle(), 0u);
    // Two of six lent during the next period: the four that stayed pooled are freed, in each
    // type's pool (the other type's one stayed pooled too).
    BorrowAndReturn(2);
    EXPECT_EQ(LentPools::TrimIdle(), 5u);
    EXPECT_EQ(LentState<Group>::PooledCount(), 2u);
    EXPECT_EQ(LentState<OtherGroup>::PooledCount(), 0u);
    // A quiet period frees the rest; a later borrower gets a new object.
    EXPECT_EQ(LentPools::TrimIdle(), 2u);
    EXPECT_EQ(LentState<Group>::PooledCount(), 0u);
    LentState<OtherGroup> again;
    again->Value = 3;
    EXPECT_EQ(again->Value, 3);
    again.Return();
    EXPECT_EQ(LentState<OtherGroup>::PooledCount(), 1u);
  }).join();
}

TEST(LentStateTest, EachThreadTrimsItsOwnPools) {
  BorrowAndReturn(3);
  const std::size_t here = LentState<Group>::PooledCount();
  ASSERT_GE(here, 3u);
  std::thread([] {
    LentPools::TrimIdle();
    LentPools::TrimIdle();
    EXPECT_EQ(LentState<Group>::PooledCount(), 0u);
  }).join();
  EXPECT_EQ(LentState<Group>::PooledCount(), here);
}

}  // namespace
}  // namespace zv::platform
