// Replacing a file whole: a reader sees either the old file or the whole
// new one, never a part. The one way the driver writes the files it
// replaces (the result file, the request records).
#pragma once

#include <sys/types.h>

#include <string>

namespace zkr {

// How sure the rename must be to survive a power cut.
enum DirectorySync {
  DirectorySync_None,        // the file, or the one it replaced, whole
  DirectorySync_BestEffort,  // the directory synced; a failure there is ignored
  DirectorySync_Required,    // the directory synced, or the replace failed
};

// The step at which a replace failed, with the errno and the name it was
// working on (the temporary file, the file, or the directory).
struct ReplaceFailure {
  enum Step { None, CreateTemp, WriteTemp, Rename, SyncDirectory };
  Step step = None;
  int error = 0;
  std::string path;
};

// Replaces `fileName` by a file of `mode` holding exactly `text`: the text
// goes into a new temporary file of a unique name beside it (`fileName`, or
// `tempPrefix` when given, followed by six random characters), which is
// synced and renamed over the name; then the directory is synced as `sync`
// says. A symbolic link at the name is replaced, not followed. Returns true,
// or false with what failed in `failure` (no temporary file is left then).
bool ReplaceFileAtomically(const std::string& fileName, const std::string& text,
                           mode_t mode, DirectorySync sync, ReplaceFailure& failure,
                           const std::string& tempPrefix = "");

// The mode a plain create of a file gives it: 0666 less the umask.
mode_t PlainFileMode();

}  // namespace zkr
