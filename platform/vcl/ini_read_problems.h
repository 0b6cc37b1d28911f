// What the settings-file reader (TMemIniFile) made of a hand-edited file, for telling the
// operator: the lines that do not parse as written, and the numbers and flags that do not read.
//
// Lines: a section line without its "]" (and without "=") is read as that section, so the keys
// under it do not land in the section above; a line without "=", a key above every section and
// a repeated key (the first wins) are skipped, and are gone once the file is saved.
// Values: TMemIniFile's ReadInteger, ReadInt64, ReadBool and ReadFloat give the caller's default
// for a present, non-empty value that is not a number, and tell the reporter, when one is set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

struct IniReadProblem {
  int Line = 0;         // 1-based
  std::string Text;     // the line as written
  std::string Outcome;  // what the reader made of it, e.g. "skipped: ..."
};

// The lines of a settings text that TMemIniFile does not read as written, in file order.
std::vector<IniReadProblem> IniReadProblems(std::string_view text);

// The line (1-based) holding the key of the section as TMemIniFile reads the text; 0 for none.
int IniKeyLine(std::string_view text, std::string_view section, std::string_view key);

// True when TMemIniFile reads at least one key from the text; false for an empty text and one
// of section lines, blank lines and comments only (a settings file that lost its content).
bool IniTextHoldsKeys(std::string_view text);

// Told of a value that did not read: the file, its line (0 when it is not in the file), the
// section, the key, the value and the default used instead. Process-wide; set once at start.
using IniValueProblemReporter = void (*)(const std::string& file, int line,
                                         std::string_view section, std::string_view key,
                                         std::string_view value, const std::string& usedInstead);
void SetIniValueProblemReporter(IniValueProblemReporter reporter);

}  // namespace zv::platform
