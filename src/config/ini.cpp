#include "config/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/Scoped.h"

namespace zkr {

namespace {

// Reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320), the one zlib
// computes; only its low byte is used, as the bucket of a name.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crcTable = MakeCrcTable();

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string Lowered(const std::string& name) {
  std::string result(name);
  for (char& c : result) c = LowerAscii(c);
  return result;
}

// Names are stored lowered, so a bucket compares them byte by byte.
uint8_t Bucket(const std::string& loweredName) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : loweredName)
    crc = crcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return uint8_t((crc ^ 0xFFFFFFFFu) & 0xFF);
}

constexpr size_t bucketCount = 256;

}  // namespace

// The tables that the open file's type holds: named, as that type is.
namespace ini_tables {

// A hash table of named entries (sections or keys); names are stored lowered
// and compared byte by byte within their bucket.
template <typename Entry>
struct NameTable {
  std::array<std::vector<std::unique_ptr<Entry>>, bucketCount> buckets;

  Entry* Find(const std::string& loweredName) const {
    for (const auto& entry : buckets[Bucket(loweredName)])
      if (entry->name == loweredName) return entry.get();
    return nullptr;
  }
  Entry* FindOrAdd(const std::string& loweredName) {
    if (Entry* entry = Find(loweredName)) return entry;
    auto& bucket = buckets[Bucket(loweredName)];
    bucket.push_back(std::make_unique<Entry>());
    bucket.back()->name = loweredName;
    return bucket.back().get();
  }
};

struct Key {
  std::string name;   // lowered
  std::string value;  // raw text after the first '='
};

struct Section {
  std::string name;  // lowered
  NameTable<Key> keys;
};

}  // namespace ini_tables

namespace {

using ini_tables::Key;
using ini_tables::Section;

bool IsLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\v'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool IsValueSpace(char c) { return IsLeadingSpace(c) || IsLineEnd(c); }

std::string TrimSpaces(const char* begin, const char* end) {
  while (begin < end && IsValueSpace(*begin)) ++begin;
  while (end > begin && IsValueSpace(end[-1])) --end;
  return std::string(begin, end);
}

constexpr char dataEnd = 0x1A;
constexpr uint64_t maxFileSize = uint64_t(1) << 32;  // this size and larger is refused

enum class ReadResult { Ok, Failed, TooLarge };

// Reads the file's bytes up to its end or its first 0x1A. A NUL byte before
// that end makes the file unreadable. Reading stops early at either byte, so
// even an endless device cannot hold the reader.
ReadResult ReadData(const char* name, std::string& data) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadResult::Failed;
  ScopedFd closer(fd);

  struct stat st;
  if (fstat(fd, &st) != 0) return ReadResult::Failed;
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) >= maxFileSize)
    return ReadResult::TooLarge;

  char chunk[65536];
  uint64_t total = 0;
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Failed;
    }
    if (n == 0) return ReadResult::Ok;
    total += uint64_t(n);
    const char* end = static_cast<const char*>(memchr(chunk, dataEnd, size_t(n)));
    size_t used = end ? size_t(end - chunk) : size_t(n);
    if (memchr(chunk, '\0', used) != nullptr) return ReadResult::Failed;
    data.append(chunk, used);
    if (end) return ReadResult::Ok;
    if (total >= maxFileSize) return ReadResult::TooLarge;
  }
}

}  // namespace

struct ini_t {
  ini_tables::NameTable<Section> sections;
  Section* selectedSection = nullptr;
  Key* selectedKey = nullptr;

  void Parse(const std::string& data);
};

// One pass over the bytes. Every line end (LF, CR or FF) returns to
// LineStart; a heading takes effect at its ']', a key at its '=', and the
// key's value is fixed when its line ends.
void ini_t::Parse(const std::string& data) {
  enum class State { LineStart, InHeading, SkipLine, InKey, InValue };
  State state = State::LineStart;
  Section* current = nullptr;  // keys before the first heading go to section ""
  Key* key = nullptr;
  const char* text = data.data();
  size_t start = 0;  // where the heading name, key name or value begins

  for (size_t i = 0; i <= data.size(); ++i) {
    bool atEnd = i == data.size();
    char c = atEnd ? '\n' : text[i];
    if (IsLineEnd(c)) {
      if (state == State::InValue) key->value.assign(text + start, i - start);
      // A '[' without its ']' and a text without '=' leave nothing behind.
      state = State::LineStart;
      continue;
    }
    switch (state) {
      case State::LineStart:
        if (IsLeadingSpace(c)) break;
        if (c == '[') {
          state = State::InHeading;
          start = i + 1;
        } else if (c == '=') {
          state = State::SkipLine;  // a key without a name defines nothing
        } else {
          state = State::InKey;
          start = i;
        }
        break;
      case State::InHeading:
        if (c == ']') {
          // A heading that occurs again selects the same section: the keys merge.
          current = sections.FindOrAdd(Lowered(TrimSpaces(text + start, text + i)));
          state = State::SkipLine;
        }
        break;
      case State::SkipLine:
        break;
      case State::InKey:
        if (c == '=') {
          size_t end = i;
          while (end > start && IsLeadingSpace(text[end - 1])) --end;
          if (current == nullptr) current = sections.FindOrAdd("");
          // A repeated key replaces the earlier value: the last one wins.
          key = current->keys.FindOrAdd(Lowered(std::string(text + start, end - start)));
          start = i + 1;
          state = State::InValue;
        }
        break;
      case State::InValue:
        break;
    }
  }
}

ini_fd_t ini_open(const char* name, const char* mode, const char* /*comment*/) {
  // This reader knows no comment syntax and reads only: `comment` is
  // ignored and any mode other than "r" is refused.
  if (name == nullptr || *name == '\0') return nullptr;
  if (mode == nullptr || strcmp(mode, INI_READ) != 0) return nullptr;
  try {
    std::string data;
    switch (ReadData(name, data)) {
      case ReadResult::Ok:
        break;
      case ReadResult::TooLarge:
        fputs("INI file is too large\n", stdout);
        fflush(stdout);
        return nullptr;
      case ReadResult::Failed:
        return nullptr;
    }
    auto fd = std::make_unique<ini_t>();
    fd->Parse(data);
    return fd.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int ini_locateHeading(ini_fd_t fd, const char* heading) {
  if (fd == nullptr || heading == nullptr) return -1;
  fd->selectedKey = nullptr;
  fd->selectedSection = fd->sections.Find(Lowered(heading));
  return fd->selectedSection ? 0 : -1;
}

int ini_locateKey(ini_fd_t fd, const char* key) {
  if (fd == nullptr || key == nullptr) return -1;
  fd->selectedKey =
      fd->selectedSection ? fd->selectedSection->keys.Find(Lowered(key)) : nullptr;
  return fd->selectedKey ? 0 : -1;
}

int ini_readString(ini_fd_t fd, char* str, size_t size) {
  if (fd == nullptr || fd->selectedKey == nullptr || str == nullptr || size == 0)
    return -1;
  const std::string& value = fd->selectedKey->value;
  // The cut comes before the trim: leading blanks count against `size`.
  size_t copied = value.size() < size - 1 ? value.size() : size - 1;
  if (copied > size_t(INT_MAX)) copied = size_t(INT_MAX);
  std::string trimmed = TrimSpaces(value.data(), value.data() + copied);
  memcpy(str, trimmed.data(), trimmed.size());
  str[trimmed.size()] = '\0';
  return int(copied);
}

int ini_readInt(ini_fd_t fd, int* value) {
  if (fd == nullptr || fd->selectedKey == nullptr || value == nullptr) return -1;
  const std::string& text = fd->selectedKey->value;
  size_t i = 0;
  while (i < text.size() && IsValueSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return -1;
  // A number beyond the 32-bit range reads as the nearest end of the range
  // (INT_MAX or INT_MIN), the way strtol saturates, never as a wrapped value.
  int64_t magnitude = 0;
  const int64_t limit = negative ? -int64_t(INT_MIN) : int64_t(INT_MAX);
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit) magnitude = limit;
  }
  *value = int(negative ? -magnitude : magnitude);
  return 0;
}

void ini_close(ini_fd_t fd) { delete fd; }

}  // namespace zkr
