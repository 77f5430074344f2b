/*
 * Keeps the newest state text on disk and takes such a file apart again at start. StateFile_Open
 * writes the first text on the caller's thread; after StateFile_Start, StateFile_Write only leaves
 * its text in `pending`, a slot of one guarded by stateMutex, for Writer to fetch. The condition
 * variable stateChanged works both ways: it wakes the writer for work and StateFile_Sync after a
 * write. Reading goes from StateFile_Read through FlatJson into a map, from which StateRecall
 * converts single values.
 */
#include "EmuStateFile.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace zkr::emu {

namespace {

std::string statePath;
std::mutex stateMutex;
std::condition_variable stateChanged;
std::string pending;  // newest text not yet written
bool hasPending = false;
// Used outside stateMutex, which works because the writer never touches it; StateFile_Write must
// therefore be called from one thread at a time.
std::string lastText;  // the newest text handed over
// Covers the time when hasPending is already false but the file still holds the older text.
bool writing = false;  // the writer holds a text it is writing
bool writerStopping = false;
std::thread writer;

// Replaces the file in one step, so a reader never sees half of it.
bool WriteFile(const std::string& text) {
  // Kept beside the target because rename replaces a file atomically only within one file system.
  const std::string temp = statePath + ".tmp";
  FILE* file = fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  fprintf(file, "%s\n", text.c_str());
  // fclose flushes the buffer, so a failure there skips the rename and leaves the old file in
  // place.
  return fclose(file) == 0 && rename(temp.c_str(), statePath.c_str()) == 0;
}

void Writer() {
  std::unique_lock<std::mutex> lock(stateMutex);
  for (;;) {
    stateChanged.wait(lock, [] { return hasPending || writerStopping; });
    // Checked before writerStopping matters, so a text handed over just before the close is still
    // written.
    if (!hasPending) return;  // stopping with nothing left
    std::string text;
    text.swap(pending);
    hasPending = false;
    writing = true;
    // Unlocked during the disk work, so StateFile_Write can store a newer text meanwhile; the next
    // turn finds hasPending set and writes it without sleeping.
    lock.unlock();
    WriteFile(text);
    lock.lock();
    writing = false;
    stateChanged.notify_all();
  }
}

// A reader of the flat JSON objects this module writes: string keys, and
// values that are strings, numbers, true, false or null.
class FlatJson {
 public:
  explicit FlatJson(const std::string& text) : text_(text) {}

  // Reads `{"a": 12, "b": "x"}` as a = 12 and b = x. A repeated key keeps its last value, and
  // pairs read before an error stay in `values`.
  bool Parse(StateValues& values, std::string& error) {
    Blanks();
    if (!Take('{')) return Fail("no JSON object", error);
    Blanks();
    if (Take('}')) return End(error);
    for (;;) {
      std::string key, value;
      Blanks();
      if (!String(key)) return Fail("a key is not a string", error);
      Blanks();
      if (!Take(':')) return Fail("no ':' after \"" + key + "\"", error);
      Blanks();
      if (at_ < text_.size() && text_[at_] == '"') {
        if (!String(value)) return Fail("a string is not closed", error);
      } else if (!Bare(value)) {
        return Fail("the value of \"" + key + "\" is not a string, number or word",
                    error);
      }
      values[key] = value;
      Blanks();
      if (Take('}')) return End(error);
      if (!Take(',')) return Fail("no ',' after \"" + key + "\"", error);
    }
  }

 private:
  bool Fail(const std::string& what, std::string& error) {
    error = what;
    return false;
  }
  bool End(std::string& error) {
    Blanks();
    return at_ == text_.size() || Fail("text after the object", error);
  }
  void Blanks() {
    while (at_ < text_.size() && strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  bool Take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Steps over the backslash and takes the next character as it is, so `\"` adds a quote
      // instead of ending the string.
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
      out += text_[at_++];
    }
    return Take('"');
  }
  bool Bare(std::string& out) {
    // The cast keeps bytes above 127 from reaching isalnum as negative numbers, which is
    // undefined.
    while (at_ < text_.size() &&
           (isalnum((unsigned char)text_[at_]) || strchr("+-.", text_[at_]) != nullptr))
      out += text_[at_++];
    return !out.empty();
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

bool StateFile_Read(const std::string& path, StateValues& values, std::string& error) {
  values.clear();
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // A missing file is a normal first start, not an error.
    if (errno == ENOENT) return true;
    error = "cannot read the state file " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    error = "cannot read the state file " + path;
    return false;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  if (!FlatJson(text).Parse(values, error)) {
    error = "cannot take the state file " + path + " back: " + error;
    return false;
  }
  return true;
}

bool StateFile_Open(const std::string& path, const std::string& text,
                    std::string& error) {
  statePath = path;
  lastText = text;
  if (path.empty() || WriteFile(text)) return true;
  error = "cannot write the state file " + path + ": " + strerror(errno);
  return false;
}

void StateFile_Start() {
  if (statePath.empty() || writer.joinable()) return;
  writerStopping = false;
  writer = std::thread(Writer);
}

void StateFile_Write(const std::string& text) {
  // The same state again changes nothing in the file.
  if (statePath.empty() || text == lastText) return;
  lastText = text;
  // With no writer running, before the start or after the close, the caller writes the file
  // itself.
  if (!writer.joinable()) {
    WriteFile(text);
    return;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  pending = text;
  hasPending = true;
  stateChanged.notify_all();
}

void StateFile_Sync() {
  if (!writer.joinable()) return;
  std::unique_lock<std::mutex> lock(stateMutex);
  // Both flags are needed: an empty slot alone may mean that the writer is still busy with the
  // last text.
  stateChanged.wait(lock, [] { return !hasPending && !writing; });
}

void StateFile_Close() {
  if (!writer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    writerStopping = true;
    stateChanged.notify_all();
  }
  // Joined after the lock is released, since the writer needs stateMutex to leave its wait.
  writer.join();
}

const std::string* StateRecall::Find(const char* key) const {
  auto found = values_.find(key);
  // Once a value was refused each key looks absent, which turns all later calls into no-ops and
  // preserves the first error.
  return ok_ && found != values_.end() ? &found->second : nullptr;
}

void StateRecall::Bad(const char* key, const std::string& value) {
  ok_ = false;
  error_ = std::string("bad value of \"") + key + "\": " + value;
}

void StateRecall::Number(const char* key, long low, long high, long& out) {
  const std::string* v = Find(key);
  if (v == nullptr) return;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old value would refuse a good number.
  errno = 0;
  long n = strtol(v->c_str(), &end, 10);
  // With the range 1 to 8, "3" passes, "12" is out of range and "3x" stops at the x. Empty text
  // needs its own test because strtol gives 0 for it.
  if (v->empty() || *end != '\0' || errno != 0 || n < low || n > high)
    return Bad(key, *v);
  out = n;
}

void StateRecall::Number(const char* key, long low, long high, int& out) {
  // Starts from the current value, so an absent or refused key writes the same number back.
  long n = out;
  Number(key, low, high, n);
  out = int(n);
}

void StateRecall::Flag(const char* key, bool& out) {
  const std::string* v = Find(key);
  if (v == nullptr) return;
  if (*v != "true" && *v != "false") return Bad(key, *v);
  out = *v == "true";
}

void StateRecall::Value(const char* key,
                        const std::function<bool(const std::string&)>& take) {
  const std::string* v = Find(key);
  if (v != nullptr && !take(*v)) Bad(key, *v);
}

}  // namespace zkr::emu
