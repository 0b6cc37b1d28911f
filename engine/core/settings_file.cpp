#include "engine/core/settings_file.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/stored_entries.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/ini_read_problems.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

platform::TCriticalSection* IniFileLock = nullptr;
std::vector<platform::TMemIniFile*>* OpenIniFileList = nullptr;

namespace {

// The object of each open outer SettingsFileBatch. Guarded by IniFileLock, which every batch
// holds while it is open.
struct BatchedFile {
  platform::TMemIniFile* Ini;
  bool Changed;      // UpdateIniFile was called since the file was read or last written
  std::string Kept;  // the text as of the open or the last UpdateIniFile
  int Holds;         // opens of the object through OpenIniFile not yet closed
};
std::vector<BatchedFile> OpenBatches;

BatchedFile* FindBatch(const platform::TMemIniFile* ini) {
  for (BatchedFile& batch : OpenBatches) {
    if (batch.Ini == ini) return &batch;
  }
  return nullptr;
}

BatchedFile* FindBatch(const std::string& path) {
  for (BatchedFile& batch : OpenBatches) {
    if (batch.Ini->FileName() == path) return &batch;
  }
  return nullptr;
}

// Says a settings-file problem on standard error once per process: a site's file is read many
// times, and the operator needs each problem once, at start.
void ReportOnce(const std::string& file, int line, const std::string& what) {
  static std::mutex reportedLock;
  static std::set<std::string> reported;
  const std::string where = line > 0 ? file + ":" + std::to_string(line) : file;
  std::lock_guard<std::mutex> hold(reportedLock);
  if (!reported.insert(where + "\n" + what).second) return;
  std::fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
}

void ReportUnreadableValue(const std::string& file, int line, std::string_view section,
                           std::string_view key, std::string_view value,
                           const std::string& usedInstead) {
  ReportOnce(file, line,
             "[" + std::string(section) + "] " + std::string(key) + "=" + std::string(value) +
                 " cannot be read as a number: " + usedInstead + " is used instead");
}

// The lines of a settings file that do not read as written, said the first time the process
// opens the file.
void ReportReadProblems(const std::string& path) {
  static std::mutex checkedLock;
  static std::set<std::string> checked;
  {
    std::lock_guard<std::mutex> hold(checkedLock);
    if (!checked.insert(path).second) return;
  }
  std::string text;
  if (!platform::ReadFileToString(path, text)) return;
  for (const platform::IniReadProblem& problem : platform::IniReadProblems(text))
    ReportOnce(path, problem.Line, "\"" + URLsForLog(problem.Text) + "\" " + problem.Outcome);
}

// Settings files hold secrets (users' passwords, upstream-proxy credentials) in a form that can
// be read back: every write leaves the file to its owner alone. A file someone made readable by
// others gets its group and other bits cleared, said on standard error when it happens.
constexpr unsigned kNotOwnerBits = 077;

void WriteSettingsFile(const platform::TMemIniFile& ini) {
  const int oldMode = ini.UpdateFile(kNotOwnerBits);
  if (oldMode < 0 || (static_cast<unsigned>(oldMode) & kNotOwnerBits) == 0) return;
  char modes[64];
  std::snprintf(modes, sizeof modes, "%04o to %04o", static_cast<unsigned>(oldMode),
                static_cast<unsigned>(oldMode) & ~kNotOwnerBits);
  std::fprintf(stderr,
               "%s: mode changed from %s: the file holds passwords, so only its owner may read "
               "it\n",
               ini.FileName().c_str(), modes);
}

}  // namespace

void ReportSettingsProblem(std::string_view storeName, std::string_view section,
                           std::string_view key, const std::string& what) {
  const std::string path = SettingsFilePath(storeName);
  std::string text;
  const int line = platform::ReadFileToString(path, text) ? platform::IniKeyLine(text, section, key) : 0;
  ReportOnce(path, line, "[" + std::string(section) + "] " + std::string(key) + ": " + what);
}

namespace {

template <class Number>
Number NumberWithin(const platform::TMemIniFile& ini, std::string_view section,
                    std::string_view key, Number value, Number defaultValue, Number low,
                    Number high) {
  if (value >= low && value <= high) return value;
  std::string text;
  const int line = platform::ReadFileToString(ini.FileName(), text)
                       ? platform::IniKeyLine(text, section, key)
                       : 0;
  ReportOnce(ini.FileName(), line,
             "[" + std::string(section) + "] " + std::string(key) + "=" + std::to_string(value) +
                 " is outside what its command takes (" + std::to_string(low) + ".." +
                 std::to_string(high) + "): " + std::to_string(defaultValue) + " is used instead");
  return defaultValue;
}

}  // namespace

std::int32_t ReadIntegerWithin(const platform::TMemIniFile& ini, std::string_view section,
                               std::string_view key, std::int32_t defaultValue, std::int32_t low,
                               std::int32_t high) {
  return NumberWithin(ini, section, key, ini.ReadInteger(section, key, defaultValue), defaultValue,
                      low, high);
}

std::int32_t ReadIntegerWithin(const platform::TMemIniFile& ini, std::string_view section,
                               std::string_view key, std::int32_t defaultValue, std::int32_t low,
                               std::int32_t high, std::int32_t outsideValue) {
  return NumberWithin(ini, section, key, ini.ReadInteger(section, key, defaultValue), outsideValue,
                      low, high);
}

std::int64_t ReadInt64Within(const platform::TMemIniFile& ini, std::string_view section,
                             std::string_view key, std::int64_t defaultValue, std::int64_t low,
                             std::int64_t high) {
  return NumberWithin(ini, section, key, ini.ReadInt64(section, key, defaultValue), defaultValue,
                      low, high);
}

std::string ReadGroupNumberWithin(const platform::TMemIniFile& ini, std::string_view section,
                                  std::string_view key, const std::string& line,
                                  std::int32_t fallback, std::int32_t low, std::int32_t high,
                                  bool digitsOnly) {
  const size_t star = line.find('*');
  if (star == std::string::npos) return line;
  const std::string number = line.substr(star + 1);
  std::int64_t value = 0;
  const bool read = platform::TryStrToInt64(number, value);
  const bool within = read && value >= low && value <= high;
  if (number.empty() || (within && (!digitsOnly || number == std::to_string(value)))) {
    return line;
  }
  const std::int64_t used = within ? value : read && value > high ? high : fallback;
  std::string text;
  const int at = platform::ReadFileToString(ini.FileName(), text)
                     ? platform::IniKeyLine(text, section, key)
                     : 0;
  ReportOnce(ini.FileName(), at,
             "[" + std::string(section) + "] " + std::string(key) + ": \"" + line + "\" has \"" +
                 number + "\", not a number from " + std::to_string(low) + " to " +
                 std::to_string(high) + (digitsOnly ? " in digits" : "") + ": " +
                 std::to_string(used) + " is used instead");
  return line.substr(0, star + 1) + std::to_string(used);
}

std::string ReadListeningAddress(const platform::TMemIniFile& ini, std::string_view section,
                                 std::string_view key, std::string_view defaultValue) {
  const std::string text = ini.ReadString(section, key, defaultValue);
  if (text.empty() || IsDottedIPAddress(text)) return text;
  std::string address = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (IsHostName(text) && getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 &&
      found != nullptr) {
    address =
        FormatIPv4Address(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  }
  if (found != nullptr) freeaddrinfo(found);
  std::string file;
  const int line = platform::ReadFileToString(ini.FileName(), file)
                       ? platform::IniKeyLine(file, section, key)
                       : 0;
  ReportOnce(ini.FileName(), line,
             "[" + std::string(section) + "] " + std::string(key) + "=" + text +
                 " is not a listening address the option commands take (empty or a dotted IPv4 "
                 "address): " +
                 address + " is used instead");
  return address;
}

void CreateSettingsFileGlobals() {
  platform::SetIniValueProblemReporter(ReportUnreadableValue);
  if (!IniFileLock) IniFileLock = new platform::TCriticalSection;
  if (!OpenIniFileList) OpenIniFileList = new std::vector<platform::TMemIniFile*>;
}

void DestroySettingsFileGlobals() {
  delete IniFileLock;
  IniFileLock = nullptr;
  FreeOpenIniFiles();
  delete OpenIniFileList;
  OpenIniFileList = nullptr;
}

namespace {

std::mutex KeptAsideLock;
std::vector<std::string> KeptAsideNames;  // guarded by KeptAsideLock

}  // namespace

void NoteSettingsFileKeptAside(std::string_view fileName) {
  std::lock_guard<std::mutex> lock(KeptAsideLock);
  KeptAsideNames.emplace_back(fileName);
}

bool TakeSettingsFileKeptAside(std::string_view storeName) {
  const std::string fileName = SettingsFileName(storeName);
  std::lock_guard<std::mutex> lock(KeptAsideLock);
  const auto at = std::find_if(KeptAsideNames.begin(), KeptAsideNames.end(),
                               [&](const std::string& name) { return platform::SameText(name, fileName); });
  if (at == KeptAsideNames.end()) return false;
  KeptAsideNames.erase(at);
  return true;
}

std::string SettingsFileName(std::string_view storeName) {
  if (platform::SameText(storeName, "Default")) return "ZV.ini";
  return "ZV - " + std::string(storeName) + ".ini";
}

std::string SettingsFilePath(std::string_view storeName) {
  return JoinPath(GetProgramFolder(), SettingsFileName(storeName));
}

std::string SettingsFileLoadProblem(std::string_view storeName) {
  const std::string path = SettingsFilePath(storeName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (error == ENOENT) return "";
  if (error != 0) return path + " cannot be read (" + std::strerror(error) + ")";
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      error = n < 0 ? errno : 0;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return path + " cannot be read (" + std::strerror(error) + ")";
  // The engine's own saves end every line; a last line without its end is a write that stopped
  // halfway (or a hand-written file), and its last value may be a cut one ("Port=3" of 3128).
  if (!text.empty() && text.back() != '\n') {
    return path + ": no line end after the last line: the file may be cut short; add the line "
                  "end, then restart";
  }
  if (!platform::IniTextHoldsKeys(text)) {
    return path + " holds no settings (it is empty or has section lines only): put its settings "
                  "back, or remove the file to start on defaults, then restart";
  }
  return "";
}

namespace {

// The file names (SettingsFileName) of the stores marked not loaded; guarded by IniFileLock.
std::set<std::string>& StoresNotLoaded() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

void SetStoreNotLoaded(std::string_view storeName, bool notLoaded) {
  SettingsFileHold hold;
  if (notLoaded) {
    StoresNotLoaded().insert(SettingsFileName(storeName));
  } else {
    StoresNotLoaded().erase(SettingsFileName(storeName));
  }
}

std::string NotLoadedSettingsFile(std::string_view storeName) {
  const std::string fileName = SettingsFileName(storeName);
  SettingsFileHold hold;
  for (const std::string& name : StoresNotLoaded()) {
    if (platform::SameText(name, fileName)) return name;
  }
  return "";
}

platform::TMemIniFile* OpenIniFile(std::string_view storeName) {
  // The lock comes first: a second thread waits here until the first has closed every
  // settings file it opened.
  IniFileLock->Enter();
  // A store name is a file name, never a path: one holding "/" or NUL would reach outside the
  // program folder, so it opens nothing.
  if (storeName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    IniFileLock->Leave();
    return nullptr;
  }
  try {
    if (!StoresNotLoaded().empty() && StoresNotLoaded().count(SettingsFileName(storeName)) != 0) {
      IniFileLock->Leave();
      return nullptr;
    }
    const std::string path = SettingsFilePath(storeName);
    // Within a batch of this file every open shares the batch's object.
    if (BatchedFile* batch = FindBatch(path)) {
      ++batch->Holds;
      return batch->Ini;
    }
    auto ini = std::make_unique<platform::TMemIniFile>(path);
    ReportReadProblems(path);
    OpenIniFileList->push_back(ini.get());
    return ini.release();
  } catch (const platform::Exception&) {
    IniFileLock->Leave();
    return nullptr;
  } catch (const std::bad_alloc&) {
    IniFileLock->Leave();
    return nullptr;
  }
}

void CloseIniFile(platform::TMemIniFile* ini) {
  if (!ini) return;
  // A batch's object stays open until the batch ends. As an object closed without
  // UpdateIniFile is dropped unwritten, a part that stopped halfway (an error) leaves no change
  // in it for the batch to write.
  if (BatchedFile* batch = FindBatch(ini)) {
    if (--batch->Holds == 0 && ini->GetText() != batch->Kept) ini->SetText(batch->Kept);
    IniFileLock->Leave();
    return;
  }
  auto& list = *OpenIniFileList;
  const auto it = std::find(list.begin(), list.end(), ini);
  if (it != list.end()) list.erase(it);
  delete ini;
  IniFileLock->Leave();
}

void UpdateIniFile(platform::TMemIniFile* ini) {
  if (!ini) return;
  {
    SettingsFileHold hold;
    if (BatchedFile* batch = FindBatch(ini)) {
      batch->Changed = true;
      batch->Kept = ini->GetText();
      return;
    }
  }
  WriteSettingsFile(*ini);
}

void EraseIniSection(std::string_view section, platform::TMemIniFile* ini) {
  if (!ini) return;
  try {
    ini->EraseSection(section);
    UpdateIniFile(ini);
  } catch (const platform::Exception&) {
  }
}

SettingsFileBatch::SettingsFileBatch(std::string_view storeName) : FFile(storeName) {
  if (!FFile || FindBatch(FFile.get()) != nullptr) return;
  OpenBatches.push_back({FFile.get(), false, FFile->GetText(), 0});
  FOuter = true;
}

SettingsFileBatch::~SettingsFileBatch() {
  // Leaving the list first lets FFile's close free the object.
  if (!FOuter) return;
  std::erase_if(OpenBatches, [this](const BatchedFile& b) { return b.Ini == FFile.get(); });
}

void SettingsFileBatch::Commit() {
  if (!FOuter) return;
  BatchedFile* batch = FindBatch(FFile.get());
  if (!batch->Changed) return;
  WriteSettingsFile(*FFile);
  batch->Changed = false;
}

void FreeOpenIniFiles() {
  if (!OpenIniFileList) return;
  auto& list = *OpenIniFileList;
  while (!list.empty()) {
    delete list.back();
    list.pop_back();
  }
}

void AcquireLock(platform::TCriticalSection* lock) {
  lock->Enter();
}

void ReleaseLock(platform::TCriticalSection* lock) {
  lock->Leave();
}

}  // namespace zv
