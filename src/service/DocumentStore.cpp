/*
 * Keeps document records as JSON files in one directory, one file per key. Save turns a record
 * into JSON and replaces its file through a temporary one, so that a reader finds the old or the
 * new text whole; LoadAll reads the files back and sets the damaged ones apart by key. Nothing
 * here takes a lock, and writers of one path share its temporary name, so saves of one key must
 * not overlap.
 */
#include "service/DocumentStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace zkr::service {

namespace {

constexpr const char* recordSuffix = ".json";

// write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by a
// signal is repeated.
void WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error("Can't write '" + path + "' - " + SystemError(errno));
    done += size_t(n);
  }
}

// A rename changes the directory, not the file, so syncing the file alone would not make its new
// name survive a power cut.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("Can't open '" + dir + "' - " + SystemError(errno));
  const int rc = fsync(fd);
  // Kept before close, which may change errno.
  const int err = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error("Can't sync '" + dir + "' - " + SystemError(err));
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// An unknown name also returns Queued, so the result means something only when `ok` is true.
DocumentState StateFromName(const std::string& name, bool& ok) {
  ok = true;
  if (name == "queued") return DocumentState::Queued;
  if (name == "running") return DocumentState::Running;
  if (name == "done") return DocumentState::Done;
  ok = false;
  return DocumentState::Queued;
}

}  // namespace

// This relies on the GNU strerror_r, which returns the text and may leave `buffer` unused.
std::string SystemError(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);
}

// Wall clock time, which can step back when the clock is set. 5 s and 250000000 ns give 5250.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* DocumentStateName(DocumentState state) {
  switch (state) {
    case DocumentState::Queued:
      return "queued";
    case DocumentState::Running:
      return "running";
    case DocumentState::Done:
      return "done";
  }
  return "queued";
}

// Makes the missing parents first; the recursion ends at a directory that exists, at the latest
// "/" or ".".
void MakeDirectories(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw std::runtime_error("'" + dir + "' is not a directory");
  }
  const std::string parent = DirectoryOf(dir);
  if (parent != dir) MakeDirectories(parent);
  // EEXIST is accepted because another process may have made the directory since the stat, or
  // because `dir` ends in a slash and the parent call just made it.
  if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
    throw std::runtime_error("Can't create directory '" + dir + "' - " +
                             SystemError(errno));
}

// The data is synced before the rename, or a power cut could leave the final name on incomplete
// contents. When only the directory sync fails, this raises although the new file is already in
// place.
void WriteFileDurably(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  const int fd =
      open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0)
    throw std::runtime_error("Can't create '" + temp + "' - " + SystemError(errno));
  try {
    WriteAll(fd, text, temp);
    if (fsync(fd) != 0)
      throw std::runtime_error("Can't sync '" + temp + "' - " + SystemError(errno));
  } catch (...) {
    close(fd);
    unlink(temp.c_str());
    throw;
  }
  if (close(fd) != 0) {
    unlink(temp.c_str());
    throw std::runtime_error("Can't write '" + temp + "' - " + SystemError(errno));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    throw std::runtime_error("Can't rename '" + temp + "' - " + SystemError(err));
  }
  SyncDirectory(DirectoryOf(path));
}

nlohmann::json RecordToJson(const DocumentRecord& r) {
  nlohmann::json j = {{"key", r.key},
                      {"state", DocumentStateName(r.state)},
                      {"commandFile", r.commandFile},
                      {"acceptedAtMs", r.acceptedAtMs},
                      {"startedAt", int64_t(r.startedAt)},
                      {"finishedAt", int64_t(r.finishedAt)},
                      {"everStarted", r.everStarted}};
  if (!r.outcome.is_null()) j["outcome"] = r.outcome;
  return j;
}

// The parse is told not to throw: bad JSON gives a discarded value, which is no object. A missing
// required field or a wrong type throws and ends as false, with `r` perhaps partly filled. A Done
// record must also have an outcome object.
bool RecordFromJson(const std::string& text, DocumentRecord& r) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    bool ok = false;
    r.key = j.at("key").get<std::string>();
    r.state = StateFromName(j.at("state").get<std::string>(), ok);
    r.commandFile = j.at("commandFile").get<std::string>();
    r.acceptedAtMs = j.at("acceptedAtMs").get<int64_t>();
    r.startedAt = time_t(j.value("startedAt", int64_t(0)));
    r.finishedAt = time_t(j.value("finishedAt", int64_t(0)));
    r.everStarted = j.value("everStarted", false);
    r.outcome = j.contains("outcome") ? j.at("outcome") : nlohmann::json();
    return ok && (r.state != DocumentState::Done || r.outcome.is_object());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

DocumentStore::DocumentStore(const std::string& dir) : dir_(dir) {
  MakeDirectories(dir_);
}

std::string DocumentStore::PathOf(const std::string& key) const {
  return dir_ + "/" + key + recordSuffix;
}

void DocumentStore::Save(const DocumentRecord& r) const {
  // The command file is UTF-8 (the API refuses anything else); a driver's
  // message that is not is stored with its stray bytes replaced.
  WriteFileDurably(
      PathOf(r.key),
      RecordToJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
}

std::vector<DocumentRecord> DocumentStore::LoadAll(
    std::vector<std::string>& damagedKeys) const {
  std::vector<DocumentRecord> records;
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr)
    throw std::runtime_error("Can't read directory '" + dir_ + "' - " +
                             SystemError(errno));
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    const size_t n = strlen(recordSuffix);
    // A leftover "x.json.tmp" does not end in the suffix and is passed over, as is a file named
    // just ".json".
    if (name.size() > n && name.compare(name.size() - n, n, recordSuffix) == 0)
      names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    DocumentRecord r;
    // The key inside must match the file name, so a record copied to another name counts as
    // damaged.
    if (in && RecordFromJson(text.str(), r) && r.key + recordSuffix == name)
      records.push_back(r);
    else {
      std::cerr << "zkr_kasbd: document record '" << dir_ << "/" << name
                << "' is damaged; left in place, its key refused\n";
      damagedKeys.push_back(name.substr(0, name.size() - strlen(recordSuffix)));
    }
  }
  return records;
}

// A failed unlink is ignored and the directory is not synced, so a removed record may be back
// after a power cut.
void DocumentStore::Remove(const std::string& key) const { unlink(PathOf(key).c_str()); }

}  // namespace zkr::service
