#include "engine/core/settings_file.h"

#include <algorithm>
#include <memory>
#include <new>

#include "engine/core/path_utils.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

platform::TCriticalSection* IniFileLock = nullptr;
std::vector<platform::TMemIniFile*>* OpenIniFileList = nullptr;

void CreateSettingsFileGlobals() {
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

std::string SettingsFileName(std::string_view storeName) {
  if (platform::SameText(storeName, "Default")) return "ZV.ini";
  return "ZV - " + std::string(storeName) + ".ini";
}

std::string SettingsFilePath(std::string_view storeName) {
  return JoinPath(GetProgramFolder(), SettingsFileName(storeName));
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
    auto ini = std::make_unique<platform::TMemIniFile>(SettingsFilePath(storeName));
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
  auto& list = *OpenIniFileList;
  const auto it = std::find(list.begin(), list.end(), ini);
  if (it != list.end()) list.erase(it);
  delete ini;
  IniFileLock->Leave();
}

void UpdateIniFile(platform::TMemIniFile* ini) {
  if (ini) ini->UpdateFile();
}

void EraseIniSection(std::string_view section, platform::TMemIniFile* ini) {
  if (!ini) return;
  try {
    ini->EraseSection(section);
    ini->UpdateFile();
  } catch (const platform::Exception&) {
  }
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
