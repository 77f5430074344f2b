#include "posix/LockedFile.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/Signals.h"

namespace zkr {

namespace {

// A starting instance looks at a lock for a moment (to see whether another
// holds it), so a lock refused at first is asked for again a few times.
bool LockBriefly(int fd) {
  constexpr int lockAttempts = 3;
  constexpr useconds_t lockRetryUs = 5000;
  for (int attempt = 1;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || attempt == lockAttempts) return false;
    usleep(lockRetryUs);
  }
}

bool LockUntilHad(int fd) {
  ThrowIfInterrupted();
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
    ThrowIfInterrupted();
  }
  return true;
}

bool Lock(int fd, LockWait wait) {
  switch (wait) {
    case LockWait_Try:
      return flock(fd, LOCK_EX | LOCK_NB) == 0;
    case LockWait_Briefly:
      return LockBriefly(fd);
    case LockWait_UntilHad:
      return LockUntilHad(fd);
  }
  return false;
}

}  // namespace

bool NamesOpenFile(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

LockedFile LockOwnFile(const std::string& path, int accessMode, LockWait wait) {
  LockedFile result;
  for (int round = 0; round < lockedFileRounds; ++round) {
    result.open = OpenOwnFile(path, accessMode);
    if (result.open.fd < 0) {
      result.outcome = LockedFile::OpenFailed;
      return result;
    }
    const int fd = result.open.fd;
    try {
      if (!Lock(fd, wait)) {
        result.error = errno;
        close(fd);
        result.outcome = result.error == EWOULDBLOCK ? LockedFile::HeldByAnother
                                                     : LockedFile::LockFailed;
        return result;
      }
    } catch (...) {
      close(fd);
      throw;
    }
    if (NamesOpenFile(fd, path)) {
      result.outcome = LockedFile::Locked;
      result.fd = fd;
      return result;
    }
    close(fd);
  }
  result.outcome = LockedFile::NameMoved;
  return result;
}

}  // namespace zkr
