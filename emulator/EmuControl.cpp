/*
 * Exchanges text lines with several clients over a Unix stream socket, inside the caller's own
 * poll loop. Control_Open makes the socket, Control_PollFds lists the descriptors, and
 * Control_Serve takes the poll results, reads what arrived and hands each complete line to the
 * handler with the number of its connection. The handler may answer through Control_Reply, which
 * can drop a connection and shift the vector, so an index does not outlive a handler call. All
 * state is file-level, so there is one control socket at a time.
 */
#include "EmuControl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zkr::emu {

namespace {

// More connections at once are closed as soon as they are taken.
constexpr int maxConnections = 16;

struct Connection {
  // Counts up and is not given out again, whereas the system reuses descriptors; a late reply
  // therefore cannot reach a newer client.
  long number;
  int fd;
  std::string line;  // received, not yet ended
};

std::string socketPath;
int listenFd = -1;
// Inode of the socket file this run made, compared in Control_Close before the path is removed.
ino_t socketInode = 0;
long lastConnectionNumber = 0;
std::vector<Connection> connections;
std::function<void(const std::string&, long)> handler;

bool FillAddress(const std::string& path, sockaddr_un& address) {
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that a zero from the memset still ends it.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// A socket at `path` that nobody listens on is what an earlier run left.
bool RemoveStaleSocket(const std::string& path, std::string& error) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path is refused as something other
  // than a socket.
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    error = "--control " + path + ": there is something else than a socket";
    return false;
  }
  sockaddr_un address;
  FillAddress(path, address);
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool listened = probe >= 0 && connect(probe, (sockaddr*)&address, sizeof address) == 0;
  if (probe >= 0) close(probe);
  if (listened) {
    error = "--control " + path + ": another program listens on it";
    return false;
  }
  // A socket file outlives the process that made it, and bind fails on a path that exists.
  unlink(path.c_str());
  return true;
}

void Drop(size_t index) {
  close(connections[index].fd);
  connections.erase(connections.begin() + long(index));
}

// Takes what arrived on connection `index`; false when it has closed.
bool Receive(size_t index) {
  char buffer[512];
  ssize_t n = read(connections[index].fd, buffer, sizeof buffer);
  // Nothing to read for now, but the connection is still open. A result of 0 below is the end of
  // the stream, and a line not yet ended is lost with it.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  const long number = connections[index].number;
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] != '\n') {
      connections[index].line += buffer[i];
      continue;
    }
    std::string line;
    // The stored line is emptied before the handler runs, as the connection may be gone
    // afterwards. From "state\r\nec" the handler gets "state", and "ec" waits for the next read.
    line.swap(connections[index].line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (handler) handler(line, number);
    // The handler may have dropped this connection (a reply it would not
    // take) or others: find it again.
    bool found = false;
    for (size_t k = 0; k < connections.size(); ++k)
      if (connections[k].number == number) {
        index = k;
        found = true;
      }
    // The connection is already closed and erased, so the rest of the buffer is discarded and the
    // caller has nothing left to drop.
    if (!found) return true;
  }
  return true;
}

}  // namespace

bool Control_Open(const std::string& path, int mode, int group, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "--control " + path + ": the path is too long for a socket";
    return false;
  }
  if (!RemoveStaleSocket(path, error)) return false;
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0 || bind(listenFd, (sockaddr*)&address, sizeof address) != 0) {
    error = "--control " + path + ": " + strerror(errno);
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    return false;
  }
  socketPath = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) socketInode = st.st_ino;
  // Ownership first: changing the group may clear mode bits.
  if ((group >= 0 && chown(path.c_str(), uid_t(-1), gid_t(group)) != 0) ||
      (mode >= 0 && chmod(path.c_str(), mode_t(mode)) != 0) || listen(listenFd, 8) != 0) {
    // The error text is taken before Control_Close, whose system calls may change errno.
    error = "--control " + path + ": " + strerror(errno);
    Control_Close();
    return false;
  }
  return true;
}

// Also cleans up after a failed Control_Open. The handler stays set.
void Control_Close() {
  while (!connections.empty()) Drop(connections.size() - 1);
  if (listenFd >= 0) close(listenFd);
  listenFd = -1;
  // Only the socket this run made: another may have taken the path since.
  struct stat st;
  if (!socketPath.empty() && stat(socketPath.c_str(), &st) == 0 &&
      st.st_ino == socketInode)
    unlink(socketPath.c_str());
  socketPath.clear();
}

void Control_SetHandler(std::function<void(const std::string&, long)> h) {
  handler = std::move(h);
}

int Control_PollFds(pollfd* fds, int max) {
  // The listening socket takes entry 0, on which Control_Serve relies. Connections that do not fit
  // into max are left out of this poll.
  if (listenFd < 0 || max < 1) return 0;
  int count = 0;
  fds[count++] = {listenFd, POLLIN, 0};
  for (const Connection& c : connections)
    if (count < max) fds[count++] = {c.fd, POLLIN, 0};
  return count;
}

void Control_Serve(const pollfd* fds, int count) {
  // Connections first, by descriptor, as the entries were filled: serving
  // one may drop others.
  for (int i = 1; i < count; ++i) {
    // Hang-ups and errors count as well as input: the read in Receive then finds out that the
    // connection has ended.
    if (fds[i].revents == 0) continue;
    for (size_t k = 0; k < connections.size(); ++k) {
      if (connections[k].fd != fds[i].fd) continue;
      if (!Receive(k)) {
        for (size_t j = 0; j < connections.size(); ++j)
          if (connections[j].fd == fds[i].fd) Drop(j);
      }
      break;
    }
  }
  // New clients are taken last, so connections closed above no longer count towards the limit. The
  // comparison with listenFd skips this when the socket was closed after the poll.
  if (count > 0 && fds[0].fd == listenFd && (fds[0].revents & POLLIN)) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (int(connections.size()) >= maxConnections) {
      close(fd);
      return;
    }
    connections.push_back({++lastConnectionNumber, fd, ""});
  }
}

void Control_Reply(long connection, const std::string& text) {
  for (size_t k = 0; k < connections.size(); ++k) {
    if (connections[k].number != connection) continue;
    const std::string line = text + "\n";
    // MSG_NOSIGNAL turns a client that is gone into an error return instead of a SIGPIPE that
    // would end the process. The descriptor does not block, so a full buffer can take only part of
    // the line; that client is dropped rather than left with a torn answer.
    ssize_t n = send(connections[k].fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n != ssize_t(line.size())) Drop(k);
    return;
  }
}

// False for controlStdio, since connection numbers start at 1.
bool Control_Connected(long connection) {
  for (const Connection& c : connections)
    if (c.number == connection) return true;
  return false;
}

}  // namespace zkr::emu
