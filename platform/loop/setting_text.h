// SettingText: a text setting of an object kept by the thousand (the HTTP client a reverse-proxy
// connection keeps while its client waits idle), in one pointer instead of a std::string's 32
// bytes. Empty holds nothing; a default given at construction is a constant shared by every
// object (never freed, never copied); any other value is a std::string of the object's own.
// It reads as a const std::string& and assigns, clears, compares and concatenates like one.
//
// Assigning the value it already has changes nothing (an owner that sets its settings before
// every request neither copies nor allocates); a new value goes into the text of its own
// (allocated once, then reused); clearing frees it, so a cleared setting holds no block.
//
// CommonText<Common> is a SettingText whose usual values (Common: constants of its owner, e.g.
// "GET", "HEAD" and "POST") are assigned as shared constants, so a connection that waits with one
// of them holds no block; any other value is a text of its own as above.
//
// Threads: as the owner's own fields (no locks); the shared constants are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

class SettingText {
 public:
  SettingText() = default;
  // Starts with a constant that outlives every object using it (a shared default).
  explicit SettingText(const std::string& constant)
      : FBits(reinterpret_cast<std::uintptr_t>(&constant) | kShared) {}
  SettingText(const SettingText& other) { *this = other; }
  SettingText& operator=(const SettingText& other) {
    if (this == &other) return *this;
    if (other.FBits & kShared) {
      Free();
      FBits = other.FBits;
      return *this;
    }
    return *this = other.str();
  }
  SettingText& operator=(std::string_view text) {
    if (text == std::string_view(str())) return *this;
    if (text.empty()) {
      Free();
    } else if (std::string* own = Own()) {
      own->assign(text);
    } else {
      FBits = reinterpret_cast<std::uintptr_t>(new std::string(text));
    }
    return *this;
  }
  SettingText& operator=(const std::string& text) { return *this = std::string_view(text); }
  SettingText& operator=(const char* text) { return *this = std::string_view(text); }
  ~SettingText() { Free(); }

  const std::string& str() const {
    return FBits == 0 ? Empty() : *reinterpret_cast<const std::string*>(FBits & ~kShared);
  }
  operator const std::string&() const { return str(); }  // NOLINT: reads like a std::string
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }
  char operator[](std::size_t i) const { return str()[i]; }
  void clear() { Free(); }
  // Holds a text of its own (a value other than empty and the shared default).
  bool Owned() const { return Own() != nullptr; }
  // Points at a constant that outlives every object using it (frees a text of its own).
  void SetShared(const std::string& constant) {
    Free();
    FBits = reinterpret_cast<std::uintptr_t>(&constant) | kShared;
  }

  friend bool operator==(const SettingText& a, std::string_view b) {
    return std::string_view(a.str()) == b;
  }
  friend bool operator==(const SettingText& a, const SettingText& b) { return a.str() == b.str(); }
  friend std::string operator+(const SettingText& a, std::string_view b) {
    std::string r(a.str());
    r.append(b);
    return r;
  }
  friend std::string operator+(std::string_view a, const SettingText& b) {
    std::string r(a);
    r.append(b.str());
    return r;
  }
  friend std::ostream& operator<<(std::ostream& out, const SettingText& text) {
    return out << text.str();
  }

 private:
  static constexpr std::uintptr_t kShared = 1;  // the pointer is a shared constant's
  static const std::string& Empty() { return kEmpty; }
  static inline const std::string kEmpty;  // constant-initialized: no guard on a read
  std::string* Own() const {
    return FBits != 0 && !(FBits & kShared) ? reinterpret_cast<std::string*>(FBits) : nullptr;
  }
  void Free() {
    delete Own();
    FBits = 0;
  }

  std::uintptr_t FBits = 0;  // 0 empty; a shared constant's address | kShared; or our own text
};

template <const auto& Common>
class CommonText : public SettingText {
 public:
  CommonText() = default;
  // Starts with one of the common values (or a constant that outlives the object).
  explicit CommonText(const std::string& constant) : SettingText(constant) {}
  CommonText(const CommonText& other) : SettingText(other) {}
  CommonText& operator=(const CommonText& other) {
    SettingText::operator=(other);
    return *this;
  }
  CommonText& operator=(std::string_view text) {
    for (const std::string& common : Common) {
      if (SameBytes(common, text)) {
        if (&str() != &common) SetShared(common);
        return *this;
      }
    }
    SettingText::operator=(text);
    return *this;
  }
  CommonText& operator=(const std::string& text) { return *this = std::string_view(text); }
  CommonText& operator=(const char* text) { return *this = std::string_view(text); }

 private:
  // The few bytes of a common value compared in place (no library call per assignment).
  static bool SameBytes(const std::string& common, std::string_view text) {
    if (common.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (common[i] != text[i]) return false;
    }
    return true;
  }
};

// SettingList: a list of texts most objects leave empty (the host names a TLS peer must match),
// in one pointer instead of a std::vector's 24 bytes; a block only once the list has an item.
class SettingList {
 public:
  SettingList() = default;
  SettingList(const SettingList& other) { *this = other; }
  SettingList& operator=(const SettingList& other) {
    if (this != &other) *this = other.items();
    return *this;
  }
  SettingList& operator=(std::vector<std::string> items) {
    if (items.empty()) {
      FItems.reset();
    } else if (FItems) {
      *FItems = std::move(items);
    } else {
      FItems = std::make_unique<std::vector<std::string>>(std::move(items));
    }
    return *this;
  }
  const std::vector<std::string>& items() const { return FItems ? *FItems : Empty(); }
  operator const std::vector<std::string>&() const { return items(); }  // NOLINT: reads like one
  bool empty() const { return !FItems; }
  std::size_t size() const { return items().size(); }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }
  friend bool operator==(const SettingList& a, const SettingList& b) {
    return a.items() == b.items();
  }

 private:
  static const std::vector<std::string>& Empty() {
    static const std::vector<std::string> empty;
    return empty;
  }
  std::unique_ptr<std::vector<std::string>> FItems;  // null: empty
};

}  // namespace zv::platform
