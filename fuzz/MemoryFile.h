// The fuzzer's bytes as a file that lives in memory only: a memfd, named by
// a /proc path that the code under test opens like any other file. Nothing
// is left behind on disk, whatever the run or how it ends.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("zkr_fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) abort();  // no input could reach the code: a broken target
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Makes the file hold exactly `size` bytes of `data`; returns its path.
  const std::string& Hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 ||
        (size > 0 && pwrite(fd_, data, size, 0) != ssize_t(size)))
      abort();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};
