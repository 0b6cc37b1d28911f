/*
 * Wraps the POSIX file calls in small functions that keep no state between calls and report
 * failure through their results. The two writers, CopyFileIfMissing and WriteFileAtomic, share
 * WriteAll and remove what they created when a later step fails. GetLastWriteTime and ListFolder
 * share LocalTimeOf, so their times are comparable. GetProgramFolder builds on GetExecutablePath
 * when the environment names no folder.
 */
#include "platform/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace zv::platform {

namespace {

TDateTime LocalTimeOf(const timespec& ts) {
  std::tm tm{};
  // The division is done on integers, so anything below a millisecond is cut off: 250,999,999 ns
  // adds 250 / kMSecsPerDay of a day.
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  return TmToDateTime(tm) + static_cast<double>(ts.tv_nsec / 1000000) / kMSecsPerDay;
}

bool WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so each pass continues at `done`; a signal that
    // interrupts it before any byte is written only causes a retry.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string prefix;
  size_t p = 0;
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; the last one comes from taking the
  // end of the string as a slash.
  while (p <= path.size()) {
    size_t slash = path.find('/', p);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    p = slash + 1;
    if (prefix.empty()) continue;  // the leading "/" of an absolute path
    // EEXIST also comes back when a plain file has that name, which is why the final
    // DirectoryExists decides the result.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return DirectoryExists(path);
}

bool DeleteFile(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link to a folder can be deleted and its target
  // stays.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool RemoveDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFileIfMissing(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // O_EXCL makes the test for an existing target and its creation one step, so a file that another
  // process creates meanwhile is not overwritten.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  // A partial copy left here would make the next call fail as if the target were already in place.
  // The target is this call's own, since O_EXCL created it.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool GetLastWriteTime(const std::string& path, TDateTime& lastWrite) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  lastWrite = LocalTimeOf(st.st_mtim);
  return true;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st{};
  // Folders and other non-regular files give -1 as well; an empty file gives 0.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool ReadFileToString(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A failed open leaves the caller's string as it was; after a read error it holds the part read
  // so far.
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode, bool durable) {
  // The temporary file lies in the target's folder because rename cannot move a file to another
  // file system.
  std::string temp = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, hence the fchmod, which the umask does not affect.
  // The chain stops at the first failing step, so errno still belongs to that step when it is
  // saved below.
  bool ok = ::fchmod(fd, mode & 07777) == 0 && WriteAll(fd, content) && (!durable || ::fsync(fd) == 0);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // unlink may change errno, so the saved cause is put back after it.
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.Name = name;
    entry.IsHidden = name[0] == '.';
    struct stat st{};
    // Flag 0 follows links: a link to a folder is listed as a folder, with the target's size and
    // time.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) {
      entry.IsDirectory = S_ISDIR(st.st_mode);
      entry.IsReadOnly = (st.st_mode & S_IWUSR) == 0;
      entry.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
      entry.LastWriteTime = LocalTimeOf(st.st_mtim);
    } else {
      // Reached for a dangling link, for example; the entry is still listed, with size and time
      // left at 0.
      entry.IsDirectory = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

std::string JoinFilePath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  // "/a/" and "/b" give "/a/b". An empty folder still gets the slash, so "" and "x" give "/x".
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

std::string GetExecutablePath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink does not terminate the text, so the length has to come from its result.
  return std::string(buffer, static_cast<size_t>(n));
}

std::string GetProgramFolder() {
  std::string folder;
  const char* home = std::getenv("ZV_HOME");
  if (home != nullptr && home[0] != '\0') {
    folder = home;
  } else {
    folder = GetExecutablePath();
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  }
  // A program directly in "/" leaves an empty folder here, which becomes "/"; an unknown
  // executable path ends as "./".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace zv::platform
