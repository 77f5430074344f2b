#include "posix/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/Common.h"
#include "base/Scoped.h"

namespace zkr {

namespace {

bool Fail(ReplaceFailure& failure, ReplaceFailure::Step step, int error,
          const std::string& path) {
  failure.step = step;
  failure.error = error != 0 ? error : EIO;
  failure.path = path;
  return false;
}

}  // namespace

mode_t PlainFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool ReplaceFileAtomically(const std::string& fileName, const std::string& text,
                           mode_t mode, DirectorySync sync, ReplaceFailure& failure,
                           const std::string& tempPrefix) {
  failure = ReplaceFailure();
  std::string pattern = (tempPrefix.empty() ? fileName : tempPrefix) + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ScopedFd fd(mkostemp(buffer.data(), O_CLOEXEC));
  const std::string tempName = buffer.data();
  if (!fd.IsOpen()) return Fail(failure, ReplaceFailure::CreateTemp, errno, tempName);
  errno = 0;
  if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), text) || fsync(fd.Get()) != 0 ||
      fd.Close() != 0) {
    const int error = errno;
    unlink(tempName.c_str());
    return Fail(failure, ReplaceFailure::WriteTemp, error, tempName);
  }
  if (rename(tempName.c_str(), fileName.c_str()) != 0) {
    const int error = errno;
    unlink(tempName.c_str());
    return Fail(failure, ReplaceFailure::Rename, error, fileName);
  }
  if (sync == DirectorySync_None) return true;
  const std::string dir = Path::GetDirectoryName(fileName);
  ScopedFd dirFd(
      open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.IsOpen() && fsync(dirFd.Get()) == 0) return true;
  if (sync == DirectorySync_BestEffort) return true;
  return Fail(failure, ReplaceFailure::SyncDirectory, errno, dir);
}

}  // namespace zkr
