/*
 * Prepares the process and its program folder before settings are read. The constructor sets the
 * number format, creates the settings-file globals, deletes leftover temporaries and then moves
 * damaged files aside; the destructor frees the globals. Both folder passes work on a list of
 * names taken beforehand and touch only names that IsEngineSettingsFileName accepts, so other
 * files in the folder are left alone.
 */
#include "engine/service/engine_startup.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// Collects the names before the callers unlink or link anything, so the folder does not change
// under readdir. A folder that cannot be opened gives an empty list.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Some file systems do not report a type; their entries come as DT_UNKNOWN and must be let
      // through, or nothing would be found there.
      if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

std::string TimeStamp(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

bool IsEngineSettingsFileName(std::string_view name) {
  if (name == "ZV.ini") return true;
  // Prefix and suffix take 5 + 4 = 9 characters, so more than 9 demands a store name of at least
  // one: "ZV - .ini" is refused.
  return name.size() > 9 && name.substr(0, 5) == "ZV - " && name.substr(name.size() - 4) == ".ini";
}

std::vector<std::string> RemoveStaleSettingsTemporaries(const std::string& folder) {
  std::vector<std::string> removed;
  for (const std::string& name : FolderNames(folder)) {
    // The last infix splits the name: what stands before it must be a settings file's name.
    const size_t at = name.rfind(platform::TMemIniFile::kTemporaryInfix);
    if (at == std::string::npos) continue;
    const std::string owner = name.substr(0, at);
    if (!IsEngineSettingsFileName(owner) || !platform::TMemIniFile::IsTemporaryName(name, owner)) {
      continue;
    }
    if (::unlink(JoinPath(folder, name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::vector<std::string> KeepDamagedSettingsAside(const std::string& folder, std::time_t now) {
  std::vector<std::string> keptAside;
  for (const std::string& name : FolderNames(folder)) {
    if (!IsEngineSettingsFileName(name)) continue;
    const std::string path = JoinPath(folder, name);
    try {
      if (!platform::TMemIniFile(path).Damaged()) continue;
    } catch (const platform::Exception&) {
      continue;  // unreadable as a file: its owner says so at start and saves nothing over it
    }
    const std::string base = name + ".damaged-" + TimeStamp(now);
    std::string aside = base;
    // link() never replaces an existing file, so an earlier copy kept aside stays.
    int error = 0;
    // The first round tries the plain name, later ones "-2" up to "-98". Only EEXIST leads to
    // another try; any other error would recur.
    for (int n = 2; n < 100; ++n) {
      if (::link(path.c_str(), JoinPath(folder, aside).c_str()) == 0) {
        error = 0;
        break;
      }
      error = errno;
      if (error != EEXIST) break;
      aside = base + "-" + std::to_string(n);
    }
    // The old name goes only after the link exists, so the content has a name at every moment.
    if (error == 0 && ::unlink(path.c_str()) != 0) error = errno;
    if (error != 0) {
      ShowErrorBox("Settings file " + path + " is damaged and could not be kept aside (" +
                       std::strerror(error) + "); it will be overwritten.",
                   false);
      continue;
    }
    // The proxies of the file keep their listeners stopped until an administrator starts them.
    NoteSettingsFileKeptAside(name);
    ShowErrorBox("Settings file " + path + " is damaged (not a settings file); kept aside as " +
                     aside + ", starting with default settings; the listeners it held stay "
                     "stopped until an administrator starts them.",
                 false);
    keptAside.push_back(aside);
  }
  return keptAside;
}

EngineStartup::EngineStartup(std::string programFolder) {
  std::setlocale(LC_NUMERIC, "C");
  CreateSettingsFileGlobals();
  if (programFolder.empty()) programFolder = GetProgramFolder();
  RemoveStaleSettingsTemporaries(programFolder);
  KeepDamagedSettingsAside(programFolder, std::time(nullptr));
}

EngineStartup::~EngineStartup() { DestroySettingsFileGlobals(); }

}  // namespace zv
