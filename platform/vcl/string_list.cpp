/*
 * Keeps a list of texts, each with a pointer beside it, and converts it to and from line text,
 * comma text and files. Added texts pass through AddObject, which in a sorted list uses Find to
 * choose the place and to apply the duplicates rule. Comparisons go through CompareStrings, so the
 * order, the lookups and the name matching share one case rule. A sorted list is searched by
 * halving, so inserting or replacing a text at a chosen index is refused there.
 */
#include "platform/vcl/string_list.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv::platform {

namespace {

bool NeedsQuotes(std::string_view item) {
  for (char c : item) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',') return true;
  }
  return false;
}

bool IsSeparatorBlank(char c) { return c != 0 && static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// Doubles each quote inside the text, so a"b becomes "a""b"; ParseCommaText undoes this.
std::string QuotedStr(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

std::string CommaTextOf(const std::vector<std::string>& items) {
  // One empty item needs the quotes, since an empty text reads back as no items; in longer lists
  // the commas already mark empty items, as in a,,b.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += NeedsQuotes(items[i]) ? QuotedStr(items[i]) : items[i];
  }
  return out;
}

std::vector<std::string> ParseCommaText(std::string_view text) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = text.size();
  // A NUL ends the text, as it ends the class library's character scan.
  const size_t nul = text.find('\0');
  // A NUL counts neither as a blank nor as part of an unquoted item, so without this limit the
  // loop below would stay on it forever.
  const size_t end = nul == std::string_view::npos ? n : nul;
  while (p < end && IsSeparatorBlank(text[p])) ++p;
  // Blanks separate items as commas do: a b,"c d" gives a, b and c d. A quote that is not closed
  // takes the rest of the text.
  while (p < end) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      while (p < end) {
        if (text[p] == '"') {
          if (p + 1 < end && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < end && static_cast<unsigned char>(text[p]) > ' ' && text[p] != ',') ++p;
      item.assign(text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    while (p < end && IsSeparatorBlank(text[p])) ++p;
    if (p < end && text[p] == ',') {
      if (p + 1 >= end) items.emplace_back();
      do {
        ++p;
      } while (p < end && IsSeparatorBlank(text[p]));
    }
  }
  return items;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
}

const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].text;
}

void TStringList::SetString(int index, std::string value) {
  CheckIndex(index);
  // A new text in place could break the order Find relies on. SetObject has no such test, as
  // objects play no part in the order.
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  FItems[static_cast<size_t>(index)].text = std::move(value);
}

void* TStringList::Objects(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].object;
}

void TStringList::SetObject(int index, void* object) {
  CheckIndex(index);
  FItems[static_cast<size_t>(index)].object = object;
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? CompareStr(a, b) : CompareText(a, b);
}

int TStringList::Add(std::string value) { return AddObject(std::move(value), nullptr); }

// The duplicates rule applies in a sorted list alone; with dupIgnore the index of the entry
// already there is returned and the new object is not stored.
int TStringList::AddObject(std::string value, void* object) {
  if (!FSorted) {
    FItems.push_back({std::move(value), object});
    return Count() - 1;
  }
  int index = 0;
  if (Find(value, index)) {
    if (FDuplicates == TDuplicates::dupIgnore) return index;
    if (FDuplicates == TDuplicates::dupError) throw EStringListError("String list does not allow duplicates");
    // Accepted duplicates go after the equal ones, keeping insertion order among them.
    while (index < Count() && CompareStrings(FItems[static_cast<size_t>(index)].text, value) == 0) ++index;
  }
  FItems.insert(FItems.begin() + index, Item{std::move(value), object});
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  for (const auto& item : other.FItems) AddObject(item.text, item.object);
}

void TStringList::Insert(int index, std::string value) { InsertObject(index, std::move(value), nullptr); }

void TStringList::InsertObject(int index, std::string value, void* object) {
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count()) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  FItems.insert(FItems.begin() + index, Item{std::move(value), object});
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  FItems.erase(FItems.begin() + index);
}

void TStringList::Clear() { FItems.clear(); }

// Takes texts and objects but not the other list's settings; a sorted target adds them under its
// own order and duplicates rule.
void TStringList::Assign(const TStringList& other) {
  if (this == &other) return;
  FItems.clear();
  if (FSorted) {
    AddStrings(other);
  } else {
    FItems = other.FItems;
  }
}

int TStringList::IndexOf(std::string_view value) const {
  if (FSorted) {
    int index = 0;
    return Find(value, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (CompareStrings(FItems[static_cast<size_t>(i)].text, value) == 0) return i;
  }
  return -1;
}

int TStringList::IndexOfObject(const void* object) const {
  for (int i = 0; i < Count(); ++i) {
    if (FItems[static_cast<size_t>(i)].object == object) return i;
  }
  return -1;
}

// When nothing matches, index is where the value would go: the end of an unsorted list, the
// ordered place in a sorted one. AddObject relies on this.
bool TStringList::Find(std::string_view value, int& index) const {
  if (!FSorted) {
    for (int i = 0; i < Count(); ++i) {
      if (CompareStrings(FItems[static_cast<size_t>(i)].text, value) == 0) {
        index = i;
        return true;
      }
    }
    index = Count();
    return false;
  }
  // First index whose entry is not less than the value.
  int low = 0;
  int high = Count() - 1;
  bool found = false;
  // Goes on to the left after a match to reach the first equal entry. For c in a, c, c: mid 1
  // matches and high becomes 0, then mid 0 is less and low becomes 1, the answer.
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const int c = CompareStrings(FItems[static_cast<size_t>(mid)].text, value);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = low;
  return found;
}

std::string TStringList::Names(int index) const {
  const std::string& s = Strings(index);
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = Strings(index);
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

// Scans even a sorted list, because the order is that of whole entries, not of names. Entries
// without "=" are passed over.
int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[static_cast<size_t>(i)].text;
    const size_t eq = s.find('=');
    if (eq != std::string::npos && CompareStrings(std::string_view(s).substr(0, eq), name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  // An empty value removes the first entry of that name instead of storing "name=".
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string entry = std::string(name) + "=" + std::string(value);
  if (i < 0) {
    Add(std::move(entry));
  } else if (FSorted) {
    // The new text may belong elsewhere in the order, so the entry is taken out and added again.
    Delete(i);
    Add(std::move(entry));
  } else {
    FItems[static_cast<size_t>(i)].text = std::move(entry);
  }
}

void TStringList::SetSorted(bool sorted) {
  if (sorted && !FSorted) {
    FSorted = true;
    Sort();
  }
  FSorted = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  FCaseSensitive = caseSensitive;
  // Another case rule means another order, so a sorted list must be sorted again before the next
  // search.
  if (FSorted) Sort();
}

void TStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(), [this](const Item& a, const Item& b) {
    return CompareStrings(a.text, b.text) < 0;
  });
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& item : FItems) {
    out += item.text;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view text) {
  Clear();
  size_t p = 0;
  while (p < text.size()) {
    size_t e = p;
    while (e < text.size() && text[e] != '\r' && text[e] != '\n') ++e;
    Add(std::string(text.substr(p, e - p)));
    // CR is tested before LF, so CR LF ends one line, as either does alone; "a\r\n\r\nb" gives a,
    // an empty line and b.
    if (e < text.size() && text[e] == '\r') ++e;
    if (e < text.size() && text[e] == '\n') ++e;
    p = e;
  }
}

std::string TStringList::CommaText() const { return CommaTextOf(ToVector()); }

void TStringList::SetCommaText(std::string_view text) {
  Clear();
  for (auto& item : ParseCommaText(text)) Add(std::move(item));
}

bool TStringList::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  // Reached after the read checks, so a load that returns false leaves the list as it was.
  SetText(buffer.str());
  return true;
}

bool TStringList::SaveToFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << Text();
  // Flushed before the state is tested, so an error in writing buffered text shows in the result.
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> TStringList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(FItems.size());
  for (const auto& item : FItems) out.push_back(item.text);
  return out;
}

}  // namespace zv::platform
