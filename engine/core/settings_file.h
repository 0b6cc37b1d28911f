// Settings-file access under the one process-wide settings-file lock, and the two wrappers
// through which the engine takes and releases its critical sections.
//
// Every settings read or write of the engine opens its file through an IniHold, which pairs
// OpenIniFile and CloseIniFile on every path, exceptions included:
//   IniHold ini(name);                // takes IniFileLock (blocks while another thread holds it)
//   if (!ini) return;                 // unreadable file or a store name that is a path
//   { LockHold hold(own); ... read or write keys ... UpdateIniFile(ini); }
//                                     // IniFileLock is released when `ini` leaves its scope
// A thread may hold several settings files open at once: the lock is re-entrant, each open adds
// one hold and each close removes one.
//
// Lock order (outermost first): IniFileLock, then an object's own critical sections. Code that
// must hold one of its own locks while it opens a settings file takes a hold of IniFileLock
// before that lock (SettingsFileHold), so the two are never taken in the other order.
//
// Lifetime: CreateSettingsFileGlobals makes IniFileLock and OpenIniFileList before any settings
// access (the protocol vocabulary's constructor calls it at service start);
// DestroySettingsFileGlobals frees every object still open without writing it and destroys
// both (its destructor, at shutdown).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vcl/critical_section.h"
#include "platform/vcl/mem_ini_file.h"

namespace zv {

// The process-wide settings-file lock; held from OpenIniFile to the matching CloseIniFile.
extern platform::TCriticalSection* IniFileLock;
// The settings-file objects open at the moment, in opening order. Guarded by IniFileLock.
extern std::vector<platform::TMemIniFile*>* OpenIniFileList;

// Creates IniFileLock and an empty OpenIniFileList (does nothing when they exist).
void CreateSettingsFileGlobals();
// Destroys IniFileLock, frees every settings file still open without writing it
// (FreeOpenIniFiles) and destroys OpenIniFileList. No settings function may run afterwards.
void DestroySettingsFileGlobals();

// "ZV.ini" for the store name "Default" (any letter case), else "ZV - " + name + ".ini".
std::string SettingsFileName(std::string_view storeName);
// The settings file's full path: the program folder joined with SettingsFileName.
std::string SettingsFilePath(std::string_view storeName);
// Why the store's settings file exists but cannot be loaded, as a sentence that starts with its
// path: it cannot be read ("... cannot be read (Permission denied)"), its last line has no line
// end (it may have been cut short while written), or it holds no settings at all (empty, or
// section lines only: it lost its content). Loading such a file would start its owner on
// defaults and the next save would write them over what the administrator had. Empty when the
// file loads or does not exist (a store without a file starts on its defaults).
std::string SettingsFileLoadProblem(std::string_view storeName);

// Marks (true) or clears the mark of a store whose settings file could not be read when its
// owner loaded: while marked, OpenIniFile opens nothing for it, so no save of any part of the
// store (its lists, its domains) writes what the owner never read over the file, even once the
// file reads again. The owner clears the mark when it loads from the file.
void SetStoreNotLoaded(std::string_view storeName, bool notLoaded);

// The settings file name (as SettingsFileName gives it, in the letter case of the store that
// marked it) of the store `storeName` names in any letter case, while it is marked not loaded;
// empty otherwise.
std::string NotLoadedSettingsFile(std::string_view storeName);

// Says a problem of a store's settings file on standard error, once per process: the file, the
// line of the section's key (when the file holds it) and `what`, which should say what the
// engine does instead.
void ReportSettingsProblem(std::string_view storeName, std::string_view section,
                           std::string_view key, const std::string& what);

// A stored whole number that its administration command takes only from `low` to `high`: a
// value outside is said once on standard error and `defaultValue` is used instead, so no GET
// answers a value its SET would refuse. Missing or not a number: as TMemIniFile::ReadInteger.
std::int32_t ReadIntegerWithin(const platform::TMemIniFile& ini, std::string_view section,
                               std::string_view key, std::int32_t defaultValue, std::int32_t low,
                               std::int32_t high);
std::int64_t ReadInt64Within(const platform::TMemIniFile& ini, std::string_view section,
                             std::string_view key, std::int64_t defaultValue, std::int64_t low,
                             std::int64_t high);
// As ReadIntegerWithin, but a value outside `low`..`high` is replaced by `outsideValue`, not by
// the default: for a setting whose default would open what a value the engine does not know
// keeps shut (an authentication type is read as one that asks for a login).
std::int32_t ReadIntegerWithin(const platform::TMemIniFile& ini, std::string_view section,
                               std::string_view key, std::int32_t defaultValue, std::int32_t low,
                               std::int32_t high, std::int32_t outsideValue);

// A stored "group*number" line (MIME types and their gzip level or verify period) whose number
// its command takes only empty or from `low` to `high` (in plain decimal digits where
// `digitsOnly` is set): another is said once on standard error and replaced, a number above
// `high` by `high`, one within by its decimal digits, any other text by `fallback`. Returns the
// line to use; a line without "*" is returned as it is.
std::string ReadGroupNumberWithin(const platform::TMemIniFile& ini, std::string_view section,
                                  std::string_view key, const std::string& line,
                                  std::int32_t fallback, std::int32_t low, std::int32_t high,
                                  bool digitsOnly);

// A stored listening address as the option commands take it: empty or a dotted IPv4 address.
// Any other text (a host name, "127.0.0.x") is said once on standard error and replaced: a
// name by the IPv4 address it resolves to now, anything else by "127.0.0.1" (no socket could
// listen there, and the loopback exposes nothing more), so no GET answers what its SET refuses.
std::string ReadListeningAddress(const platform::TMemIniFile& ini, std::string_view section,
                                 std::string_view key, std::string_view defaultValue);

// Settings files the engine found damaged at this start and kept aside (file names as
// SettingsFileName gives them). A proxy whose file was one of them starts with its listeners
// stopped: its defaults would listen on every address. Any thread; a leaf lock of its own.
void NoteSettingsFileKeptAside(std::string_view fileName);
// True once for a store whose settings file was kept aside at this start; the note is dropped.
bool TakeSettingsFileKeptAside(std::string_view storeName);

// Takes IniFileLock (keeps it held) and reads the store's settings file (a missing file reads
// as empty). Returns the object, owned by OpenIniFileList until CloseIniFile. When the file
// exists but cannot be read, the store is marked not loaded (SetStoreNotLoaded), or the store
// name holds "/" or NUL (a path, not a name), releases the lock again and returns nullptr.
platform::TMemIniFile* OpenIniFile(std::string_view storeName);
// Forgets and destroys an object from OpenIniFile without writing it and releases one hold of
// IniFileLock. A null object does nothing (its OpenIniFile already released the lock).
void CloseIniFile(platform::TMemIniFile* ini);
// Writes the object's whole contents to its file, which is left to its owner alone: a file
// whose group or other bits were set loses them (its owner's stay), and standard error says so.
// Throws platform::EIniFileException when the
// file cannot be written (callers swallow it inside their handler). The object of an open
// SettingsFileBatch is only marked changed: its Commit writes it.
void UpdateIniFile(platform::TMemIniFile* ini);
// Erases a section and writes the file at once (UpdateIniFile); every class-library error is
// swallowed.
void EraseIniSection(std::string_view section, platform::TMemIniFile* ini);
// Destroys every object still in OpenIniFileList, last first, without writing it.
void FreeOpenIniFiles();

// Enters a critical section (blocks until it is free or already held by this thread).
void AcquireLock(platform::TCriticalSection* lock);
// Leaves one hold of a critical section held by this thread.
void ReleaseLock(platform::TCriticalSection* lock);

// ---- Scope holders: each takes one hold and gives it back at the end of its scope, on every
// path, so an exception can never leave a lock held or a settings file open. ----

// One hold of a critical section (AcquireLock ... ReleaseLock).
class LockHold {
 public:
  explicit LockHold(platform::TCriticalSection* lock) : FLock(lock) { AcquireLock(FLock); }
  explicit LockHold(platform::TCriticalSection& lock) : LockHold(&lock) {}
  ~LockHold() { ReleaseLock(FLock); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  platform::TCriticalSection* FLock;
};

// A store's settings file, open (and IniFileLock held) for one scope. It reads as the object
// OpenIniFile returned: null when the file could not be opened.
class IniHold {
 public:
  explicit IniHold(std::string_view storeName) : FIni(OpenIniFile(storeName)) {}
  ~IniHold() { Close(); }
  IniHold(const IniHold&) = delete;
  IniHold& operator=(const IniHold&) = delete;

  // Closes the file before the scope ends; the holder then reads as null.
  void Close() {
    CloseIniFile(FIni);
    FIni = nullptr;
  }

  operator platform::TMemIniFile*() const { return FIni; }
  platform::TMemIniFile* operator->() const { return FIni; }
  platform::TMemIniFile& operator*() const { return *FIni; }
  platform::TMemIniFile* get() const { return FIni; }

 private:
  platform::TMemIniFile* FIni;
};

// A hold of IniFileLock without opening a file: taken before an object's own lock when steps
// made while that lock is held open settings files, so the lock order stays IniFileLock first.
// Does nothing before CreateSettingsFileGlobals.
class SettingsFileHold {
 public:
  SettingsFileHold() : FLock(IniFileLock) {
    if (FLock != nullptr) AcquireLock(FLock);
  }
  ~SettingsFileHold() {
    if (FLock != nullptr) ReleaseLock(FLock);
  }
  SettingsFileHold(const SettingsFileHold&) = delete;
  SettingsFileHold& operator=(const SettingsFileHold&) = delete;

 private:
  platform::TCriticalSection* FLock;
};

// One write of a store's settings file for a save made of many parts. While a batch is open,
// every IniHold of the same file gets the batch's object (the file is read once), UpdateIniFile
// and EraseIniSection on it only keep what was written for the batch, and Commit writes it once,
// by the same whole-file replacement as UpdateIniFile. Changes a part made and did not keep
// with UpdateIniFile (it stopped at an error) are dropped when its last hold closes, as an
// object of its own would have been. A batch opened while one of the same file is open joins
// it: its Commit leaves the write to the outer one. The batch holds IniFileLock from its start
// to its end, so it is the outermost lock of the code that opens it. What is not committed is
// dropped with the batch.
//   SettingsFileBatch batch(name);
//   ... each part saves through its own IniHold and UpdateIniFile ...
//   batch.Commit();  // throws platform::EIniFileException when the file cannot be written
class SettingsFileBatch {
 public:
  explicit SettingsFileBatch(std::string_view storeName);
  ~SettingsFileBatch();
  SettingsFileBatch(const SettingsFileBatch&) = delete;
  SettingsFileBatch& operator=(const SettingsFileBatch&) = delete;

  // Writes the file when a part changed it since the batch opened or last committed. Does
  // nothing in a joined batch or when the file could not be opened (every part's own open then
  // failed as well).
  void Commit();

 private:
  IniHold FFile;
  bool FOuter = false;  // this batch made the object (it did not join another)
};

// One hold of a thread list's own lock (LockList ... UnlockList); List() is the locked list.
template <class ThreadList>
class ListHold {
 public:
  explicit ListHold(ThreadList& list) : FOwner(list), FList(list.LockList()) {}
  ~ListHold() { FOwner.UnlockList(); }
  ListHold(const ListHold&) = delete;
  ListHold& operator=(const ListHold&) = delete;

  decltype(auto) List() { return (FList); }

 private:
  ThreadList& FOwner;
  decltype(std::declval<ThreadList&>().LockList()) FList;
};

}  // namespace zv
