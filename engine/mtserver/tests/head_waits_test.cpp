#include "engine/mtserver/head_waits.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace zv {
namespace {

constexpr std::uint64_t HeadLimit = 5000;

class HeadWaitIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Index.Enable(); }
  // A newly listed connection from `address` (waiting for its first head).
  HeadWaitLink& Listed(const std::string& address) {
    HeadWaitLink& link = Links.emplace_back(nullptr);
    Index.Add(link, address);
    return link;
  }
  HeadWaitLink& Serving(const std::string& address) {
    HeadWaitLink& link = Listed(address);
    EXPECT_TRUE(Index.HeadStarted(link, 0));
    EXPECT_TRUE(Index.HeadCompleted(link));
    return link;
  }
  HeadWaitIndex Index;
  std::deque<HeadWaitLink> Links;  // stable addresses
};

TEST_F(HeadWaitIndexTest, RoomComesFromTheOldestWaitingConnectionOfTheBusiestAddress) {
  HeadWaitLink& other = Listed("10.0.0.1");
  HeadWaitLink& first = Listed("10.0.0.2");
  HeadWaitLink& second = Listed("10.0.0.2");
  Listed("10.0.0.2");
  ASSERT_TRUE(Index.HeadStarted(second, 100));  // a head arriving keeps its place
  EXPECT_EQ(Index.Waiting("10.0.0.2"), 3u);
  EXPECT_EQ(Index.TakeRoom("10.0.0.9", 200, HeadLimit), &first);
  EXPECT_EQ(Index.TakeRoom("10.0.0.9", 200, HeadLimit), &second);
  EXPECT_EQ(Index.Waiting("10.0.0.2"), 1u);
  // Now one each: either may go, but nothing is taken twice.
  HeadWaitLink* third = Index.TakeRoom("10.0.0.9", 200, HeadLimit);
  HeadWaitLink* fourth = Index.TakeRoom("10.0.0.9", 200, HeadLimit);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(fourth, nullptr);
  EXPECT_NE(third, fourth);
  EXPECT_TRUE(third == &other || fourth == &other);
  EXPECT_EQ(Index.TakeRoom("10.0.0.9", 200, HeadLimit), nullptr) << "nobody waits any more";
}

TEST_F(HeadWaitIndexTest, ConnectionsServingACompleteHeadAreNeverTaken) {
  for (int i = 0; i < 5; ++i) Serving("10.0.0.2");
  Serving("10.0.0.3");
  EXPECT_EQ(Index.Waiting("10.0.0.2"), 0u);
  EXPECT_EQ(Index.TakeRoom("10.0.0.1", 100000, HeadLimit), nullptr);
  // One of them kept alive waits again, and is the one taken.
  HeadWaitLink& keptAlive = Links[2];
  ASSERT_TRUE(Index.HeadAwaited(keptAlive));
  EXPECT_EQ(Index.TakeRoom("10.0.0.1", 100000, HeadLimit), &keptAlive);
  EXPECT_EQ(Index.TakeRoom("10.0.0.1", 100000, HeadLimit), nullptr);
}

TEST_F(HeadWaitIndexTest, TheRankingFollowsTheCounts) {
  HeadWaitLink& a1 = Listed("a");
  HeadWaitLink& a2 = Listed("a");
  Listed("a");
  HeadWaitLink& b1 = Listed("b");
  Listed("b");
  ASSERT_TRUE(Index.HeadCompleted(a1));
  ASSERT_TRUE(Index.HeadCompleted(a2));
  EXPECT_EQ(Index.TakeRoom("c", 0, HeadLimit), &b1) << "b now holds the most";
  // A connection taken off the list leaves its address's count.
  HeadWaitLink& b3 = Listed("b");
  HeadWaitLink& b4 = Listed("b");
  EXPECT_FALSE(Index.Remove(b3));
  EXPECT_FALSE(Index.Remove(b4));
  EXPECT_EQ(Index.Waiting("b"), 1u);
}

TEST_F(HeadWaitIndexTest, ATakenConnectionServesNothingMore) {
  struct Step {
    const char* Name;
    bool (*Run)(HeadWaitIndex&, HeadWaitLink&);
  };
  const Step steps[] = {
      {"head awaited", [](HeadWaitIndex& i, HeadWaitLink& l) { return i.HeadAwaited(l); }},
      {"head started", [](HeadWaitIndex& i, HeadWaitLink& l) { return i.HeadStarted(l, 1); }},
      {"head completed", [](HeadWaitIndex& i, HeadWaitLink& l) { return i.HeadCompleted(l); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    HeadWaitLink& link = Listed("10.0.0.2");
    ASSERT_EQ(Index.TakeRoom("10.0.0.1", 0, HeadLimit), &link);
    EXPECT_FALSE(step.Run(Index, link));
    EXPECT_EQ(link.Current, HeadWaitLink::State::Taken);
    EXPECT_TRUE(Index.Remove(link)) << "its hand-back ends the room being made";
    EXPECT_FALSE(Index.Remove(link)) << "removed once";
    EXPECT_EQ(Index.Waiting("10.0.0.2"), 0u);
  }
}

// The newcomer's own address gives room from its idle connections and from heads older than the
// limit, never from a head still in time: the newcomer is refused instead.
TEST_F(HeadWaitIndexTest, AnAddressOwnYoungHeadsAreNotClosedForItsNextConnection) {
  HeadWaitLink& head = Listed("10.0.0.2");
  ASSERT_TRUE(Index.HeadStarted(head, 1000));
  Listed("10.0.0.2");
  EXPECT_EQ(Index.TakeRoom("10.0.0.2", 1000 + HeadLimit - 1, HeadLimit), nullptr);
  EXPECT_EQ(Index.TakeRoom("10.0.0.2", 999, HeadLimit), nullptr) << "a clock behind the stamp";
  EXPECT_EQ(Index.TakeRoom("10.0.0.1", 1001, HeadLimit), &head) << "another address gets room";
  HeadWaitLink& old = Listed("10.0.0.2");
  ASSERT_TRUE(Index.HeadStarted(old, 1000));
  ASSERT_EQ(Index.Waiting("10.0.0.2"), 2u);
  HeadWaitLink* idle = Index.TakeRoom("10.0.0.2", 1001, HeadLimit);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->Current, HeadWaitLink::State::Taken);
  EXPECT_EQ(Index.TakeRoom("10.0.0.2", 1000 + HeadLimit - 1, HeadLimit), nullptr);
  EXPECT_EQ(Index.TakeRoom("10.0.0.2", 1000 + HeadLimit, HeadLimit), &old) << "its time is up";
}

// Where an address never makes room from itself: a newcomer from an address holding as many
// waiting connections as the busiest (a tie included) is refused, any other newcomer gets the
// busiest address's oldest waiting connection, whatever its head's age.
TEST_F(HeadWaitIndexTest, RoomFromOthersIsNeverMadeForTheBusiestAddress) {
  HeadWaitLink& head = Listed("10.0.0.2");
  ASSERT_TRUE(Index.HeadStarted(head, 1000));
  Listed("10.0.0.2");
  Serving("10.0.0.3");
  HeadWaitLink& tied = Listed("10.0.0.4");
  Listed("10.0.0.4");
  EXPECT_EQ(Index.TakeRoomFromOthers("10.0.0.2"), nullptr);
  EXPECT_EQ(Index.TakeRoomFromOthers("10.0.0.4"), nullptr) << "as many as the busiest";
  HeadWaitLink* first = Index.TakeRoomFromOthers("10.0.0.3");
  ASSERT_TRUE(first == &head || first == &tied);
  EXPECT_EQ(first->Current, HeadWaitLink::State::Taken);
  // The other address now holds the most: only it gives room, to anyone else.
  const std::string fuller = first == &head ? "10.0.0.4" : "10.0.0.2";
  const std::string other = first == &head ? "10.0.0.2" : "10.0.0.4";
  EXPECT_EQ(Index.TakeRoomFromOthers(fuller), nullptr);
  HeadWaitLink* second = Index.TakeRoomFromOthers(other);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Address->Text, fuller);
  // One each, and the serving connection never counts.
  EXPECT_EQ(Index.TakeRoomFromOthers("10.0.0.2"), nullptr);
  EXPECT_NE(Index.TakeRoomFromOthers("10.0.0.3"), nullptr);
  EXPECT_NE(Index.TakeRoomFromOthers("10.0.0.3"), nullptr);
  EXPECT_EQ(Index.TakeRoomFromOthers("10.0.0.3"), nullptr) << "nobody waits any more";
}

TEST_F(HeadWaitIndexTest, AnIndexThatIsOffTracksNothing) {
  HeadWaitIndex off;
  HeadWaitLink link(nullptr);
  off.Add(link, "10.0.0.2");
  EXPECT_EQ(link.Address, nullptr);
  EXPECT_TRUE(off.HeadStarted(link, 0));
  EXPECT_TRUE(off.HeadCompleted(link));
  EXPECT_EQ(off.TakeRoom("10.0.0.1", 0, HeadLimit), nullptr);
  EXPECT_EQ(off.TakeRoomFromOthers("10.0.0.1"), nullptr);
  EXPECT_FALSE(off.Remove(link));
}

}  // namespace
}  // namespace zv
