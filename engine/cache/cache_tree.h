// TCacheTree: a cache index, key -> object, with a second index in the order the entries were
// last stamped. Keys compare ordinally (case-sensitive, byte by byte). The entry stamped longest
// ago is the least recently used; stamps are a running count, so two entries stamped in the same
// instant still have a strict order (the one stamped first is older).
//
// Not thread-safe: the cache uses it under its CacheLock only. Lookups, inserts, re-stamps and
// the choice of the oldest entry are logarithmic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zv {

template <class T>
class TCacheTree {
 public:
  // The object of the entry with exactly this key, or null.
  T* Find(std::string_view key) const {
    auto it = FByKey.find(key);
    return it == FByKey.end() ? nullptr : it->second.Object;
  }
  // Inserts the key stamped now; an entry already holding the key is given the object and
  // re-stamped.
  void Insert(const std::string& key, T* object) {
    auto [it, inserted] = FByKey.try_emplace(key, Entry{object, 0});
    if (inserted) {
      FKeyBytes += key.size();
      it->second.Stamp = ++FLastStamp;
      FByStamp.emplace_hint(FByStamp.end(), it->second.Stamp, it);
    } else {
      it->second.Object = object;
      Restamp(it);
    }
  }
  // Re-stamps the entry of the key (the object stays in place); false when there is none.
  bool Touch(std::string_view key) {
    auto it = FByKey.find(key);
    if (it == FByKey.end()) return false;
    Restamp(it);
    return true;
  }
  // Removes the entry of the key; false when there is none.
  bool Remove(std::string_view key) {
    auto it = FByKey.find(key);
    if (it == FByKey.end()) return false;
    FByStamp.erase(it->second.Stamp);
    FKeyBytes -= it->first.size();
    FByKey.erase(it);
    return true;
  }
  // The key and object of the least recently stamped entry; false when the tree is empty.
  bool Oldest(std::string& key, T*& object) const {
    if (FByStamp.empty()) return false;
    auto it = FByStamp.begin()->second;
    key = it->first;
    object = it->second.Object;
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
    for (auto it = FByKey.lower_bound(prefix);
         it != FByKey.end() && std::string_view(it->first).substr(0, prefix.size()) == prefix; ++it) {
      if (!visit(it->first, it->second.Object)) return;
    }
  }

 private:
  struct Entry {
    T* Object;
    uint64_t Stamp;
  };
  using KeyMap = std::map<std::string, Entry, std::less<>>;
  // Moves the entry to the newest end of the time index, reusing its node (no allocation on
  // the hit path).
  void Restamp(typename KeyMap::iterator it) {
    auto node = FByStamp.extract(it->second.Stamp);
    it->second.Stamp = ++FLastStamp;
    node.key() = it->second.Stamp;
    FByStamp.insert(FByStamp.end(), std::move(node));
  }
  KeyMap FByKey;
  std::map<uint64_t, typename KeyMap::iterator> FByStamp;
  uint64_t FLastStamp = 0;
  size_t FKeyBytes = 0;
};

}  // namespace zv
