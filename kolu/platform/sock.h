// The few differences between Windows Sockets and BSD sockets. Modules that
// use sockets include this header instead of a system header.
#pragma once

#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
inline constexpr sock_t SOCK_INVALID = INVALID_SOCKET;
using socklen_type = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
using sock_t = int;
inline constexpr sock_t SOCK_INVALID = -1;
using socklen_type = socklen_t;
#endif

// Windows Sockets start-up and end (version 1.1); no-ops on POSIX.
int sock_startup();
void sock_cleanup();

int sock_close(sock_t s);
// 1 makes the socket non-blocking, 0 blocking. Returns 0 or -1.
int sock_set_nonblocking(sock_t s, int on);
// The last socket error (WSAGetLastError or errno).
int sock_last_error();
// True when the last error means "would block" / "in progress".
bool sock_would_block(int err);

// The host's own IPv4 addresses (network byte order), the ones discovery
// broadcasts from. 0 on success, SOCK_ADDR_NO_NAME when the host name is
// unavailable, SOCK_ADDR_NO_LOOKUP when it does not resolve.
//   Windows: the addresses of the host name (gethostname, gethostbyname),
//   which name every interface's address.
//   POSIX: the name usually resolves to 127.0.0.1 or to one address from
//   /etc/hosts, so the addresses of the interfaces that are up come first
//   (getifaddrs, loopback left out); the name's addresses only when there
//   are none.
inline constexpr int SOCK_ADDR_NO_NAME = -1;
inline constexpr int SOCK_ADDR_NO_LOOKUP = -2;
int sock_host_addresses(std::vector<uint32_t>* out);
// The addresses the host name resolves to (gethostname, gethostbyname).
int sock_host_name_addresses(std::vector<uint32_t>* out);
