/*
 * Picks which waiting connection a full listener closes, from state kept under one lock. Each
 * client address has a linked list of its waiting connections, oldest first, and a set ranks the
 * addresses by how many wait. Append and Unlink keep list, count and ranking in step, so the
 * choice needs only the front of the ranking and the front of that address's list.
 */
#include "engine/mtserver/head_waits.h"

#include <chrono>

#include "platform/loop/event_loop.h"

namespace zv {

using State = HeadWaitLink::State;

HeadWaitIndex::HeadWaitIndex() = default;
HeadWaitIndex::~HeadWaitIndex() = default;

// The pointer breaks ties: without it two addresses with 3 waiting connections each would compare
// as equal, and the set would keep only one.
bool HeadWaitIndex::MostWaitingFirst::operator()(const HeadWaitAddress* a,
                                                 const HeadWaitAddress* b) const {
  if (a->Waiting != b->Waiting) return a->Waiting > b->Waiting;
  return a < b;
}

void HeadWaitIndex::Append(HeadWaitLink& link) {
  HeadWaitAddress& address = *link.Address;
  // The address leaves the set before its count changes, because the set is ordered by that count
  // and a lookup could miss it afterwards.
  auto node = FRanking.extract(&address);  // re-ranked without a new node
  link.Prev = address.Last;
  link.Next = nullptr;
  (address.Last != nullptr ? address.Last->Next : address.First) = &link;
  address.Last = &link;
  ++address.Waiting;
  FRanking.insert(std::move(node));
}

void HeadWaitIndex::Unlink(HeadWaitLink& link) {
  HeadWaitAddress& address = *link.Address;
  auto node = FRanking.extract(&address);
  (link.Prev != nullptr ? link.Prev->Next : address.First) = link.Next;
  (link.Next != nullptr ? link.Next->Prev : address.Last) = link.Prev;
  link.Prev = link.Next = nullptr;
  --address.Waiting;
  FRanking.insert(std::move(node));
}

void HeadWaitIndex::Add(HeadWaitLink& link, const std::string& address) {
  if (!FEnabled || link.Address != nullptr) return;
  std::lock_guard<std::mutex> lock(FLock);
  auto [at, added] = FAddresses.try_emplace(address);
  HeadWaitAddress& entry = at->second;
  if (added) {
    entry.Text = address;
    // Ranked with a count of 0 first: Append extracts the address from the ranking and would put
    // nothing back if it were absent.
    FRanking.insert(&entry);
  }
  ++entry.Listed;
  link.Address = &entry;
  link.Current = State::Idle;
  Append(link);
}

bool HeadWaitIndex::Remove(HeadWaitLink& link) {
  if (link.Address == nullptr) return false;
  std::lock_guard<std::mutex> lock(FLock);
  const bool taken = link.Current == State::Taken;
  // A Serving or Taken link has already left the list; a second Unlink would lower the count
  // twice.
  if (link.Current == State::Idle || link.Current == State::Head) Unlink(link);
  HeadWaitAddress* address = link.Address;
  link.Address = nullptr;
  link.Current = State::None;
  if (--address->Listed == 0) {
    // Out of the ranking first, whose comparison reads the entry destroyed next.
    FRanking.erase(address);
    FAddresses.erase(FAddresses.find(address->Text));
  }
  return taken;
}

bool HeadWaitIndex::MoveTo(HeadWaitLink& link, State to, std::uint64_t nowMs) {
  if (link.Address == nullptr) return true;
  std::lock_guard<std::mutex> lock(FLock);
  if (link.Current == State::Taken) return false;
  const bool waited = link.Current == State::Idle || link.Current == State::Head;
  const bool waits = to == State::Idle || to == State::Head;
  // Idle and Head keep their place: the wait began with the first.
  if (waited && !waits) Unlink(link);
  if (!waited && waits) Append(link);
  link.Current = to;
  if (to == State::Head) link.HeadSince = nowMs;
  return true;
}

HeadWaitLink* HeadWaitIndex::TakeRoom(std::string_view newcomer, std::uint64_t nowMs,
                                      std::uint64_t headLimitMs) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FRanking.empty()) return nullptr;
  HeadWaitAddress& busiest = **FRanking.begin();
  HeadWaitLink* oldest = busiest.First;
  if (oldest == nullptr) return nullptr;  // nobody waits
  // A HeadSince ahead of nowMs counts as young, since the unsigned difference would wrap to a huge
  // age. With a limit of 5000, a head begun at 1000 is young at 5999 but not at 6000.
  const bool youngHead = oldest->Current == State::Head &&
                         (oldest->HeadSince > nowMs || nowMs - oldest->HeadSince < headLimitMs);
  if (youngHead && busiest.Text == newcomer) return nullptr;
  return TakeFirst(busiest);
}

HeadWaitLink* HeadWaitIndex::TakeRoomFromOthers(const std::string& newcomer) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FRanking.empty()) return nullptr;
  HeadWaitAddress& busiest = **FRanking.begin();
  if (busiest.First == nullptr) return nullptr;  // nobody waits
  const auto own = FAddresses.find(newcomer);
  // With 3 waiting at the busiest address, a newcomer whose address also has 3 is refused; one
  // with 2 gets the room.
  if (own != FAddresses.end() && own->second.Waiting >= busiest.Waiting) return nullptr;
  return TakeFirst(busiest);
}

// Needs FLock held and a non-empty list. The link keeps its Address, so that Remove can still
// report it as taken.
HeadWaitLink* HeadWaitIndex::TakeFirst(HeadWaitAddress& address) {
  HeadWaitLink* oldest = address.First;
  Unlink(*oldest);
  oldest->Current = State::Taken;
  return oldest;
}

std::uint64_t HeadWaitIndex::ClockMs(const platform::EventLoop* loop) {
  if (loop != nullptr) return loop->PassNowMs();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::size_t HeadWaitIndex::Waiting(const std::string& address) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto at = FAddresses.find(address);
  return at == FAddresses.end() ? 0 : at->second.Waiting;
}

}  // namespace zv
