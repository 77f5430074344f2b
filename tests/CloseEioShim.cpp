// Preloaded into the driver by a test (LD_PRELOAD): close() of a terminal
// releases the descriptor as always and then reports EIO, as the kernel may
// when the line fails at that moment. Every other close is left alone.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" int close(int fd) {
  using CloseFunction = int (*)(int);
  static const CloseFunction realClose =
      reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
  int saved = errno;
  const bool terminal = isatty(fd) == 1;
  errno = saved;
  int result = realClose(fd);
  if (result != 0 || !terminal) return result;
  errno = EIO;
  return -1;
}
