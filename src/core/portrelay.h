// The inside end of a sandbox's network. A sandbox with a network
// namespace of its own has nothing but its own loopback: the relay listens
// on a loopback port there, runs the sandbox's program, and carries every
// connection made to that port to a Unix socket whose far end, outside,
// decides where it may go. The relay is the running executable started
// with FLAG (every program's entry passes it to `relay_main`). Also the byte
// pump and the Unix socket addresses that both ends use.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace quorvel::core::portrelay {

inline constexpr const char* FLAG = "--sandbox-port-relay";

// `args`: the Unix socket, the port, "--", then the program and its
// arguments. Listens on 127.0.0.1:<port>, runs the program (searched on
// PATH) with this process's environment and standard streams, and ends as
// the program ended: its exit code, or the signal that ended it. The
// program and all it starts cannot create a Unix socket (a connected pair
// excepted), so nothing listening by a path or an abstract name is
// reachable from it. A program that cannot start, or whose rule cannot be
// set, ends it with 127, bad arguments with 2; a port that cannot be
// listened on is said on standard error and the program runs without it.
int relay_main(const std::vector<std::string>& args);

// The words that run `program_words` behind the relay.
std::vector<std::string> relay_words(const std::string& executable, const std::string& socket, int port,
                                     const std::vector<std::string>& program_words);

// Copies bytes both ways between two connected sockets until both ways
// have ended (the end of one way is passed on as a half-close), a write
// fails, or `stop` (when given) becomes readable. Closes neither socket.
void pump(int a, int b, int stop = -1);

// A Unix socket address for `path`, also when the path is longer than an
// address holds: then by way of an open descriptor of its folder, left in
// `dir_fd` for the caller to close once the socket is bound or connected
// (-1 when none was needed). False when the folder cannot be opened.
bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len, int& dir_fd);

// Sends all of `size` bytes on a socket (never raising SIGPIPE); false
// when the peer is gone.
bool send_all(int fd, const char* data, size_t size);

// A stream socket connected to the Unix socket at `path`; -1 on failure.
int connect_unix(const std::string& path);

}  // namespace quorvel::core::portrelay
