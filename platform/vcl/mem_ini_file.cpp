#include "platform/vcl/mem_ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv::platform {

namespace {

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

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

void CheckKeyName(std::string_view key) {
  if (key.empty() || HasLineBreakOrNul(key) || HasSurroundingBlanks(key) ||
      key.find('=') != std::string_view::npos || key.front() == '[' || key.front() == ';') {
    throw EIniFileException("Invalid settings key name");
  }
}

std::string SystemErrorText(int error) { return std::strerror(error); }

}  // namespace

void TMemIniFile::Section::Reindex() {
  index.clear();
  for (size_t i = 0; i < values.size(); ++i) index.emplace(LowerCase(values[i].first), i);
}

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
  Section* current = nullptr;
  size_t p = 0;
  size_t readable = 0;    // section and key lines
  size_t unreadable = 0;  // lines that are neither (nor blank, nor comments)
  // Editors on other systems often start a UTF-8 file with a byte order mark; it is not part of
  // the first line, which would otherwise lose its section and every key under it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") p = 3;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(p, e - p);
    p = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';') continue;
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
      const std::string name = Trim(std::string_view(trimmed).substr(1, trimmed.size() - 2));
      current = FindSection(name);
      if (current == nullptr) current = &AddSection(name);
      ++readable;
      continue;
    }
    const size_t eq = line.find('=');
    std::string key = eq == std::string_view::npos ? std::string() : Trim(line.substr(0, eq));
    if (current == nullptr || key.empty()) {
      ++unreadable;
      continue;
    }
    ++readable;
    std::string folded = LowerCase(key);
    if (current->index.count(folded) != 0) continue;  // the first of duplicate keys wins
    current->index.emplace(std::move(folded), current->values.size());
    current->values.emplace_back(std::move(key), std::string(line.substr(eq + 1)));
  }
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

TMemIniFile::Section& TMemIniFile::AddSection(std::string_view name) {
  FSectionIndex.emplace(LowerCase(name), FSections.size());
  FSections.push_back(Section{std::string(name), {}, {}});
  return FSections.back();
}

void TMemIniFile::ReindexSections() {
  FSectionIndex.clear();
  for (size_t i = 0; i < FSections.size(); ++i) FSectionIndex.emplace(LowerCase(FSections[i].name), i);
}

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

int32_t TMemIniFile::ReadInteger(std::string_view section, std::string_view key,
                                 int32_t defaultValue) const {
  const std::string* v = FindValue(section, key);
  return v == nullptr ? defaultValue : StrToIntDef(*v, defaultValue);
}

int64_t TMemIniFile::ReadInt64(std::string_view section, std::string_view key,
                               int64_t defaultValue) const {
  const std::string* v = FindValue(section, key);
  return v == nullptr ? defaultValue : StrToInt64Def(*v, defaultValue);
}

bool TMemIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  const std::string* v = FindValue(section, key);
  if (v == nullptr) return defaultValue;
  int64_t n = 0;
  return TryStrToInt64(*v, n) ? n != 0 : defaultValue;
}

double TMemIniFile::ReadFloat(std::string_view section, std::string_view key,
                              double defaultValue) const {
  const std::string* v = FindValue(section, key);
  return v == nullptr ? defaultValue : StrToFloatDef(*v, defaultValue);
}

bool TMemIniFile::IsStorableValue(std::string_view value) { return !HasLineBreakOrNul(value); }

void TMemIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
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

bool TMemIniFile::IsTemporaryName(std::string_view name, std::string_view fileName) {
  constexpr size_t kRandomPart = 6;  // mkostemp's XXXXXX
  return name.size() == fileName.size() + kTemporaryInfix.size() + kRandomPart &&
         name.substr(0, fileName.size()) == fileName &&
         name.substr(fileName.size(), kTemporaryInfix.size()) == kTemporaryInfix;
}

void TMemIniFile::UpdateFile() const {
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
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A file that exists keeps the mode its owner gave it; only new files get 0600. The mode is
  // given only now, so a process killed while writing leaves a 0600 copy (which the engine
  // removes at its next start), never a copy of the secrets readable by others.
  struct stat old{};
  if (error == 0 && ::stat(FFileName.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    error = errno;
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
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace zv::platform
