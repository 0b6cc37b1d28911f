// The in-memory settings file: the whole file is read when the object is made, reads and writes
// work on the copy, UpdateFile writes the whole copy back.
//
// Format: "[Section]" lines, then "key=value" lines (split at the first "="). Section and key
// names compare without regard to case (ASCII); the file's order of sections and keys is kept and
// new ones are appended. Values are byte-transparent except CR, LF and NUL, which one line cannot
// hold: writing such a value is refused with EIniFileException and nothing is changed. Lines
// starting with ";" and lines without "=" are skipped on reading; a UTF-8 byte order mark at the
// start of the file is skipped.
//
// Not thread-safe: every settings file of the engine is used under the settings-file lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::platform {

class TMemIniFile {
 public:
  // Reads the file; a missing file reads as empty. Throws EIniFileException when the file exists
  // but cannot be read.
  explicit TMemIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }
  // True when the text read looks like something other than a settings file: it holds a NUL
  // byte, or more of its lines are neither sections, keys nor comments than are (random bytes, a
  // binary file). A hand-edited file with a stray line is not damaged.
  bool Damaged() const { return FDamaged; }

  // --- Reads (the default when the section or key is missing) ------------------------------------
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // A value that is not a 32-bit integer (StrToIntDef rules) gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
  // A number: non-zero is true; any other text gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
  double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;

  // --- Writes (create the section and key when missing) --------------------------------------
  // Throws EIniFileException for a value holding CR, LF or NUL, a key that is empty, holds "=",
  // CR, LF or NUL, starts with "[" or ";" or has blanks at either end, or a section name holding
  // CR, LF or NUL or with blanks at either end (names are trimmed when the file is read).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteInt64(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"
  void WriteFloat(std::string_view section, std::string_view key, double value);
  // True when a value can be written (no CR, LF or NUL).
  static bool IsStorableValue(std::string_view value);

  // --- Structure ------------------------------------------------------------------------------
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  // Key names of a section in file order (empty when the section is missing).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Section names in file order.
  std::vector<std::string> ReadSections() const;
  // "key=value" entries of a section in file order.
  std::vector<std::string> ReadSectionValues(std::string_view section) const;
  void Clear();

  // The whole file text as UpdateFile writes it (lines end in CR LF).
  std::string GetText() const;
  // Replaces the content by parsing a file text.
  void SetText(std::string_view text);

  // Writes the whole copy to FileName: a temporary file in the same folder, created 0600, is
  // written and flushed, given the old file's mode less the bits of `clearMode` (0600 stays for
  // a new file) and renamed over the old file, so a crash leaves either the old or the new file,
  // plus at most a 0600 temporary (FileName + kTemporaryInfix + six characters). Returns the old
  // file's permission bits, or -1 when there was no file. Throws EIniFileException when the file
  // cannot be written (the old file is unchanged, the temporary removed).
  int UpdateFile(unsigned clearMode = 0) const;
  static constexpr std::string_view kTemporaryInfix = ".tmp.";
  // True when `name` (a bare file name) is a temporary UpdateFile makes for `fileName`.
  static bool IsTemporaryName(std::string_view name, std::string_view fileName);

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::unordered_map<std::string, size_t> index;  // folded key -> position in values
    void Reindex();
  };
  std::string FFileName;
  bool FDamaged = false;
  std::vector<Section> FSections;
  std::unordered_map<std::string, size_t> FSectionIndex;  // folded name -> position

  const Section* FindSection(std::string_view name) const;
  Section* FindSection(std::string_view name);
  Section& AddSection(std::string_view name);
  const std::string* FindValue(std::string_view section, std::string_view key) const;
  void ReindexSections();
};

}  // namespace zv::platform
