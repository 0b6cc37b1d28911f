// Small scope holders used by the site setting families: each takes one hold of a lock (or
// opens one settings file) and gives it back at the end of the scope, on every path.
#pragma once

#include <string>

#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/site_settings_base.h"
#include "platform/vcl/critical_section.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv::families {

// One hold of a family lock (AcquireLock ... ReleaseLock).
class LockHold {
 public:
  explicit LockHold(platform::TCriticalSection* lock) : FLock(lock) { AcquireLock(FLock); }
  explicit LockHold(platform::TCriticalSection& lock) : LockHold(&lock) {}
  ~LockHold() { ReleaseLock(FLock); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  platform::TCriticalSection* FLock;
};

// One hold of the site's rule-list lock.
class RuleListHold {
 public:
  explicit RuleListHold(TZvThreadList& list) : FList(list) { FList.LockList(); }
  ~RuleListHold() { FList.UnlockList(); }
  RuleListHold(const RuleListHold&) = delete;
  RuleListHold& operator=(const RuleListHold&) = delete;

 private:
  TZvThreadList& FList;
};

// The site's settings file, open (and the settings-file lock held) for one scope.
class IniHold {
 public:
  explicit IniHold(const std::string& storeName) : FIni(OpenIniFile(storeName)) {}
  ~IniHold() {
    if (FIni != nullptr) CloseIniFile(FIni);
  }
  IniHold(const IniHold&) = delete;
  IniHold& operator=(const IniHold&) = delete;

  explicit operator bool() const { return FIni != nullptr; }
  platform::TMemIniFile* operator->() const { return FIni; }
  platform::TMemIniFile& operator*() const { return *FIni; }
  platform::TMemIniFile* get() const { return FIni; }

 private:
  platform::TMemIniFile* FIni;
};

// Writes one text key. A value that one settings line cannot hold (a line break or NUL) leaves
// the key as it was: one such value must not cost the rest of a save.
inline void WriteKey(platform::TMemIniFile* ini, const std::string& section, const std::string& key,
                     const std::string& value) {
  if (platform::TMemIniFile::IsStorableValue(value)) ini->WriteString(section, key, value);
}

}  // namespace zv::families
