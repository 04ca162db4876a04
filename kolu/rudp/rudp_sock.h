// The datagram socket calls of the transport whose behaviour differs
// between Windows Sockets and BSD sockets; rudp_sock_win32.cpp and
// rudp_sock_posix.cpp are the two backends.
#pragma once

#include "kolu/platform/sock.h"
#include "kolu/rudp/os_spin.h"

#include <atomic>
#include <cstdint>

// Results of rsock_recv besides a byte count.
inline constexpr int RSOCK_ERROR = -1;
inline constexpr int RSOCK_TIMEOUT = -2; // the receive slice ran out (or a signal came)

// 1 when s is readable within ms, 0 on time-out, -1 on error.
int rsock_wait_readable(sock_t s, uint32_t ms);
// One datagram into buf. Returns its full length, which is above size when
// the datagram was longer than buf (the bytes beyond size are lost), or
// RSOCK_TIMEOUT, or RSOCK_ERROR.
int rsock_recv(sock_t s, void* buf, int size);
// Up to max datagrams, one into each of bufs (size bytes each): blocks for
// the first as rsock_recv does, then takes those already waiting without
// blocking. lens[i] is each datagram's length as rsock_recv reports it.
// Returns the count (at least 1), or RSOCK_TIMEOUT, or RSOCK_ERROR. A
// receive that fails after the first datagram ends the batch with its
// entry: lens[count - 1] is then RSOCK_ERROR, the datagrams before it
// stand.
// Where the backend looks before it sleeps, spin is the caller's rule
// (nullptr: block at once) and a look ends with RSOCK_TIMEOUT as soon as
// stopped is set.
int rsock_recv_batch(sock_t s, uint8_t* const* bufs, int size, int* lens, int max, SPIN_RULE* spin,
                     const std::atomic<int32_t>& stopped);
// One datagram from anyone; a longer datagram is cut to size on both
// platforms. Byte count or -1.
int rsock_recvfrom(sock_t s, void* buf, int size, sockaddr_in* from);
// One datagram to the connected peer: byte count or -1. Never raises a
// signal on a shut-down socket.
int rsock_send(sock_t s, const void* buf, int len);
// Bounds each blocking receive to ms, so a receiver notices a stop even
// where shutting the socket down does not wake it.
int rsock_set_recv_slice(sock_t s, uint32_t ms);
// Ends both directions: a blocked receive returns, sends fail. The
// descriptor stays valid (and cannot be reused) until sock_close.
void rsock_shutdown(sock_t s);

#ifdef _WIN32
// The receive call of the Windows backend (recv unless replaced), for tests:
// Windows reports a port unreachable from a peer that has gone to the next
// receive, as WSAECONNRESET behind the datagrams that came before it; Wine
// gives it only to a receive that is already waiting, so a test that needs
// a later receive to fail that way stands in for it here. nullptr: recv.
using rsock_recv_call = int (*)(sock_t s, char* buf, int len, int flags);
void rsock_set_recv_call(rsock_recv_call call);
#endif
