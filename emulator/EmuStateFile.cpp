#include "EmuStateFile.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::string statePath;
std::mutex mutex;
std::condition_variable changed;
std::string pending;  // newest text not yet written
bool hasPending = false;
std::string lastText;  // the newest text handed over
bool writing = false;  // the writer holds a text it is writing
bool stopping = false;
std::thread writer;

// Replaces the file in one step, so a reader never sees half of it.
bool WriteFile(const std::string& text) {
  const std::string temp = statePath + ".tmp";
  FILE* file = fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  fprintf(file, "%s\n", text.c_str());
  return fclose(file) == 0 && rename(temp.c_str(), statePath.c_str()) == 0;
}

void Writer() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [] { return hasPending || stopping; });
    if (!hasPending) return;  // stopping with nothing left
    std::string text;
    text.swap(pending);
    hasPending = false;
    writing = true;
    lock.unlock();
    WriteFile(text);
    lock.lock();
    writing = false;
    changed.notify_all();
  }
}

}  // namespace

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
  stopping = false;
  writer = std::thread(Writer);
}

void StateFile_Write(const std::string& text) {
  // The same state again changes nothing in the file.
  if (statePath.empty() || text == lastText) return;
  lastText = text;
  if (!writer.joinable()) {
    WriteFile(text);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  pending = text;
  hasPending = true;
  changed.notify_all();
}

void StateFile_Sync() {
  if (!writer.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return !hasPending && !writing; });
}

void StateFile_Close() {
  if (!writer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  writer.join();
}
