// URL-path and file-path functions of the common utility unit, and the two folder walks the
// cache uses. File paths use "/" as their separator (the functions keep their historic names).
//
// Stateless; callable from any thread. File-system functions report failure only through their
// results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/shared_utils.h"  // JoinURLPath, joined as the console joins it

namespace zv {

// ---- URL paths ("/") ----
// Empty becomes "/"; a path not starting with "/" gets one in front.
void EnsureLeadingSlash(std::string& path);
// Removes one leading "/".
void RemoveLeadingSlash(std::string& path);
// Empty becomes "/"; otherwise "/" is appended unless the path ends with one.
void EnsureTrailingSlash(std::string& path);
// Removes one trailing "/".
void RemoveTrailingSlash(std::string& path);
// "/a/b/c.htm" -> "/a/b", "/a/b/" -> "/a", "/a" -> "", "abc" -> "abc".
std::string ExtractURLParentPath(std::string_view path);
// With `strip` set, the URL before its first "?"; otherwise the URL unchanged.
std::string StripQuery(bool strip, std::string_view url);

// ---- File paths ("/") ----
// Empty becomes "/"; otherwise "/" is appended unless the path ends with one.
void EnsureTrailingBackslash(std::string& path);
// Exactly one "/" between folder and name: ("/dir", "/file.ini") -> "/dir/file.ini".
std::string JoinPath(std::string_view folder, std::string_view name);
// The text up to and including its last "/" (the whole text when it has none); a text shorter
// than 3 characters gets a "/" ensured at its end.
std::string ExtractFolderPath(std::string_view path);
// The program folder, ending in "/": $ZV_HOME when set, else the executable's folder.
std::string GetProgramFolder();
// A file path an administrator gave: a relative one is taken under the program folder; an empty
// or absolute one is returned unchanged.
std::string ResolveProgramPath(const std::string& path);
// Whether two file paths name one file: the same path once "." and ".." and the symbolic links
// of the part that exists are resolved, or one existing file under two names (a hard link).
bool NameOneFile(const std::string& a, const std::string& b);
// The text after the last "." without the dot; empty when there is none or it is last.
std::string GetFileExtension(std::string_view fileName);
// The same as a view into fileName.
std::string_view FileExtensionOf(std::string_view fileName);

// ---- Folders ----
// Sets `found` and adds every entry of `folder` (which ends with "/") as folder + name: folders
// to `folders`, other entries to `files` when `includeFiles` is set, in file-system order.
// `found` is false when the folder cannot be read.
void ListFolderEntries(const std::string& folder, std::vector<std::string>& folders,
                       std::vector<std::string>& files, bool& found, bool includeFiles);
// Deletes every file and sub-folder of `folder`, then the folder itself; stops at the first
// entry that cannot be deleted. A symbolic link is removed as a link, never followed. True
// only when everything was deleted.
bool DeleteFolderRecursive(const std::string& folder);

}  // namespace zv
