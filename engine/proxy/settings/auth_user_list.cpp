/*
 * Keeps a list of credentials in memory as "name*password" entries and answers lookups, changes
 * and bulk transfers on it. The operations on single users find their entry through FindUser while
 * holding FLock, so the index it returns stays valid until they finish. Bulk loads parse into a
 * local list first and then swap it in whole. Two text forms leave the list: the export, with
 * passwords in clear, and the stored form, with passwords inverted.
 */
#include "engine/proxy/settings/auth_user_list.h"

#include <algorithm>
#include <mutex>

#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/shared_utils.h"

namespace zv {

namespace {

// Name of an entry "name*password": the text before the first "*" (the whole entry without).
std::string UserNameOf(const std::string& entry) {
  // Splitting at the first star lets a password hold stars of its own: "ann*a*b" is the name "ann"
  // with the password "a*b". Names must therefore never contain one.
  const size_t star = entry.find('*');
  return star == std::string::npos ? entry : entry.substr(0, star);
}

// Password of an entry: everything after the first "*" (the whole entry without).
std::string UserPasswordOf(const std::string& entry) {
  const size_t star = entry.find('*');
  return star == std::string::npos ? entry : entry.substr(star + 1);
}

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // count as control characters, refusing names with accented letters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

bool AuthUserList::IsStorableUserName(const std::string& name) {
  return name.find('*') == std::string::npos && !HasControlCharacter(name);
}

// The bytes 0xF2, 0xF5 and 0xFF would invert into LF, CR and NUL.
bool AuthUserList::IsStorablePassword(const std::string& password) {
  return std::none_of(password.begin(), password.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0xF2 || b == 0xF5 || b == 0xFF;
  });
}

// Walks the list in order and returns the first match, or -1. A bulk load does not look for
// repeated names, so the order decides which of two equal names answers.
int AuthUserList::FindUser(const std::string& name) const {
  for (size_t i = 0; i < FUsers.size(); ++i) {
    if (platform::SameText(UserNameOf(FUsers[i]), name)) return static_cast<int>(i);
  }
  return -1;
}

bool AuthUserList::HasUser(const std::string& name) {
  std::lock_guard hold(FLock);
  return FindUser(name) >= 0;
}

bool AuthUserList::AddUser(const std::string& name, const std::string& password) {
  if (!IsStorableUserName(name) || !IsStorablePassword(password)) return false;
  std::lock_guard hold(FLock);
  // Lookup and append share one hold of the lock; otherwise two threads could both find the name
  // free and add it twice.
  if (FindUser(name) >= 0) return false;
  FUsers.push_back(name + "*" + password);
  return true;
}

bool AuthUserList::RemoveUser(const std::string& name) {
  std::lock_guard hold(FLock);
  const int index = FindUser(name);
  if (index < 0) return false;
  FUsers.erase(FUsers.begin() + index);
  return true;
}

bool AuthUserList::SetUserPassword(const std::string& name, const std::string& password) {
  if (!IsStorableUserName(name) || !IsStorablePassword(password)) return false;
  std::lock_guard hold(FLock);
  const int index = FindUser(name);
  if (index < 0) return false;
  // The name is rewritten too, so its letter case can change: setting a password for "Ann" turns
  // the entry "ann*old" into "Ann*new".
  FUsers[static_cast<size_t>(index)] = name + "*" + password;
  return true;
}

bool AuthUserList::CheckUserPassword(const std::string& name, const std::string& password) {
  std::lock_guard hold(FLock);
  const int index = FindUser(name);
  // The password comparison is exact, letter case included, although the name's is not. An unknown
  // name fails here even with an empty password.
  return index >= 0 && UserPasswordOf(FUsers[static_cast<size_t>(index)]) == password;
}

std::string AuthUserList::GetUserPassword(const std::string& name) {
  std::lock_guard hold(FLock);
  const int index = FindUser(name);
  // Empty text stands both for an unknown user and for an empty password; HasUser tells them
  // apart.
  return index < 0 ? std::string() : UserPasswordOf(FUsers[static_cast<size_t>(index)]);
}

std::string AuthUserList::GetUserList() {
  std::lock_guard hold(FLock);
  std::vector<std::string> names;
  names.reserve(FUsers.size());
  for (const std::string& entry : FUsers) names.push_back(UserNameOf(entry));
  return platform::CommaTextOf(names);
}

std::string AuthUserList::ExportUserData() {
  std::lock_guard hold(FLock);
  std::vector<std::string> items;
  items.reserve(FUsers.size());
  for (const std::string& entry : FUsers)
    items.push_back(UserNameOf(entry) + " " + UserPasswordOf(entry));
  return platform::CommaTextOf(items);
}

bool AuthUserList::ImportUserData(const std::string& commaText, std::string& message) {
  std::vector<std::string> users;
  const std::vector<std::string> items = platform::ParseCommaText(commaText);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    // A line without a blank has no password: it is refused, never given its name as password.
    const size_t blank = item.find(' ');
    const std::string name = item.substr(0, blank);
    // Only the first blank separates, so the item "ann my pass" gives the name "ann" and the
    // password "my pass".
    const std::string password = blank == std::string::npos ? std::string() : item.substr(blank + 1);
    if (blank == std::string::npos || name.find_first_of("-*./") != std::string::npos ||
        HasControlCharacter(name) || !IsStorablePassword(password)) {
      // Items are counted from 1 in the message. Returning here drops the local list, and FUsers
      // has not been touched yet.
      message = "Username cannot include \"-*/. (space)\". Error in line: " + std::to_string(i + 1);
      return false;
    }
    users.push_back(name + "*" + password);
  }
  std::lock_guard hold(FLock);
  // The old entries move into `users`, which is declared before the lock holder and so is freed
  // after the lock is released.
  FUsers.swap(users);
  return true;
}

std::string AuthUserList::GetStoredUserData() {
  std::lock_guard hold(FLock);
  std::vector<std::string> items;
  items.reserve(FUsers.size());
  for (const std::string& entry : FUsers) {
    // An inverted password may itself contain a star (0xD5 becomes 0x2A); reading back still works
    // because the split is at the first one.
    items.push_back(UserNameOf(entry) + "*" + InvertTextBytes(UserPasswordOf(entry)));
  }
  return platform::CommaTextOf(items);
}

void AuthUserList::SetStoredUserData(const std::string& commaText) {
  std::vector<std::string> users;
  for (const std::string& item : platform::ParseCommaText(commaText)) {
    // Inverting a second time restores the clear password, so this must use the same function as
    // GetStoredUserData.
    users.push_back(UserNameOf(item) + "*" + InvertTextBytes(UserPasswordOf(item)));
  }
  std::lock_guard hold(FLock);
  FUsers.swap(users);
}

}  // namespace zv
