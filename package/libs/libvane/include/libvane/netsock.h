// Socket creation in one call: resolve, create, then connect (client) or
// bind and listen (server).
#pragma once

#define NETSOCK_TCP       0
#define NETSOCK_UDP       1
#define NETSOCK_TYPE_MASK 0x0f
#define NETSOCK_UNIX      (1 << 4) // host is a socket path; TCP = stream, UDP = datagram
#define NETSOCK_SERVER    (1 << 5) // bind (and listen for streams) instead of connect
#define NETSOCK_NOCLOEXEC (1 << 6)
#define NETSOCK_NONBLOCK  (1 << 7) // a client connect may still be in progress
#define NETSOCK_IPV4ONLY  (1 << 8)
#define NETSOCK_IPV6ONLY  (1 << 9)
#define NETSOCK_NUMERIC   (1 << 10) // host and service are numeric: no name look-up

// Returns the descriptor, or -1 with errno (name look-up failures set errno to
// EHOSTUNREACH). A Unix server does not remove an existing socket file: the
// caller unlinks a stale one first. host may be nullptr for a wildcard server.
int netsock(int type, const char *host, const char *service);
