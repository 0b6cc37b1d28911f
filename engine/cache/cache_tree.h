// TCacheTree: a cache index, key -> object, with the entries also chained in the order they were
// last stamped. Keys compare ordinally (case-sensitive, byte by byte). The entry stamped longest
// ago is the least recently used; two entries stamped in the same instant still have a strict
// order (the one stamped first is older).
//
// The index allocates nothing: an object carries its own links (it derives from
// TCacheTreeEntry<T>) and its key (T::GetKey()), so an object must leave the index before it is
// freed. The tree is a treap: ordered by key, and heap-ordered by a number mixed from each
// object's address, which keeps its depth logarithmic in expectation without a balance field.
// The order of use is a chain through the same objects.
//
// Not thread-safe: the cache uses it under its CacheLock only. Lookups, inserts and removals are
// logarithmic; re-stamps and the choice of the oldest entry are constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

template <class T>
class TCacheTree;

// The links an object of a TCacheTree carries: its two children in the tree and its two
// neighbours in the order of use.
template <class T>
class TCacheTreeEntry {
 private:
  friend class TCacheTree<T>;
  T* FLeft = nullptr;
  T* FRight = nullptr;
  T* FOlder = nullptr;  // the entry stamped just before this one, null for the oldest
  T* FNewer = nullptr;  // the entry stamped just after, null for the newest
};

template <class T>
class TCacheTree {
 public:
  TCacheTree() = default;
  TCacheTree(const TCacheTree&) = delete;
  TCacheTree& operator=(const TCacheTree&) = delete;

  // The object of the entry with exactly this key, or null.
  T* Find(std::string_view key) const {
    T* node = FRoot;
    while (node != nullptr) {
      const std::string_view here = node->GetKey();
      if (key == here) return node;
      node = key < here ? Links(node).FLeft : Links(node).FRight;
    }
    return nullptr;
  }
  // Inserts the object under its key, stamped now; an entry already holding the key gives its
  // place to the object, which is stamped now.
  void Insert(T* object) {
    const std::string_view key = object->GetKey();
    if (Find(key) != nullptr) Remove(key);
    Links(object).FLeft = Links(object).FRight = nullptr;
    InsertBelow(FRoot, object, key);
    ++FCount;
    FKeyBytes += key.size();
    Append(object);
  }
  // Re-stamps the entry of the key (the object stays in place); false when there is none.
  bool Touch(std::string_view key) {
    T* object = Find(key);
    if (object == nullptr) return false;
    Restamp(object);
    return true;
  }
  // Removes the entry of the key; false when there is none.
  bool Remove(std::string_view key) {
    T** slot = &FRoot;
    while (*slot != nullptr) {
      const std::string_view here = (*slot)->GetKey();
      if (key == here) break;
      slot = key < here ? &Links(*slot).FLeft : &Links(*slot).FRight;
    }
    T* object = *slot;
    if (object == nullptr) return false;
    *slot = Merge(Links(object).FLeft, Links(object).FRight);
    Links(object).FLeft = Links(object).FRight = nullptr;
    Unlink(object);
    --FCount;
    FKeyBytes -= object->GetKey().size();
    return true;
  }
  // The key and object of the least recently stamped entry; false when the tree is empty.
  bool Oldest(std::string& key, T*& object) const {
    if (FOldest == nullptr) return false;
    key = FOldest->GetKey();
    object = FOldest;
    return true;
  }
  size_t Count() const { return FCount; }
  // The bytes of all keys together.
  size_t KeyBytes() const { return FKeyBytes; }
  // Calls visit(key, object) in ascending key order until it returns false. The visitor must not
  // change the tree.
  template <class Visit>
  void Walk(Visit&& visit) const {
    WalkBelow(FRoot, std::string_view(), visit);
  }
  // Calls visit(key, object) for the keys that begin with `prefix`, in ascending key order,
  // until it returns false. The visitor must not change the tree.
  template <class Visit>
  void WalkPrefix(std::string_view prefix, Visit&& visit) const {
    WalkBelow(FRoot, prefix, visit);
  }

 private:
  static TCacheTreeEntry<T>& Links(T* object) { return *object; }
  // The heap order of the treap: a number mixed from the object's address.
  static uint64_t Priority(const T* object) {
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  // Puts the object (a key the subtree does not hold) into the subtree at `slot`, rotating it up
  // while it outranks its parent.
  static void InsertBelow(T*& slot, T* object, std::string_view key) {
    if (slot == nullptr) {
      slot = object;
      return;
    }
    using Link = T* TCacheTreeEntry<T>::*;
    const bool lower = key < slot->GetKey();
    const Link down = lower ? &TCacheTreeEntry<T>::FLeft : &TCacheTreeEntry<T>::FRight;
    const Link across = lower ? &TCacheTreeEntry<T>::FRight : &TCacheTreeEntry<T>::FLeft;
    InsertBelow(Links(slot).*down, object, key);
    T* child = Links(slot).*down;
    if (Priority(child) > Priority(slot)) {
      // The child takes the slot's place; the slot becomes its child on the other side.
      Links(slot).*down = Links(child).*across;
      Links(child).*across = slot;
      slot = child;
    }
  }
  // Joins two subtrees whose keys are all lower in `low` than in `high`.
  static T* Merge(T* low, T* high) {
    if (low == nullptr) return high;
    if (high == nullptr) return low;
    if (Priority(low) > Priority(high)) {
      Links(low).FRight = Merge(Links(low).FRight, high);
      return low;
    }
    Links(high).FLeft = Merge(low, Links(high).FLeft);
    return high;
  }
  // Visits, in key order, the subtree's keys that begin with `prefix`; false once a visit
  // returned false or a key past the prefix's keys was met (the walk is over).
  template <class Visit>
  static bool WalkBelow(T* node, std::string_view prefix, Visit& visit) {
    while (node != nullptr) {
      const std::string_view key = node->GetKey();
      if (key >= prefix) {
        if (!WalkBelow(Links(node).FLeft, prefix, visit)) return false;
        if (key.substr(0, prefix.size()) != prefix || !visit(key, node)) return false;
      }
      node = Links(node).FRight;
    }
    return true;
  }
  void Append(T* object) {
    Links(object).FOlder = FNewest;
    Links(object).FNewer = nullptr;
    if (FNewest != nullptr) {
      Links(FNewest).FNewer = object;
    } else {
      FOldest = object;
    }
    FNewest = object;
  }
  void Unlink(T* object) {
    TCacheTreeEntry<T>& links = Links(object);
    (links.FOlder != nullptr ? Links(links.FOlder).FNewer : FOldest) = links.FNewer;
    (links.FNewer != nullptr ? Links(links.FNewer).FOlder : FNewest) = links.FOlder;
    links.FOlder = links.FNewer = nullptr;
  }
  void Restamp(T* object) {
    if (object == FNewest) return;
    Unlink(object);
    Append(object);
  }

  T* FRoot = nullptr;
  T* FOldest = nullptr;
  T* FNewest = nullptr;
  size_t FCount = 0;
  size_t FKeyBytes = 0;
};

}  // namespace zv
