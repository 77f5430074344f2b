// The state file, kept by a thread of its own: the newest text handed over is
// written atomically (a temporary file renamed over it), so that a slow file
// system never holds up the register's answers on the line. Read back at
// start, it gives the register its memory again.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace zkr::emu {

// The keys of a flat JSON object and their values as text: a string without
// its quotes, any other value as written ("12", "true", "null").
using StateValues = std::map<std::string, std::string>;

// Reads the state file an earlier run left at `path` into `values`; true
// with `values` empty when there is none (no file, or an empty one). False
// with `error` set when the file cannot be read or is not a flat JSON object.
bool StateFile_Read(const std::string& path, StateValues& values, std::string& error);

// Writes `text` to `path` at once, before any thread runs, so that a file
// that cannot be written stops the start-up: false with `error` set. An
// empty path keeps no file.
bool StateFile_Open(const std::string& path, const std::string& text, std::string& error);

// Starts the writer; until then every text is written at once.
void StateFile_Start();

// Hands over the new content and returns at once; texts handed over before
// the writer got to them are skipped, only the newest is written.
void StateFile_Write(const std::string& text);

// Returns once the file holds the last text handed over.
void StateFile_Sync();

// Writes what is still pending and stops the writer.
void StateFile_Close();

// Takes the values of a state file back one key at a time into the
// variables given; a key that is absent leaves its variable alone. After the
// first value that cannot be taken nothing more is taken, and `error` names
// that key and value.
class StateRecall {
 public:
  StateRecall(const StateValues& values, std::string& error)
      : values_(values), error_(error) {}

  bool Ok() const { return ok_; }

  void Number(const char* key, long low, long high, long& out);
  void Number(const char* key, long low, long high, int& out);
  void Flag(const char* key, bool& out);
  // Any other value: `take` stores it and says whether it could.
  void Value(const char* key, const std::function<bool(const std::string&)>& take);

 private:
  const std::string* Find(const char* key) const;
  void Bad(const char* key, const std::string& value);

  const StateValues& values_;
  std::string& error_;
  bool ok_ = true;
};

}  // namespace zkr::emu
