// TCacheTree: a cache index, key -> object, with the entries also chained in the order they were
// last stamped. Keys compare ordinally (case-sensitive, byte by byte). The entry stamped longest
// ago is the least recently used; two entries stamped in the same instant still have a strict
// order (the one stamped first is older).
//
// The index does not copy keys: an entry's key is the object's own (T::GetKey()), so an object
// must leave the index before it is freed. The order of use is a chain through the entries
// themselves, so an entry is one tree node (about 80 bytes with the allocator's header).
//
// Not thread-safe: the cache uses it under its CacheLock only. Lookups, inserts and removals are
// logarithmic; re-stamps and the choice of the oldest entry are constant.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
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
    return it == FByKey.end() ? nullptr : it->second.Object;
  }
  // Inserts the object under its key, stamped now; an entry already holding the key is given
  // the object and re-stamped.
  void Insert(T* object) {
    const std::string_view key = object->GetKey();
    auto it = FByKey.find(key);
    if (it == FByKey.end()) {
      it = FByKey.emplace(key, Entry{object, nullptr, nullptr}).first;
      FKeyBytes += key.size();
      Append(&*it);
    } else {
      // The entry's key must now be the new object's text: the node is taken out and put back
      // under it (same place, no allocation).
      auto node = FByKey.extract(it);
      node.key() = key;
      node.mapped().Object = object;
      it = FByKey.insert(std::move(node)).position;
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
    FKeyBytes -= it->first.size();
    FByKey.erase(it);
    return true;
  }
  // The key and object of the least recently stamped entry; false when the tree is empty.
  bool Oldest(std::string& key, T*& object) const {
    if (FOldest == nullptr) return false;
    key = FOldest->first;
    object = FOldest->second.Object;
    return true;
  }
  size_t Count() const { return FByKey.size(); }
  // The bytes of all keys together.
  size_t KeyBytes() const { return FKeyBytes; }
  // Calls visit(key, object) in ascending key order until it returns false. The visitor must not
  // change the tree.
  template <class Visit>
  void Walk(Visit&& visit) const {
    for (const auto& [key, entry] : FByKey) {
      if (!visit(key, entry.Object)) return;
    }
  }
  // Calls visit(key, object) for the keys that begin with `prefix`, in ascending key order,
  // until it returns false. The visitor must not change the tree.
  template <class Visit>
  void WalkPrefix(std::string_view prefix, Visit&& visit) const {
    for (auto it = FByKey.lower_bound(prefix); it != FByKey.end() && it->first.substr(0, prefix.size()) == prefix;
         ++it) {
      if (!visit(it->first, it->second.Object)) return;
    }
  }

 private:
  struct Entry;
  using KeyMap = std::map<std::string_view, Entry, std::less<>>;
  using Item = typename KeyMap::value_type;
  struct Entry {
    T* Object;
    Item* Older;  // the entry stamped just before this one, null for the oldest
    Item* Newer;  // the entry stamped just after, null for the newest
  };
  void Append(Item* item) {
    item->second.Older = FNewest;
    item->second.Newer = nullptr;
    if (FNewest != nullptr) {
      FNewest->second.Newer = item;
    } else {
      FOldest = item;
    }
    FNewest = item;
  }
  void Unlink(Item* item) {
    Entry& e = item->second;
    (e.Older != nullptr ? e.Older->second.Newer : FOldest) = e.Newer;
    (e.Newer != nullptr ? e.Newer->second.Older : FNewest) = e.Older;
    e.Older = e.Newer = nullptr;
  }
  void Restamp(Item* item) {
    if (item == FNewest) return;
    Unlink(item);
    Append(item);
  }
  KeyMap FByKey;
  Item* FOldest = nullptr;
  Item* FNewest = nullptr;
  size_t FKeyBytes = 0;
};

}  // namespace zv
