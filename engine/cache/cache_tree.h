// TCacheTree: a cache index, key -> object, with the entries also chained in the order they were
// last stamped. Keys compare ordinally (case-sensitive, byte by byte). The entry stamped longest
// ago is the least recently used; two entries stamped in the same instant still have a strict
// order (the one stamped first is older).
//
// The index does not copy keys: an entry's key is the object's own (T::GetKey()), so an object
// must leave the index before it is freed. The order of use is a chain through the entries
// themselves, so an entry is one tree node holding the object and two links (64 bytes with the
// allocator's header).
//
// Not thread-safe: the cache uses it under its CacheLock only. Lookups, inserts and removals are
// logarithmic; re-stamps and the choice of the oldest entry are constant.
#pragma once

#include <cassert>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace zv {

template <class T>
class TCacheTree {
 public:
  TCacheTree() = default;
  TCacheTree(const TCacheTree&) = delete;
  TCacheTree& operator=(const TCacheTree&) = delete;

  // The object of the entry with exactly this key, or null.
  T* Find(std::string_view key) const {
    auto it = FByKey.find(key);
    return it == FByKey.end() ? nullptr : it->Object;
  }
  // Inserts the object under its key, stamped now; an entry already holding the key is given
  // the object and re-stamped.
  void Insert(T* object) {
    const std::string_view key = object->GetKey();
    auto it = FByKey.find(key);
    if (it == FByKey.end()) {
      it = FByKey.insert(Entry{object, nullptr, nullptr}).first;
      FKeyBytes += key.size();
      Append(&*it);
    } else {
      // The new object's key is the same text, so the entry keeps its place in the order.
      it->Object = object;
      Restamp(&*it);
    }
  }
  // Re-stamps the entry of the key (the object stays in place); false when there is none.
  bool Touch(std::string_view key) {
    auto it = FByKey.find(key);
    if (it == FByKey.end()) return false;
    Restamp(&*it);
    return true;
  }
  // Removes the entry of the key; false when there is none.
  bool Remove(std::string_view key) {
    auto it = FByKey.find(key);
    if (it == FByKey.end()) return false;
    Unlink(&*it);
    FKeyBytes -= key.size();
    FByKey.erase(it);
    return true;
  }
  // The key and object of the least recently stamped entry; false when the tree is empty.
  bool Oldest(std::string& key, T*& object) const {
    if (FOldest == nullptr) return false;
    key = FOldest->Key();
    object = FOldest->Object;
    return true;
  }
  size_t Count() const { return FByKey.size(); }
  // The bytes of all keys together.
  size_t KeyBytes() const { return FKeyBytes; }
  // Calls visit(key, object) in ascending key order until it returns false. The visitor must not
  // change the tree.
  template <class Visit>
  void Walk(Visit&& visit) const {
    for (const Entry& entry : FByKey) {
      if (!visit(entry.Key(), entry.Object)) return;
    }
  }
  // Calls visit(key, object) for the keys that begin with `prefix`, in ascending key order,
  // until it returns false. The visitor must not change the tree.
  template <class Visit>
  void WalkPrefix(std::string_view prefix, Visit&& visit) const {
    for (auto it = FByKey.lower_bound(prefix);
         it != FByKey.end() && it->Key().substr(0, prefix.size()) == prefix; ++it) {
      if (!visit(it->Key(), it->Object)) return;
    }
  }

 private:
  // One node per object: the object (whose key orders the node) and the two links of the order
  // of use. The links and the object change in place without moving the node in the set.
  struct Entry {
    mutable T* Object;
    mutable const Entry* Older;  // the entry stamped just before this one, null for the oldest
    mutable const Entry* Newer;  // the entry stamped just after, null for the newest
    std::string_view Key() const { return Object->GetKey(); }
  };
  struct ByKey {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const { return a.Key() < b.Key(); }
    bool operator()(const Entry& a, std::string_view b) const { return a.Key() < b; }
    bool operator()(std::string_view a, const Entry& b) const { return a < b.Key(); }
  };
  using Item = const Entry;
  void Append(Item* item) {
    item->Older = FNewest;
    item->Newer = nullptr;
    if (FNewest != nullptr) {
      FNewest->Newer = item;
    } else {
      FOldest = item;
    }
    FNewest = item;
  }
  void Unlink(Item* item) {
    (item->Older != nullptr ? item->Older->Newer : FOldest) = item->Newer;
    (item->Newer != nullptr ? item->Newer->Older : FNewest) = item->Older;
    item->Older = item->Newer = nullptr;
  }
  void Restamp(Item* item) {
    if (item == FNewest) return;
    Unlink(item);
    Append(item);
  }
  std::set<Entry, ByKey> FByKey;
  Item* FOldest = nullptr;
  Item* FNewest = nullptr;
  size_t FKeyBytes = 0;
};

}  // namespace zv
