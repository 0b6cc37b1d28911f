// The process-wide set-up the engine needs before anything reads a setting, owned by the
// service from its start to its end: the "C" number format (settings files and protocol values
// write "1.5" whatever the locale), the settings-file lock and open-file list, and a program
// folder cleared of what an earlier run may have left behind:
// - temporaries of a settings save that was killed ("ZV.ini.tmp.XXXXXX", mode 0600), removed;
// - a damaged settings file (random bytes, NULs: TMemIniFile::Damaged), renamed aside with a
//   time stamp ("ZV.ini.damaged-20260131-235959") and reported before anything can overwrite it,
//   so the engine starts on defaults and the operator keeps the old file.
//
// Service thread only; the settings-file lock does not exist before the constructor nor after
// the destructor.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class EngineStartup {
 public:
  // Sets the number format, creates the settings-file lock and open-file list, then clears
  // `programFolder` as above (the engine's program folder when empty).
  explicit EngineStartup(std::string programFolder = {});
  // Frees every settings file still open (unwritten) and the settings-file lock.
  ~EngineStartup();
  EngineStartup(const EngineStartup&) = delete;
  EngineStartup& operator=(const EngineStartup&) = delete;
};

// True for the names of the engine's settings files: "ZV.ini" and "ZV - <store>.ini".
bool IsEngineSettingsFileName(std::string_view name);
// Removes the save temporaries of the engine's settings files in `folder`; returns their names.
std::vector<std::string> RemoveStaleSettingsTemporaries(const std::string& folder);
// Renames every damaged settings file of `folder` to "<name>.damaged-<local time stamp of
// `now`>" (a "-2", "-3" ... suffix when that name exists) and reports each; returns the new
// names.
std::vector<std::string> KeepDamagedSettingsAside(const std::string& folder, std::time_t now);

}  // namespace zv
