// The class library's string list, with the behaviour the engine relies on: sorted or in
// insertion order, duplicates ignored, accepted or refused, case-sensitive or not (ASCII folding),
// an untyped object pointer beside each entry, and the exact CommaText and Text forms.
// Use std::vector<std::string> where only a list is needed; CommaTextOf/ParseCommaText give the
// comma-text form for plain vectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

enum class TDuplicates {
  dupIgnore,  // Add of a duplicate to a sorted list does nothing and returns the existing index
  dupAccept,  // duplicates are kept
  dupError,   // Add of a duplicate to a sorted list throws EStringListError
};

// Not thread-safe: the owner serialises access.
class TStringList {
 public:
  TStringList() = default;

  // --- Content --------------------------------------------------------------------------------
  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  // Index checked: throws EStringListError when out of range.
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetString(int index, std::string value);  // refused (throws) on a sorted list
  // Objects are not owned: the list never frees them.
  void* Objects(int index) const;
  void SetObject(int index, void* object);

  // Appends (or inserts at the sorted place); returns the index, or the existing index for an
  // ignored duplicate.
  int Add(std::string value);
  int AddObject(std::string value, void* object);
  void AddStrings(const TStringList& other);
  void Insert(int index, std::string value);  // refused (throws) on a sorted list
  void InsertObject(int index, std::string value, void* object);
  void Delete(int index);
  void Clear();
  void Assign(const TStringList& other);  // content and objects, not the flags

  // --- Search ---------------------------------------------------------------------------------
  // Index of the first entry equal to the text (under CaseSensitive), -1 when absent.
  int IndexOf(std::string_view value) const;
  int IndexOfObject(const void* object) const;
  // Binary search in a sorted list: true when found, index = the entry or the insert position.
  // On an unsorted list a linear search that sets index to Count() when absent.
  bool Find(std::string_view value, int& index) const;

  // --- Name=value entries -----------------------------------------------------------------------
  std::string Names(int index) const;           // text before the first "=", "" without "="
  std::string ValueFromIndex(int index) const;  // text after the first "="
  int IndexOfName(std::string_view name) const;  // compared under CaseSensitive
  std::string Values(std::string_view name) const;
  // Sets name=value (appends when missing); an empty value deletes the entry.
  void SetValue(std::string_view name, std::string_view value);

  // --- Flags ----------------------------------------------------------------------------------
  bool Sorted() const { return FSorted; }
  void SetSorted(bool sorted);  // sorting an unsorted list sorts it now
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates duplicates) { FDuplicates = duplicates; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool caseSensitive);  // re-sorts a sorted list
  void Sort();
  // <0, 0, >0 as the list compares two texts (CompareStr or CompareText).
  int CompareStrings(std::string_view a, std::string_view b) const;

  // --- Text forms -----------------------------------------------------------------------------
  // Every entry followed by CR LF.
  std::string Text() const;
  // Splits at CR LF, LF or CR; a final line end adds no empty entry.
  void SetText(std::string_view text);
  // Entries joined by ","; an entry holding a blank, a control character, "," or a double quote
  // is written in double quotes with inner quotes doubled; a single empty entry is written "".
  std::string CommaText() const;
  // Clears, then adds the items: quoted items are unquoted (doubled quotes read as one), an
  // unquoted blank separates items as a comma does, a final "," adds an empty item.
  void SetCommaText(std::string_view text);

  // Text() to / SetText() from a file; false when the file cannot be read or written.
  bool LoadFromFile(const std::string& path);
  bool SaveToFile(const std::string& path) const;

  // The entries as a plain list.
  std::vector<std::string> ToVector() const;

 private:
  struct Item {
    std::string text;
    void* object = nullptr;
  };
  std::vector<Item> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;

  void CheckIndex(int index) const;
};

// Comma-text form of a plain list (same rules as TStringList::CommaText).
std::string CommaTextOf(const std::vector<std::string>& items);
// Items of a comma text (same rules as TStringList::SetCommaText).
std::vector<std::string> ParseCommaText(std::string_view text);
// Quotes a text in double quotes, doubling inner quotes.
std::string QuotedStr(std::string_view text, char quote = '"');

}  // namespace zv::platform
