#include "log/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Scoped.h"
#include "posix/Signals.h"

namespace zkr {

namespace {

[[noreturn]] void ThrowCantOpen(const std::string& filename, const std::string& reason) {
  throw DriverException("Can't open file '" + filename + "' - " + reason, 50);
}

}  // namespace

LogFile::LogFile(const std::string& filename, bool exclusive)
    : log(nullptr), filename(filename) {
  if (filename.empty()) THROW_INTERNAL_ERROR();
  // A log that another run removed, empty, just before letting go of it, or
  // that a rotation replaced, is opened anew; a name that never stays on the
  // file opened is not a log this run can share. A signal ends the wait: the
  // run ahead may take as long as its file.
  int fd = -1;
  if (exclusive) {
    LockedFile file = LockOwnFile(filename, O_WRONLY | O_APPEND, LockWait_UntilHad);
    switch (file.outcome) {
      case LockedFile::Locked:
        fd = file.fd;
        break;
      case LockedFile::OpenFailed:
        ThrowCantOpen(filename, file.open.Reason());
      case LockedFile::NameMoved:
        ThrowCantOpen(filename,
                      Format("Another file took its name on each of %d attempts",
                             exclusiveOpenAttempts));
      case LockedFile::LockFailed:
      case LockedFile::HeldByAnother:
        ThrowCantOpen(filename, Trim(strerror(file.error)));
    }
  } else {
    OwnFile file = OpenOwnFile(filename, O_WRONLY | O_APPEND);
    if (file.fd < 0) ThrowCantOpen(filename, file.Reason());
    fd = file.fd;
  }
  ScopedFd owner(fd);
  log = fdopen(fd, "a");
  if (log == nullptr) ThrowCantOpen(filename, Trim(strerror(errno)));
  owner.Release();
  fseeko(log, 0, SEEK_END);
}

LogFile::~LogFile() {
  off_t position = ftello(log);
  // A log left empty does not stay behind. It goes while its lock is still
  // held, so a run waiting for the lock finds the name gone and starts anew;
  // a log put in its place meanwhile (by a rotation) is not ours to remove.
  if (position == 0 && NamesOpenFile(fileno(log), filename)) DeleteFile(filename);
  fclose(log);
}

void LogFile::StartFragment() {
  fflush(log);
  fragments.push_back(INT64(ftello(log)));
}

void LogFile::EndFragment(bool saveFragment) {
  if (fragments.empty()) return;
  INT64 start = fragments.back();
  fragments.pop_back();
  if (saveFragment || start < 0) return;
  // Every line is flushed when written, so the file's length is all there is
  // to cut; failures are ignored, a log never stops the run.
  fflush(log);
  if (ftruncate(fileno(log), off_t(start)) == 0) fseeko(log, off_t(start), SEEK_SET);
}

void LogFile::AddMessage(const std::string& message, bool addTime) {
  if (addTime) fprintf(log, "%s  ", GetCurTime().c_str());
  fprintf(log, "%s\n", message.c_str());
  fflush(log);
}

void LogFile::AddFile(const std::string& filename) {
  if (filename.empty()) THROW_INTERNAL_ERROR();
  // Opened without waiting: a FIFO would wait for a writer that never comes
  // again. Only a regular file can be read a second time.
  ScopedFd fd(open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen())
    throw DriverException(GetSystemErrorMessage("Can't open file '" + filename + "'"),
                          50);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw DriverException("Can't copy file '" + filename + "' - Not a regular file", 50);
  ScopedFile file(fdopen(fd.Get(), "r"));
  if (file == nullptr)
    throw DriverException(GetSystemErrorMessage("Can't open file '" + filename + "'"),
                          50);
  fd.Release();
  // One line of the file is one log line, however long it is.
  std::string line;
  while (GetWholeLine(file.get(), line)) {
    if (Trim(line).empty()) continue;
    AddMessage("\t" + TrimRight(line), false);
  }
}

std::string LogFile::GetCurTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return Format("%02d.%02d.%04d %02d:%02d:%02d.%03d", now.wDay, now.wMonth, now.wYear,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

}  // namespace zkr
