/*
 * Opens a socket as a set of type flags asks and returns a descriptor that is bound, listening,
 * connected or still connecting, or -1 with errno set. netsock picks stream or datagram, then the
 * Unix or the internet path. Both create the descriptor with the flags from sock_flags and hand it
 * to finish, which closes it on failure; on success it belongs to the caller.
 */
#include <libvane/netsock.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int sock_flags(int type)
{
	int f = 0;
	// Close-on-exec is on unless the caller opts out. Setting it in socket() itself leaves no gap
	// in which another thread could fork and exec.
	if (!(type & NETSOCK_NOCLOEXEC))
		f |= SOCK_CLOEXEC;
	if (type & NETSOCK_NONBLOCK)
		f |= SOCK_NONBLOCK;
	return f;
}

// Binds or connects `fd` to `addr`; closes it on failure.
int finish(int fd, int type, int socktype, const sockaddr *addr, socklen_t len)
{
	int ret;
	if (type & NETSOCK_SERVER) {
		ret = bind(fd, addr, len);
		if (ret == 0 && socktype == SOCK_STREAM)
			ret = listen(fd, SOMAXCONN);
	} else {
		ret = connect(fd, addr, len);
		// A non-blocking connect under way counts as success; its outcome is known once the
		// descriptor turns writable.
		if (ret < 0 && errno == EINPROGRESS && (type & NETSOCK_NONBLOCK))
			ret = 0;
	}
	if (ret < 0) {
		// close may change errno, so the cause is kept across it.
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

int unix_socket(int type, int socktype, const char *path)
{
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	if (!path || !*path) {
		errno = EINVAL;
		return -1;
	}
	// A path of exactly the array's size is refused too, as strcpy also writes the NUL.
	if (strlen(path) >= sizeof(sun.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(sun.sun_path, path);
	int fd = socket(AF_UNIX, socktype | sock_flags(type), 0);
	if (fd < 0)
		return -1;
	return finish(fd, type, socktype, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
}

int inet_socket(int type, int socktype, const char *host, const char *service)
{
	addrinfo hints = {};
	hints.ai_socktype = socktype;
	hints.ai_family = AF_UNSPEC;
	if (type & NETSOCK_IPV4ONLY)
		hints.ai_family = AF_INET;
	else if (type & NETSOCK_IPV6ONLY)
		hints.ai_family = AF_INET6;
	if (type & NETSOCK_SERVER)
		hints.ai_flags |= AI_PASSIVE;
	if (type & NETSOCK_NUMERIC)
		hints.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;

	addrinfo *res = nullptr;
	if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
		errno = EHOSTUNREACH;
		return -1;
	}
	int fd = -1, err = EHOSTUNREACH;
	// Tries the addresses in resolver order until one works; err keeps the latest failure, because
	// freeaddrinfo may change errno.
	for (addrinfo *ai = res; ai; ai = ai->ai_next) {
		fd = socket(ai->ai_family, ai->ai_socktype | sock_flags(type), ai->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		if (type & NETSOCK_SERVER) {
			int yes = 1;
			// Has to come before the bind in finish to take effect.
			setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
			if (ai->ai_family == AF_INET6 && (type & NETSOCK_IPV6ONLY))
				setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
		}
		fd = finish(fd, type, socktype, ai->ai_addr, ai->ai_addrlen);
		if (fd >= 0)
			break;
		err = errno;
	}
	freeaddrinfo(res);
	if (fd < 0)
		errno = err;
	return fd;
}

} // namespace

int netsock(int type, const char *host, const char *service)
{
	int socktype = (type & NETSOCK_TYPE_MASK) == NETSOCK_UDP ? SOCK_DGRAM : SOCK_STREAM;
	if (type & NETSOCK_UNIX)
		return unix_socket(type, socktype, host);
	return inet_socket(type, socktype, host, service);
}
