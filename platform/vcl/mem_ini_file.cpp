/*
 * Parses settings text into an ordered copy of sections and keys, answers typed reads from it and
 * writes the whole copy back to disk. One line walker, ParseLines, decides what each line is for
 * loading, for listing problems and for finding a key's line, so the three agree. Lookups go
 * through case-folded indexes that hold positions in the vectors, so code that removes an entry
 * must rebuild the index. Changes stay in memory until UpdateFile replaces the file by a rename.
 */
#include "platform/vcl/mem_ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstring>

#include "platform/vcl/exceptions.h"
#include "platform/vcl/ini_read_problems.h"
#include "platform/vcl/sys_utils.h"

namespace zv::platform {

namespace {

bool HasLineBreakOrNul(std::string_view text) {
  // The length 3 is spelled out because a view made from the bare literal would end at its NUL and
  // look for CR and LF alone.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Names are trimmed when a file is read, so a name with surrounding blanks would not read back.
bool HasSurroundingBlanks(std::string_view name) {
  return !name.empty() && (IsBlank(name.front()) || IsBlank(name.back()));
}

void CheckSectionName(std::string_view section) {
  if (HasLineBreakOrNul(section) || HasSurroundingBlanks(section)) {
    throw EIniFileException("Invalid settings section name");
  }
}

// An "=" in a key would move the split point: key "a=b" with value "1" would read back as key "a"
// with value "b=1". A leading ";" would make the line a comment. The empty test comes first
// because front() needs a character.
void CheckKeyName(std::string_view key) {
  if (key.empty() || HasLineBreakOrNul(key) || HasSurroundingBlanks(key) ||
      key.find('=') != std::string_view::npos || key.front() == '[' || key.front() == ';') {
    throw EIniFileException("Invalid settings key name");
  }
}

std::string SystemErrorText(int error) { return std::strerror(error); }

// What a line of a settings text is, as the reader takes it.
struct ParsedLine {
  enum Kind { Blank, Section, Key, Unreadable } What = Blank;
  std::string Name;         // the section name or the key
  // A view into the text being parsed; a caller that outlives that text must copy it.
  std::string_view Value;   // a key's value
  std::string Problem;      // how a line that is not read as written was taken
};

// Walks a settings text line by line: `line` gets each line's number, its text and what it is.
// Repeated keys are left to the caller.
void ParseLines(std::string_view text,
                const std::function<void(int, std::string_view, const ParsedLine&)>& line) {
  size_t p = 0;
  int number = 0;
  bool inSection = false;
  // Editors on other systems often start a UTF-8 file with a byte order mark; it is not part of
  // the first line, which would otherwise lose its section and every key under it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    std::string_view raw = text.substr(p, e - p);
    // Steps past the LF. A last line without one lands beyond the end, which stops the loop; a
    // text ending in LF gives no extra empty line.
    p = e + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ParsedLine parsed;
    const std::string trimmed = Trim(raw);
    // Searched in the raw line because the value is cut from it with its blanks: "k = 1" gives key
    // "k" and value " 1".
    const size_t eq = raw.find('=');
    // A section line; one whose "]" is missing (and that holds no "=") is still taken as the
    // section it names, so the keys under it do not land in the section above.
    const bool closed = !trimmed.empty() && trimmed.back() == ']' && trimmed.size() >= 2;
    if (trimmed.empty() || trimmed[0] == ';') {
      parsed.What = ParsedLine::Blank;
    } else if (trimmed.front() == '[' && (closed || eq == std::string_view::npos)) {
      parsed.What = ParsedLine::Section;
      // Drops both brackets or just the opening one: "[Net]" has 5 characters and keeps 3, "[Net"
      // has 4 and also keeps 3.
      parsed.Name = Trim(std::string_view(trimmed).substr(1, trimmed.size() - (closed ? 2 : 1)));
      if (!closed) parsed.Problem = "read as the section [" + parsed.Name + "] (its \"]\" is missing)";
      inSection = true;
    } else {
      parsed.Name = eq == std::string_view::npos ? std::string() : Trim(raw.substr(0, eq));
      if (!inSection || parsed.Name.empty()) {
        // Keys above the first section end up here, so callers may rely on a Key line having a
        // section line before it.
        parsed.What = ParsedLine::Unreadable;
        parsed.Problem = parsed.Name.empty()
                             ? "skipped: it is not a \"key=value\" line (nor a [section] or a ; comment)"
                             : "skipped: no [section] above it";
      } else {
        parsed.What = ParsedLine::Key;
        parsed.Value = raw.substr(eq + 1);
      }
    }
    line(number, raw, parsed);
  }
}

std::atomic<IniValueProblemReporter> gValueProblemReporter{nullptr};

// Tells the reporter of a present value that did not read as a number.
void ReportUnreadable(const std::string& fileName, std::string_view section, std::string_view key,
                      const std::string& value, const std::string& usedInstead) {
  // Loaded once, so the null test and the call below use the same pointer even if it is replaced
  // in between.
  const IniValueProblemReporter reporter = gValueProblemReporter.load();
  if (reporter == nullptr || Trim(value).empty()) return;  // an empty value is simply unset
  // Rare, so the line is looked up in the file only now.
  std::ifstream in(fileName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  int line = IniKeyLine(content, section, key);
  // A value set in memory since the file was read is no line of it.
  if (line > 0) {
    // Compares that line's value with the one that did not convert: if the file holds Port=abc but
    // memory was since set to xyz, the line is reported as 0.
    bool same = false;
    ParseLines(content, [&](int number, std::string_view, const ParsedLine& parsed) {
      if (number == line) same = parsed.Value == value;
    });
    if (!same) line = 0;
  }
  reporter(fileName, line, section, key, value, usedInstead);
}

}  // namespace

std::vector<IniReadProblem> IniReadProblems(std::string_view text) {
  std::vector<IniReadProblem> problems;
  std::vector<std::pair<std::string, std::unordered_map<std::string, int>>> sections;
  std::unordered_map<std::string, int>* keys = nullptr;
  ParseLines(text, [&](int number, std::string_view raw, const ParsedLine& parsed) {
    if (!parsed.Problem.empty()) problems.push_back({number, std::string(raw), parsed.Problem});
    if (parsed.What == ParsedLine::Section) {
      const std::string folded = LowerCase(parsed.Name);
      keys = nullptr;
      for (auto& [name, seen] : sections) {
        if (name == folded) keys = &seen;
      }
      // Growing the vector may move the maps in it, so keys must be taken again after an addition,
      // as here.
      if (keys == nullptr) keys = &sections.emplace_back(folded, std::unordered_map<std::string, int>()).second;
    } else if (parsed.What == ParsedLine::Key && keys != nullptr) {
      const auto [first, added] = keys->emplace(LowerCase(parsed.Name), number);
      if (!added) {
        problems.push_back({number, std::string(raw),
                            "skipped: " + parsed.Name + " is set already on line " +
                                std::to_string(first->second) + ", which is used"});
      }
    }
  });
  return problems;
}

// Gives the first match, since loading also keeps the first of repeated keys, or 0 when there is
// none. A key under a later repeat of the section is found as well.
int IniKeyLine(std::string_view text, std::string_view section, std::string_view key) {
  const std::string wantedSection = LowerCase(section), wantedKey = LowerCase(key);
  bool inWanted = false;
  int found = 0;
  ParseLines(text, [&](int number, std::string_view, const ParsedLine& parsed) {
    if (parsed.What == ParsedLine::Section) inWanted = LowerCase(parsed.Name) == wantedSection;
    if (found == 0 && inWanted && parsed.What == ParsedLine::Key && LowerCase(parsed.Name) == wantedKey)
      found = number;
  });
  return found;
}

bool IniTextHoldsKeys(std::string_view text) {
  bool found = false;
  ParseLines(text, [&](int, std::string_view, const ParsedLine& parsed) {
    found = found || parsed.What == ParsedLine::Key;
  });
  return found;
}

void SetIniValueProblemReporter(IniValueProblemReporter reporter) {
  gValueProblemReporter.store(reporter);
}

void TMemIniFile::Section::Reindex() {
  index.clear();
  for (size_t i = 0; i < values.size(); ++i) index.emplace(LowerCase(values[i].first), i);
}

// Only ENOENT counts as an empty file. Other failures throw, so an unreadable file is not mistaken
// for an empty one and later overwritten.
TMemIniFile::TMemIniFile(std::string fileName) : FFileName(std::move(fileName)) {
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw EIniFileException("Cannot open settings file " + FFileName + ": " + SystemErrorText(errno));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw EIniFileException("Cannot read settings file " + FFileName + ": " + SystemErrorText(error));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  SetText(content);
}

void TMemIniFile::SetText(std::string_view text) {
  Clear();
  // Points into FSections, whose elements may move when a section is added; it is set again at
  // each section line. It is not null at a key, since ParseLines yields keys only after a section.
  Section* current = nullptr;
  size_t readable = 0;    // section and key lines
  size_t unreadable = 0;  // lines that are neither (nor blank, nor comments)
  ParseLines(text, [&](int, std::string_view, const ParsedLine& parsed) {
    switch (parsed.What) {
      case ParsedLine::Blank:
        return;
      case ParsedLine::Unreadable:
        ++unreadable;
        return;
      case ParsedLine::Section:
        current = FindSection(parsed.Name);
        if (current == nullptr) current = &AddSection(parsed.Name);
        ++readable;
        return;
      case ParsedLine::Key:
        break;
    }
    ++readable;
    std::string folded = LowerCase(parsed.Name);
    if (current->index.count(folded) != 0) return;  // the first of duplicate keys wins
    current->index.emplace(std::move(folded), current->values.size());
    current->values.emplace_back(parsed.Name, std::string(parsed.Value));
  });
  // Equal counts do not make the text damaged: 2 readable and 2 unreadable lines pass, 2 and 3 do
  // not. An empty text passes too.
  FDamaged = text.find('\0') != std::string_view::npos || unreadable > readable;
}

void TMemIniFile::Clear() {
  FDamaged = false;
  FSections.clear();
  FSectionIndex.clear();
}

const TMemIniFile::Section* TMemIniFile::FindSection(std::string_view name) const {
  const auto it = FSectionIndex.find(LowerCase(name));
  return it == FSectionIndex.end() ? nullptr : &FSections[it->second];
}

TMemIniFile::Section* TMemIniFile::FindSection(std::string_view name) {
  const auto it = FSectionIndex.find(LowerCase(name));
  return it == FSectionIndex.end() ? nullptr : &FSections[it->second];
}

// The caller must have found the name missing: emplace would keep an old index entry, and the new
// section could not be looked up. The index entry goes first, while the size is still the new
// position.
TMemIniFile::Section& TMemIniFile::AddSection(std::string_view name) {
  FSectionIndex.emplace(LowerCase(name), FSections.size());
  FSections.push_back(Section{std::string(name), {}, {}});
  return FSections.back();
}

void TMemIniFile::ReindexSections() {
  FSectionIndex.clear();
  for (size_t i = 0; i < FSections.size(); ++i) FSectionIndex.emplace(LowerCase(FSections[i].name), i);
}

// Null means the section or key is missing, which the typed reads treat differently from a value
// that does not convert. A later write or delete may invalidate the pointer.
const std::string* TMemIniFile::FindValue(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return nullptr;
  const auto it = s->index.find(LowerCase(key));
  return it == s->index.end() ? nullptr : &s->values[it->second].second;
}

std::string TMemIniFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
  const std::string* v = FindValue(section, key);
  return v == nullptr ? std::string(defaultValue) : *v;
}

// A missing key gives the default silently; a present value that does not convert is also
// reported, with the default used instead. The other numeric reads follow the same steps.
int32_t TMemIniFile::ReadInteger(std::string_view section, std::string_view key,
                                 int32_t defaultValue) const {
  const std::string* v = FindValue(section, key);
  if (v == nullptr) return defaultValue;
  int32_t n = 0;
  if (TryStrToInt(*v, n)) return n;
  ReportUnreadable(FFileName, section, key, *v, IntToStr(defaultValue));
  return defaultValue;
}

int64_t TMemIniFile::ReadInt64(std::string_view section, std::string_view key,
                               int64_t defaultValue) const {
  const std::string* v = FindValue(section, key);
  if (v == nullptr) return defaultValue;
  int64_t n = 0;
  if (TryStrToInt64(*v, n)) return n;
  ReportUnreadable(FFileName, section, key, *v, IntToStr(defaultValue));
  return defaultValue;
}

bool TMemIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  const std::string* v = FindValue(section, key);
  if (v == nullptr) return defaultValue;
  int64_t n = 0;
  // Read as 64 bits, so 5000000000 counts as true although it does not fit an int32_t.
  if (TryStrToInt64(*v, n)) return n != 0;
  ReportUnreadable(FFileName, section, key, *v, defaultValue ? "1" : "0");
  return defaultValue;
}

double TMemIniFile::ReadFloat(std::string_view section, std::string_view key,
                              double defaultValue) const {
  const std::string* v = FindValue(section, key);
  if (v == nullptr) return defaultValue;
  double x = 0;
  if (TryStrToFloat(*v, x)) return x;
  ReportUnreadable(FFileName, section, key, *v, FloatToStr(defaultValue));
  return defaultValue;
}

bool TMemIniFile::IsStorableValue(std::string_view value) { return !HasLineBreakOrNul(value); }

void TMemIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // The checks come before the first change, so a refused write leaves no new empty section
  // behind.
  CheckSectionName(section);
  CheckKeyName(key);
  if (!IsStorableValue(value)) {
    throw EIniFileException("A settings value cannot hold a line break or NUL (key " + std::string(key) + ")");
  }
  Section* s = FindSection(section);
  if (s == nullptr) s = &AddSection(section);
  std::string folded = LowerCase(key);
  const auto it = s->index.find(folded);
  if (it != s->index.end()) {
    // The place and the first spelling of the key stay: writing PORT over Port=1 changes the value
    // alone.
    s->values[it->second].second.assign(value);
    return;
  }
  s->index.emplace(std::move(folded), s->values.size());
  s->values.emplace_back(std::string(key), std::string(value));
}

void TMemIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, IntToStr(value));
}

void TMemIniFile::WriteInt64(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, IntToStr(value));
}

void TMemIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TMemIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, FloatToStr(value));
}

bool TMemIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TMemIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindValue(section, key) != nullptr;
}

void TMemIniFile::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (s == nullptr) return;
  const auto it = s->index.find(LowerCase(key));
  if (it == s->index.end()) return;
  s->values.erase(s->values.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The keys after the erased one moved down: with a, b, c at 0, 1, 2, deleting b puts c at 1
  // while the index still says 2.
  s->Reindex();
}

void TMemIniFile::EraseSection(std::string_view section) {
  const auto it = FSectionIndex.find(LowerCase(section));
  if (it == FSectionIndex.end()) return;
  FSections.erase(FSections.begin() + static_cast<std::ptrdiff_t>(it->second));
  ReindexSections();
}

std::vector<std::string> TMemIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* s = FindSection(section)) {
    for (const auto& kv : s->values) keys.push_back(kv.first);
  }
  return keys;
}

std::vector<std::string> TMemIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : FSections) names.push_back(s.name);
  return names;
}

std::vector<std::string> TMemIniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::string> lines;
  if (const Section* s = FindSection(section)) {
    for (const auto& kv : s->values) lines.push_back(kv.first + "=" + kv.second);
  }
  return lines;
}

// Built from the copy, so comments and skipped lines of a loaded file do not appear. A blank line
// goes between sections, none before the first.
std::string TMemIniFile::GetText() const {
  std::string out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += '[';
    out += FSections[i].name;
    out += "]\r\n";
    for (const auto& kv : FSections[i].values) {
      out += kv.first;
      out += '=';
      out += kv.second;
      out += "\r\n";
    }
  }
  return out;
}

// Does not check which six characters end the name. For a.ini the length must be 5 + 5 + 6 = 16,
// as in a.ini.tmp.Ab12Cd. The length test comes first so that substr cannot start past the end.
bool TMemIniFile::IsTemporaryName(std::string_view name, std::string_view fileName) {
  constexpr size_t kRandomPart = 6;  // mkostemp's XXXXXX
  return name.size() == fileName.size() + kTemporaryInfix.size() + kRandomPart &&
         name.substr(0, fileName.size()) == fileName &&
         name.substr(fileName.size(), kTemporaryInfix.size()) == kTemporaryInfix;
}

// The order protects the old file: write all, flush, set the mode, close, then rename. The first
// failure is kept in error and the later steps, apart from closing, are skipped.
int TMemIniFile::UpdateFile(unsigned clearMode) const {
  const std::string text = GetText();
  std::string temp = FFileName + std::string(kTemporaryInfix) + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    throw EIniFileException("Cannot write settings file " + FFileName + ": " + SystemErrorText(errno));
  }
  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Without this flush the rename could reach the disk before the data, and a power loss could
  // leave a partial file under the real name.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A file that exists keeps the mode its owner gave it, less the bits the caller clears; only
  // new files get 0600. The mode is given only now, so a process killed while writing leaves a
  // 0600 copy (which the engine removes at its next start), never a copy of the secrets
  // readable by others.
  struct stat old{};
  int oldMode = -1;
  if (error == 0 && ::stat(FFileName.c_str(), &old) == 0) {
    // Returned as it was before clearing: an old 0644 with clearMode 0044 gives the new file 0600
    // and returns 0644.
    oldMode = static_cast<int>(old.st_mode & 07777);
    if (::fchmod(fd, old.st_mode & 07777 & ~clearMode) != 0) error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), FFileName.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw EIniFileException("Cannot write settings file " + FFileName + ": " + SystemErrorText(error));
  }
  // The rename lives in the folder: flush the folder too, or a power loss may bring back the old
  // file (or none) after the caller was told the settings were saved.
  const size_t slash = FFileName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : FFileName.substr(0, slash));
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that cannot be opened is not treated as a
  // failure.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return oldMode;
}

}  // namespace zv::platform
