// The control socket (--control): a Unix stream socket on which any number
// of programs send the control commands of standard input, one a line, and
// get the answers (`state`, `echo`, `settled`, the refusals) back on their
// own connection. Owns the listening socket and the connections; the line
// polls them beside its terminal and standard input.
#pragma once

#include <poll.h>

#include <functional>
#include <string>

namespace zkr::emu {

// Connection numbers start at 1; 0 stands for standard input and output.
constexpr long controlStdio = 0;

// Creates the socket at `path`, with the permissions `mode` (-1: as the
// umask leaves them) and the group `group` (-1: the user's). A socket left
// by an earlier run that nobody listens on is replaced; anything else at
// `path` stops the start-up: false with `error` set.
bool Control_Open(const std::string& path, int mode, int group, std::string& error);
// Closes every connection and removes the socket.
void Control_Close();

// Called with every line that arrives (without its line end) and the number
// of the connection it came on.
void Control_SetHandler(std::function<void(const std::string&, long)> handler);

// Fills up to `max` entries of `fds` with what is to be polled for the
// socket and its connections; returns how many.
int Control_PollFds(pollfd* fds, int max);
// Serves what `count` entries filled by Control_PollFds report: new
// connections, lines, connections closed.
void Control_Serve(const pollfd* fds, int count);

// Sends `text` and a line end on connection `connection`; a connection that
// is gone, or that does not take the text at once, is dropped.
void Control_Reply(long connection, const std::string& text);
// Whether connection `connection` is still open.
bool Control_Connected(long connection);

}  // namespace zkr::emu
