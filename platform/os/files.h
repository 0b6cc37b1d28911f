// Files and folders. Paths use "/". Every operation reports failure by its result and never
// throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/date_time.h"

namespace zv::platform {

bool FileExists(const std::string& path);       // a regular file (or a link to one)
bool DirectoryExists(const std::string& path);  // a directory (or a link to one)
// Creates the folder and every missing parent; true when the folder exists afterwards.
bool ForceDirectories(const std::string& path);
bool DeleteFile(const std::string& path);  // files only
bool RemoveDir(const std::string& path);   // empty folders only
// Renames, replacing an existing target file.
bool RenameFile(const std::string& from, const std::string& to);
// Copies `from` to `to` unless `to` already exists (then false and `to` is untouched). The copy
// gets the source's permission bits.
bool CopyFileIfMissing(const std::string& from, const std::string& to);
// Last-write time as a local TDateTime; false when the path does not exist.
bool GetLastWriteTime(const std::string& path, TDateTime& lastWrite);
// Size in bytes, -1 when the file does not exist.
int64_t GetFileSize(const std::string& path);

// Whole-file reads and writes. WriteFileAtomic writes a temporary file beside the target,
// flushes it to the disk (unless `durable` is false: then a crash of the process still leaves
// the old or the new content, a power failure may not) and renames it over the target, so
// readers see the old or the new content only; a new file gets `mode` (the target's existing
// mode is not kept). errno tells why it failed.
bool ReadFileToString(const std::string& path, std::string& content);
bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0600,
                     bool durable = true);

// One entry of a folder listing.
struct FolderEntry {
  std::string Name;  // the entry's name, without the folder
  bool IsDirectory = false;
  bool IsHidden = false;  // the name begins with "."
  bool IsReadOnly = false;  // the owner may not write it
  int64_t Size = 0;
  TDateTime LastWriteTime = 0;  // local time
};
// Lists a folder ("." and ".." left out) in the order the file system returns the entries.
// False when the folder cannot be read (the list is then empty).
bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// Joins with exactly one "/" between folder and name.
std::string JoinFilePath(std::string_view folder, std::string_view name);
// Path of the running executable ("/proc/self/exe"), "" when unknown.
std::string GetExecutablePath();
// The program folder, ending in "/": $ZV_HOME when set and not empty, else the executable's
// folder. Settings files, GeoIP.dat, logs and certificates live here.
std::string GetProgramFolder();

}  // namespace zv::platform
