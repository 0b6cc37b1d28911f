// AuthUserList: the users a check of credentials is made against, each kept as one entry
// "name*password" with the password in clear (names compared without regard to case, the first
// entry of a name wins), with the administration's operations on them: add, remove, change a
// password, the name list, export and import as comma text, and the stored form of the settings
// file (name "*" byte-inverted password). A URL rule of a site and a content proxy each hold one.
//
// Names holding "*" or a control character, and passwords whose stored form would not fit one
// settings line, are refused by every operation that takes them, so what is stored always reads
// back as it was given.
//
// Threads: any. Locks: FLock, a leaf held for one operation; the import parses outside it.
#pragma once

#include <string>
#include <vector>

#include "platform/vcl/critical_section.h"

namespace zv {

class AuthUserList {
 public:
  // A name the stored form "name*password" can hold and give back.
  static bool IsStorableUserName(const std::string& name);
  // A password whose byte-inverted stored form fits one settings line.
  static bool IsStorablePassword(const std::string& password);

  bool HasUser(const std::string& name);
  // False for an existing name, and for a name or password the stored form cannot hold.
  bool AddUser(const std::string& name, const std::string& password);
  bool RemoveUser(const std::string& name);
  // Replaces the first entry of that name by the name as given and the new password.
  bool SetUserPassword(const std::string& name, const std::string& password);
  // The first entry of that name has exactly that password.
  bool CheckUserPassword(const std::string& name, const std::string& password);
  // The password of the first entry of that name, or empty text.
  std::string GetUserPassword(const std::string& name);
  // Comma text of the names, in list order.
  std::string GetUserList();
  // Comma text of "name password" items, in list order.
  std::string ExportUserData();
  // Replaces every user by the items of the comma text ("name password" each); false, with the
  // line named in `message`, when an item has no blank, a name holds "-", "*", "." or "/" or a
  // control character, or a password cannot be stored: the users are then unchanged.
  bool ImportUserData(const std::string& commaText, std::string& message);
  // The settings file's form and back.
  std::string GetStoredUserData();
  void SetStoredUserData(const std::string& commaText);

 private:
  int FindUser(const std::string& name) const;  // under FLock

  platform::TCriticalSection FLock;
  std::vector<std::string> FUsers;  // guarded by FLock: "name*password"
};

}  // namespace zv
