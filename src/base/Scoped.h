// Owners of the two kinds of open file that driver, emulator and tests hold:
// a stdio stream and a descriptor, each closed when its owner goes out of
// scope. Closing keeps errno, so an error text taken after a failed step
// still names that failure.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace zkr {

struct FileCloser {
  void operator()(FILE* file) const {
    int saved = errno;
    fclose(file);
    errno = saved;
  }
};

// A stdio stream, closed at the end of its scope: ScopedFile f(fopen(...)).
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

// A descriptor, closed at the end of its scope unless released.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Hands the descriptor over; the owner no longer closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; close's own result (0 when there was nothing to close).
  int Close() {
    int result = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace zkr
