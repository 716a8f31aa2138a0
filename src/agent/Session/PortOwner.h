// Whether the process a status answer names is the agent listening on the
// port: it runs as this user and holds the listening socket.
#pragma once

namespace Agent::detail {

// True when process `pid` belongs to this process's user and holds a TCP
// socket listening on `port` (read from /proc: the listening sockets of the
// port by inode, then the process's descriptors).
bool ProcessOwnsListeningPort(int pid, int port);

}  // namespace Agent::detail
