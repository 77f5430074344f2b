// A file of our own opened and locked, and still named by its name once the
// lock is had: the one way the driver takes the files that keep runs apart
// (the single-instance marker, the logs, the request locks). Another run
// may remove or replace the name between the open and the lock (it removes
// its file while it still holds the lock); the lock is then on a file
// nobody else will look at, so the name is opened again, a bounded number
// of rounds.
#pragma once

#include <string>

#include "base/Common.h"

namespace zkr {

// How long a lock held by another run is waited for.
enum LockWait {
  LockWait_Try,       // not at all
  LockWait_Briefly,   // a few tries a few milliseconds apart
  LockWait_UntilHad,  // until it is had; a signal ends the wait (ThrowIfInterrupted)
};

// The rounds of opening the name again before it counts as never staying
// on the file opened.
constexpr int lockedFileRounds = 100;

struct LockedFile {
  enum Outcome {
    Locked,         // fd holds the file, exclusively locked
    OpenFailed,     // `open` says why (OpenOwnFile)
    LockFailed,     // flock failed: `error`
    HeldByAnother,  // another run holds the lock (not with LockWait_UntilHad)
    NameMoved,      // the name named another file after each round's lock
  };
  Outcome outcome = OpenFailed;
  int fd = -1;
  OwnFile open;
  int error = 0;
};

// True when `path` still names the file open at `fd`.
bool NamesOpenFile(int fd, const std::string& path);

// Opens `path` as OpenOwnFile does (creating it when missing, never through
// a link, only a regular file) with `accessMode`, and locks it exclusively.
LockedFile LockOwnFile(const std::string& path, int accessMode, LockWait wait);

}  // namespace zkr
