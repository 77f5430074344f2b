// Preloaded into the driver by a test (LD_PRELOAD): records the order in
// which files reach the disk, and fails a rename on request.
//
// With ZKR_SHIM_TRACE=PATH every write to a regular file or a terminal,
// every fsync and fdatasync, and every rename is appended to PATH, one line
// each, paths made absolute with their directory resolved:
//   write PATH          (a run of writes to one file is one line)
//   write tty
//   fsync PATH          (fdatasync too; a directory's path for a directory)
//   rename FROM TO
// With ZKR_SHIM_FAIL_RENAME=NAME a rename onto a file named NAME fails with
// ENOSPC (a full disk at the moment the result is put in place).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

int traceFd = -2;  // -2: not opened yet; -1: no trace asked for
std::string lastLine;

void Trace(const std::string& line) {
  if (traceFd == -2) {
    const char* path = getenv("ZKR_SHIM_TRACE");
    traceFd = path != nullptr
                  ? int(syscall(SYS_openat, AT_FDCWD, path,
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
                  : -1;
  }
  if (traceFd < 0 || line == lastLine) return;
  lastLine = line;
  const std::string text = line + "\n";
  // Straight to the kernel: the trace's own writes are not traced.
  ssize_t ignored = syscall(SYS_write, traceFd, text.data(), text.size());
  (void)ignored;
}

std::string FdPath(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "?";
  target[n] = '\0';
  return target;
}

// The path with its directory resolved: the name itself may not exist yet.
std::string Resolved(int dirFd, const char* path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    std::string base = dirFd == AT_FDCWD ? "" : FdPath(dirFd);
    if (dirFd == AT_FDCWD) {
      char cwd[PATH_MAX];
      base = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?";
    }
    p = base + "/" + p;
  }
  const size_t slash = p.rfind('/');
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) != nullptr) dir = real;
  return (dir == "/" ? "" : dir) + "/" + p.substr(slash + 1);
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool FailsRename(const char* to) {
  const char* name = getenv("ZKR_SHIM_FAIL_RENAME");
  return name != nullptr && BaseName(to) == name;
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using WriteFunction = ssize_t (*)(int, const void*, size_t);
  static const WriteFunction realWrite = Real<WriteFunction>("write");
  const int saved = errno;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) Trace("write " + FdPath(fd));
    if (isatty(fd) == 1) Trace("write tty");
  }
  errno = saved;
  return realWrite(fd, data, size);
}

// fsync and fdatasync: traced alike, then done.
static int TracedSync(const char* name, int fd) {
  using SyncFunction = int (*)(int);
  const SyncFunction real = Real<SyncFunction>(name);
  const int saved = errno;
  Trace("fsync " + FdPath(fd));
  errno = saved;
  return real(fd);
}

extern "C" int fsync(int fd) { return TracedSync("fsync", fd); }

extern "C" int fdatasync(int fd) { return TracedSync("fdatasync", fd); }

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using RenameatFunction = int (*)(int, const char*, int, const char*);
  static const RenameatFunction realRenameat = Real<RenameatFunction>("renameat");
  const std::string line =
      "rename " + Resolved(fromDir, from) + " " + Resolved(toDir, to);
  if (FailsRename(to)) {
    Trace(line + " failed");
    errno = ENOSPC;
    return -1;
  }
  const int result = realRenameat(fromDir, from, toDir, to);
  const int saved = errno;
  Trace(result == 0 ? line : line + " failed");
  errno = saved;
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
