/*
 * Edits URL and file paths as plain text, and lists, compares and deletes what they name on disk.
 * The slash helpers change the caller's string in place by at most one character, so the other
 * functions apply them without testing first. Joining paths, finding the program folder and
 * reading a folder's entries are handed to shared or platform calls, and the results are shaped
 * here.
 */
#include "engine/core/path_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/files.h"

namespace zv {

void EnsureLeadingSlash(std::string& path) {
  if (path.empty() || path.front() != '/') path.insert(0, "/");
}

void RemoveLeadingSlash(std::string& path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
}

void EnsureTrailingSlash(std::string& path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
}

void RemoveTrailingSlash(std::string& path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
}

std::string ExtractURLParentPath(std::string_view path) {
  std::string p(path);
  RemoveTrailingSlash(p);
  const size_t slash = p.rfind('/');
  // The root "/" is already cut to "" here, so it comes back empty, just as "/a" does.
  if (slash == std::string::npos) return p;
  return p.substr(0, slash);
}

std::string StripQuery(bool strip, std::string_view url) {
  if (strip) {
    const size_t q = url.find('?');
    if (q != std::string_view::npos) return std::string(url.substr(0, q));
  }
  return std::string(url);
}

// File paths use "/" as URL paths do, so the two families share one implementation.
void EnsureTrailingBackslash(std::string& path) {
  EnsureTrailingSlash(path);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  return JoinURLPath(folder, name);
}

std::string ExtractFolderPath(std::string_view path) {
  std::string p(path);
  // The length decides before any "/" is looked for: "/a" becomes "/a/", while "/ab" goes on to
  // the search and gives "/".
  if (p.size() < 3) {
    EnsureTrailingBackslash(p);
    return p;
  }
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  return p.substr(0, slash + 1);
}

std::string GetProgramFolder() {
  std::string folder = platform::GetProgramFolder();
  EnsureTrailingBackslash(folder);
  // A folder named through "/./" keeps one "/" only.
  if (folder.size() > 3 && folder.compare(folder.size() - 3, 3, "/./") == 0)
    folder.resize(folder.size() - 2);
  return folder;
}

std::string ResolveProgramPath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  // Plain concatenation works because GetProgramFolder ends its result with "/".
  return GetProgramFolder() + path;
}

bool NameOneFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist, so a file not yet created can be
  // compared too.
  const std::filesystem::path first = std::filesystem::weakly_canonical(a, error);
  if (error) return a == b;
  const std::filesystem::path second = std::filesystem::weakly_canonical(b, error);
  if (error) return a == b;
  if (first == second) return true;
  // Hard links keep different canonical paths, so the files themselves are compared. An inode
  // number is unique only within one file system, hence the device check beside it.
  struct stat one{}, other{};
  return ::stat(a.c_str(), &one) == 0 && ::stat(b.c_str(), &other) == 0 &&
         one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string GetFileExtension(std::string_view fileName) {
  return std::string(FileExtensionOf(fileName));
}

// The result points into the caller's text and must not outlive it; GetFileExtension returns a
// copy instead.
std::string_view FileExtensionOf(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return {};
  return fileName.substr(dot + 1);
}

void ListFolderEntries(const std::string& folder, std::vector<std::string>& folders,
                       std::vector<std::string>& files, bool& found, bool includeFiles) {
  found = true;
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, entries)) {
    found = false;
    return;
  }
  for (const auto& entry : entries) {
    // Following "." or ".." would lead a recursive caller back into the same folder or up out of
    // it.
    if (entry.Name == "." || entry.Name == "..") continue;
    if (entry.IsDirectory)
      folders.push_back(JoinPath(folder, entry.Name));
    else if (includeFiles)
      files.push_back(JoinPath(folder, entry.Name));
  }
}

bool DeleteFolderRecursive(const std::string& folder) {
  std::string base = folder;
  EnsureTrailingBackslash(base);
  std::vector<platform::FolderEntry> entries;
  bool ok = platform::ListFolder(base, entries);
  for (const auto& entry : entries) {
    if (!ok) break;
    if (entry.Name == "." || entry.Name == "..") continue;
    const std::string path = base + entry.Name;
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR and is unlinked, leaving
    // the folder it points to intact.
    if (::lstat(path.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = DeleteFolderRecursive(path);
    } else {
      ok = ::unlink(path.c_str()) == 0;
    }
  }
  std::string self = base;
  if (self.size() > 1) self.pop_back();
  // Tried even after a failure: rmdir refuses a folder that still has entries, and the earlier
  // failure still makes the result false.
  const bool removed = ::rmdir(self.c_str()) == 0;
  return ok && removed;
}

}  // namespace zv
