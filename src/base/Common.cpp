#include "base/Common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace zkr {

std::string TrimLeft(const std::string& str, const std::string& charsToTrim) {
  size_t first = str.find_first_not_of(charsToTrim);
  return first == std::string::npos ? std::string() : str.substr(first);
}

std::string TrimRight(const std::string& str, const std::string& charsToTrim) {
  size_t last = str.find_last_not_of(charsToTrim);
  return last == std::string::npos ? std::string() : str.substr(0, last + 1);
}

std::string Trim(const std::string& str, const std::string& charsToTrim) {
  return TrimLeft(TrimRight(str, charsToTrim), charsToTrim);
}

static std::string MapBytes(const std::string& str, int (*map)(int)) {
  std::string result(str);
  for (char& c : result) {
    unsigned char b = static_cast<unsigned char>(c);
    // Only ASCII letters change, whatever locale the process runs in.
    if (b < 0x80) c = static_cast<char>(map(b));
  }
  return result;
}

std::string ToUpper(const std::string& str) { return MapBytes(str, toupper); }
std::string ToLower(const std::string& str) { return MapBytes(str, tolower); }

std::string Format(const char* format, ...) {
  // Sized to the text: messages carry paths and lines of the command file,
  // and a cut would lose what comes after them (the line number).
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    text.resize(size_t(n) + 1);
    vsnprintf(&text[0], text.size(), format, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

bool FileExists(const std::string& filename) {
  struct stat st;
  return stat(filename.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& filename) { return remove(filename.c_str()) == 0; }

std::string OwnFile::Reason() const {
  return error != 0 ? Trim(strerror(error)) : std::string("Not a regular file");
}

OwnFile OpenOwnFile(const std::string& path, int accessMode) {
  constexpr mode_t sharedMode = 0664;
  // A file that another run removes between the two opens is simply created
  // on the next round; a few rounds are plenty.
  constexpr int attempts = 3;
  const int flags = accessMode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  OwnFile file;
  for (int i = 0; i < attempts && file.fd < 0; ++i) {
    file.fd = open(path.c_str(), flags | O_CREAT | O_EXCL, sharedMode);
    file.created = file.fd >= 0;
    if (file.fd < 0 && errno == EEXIST) file.fd = open(path.c_str(), flags);
    if (file.fd < 0 && errno != ENOENT) break;
  }
  if (file.fd < 0) {
    file.error = errno;
    // A FIFO or socket without a reader refuses a write-only open; it is
    // no regular file either way.
    struct stat st;
    if (file.error == ENXIO && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      file.error = 0;
    return file;
  }
  struct stat st;
  int fdFlags = fcntl(file.fd, F_GETFL);
  bool regular = fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || fdFlags < 0 || fcntl(file.fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0 ||
      (file.created && fchmod(file.fd, sharedMode) != 0)) {
    file.error = regular ? errno : 0;
    close(file.fd);
    file.fd = -1;
    // Only a file this call made is taken away again.
    if (file.created) unlink(path.c_str());
    file.created = false;
  }
  return file;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool GetLine(FILE* file, std::string& line) {
  char buffer[1024];
  if (fgets(buffer, sizeof buffer, file) == nullptr) return false;
  line = buffer;
  return true;
}

bool GetWholeLine(FILE* file, std::string& line) {
  // Byte by byte rather than through GetLine: a piece that fgets cut short at
  // a NUL byte looks just like a piece of an over-long line.
  std::string whole;
  int c;
  while ((c = getc(file)) != EOF) {
    whole += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (whole.empty()) return false;
  line.swap(whole);
  return true;
}

std::string Path::Normalize(const std::string& path) {
  std::string result(path);
  for (char& c : result)
    if (c == AltDirectorySeparatorChar) c = DirectorySeparatorChar;
  return result;
}

std::string Path::GetDirectoryName(const std::string& path) {
  size_t last = Normalize(path).rfind(DirectorySeparatorChar);
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string Path::GetFileName(const std::string& path) {
  size_t last = Normalize(path).rfind(DirectorySeparatorChar);
  return last == std::string::npos ? path : path.substr(last + 1);
}

std::string Path::Combine(const std::string& path1, const std::string& path2) {
  if (path1.empty()) return path2;
  std::string result = Normalize(path1);
  if (result.back() != DirectorySeparatorChar) result += DirectorySeparatorChar;
  return result + Normalize(path2);
}

void Sleep(DWORD dwMilliseconds) {
  struct timespec left = {time_t(dwMilliseconds / 1000),
                          long(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void GetLocalTime(PSYSTEMTIME pSystemTime) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  pSystemTime->wYear = WORD(local.tm_year + 1900);
  pSystemTime->wMonth = WORD(local.tm_mon + 1);
  pSystemTime->wDayOfWeek = WORD(local.tm_wday);
  pSystemTime->wDay = WORD(local.tm_mday);
  pSystemTime->wHour = WORD(local.tm_hour);
  pSystemTime->wMinute = WORD(local.tm_min);
  pSystemTime->wSecond = WORD(local.tm_sec);
  pSystemTime->wMilliseconds = WORD(now.tv_usec / 1000);
}

}  // namespace zkr
