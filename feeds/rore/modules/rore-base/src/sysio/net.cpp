// Sockets, addresses, socket options and the resolver calls.
#include "sysio.hpp"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace sysio {
namespace {

// Stores fd -1 before attaching the metatable, so a collection at that point finds nothing to
// close in s_gc. Callers push the object before they open the descriptor: if Lua raises an
// out-of-memory error while creating it, there is no open descriptor to lose.
socket_obj *push_socket(lua_State *L, int domain, int type, int protocol)
{
	auto *s = static_cast<socket_obj *>(lua_newuserdata(L, sizeof(socket_obj)));
	s->fd = -1;
	s->domain = domain;
	s->type = type;
	s->protocol = protocol;
	luaL_getmetatable(L, socket_meta);
	lua_setmetatable(L, -2);
	return s;
}

// Pushes the address (and for inet families the port); returns the count.
int push_sockaddr(lua_State *L, const sockaddr_storage &ss, socklen_t len)
{
	char text[INET6_ADDRSTRLEN];
	switch (ss.ss_family) {
	case AF_INET: {
		const auto &sin = reinterpret_cast<const sockaddr_in &>(ss);
		inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
		lua_pushstring(L, text);
		lua_pushinteger(L, ntohs(sin.sin_port));
		return 2;
	}
	case AF_INET6: {
		const auto &sin6 = reinterpret_cast<const sockaddr_in6 &>(ss);
		inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
		lua_pushstring(L, text);
		lua_pushinteger(L, ntohs(sin6.sin6_port));
		return 2;
	}
	case AF_UNIX: {
		const auto &sun = reinterpret_cast<const sockaddr_un &>(ss);
		std::size_t off = offsetof(sockaddr_un, sun_path);
		// The length reported by the kernel decides how much of sun_path has meaning. An unnamed
		// socket reports the family alone, so len equals off, n is 0 and an empty string is
		// pushed.
		std::size_t n = len > off ? len - off : 0;
		if (n > sizeof sun.sun_path)
			n = sizeof sun.sun_path;
		// A pathname address may carry its terminating NUL; an abstract one
		// starts with NUL and is kept whole.
		if (n > 0 && sun.sun_path[0] != '\0')
			n = strnlen(sun.sun_path, n);
		lua_pushlstring(L, sun.sun_path, n);
		return 1;
	}
	default:
		// A packet socket's address ends up here, so asking for its name succeeds with a single
		// nil.
		lua_pushnil(L);
		return 1;
	}
}

void free_addrinfo(void *p)
{
	freeaddrinfo(static_cast<addrinfo *>(p));
}

// Resolves host and port; the result list is owned by a box left on the
// stack. Returns the resolver's code (0 on success). The arguments are read
// before the box is pushed: an absent port stays absent.
int resolve(lua_State *L, int host_idx, int port_idx, int family, int socktype, bool passive, addrinfo **out)
{
	const char *host = nullptr;
	if (!lua_isnoneornil(L, host_idx)) {
		host = check_path(L, host_idx);
		if (!host)
			return EAI_NONAME;
		// Both "*" and an absent host become a null node name. getaddrinfo turns that into the
		// wildcard address when AI_PASSIVE is set and into the loopback address otherwise.
		if (std::strcmp(host, "*") == 0)
			host = nullptr;
	}
	// getaddrinfo refuses a call in which host and service are both null, so an absent port is
	// passed as "0".
	const char *port = "0";
	if (!lua_isnoneornil(L, port_idx)) {
		// A numeric port becomes text on a copy, 80 turning into "80", and the copy then replaces
		// the argument. The stack keeps its height and the string stays referenced while
		// getaddrinfo reads it.
		lua_pushvalue(L, port_idx);
		port = lua_tostring(L, -1);
		lua_replace(L, port_idx);
		if (!port)
			luaL_argerror(L, port_idx, "port expected");
	}
	// The box is created before the lookup because creating it can raise a Lua error; done
	// afterwards, such an error would lose the list. It holds null until the lookup succeeds.
	box *b = push_box(L, nullptr, free_addrinfo);
	addrinfo hints{};
	hints.ai_family = family;
	hints.ai_socktype = socktype;
	hints.ai_flags = passive ? AI_PASSIVE : 0;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(host, port, &hints, &res);
	if (rc != 0)
		return rc;
	b->ptr = res;
	*out = res;
	return 0;
}

int push_gai_error(lua_State *L, int code)
{
	lua_pushnil(L);
	lua_pushinteger(L, code);
	lua_pushstring(L, gai_strerror(code));
	return 3;
}

// Names and values share their indexes: the position found in the first array picks the entry of
// the second. A new family must go to the same place in both, before the null, and into the
// message.
constexpr const char *family_names[] = {"any", "inet", "inet6", nullptr};
constexpr int family_values[] = {AF_UNSPEC, AF_INET, AF_INET6};
constexpr const char *family_msg = "supported values: any, inet, inet6";

int connect_retry(int fd, const sockaddr *sa, socklen_t len)
{
	int rc;
	do
		rc = ::connect(fd, sa, len);
	while (rc < 0 && errno == EINTR);
	return rc;
}

// sysio.bind / sysio.connect: try every resolved address in order.
int open_bound(lua_State *L, bool bind)
{
	int family = family_values[check_choice(L, 3, 0, family_names, family_msg)];
	static constexpr const char *type_names[] = {"any", "stream", "dgram", nullptr};
	static constexpr int type_values[] = {0, SOCK_STREAM, SOCK_DGRAM};
	int type = type_values[check_choice(L, 4, 1, type_names, "supported values: any, stream, dgram")];
	addrinfo *res = nullptr;
	int rc = resolve(L, 1, 2, family, type, bind, &res);
	if (rc != 0)
		return push_gai_error(L, rc);
	// Reported only if the list has no entries. After that err holds the failure of the latest
	// attempt, so when every address fails the script sees the last reason and not the first.
	int err = EINVAL;
	for (addrinfo *ai = res; ai; ai = ai->ai_next) {
		// The object takes its family, type and protocol from the result entry, since a lookup for
		// "any" can mix IPv4 and IPv6. Each attempt therefore needs a fresh socket.
		socket_obj *s = push_socket(L, ai->ai_family, ai->ai_socktype, ai->ai_protocol);
		s->fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
		if (s->fd < 0) {
			err = errno;
			lua_pop(L, 1);
			continue;
		}
		int ok;
		if (bind) {
			// Without this option a restarted server could fail with EADDRINUSE while old
			// connections sit in TIME_WAIT. Its own result is ignored; the bind that follows
			// decides success.
			int one = 1;
			::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
			ok = ::bind(s->fd, ai->ai_addr, ai->ai_addrlen);
		} else {
			ok = connect_retry(s->fd, ai->ai_addr, ai->ai_addrlen);
		}
		// The connected or bound socket is on top of the stack and is the single result. The
		// address list stays with the box beneath it.
		if (ok == 0)
			return 1;
		// errno is saved before the close, which may overwrite it. The fd then goes back to -1 so
		// that s_gc does not close the same number again, which might by then belong to another
		// open file.
		err = errno;
		io_close_fd(s->fd);
		s->fd = -1;
		lua_pop(L, 1);
	}
	return push_errno(L, err);
}

int f_bind(lua_State *L)
{
	return open_bound(L, true);
}

int f_connect(lua_State *L)
{
	return open_bound(L, false);
}

int f_socket(lua_State *L)
{
	// Each name array runs parallel to its value array, as with family_names. Protocol 0 leaves
	// the choice of protocol to the kernel, based on domain and type.
	static constexpr const char *domains[] = {"inet", "inet6", "unix", "packet", nullptr};
	static constexpr int domain_values[] = {AF_INET, AF_INET6, AF_UNIX, AF_PACKET};
	static constexpr const char *types[] = {"stream", "dgram", "raw", nullptr};
	static constexpr int type_values[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
	static constexpr const char *protos[] = {"", "icmp", "icmpv6", nullptr};
	static constexpr int proto_values[] = {0, IPPROTO_ICMP, IPPROTO_ICMPV6};
	int domain = domain_values[check_choice(L, 1, -1, domains, "supported values: inet, inet6, unix, packet")];
	int type = type_values[check_choice(L, 2, -1, types, "supported values: stream, dgram, raw")];
	int proto = proto_values[check_choice(L, 3, 0, protos, "supported values: [empty], icmp, icmpv6")];
	// The object exists before the descriptor does. If the socket call fails, the object keeps fd
	// -1 and its later collection closes nothing.
	socket_obj *s = push_socket(L, domain, type, proto);
	s->fd = ::socket(domain, type, proto);
	if (s->fd < 0)
		return push_error(L);
	return 1;
}

// Fills `ss` with the address named by the arguments at idx (host or unix
// path) and idx + 1 (port), in the socket's family. Returns 0, a resolver
// code (< 0 by glibc's numbering) stored in *gai, or an errno value.
int socket_address(lua_State *L, socket_obj *s, int idx, bool passive, sockaddr_storage *ss, socklen_t *len, int *gai)
{
	*gai = 0;
	if (s->domain == AF_UNIX) {
		const char *path = check_path(L, idx);
		if (!path)
			return EINVAL;
		std::size_t n = std::strlen(path);
		auto *sun = reinterpret_cast<sockaddr_un *>(ss);
		// The terminating NUL must fit as well. With Linux's 108-byte sun_path the longest
		// accepted path has 107 characters.
		if (n >= sizeof sun->sun_path)
			return ENAMETOOLONG;
		std::memset(ss, 0, sizeof *ss);
		sun->sun_family = AF_UNIX;
		// The NUL is copied and counted in the length. For "/tmp/s", with 6 characters, *len
		// becomes 2 + 6 + 1 = 9.
		std::memcpy(sun->sun_path, path, n + 1);
		*len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
		return 0;
	}
	// Packet sockets have no host and port form, so bind, connect and sendto on them stop here.
	if (s->domain != AF_INET && s->domain != AF_INET6)
		return EAFNOSUPPORT;
	addrinfo *res = nullptr;
	// The socket's own domain is the family hint, so a result fits the descriptor. A raw socket
	// passes type 0, meaning no restriction, because just the address is taken from the result.
	int rc = resolve(L, idx, idx + 1, s->domain, s->type == SOCK_RAW ? 0 : s->type, passive, &res);
	if (rc != 0) {
		lua_pop(L, 1);
		*gai = rc;
		// A resolver failure also returns 0, with *gai set. Callers must test gai before err, or
		// they would go on with an address that was never filled in.
		return 0;
	}
	// The first result is the one used, unlike open_bound, which walks the list: here the
	// descriptor already exists and gets a single address. The copy into ss lets the list be freed
	// right away.
	std::memcpy(ss, res->ai_addr, res->ai_addrlen);
	*len = res->ai_addrlen;
	// Frees the list now instead of leaving it to the collector. Removing the box also matters to
	// s_sendto: after sendto(data, host, port) the box sits at index 5, where the optional offset
	// would be read.
	box_release(static_cast<box *>(lua_touserdata(L, -1)));
	lua_pop(L, 1);
	return 0;
}

int s_bind(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	sockaddr_storage ss;
	socklen_t len = 0;
	int gai;
	int err = socket_address(L, s, 2, true, &ss, &len, &gai);
	if (gai)
		return push_gai_error(L, gai);
	if (err)
		return push_errno(L, err);
	// Unix sockets are left out because the option does not help them: a socket file that already
	// exists still makes bind fail with EADDRINUSE.
	if (s->domain != AF_UNIX) {
		int one = 1;
		::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	}
	return push_status(L, ::bind(s->fd, reinterpret_cast<sockaddr *>(&ss), len));
}

// Connects the existing descriptor to one address, with no fallback to others. On a non-blocking
// socket EINPROGRESS is reported as a failure although the attempt continues; the outcome can be
// found by polling for "out" and then reading the "socket" option "error".
int s_connect(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	sockaddr_storage ss;
	socklen_t len = 0;
	int gai;
	int err = socket_address(L, s, 2, false, &ss, &len, &gai);
	if (gai)
		return push_gai_error(L, gai);
	if (err)
		return push_errno(L, err);
	return push_status(L, connect_retry(s->fd, reinterpret_cast<sockaddr *>(&ss), len));
}

int s_listen(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	int backlog = static_cast<int>(luaL_optinteger(L, 2, SOMAXCONN));
	return push_status(L, ::listen(s->fd, backlog));
}

int s_accept(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	// The object for the client is made before accept, so a Lua memory error cannot strand a
	// connection already accepted. It inherits domain, type and protocol from the listener.
	socket_obj *c = push_socket(L, s->domain, s->type, s->protocol);
	sockaddr_storage ss{};
	socklen_t len = sizeof ss;
	c->fd = ::accept(s->fd, reinterpret_cast<sockaddr *>(&ss), &len);
	if (c->fd < 0)
		return push_error(L);
	// An inet client yields three values, the socket, address and port; a unix client yields the
	// socket and its path.
	return 1 + push_sockaddr(L, ss, len);
}

// The test is written as !(want >= 0) so that NaN, which fails every ordered comparison, is
// refused along with negative numbers. Larger requests are cut to buffersize, the size of the
// callers' stack arrays, and fractions are dropped: 10.7 asks for 10 bytes.
std::size_t recv_length(lua_State *L, int idx, bool *bad)
{
	lua_Number want = luaL_checknumber(L, idx);
	*bad = !(want >= 0);
	if (*bad)
		return 0;
	return want > static_cast<lua_Number>(buffersize) ? buffersize : static_cast<std::size_t>(want);
}

int s_recv(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	bool bad;
	std::size_t len = recv_length(L, 2, &bad);
	if (bad)
		return push_errno(L, EINVAL);
	char buf[buffersize];
	ssize_t n;
	do
		n = ::recv(s->fd, buf, len, 0);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	// Zero bytes give an empty string and not an error. On a stream, after a non-zero request,
	// this means the peer has finished sending.
	lua_pushlstring(L, buf, static_cast<std::size_t>(n));
	return 1;
}

// One call takes one datagram from a datagram socket. If the datagram is longer than the requested
// length, the kernel discards the rest, so the length should cover the largest expected message.
int s_recvfrom(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	bool bad;
	std::size_t len = recv_length(L, 2, &bad);
	if (bad)
		return push_errno(L, EINVAL);
	char buf[buffersize];
	sockaddr_storage ss{};
	socklen_t alen;
	ssize_t n;
	do {
		// The kernel overwrites alen with the size of the address, so the full capacity is set
		// again before every retry.
		alen = sizeof ss;
		n = ::recvfrom(s->fd, buf, len, 0, reinterpret_cast<sockaddr *>(&ss), &alen);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	lua_pushlstring(L, buf, static_cast<std::size_t>(n));
	if (alen == 0) // unnamed peer (e.g. an unbound unix socket)
		return 1;
	return 1 + push_sockaddr(L, ss, alen);
}

int s_send(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	const char *data;
	std::size_t len;
	if (!io_write_range(L, 2, &data, &len))
		return push_errno(L, EINVAL);
	// MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
	// default end the process. The count returned can be smaller than len, and the caller has to
	// send the remainder itself.
	ssize_t n;
	do
		n = ::send(s->fd, data, len, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	lua_pushinteger(L, static_cast<lua_Integer>(n));
	return 1;
}

// sendto(data, host, port, offset, length); a unix socket takes the path
// as host and no port.
int s_sendto(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	// Checked first so that a wrong data argument raises before a possibly slow name lookup.
	luaL_checkstring(L, 2);
	// Arguments are data 2, path 3, offset 4 and length 5 for unix, or data 2, host 3, port 4,
	// offset 5 and length 6 for inet.
	int range_idx = s->domain == AF_UNIX ? 4 : 5;
	sockaddr_storage ss;
	socklen_t alen = 0;
	int gai;
	int err = socket_address(L, s, 3, false, &ss, &alen, &gai);
	if (gai)
		return push_gai_error(L, gai);
	if (err)
		return push_errno(L, err);
	// Rebuild data, offset, length side by side for the shared range check.
	lua_settop(L, range_idx + 1);
	// The settop above fills absent arguments with nil, so these indexes exist. For inet the stack
	// is cut to 6 and the copies land at 7, 8 and 9, giving base 9 - 2 = 7; for unix they land at
	// 6, 7 and 8 with base 6.
	lua_pushvalue(L, 2);
	lua_pushvalue(L, range_idx);
	lua_pushvalue(L, range_idx + 1);
	int base = lua_gettop(L) - 2;
	const char *data;
	std::size_t len;
	if (!io_write_range(L, base, &data, &len))
		return push_errno(L, EINVAL);
	ssize_t n;
	do
		n = ::sendto(s->fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ss), alen);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return push_error(L);
	lua_pushinteger(L, static_cast<lua_Integer>(n));
	return 1;
}

int s_shutdown(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	// "rdwr", "rd" and "wr" are accepted as short forms, so each direction appears twice in the
	// parallel array.
	static constexpr const char *names[] = {"both", "rdwr", "read", "rd", "write", "wr", nullptr};
	static constexpr int how[] = {SHUT_RDWR, SHUT_RDWR, SHUT_RD, SHUT_RD, SHUT_WR, SHUT_WR};
	int h = how[check_choice(L, 2, 0, names, "supported values: both, read, write")];
	return push_status(L, ::shutdown(s->fd, h));
}

// The result follows push_sockaddr: address and port for inet, a path for unix. Asking for the
// peer of an unconnected socket fails with ENOTCONN.
int socket_name(lua_State *L, bool peer)
{
	socket_obj *s = check_socket(L, 1);
	sockaddr_storage ss{};
	socklen_t len = sizeof ss;
	int rc = peer ? ::getpeername(s->fd, reinterpret_cast<sockaddr *>(&ss), &len)
		      : ::getsockname(s->fd, reinterpret_cast<sockaddr *>(&ss), &len);
	if (rc < 0)
		return push_error(L);
	return push_sockaddr(L, ss, len);
}

int s_getsockname(lua_State *L)
{
	return socket_name(L, false);
}

int s_getpeername(lua_State *L)
{
	return socket_name(L, true);
}

int s_close(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	// The object gives up its descriptor before the close and whatever the close returns. s_gc
	// then sees -1 and cannot close a number that the system has handed out again.
	int fd = s->fd;
	s->fd = -1;
	if (fd < 0)
		return push_errno(L, EBADF);
	return push_status(L, io_close_fd(fd));
}

// Also runs for objects whose socket call failed or that were closed explicitly, hence the test
// for a negative fd.
int s_gc(lua_State *L)
{
	auto *s = static_cast<socket_obj *>(luaL_checkudata(L, 1, socket_meta));
	if (s->fd >= 0)
		io_close_fd(s->fd);
	s->fd = -1;
	return 0;
}

int s_tostring(lua_State *L)
{
	lua_pushfstring(L, "sysio socket %d", check_socket(L, 1)->fd);
	return 1;
}

int s_setblocking(lua_State *L)
{
	return io_set_blocking(L, check_socket(L, 1)->fd);
}

// Hands out the number while ownership stays with the object. A script must keep the socket
// referenced as long as it uses the number, since collection closes it.
int s_fileno(lua_State *L)
{
	lua_pushinteger(L, check_socket(L, 1)->fd);
	return 1;
}

// ---- socket options ----

enum class opt_kind { integer, linger, timeval, ifname, in_addr, mreq4, ifindex, mreq6 };

// The kind selects the branch that converts between Lua values and the C structure for this
// option. An optname has meaning only together with the level of its table: "mtu" is listed under
// both ip and ipv6 with separate constants.
struct sockopt {
	const char *name;
	int optname;
	opt_kind kind;
};

// The row with the null name ends the table for both the search and the error message, so new
// options go before it. Reading "error" returns the pending socket error and clears it.
constexpr sockopt socket_opts[] = {
	{"keepalive", SO_KEEPALIVE, opt_kind::integer},
	{"reuseaddr", SO_REUSEADDR, opt_kind::integer},
	{"sndbuf", SO_SNDBUF, opt_kind::integer},
	{"rcvbuf", SO_RCVBUF, opt_kind::integer},
	{"priority", SO_PRIORITY, opt_kind::integer},
	{"broadcast", SO_BROADCAST, opt_kind::integer},
	{"linger", SO_LINGER, opt_kind::linger},
	{"sndtimeo", SO_SNDTIMEO, opt_kind::timeval},
	{"rcvtimeo", SO_RCVTIMEO, opt_kind::timeval},
	{"dontroute", SO_DONTROUTE, opt_kind::integer},
	{"bindtodevice", SO_BINDTODEVICE, opt_kind::ifname},
	{"error", SO_ERROR, opt_kind::integer},
	{"oobinline", SO_OOBINLINE, opt_kind::integer},
	{nullptr, 0, opt_kind::integer},
};
constexpr sockopt tcp_opts[] = {
	{"cork", TCP_CORK, opt_kind::integer},
	{"nodelay", TCP_NODELAY, opt_kind::integer},
	{nullptr, 0, opt_kind::integer},
};
constexpr sockopt ip_opts[] = {
	{"hdrincl", IP_HDRINCL, opt_kind::integer},
	{"mtu", IP_MTU, opt_kind::integer},
	{"multicast_loop", IP_MULTICAST_LOOP, opt_kind::integer},
	{"multicast_ttl", IP_MULTICAST_TTL, opt_kind::integer},
	{"multicast_if", IP_MULTICAST_IF, opt_kind::in_addr},
	{"add_membership", IP_ADD_MEMBERSHIP, opt_kind::mreq4},
	{"drop_membership", IP_DROP_MEMBERSHIP, opt_kind::mreq4},
	{nullptr, 0, opt_kind::integer},
};
// Interfaces are named by index here, while ip_opts uses a local IPv4 address for the same
// purpose. That is why multicast_if and the memberships have different kinds in the two tables.
constexpr sockopt ipv6_opts[] = {
	{"v6only", IPV6_V6ONLY, opt_kind::integer},
	{"mtu", IPV6_MTU, opt_kind::integer},
	{"multicast_loop", IPV6_MULTICAST_LOOP, opt_kind::integer},
	{"multicast_hops", IPV6_MULTICAST_HOPS, opt_kind::integer},
	{"multicast_if", IPV6_MULTICAST_IF, opt_kind::ifindex},
	{"add_membership", IPV6_ADD_MEMBERSHIP, opt_kind::mreq6},
	{"drop_membership", IPV6_DROP_MEMBERSHIP, opt_kind::mreq6},
	{nullptr, 0, opt_kind::integer},
};

struct opt_level {
	const char *name;
	int level;
	const sockopt *opts;
};

// Unlike the option tables this one has no closing row; both the search and the message stop at
// the array's end.
constexpr opt_level levels[] = {
	{"socket", SOL_SOCKET, socket_opts},
	{"tcp", IPPROTO_TCP, tcp_opts},
	{"ip", IPPROTO_IP, ip_opts},
	{"ipv6", IPPROTO_IPV6, ipv6_opts},
};

// Raises "supported values: a, b, ..." naming every choice of a table, so
// that the message can never miss an entry of it.
template <typename Entry, typename End>
[[noreturn]] void raise_choices(lua_State *L, const Entry *first, End at_end)
{
	luaL_Buffer b;
	luaL_buffinit(L, &b);
	luaL_addstring(&b, "supported values: ");
	// The caller's test decides where the table ends, because one kind stops at a null name and
	// the other at the array bound. For the tcp options the text becomes "supported values: cork,
	// nodelay".
	for (const Entry *e = first; !at_end(e); ++e) {
		if (e != first)
			luaL_addstring(&b, ", ");
		luaL_addstring(&b, e->name);
	}
	luaL_pushresult(&b);
	raise(L, lua_tostring(L, -1));
}

// Returns a row or raises, never null, so callers use the result unchecked. The level is matched
// first and the option only within it: "tcp" and "nodelay" give IPPROTO_TCP and the TCP_NODELAY
// row, while an unknown option raises with the names of that level alone.
const sockopt *find_option(lua_State *L, int *level)
{
	const char *lname = luaL_checkstring(L, 2);
	const char *oname = luaL_checkstring(L, 3);
	for (const auto &lv : levels) {
		if (std::strcmp(lname, lv.name) != 0)
			continue;
		*level = lv.level;
		for (const sockopt *o = lv.opts; o->name; ++o)
			if (std::strcmp(oname, o->name) == 0)
				return o;
		raise_choices(L, lv.opts, [](const sockopt *o) { return o->name == nullptr; });
	}
	raise_choices(L, std::begin(levels), [](const opt_level *lv) { return lv == std::end(levels); });
}

// Lets scripts pass true or false for switches, as 1 or 0; luaL_checkinteger alone would raise on
// a boolean.
int opt_integer(lua_State *L, int idx)
{
	if (lua_type(L, idx) == LUA_TBOOLEAN)
		return lua_toboolean(L, idx);
	return static_cast<int>(luaL_checkinteger(L, idx));
}

bool parse_in4(lua_State *L, int idx, in_addr *out)
{
	if (lua_isnoneornil(L, idx)) {
		out->s_addr = htonl(INADDR_ANY);
		return true;
	}
	return inet_pton(AF_INET, luaL_checkstring(L, idx), out) == 1;
}

int s_setsockopt(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	int level = 0;
	const sockopt *o = find_option(L, &level);
	int rc = -1;
	switch (o->kind) {
	case opt_kind::integer:
	case opt_kind::ifindex: {
		int v = opt_integer(L, 4);
		rc = ::setsockopt(s->fd, level, o->optname, &v, sizeof v);
		break;
	}
	case opt_kind::linger: {
		linger l{};
		l.l_linger = opt_integer(L, 4);
		// One number drives both fields: 5 enables lingering for five seconds, and 0 switches it
		// off.
		l.l_onoff = l.l_linger != 0;
		rc = ::setsockopt(s->fd, level, o->optname, &l, sizeof l);
		break;
	}
	case opt_kind::timeval: {
		timeval tv{};
		lua_Number sec = luaL_checknumber(L, 4), usec = luaL_optnumber(L, 5, 0);
		// The range is tested while the values are still floating point, because casting one that
		// does not fit the integer type is undefined. Seconds 2 with microseconds 500000 make 2.5
		// seconds; two zeros mean no timeout.
		if (!number_in(sec, 0, 1e12) || !number_in(usec, 0, 999999))
			return push_errno(L, EINVAL);
		tv.tv_sec = static_cast<time_t>(sec);
		tv.tv_usec = static_cast<suseconds_t>(usec);
		rc = ::setsockopt(s->fd, level, o->optname, &tv, sizeof tv);
		break;
	}
	case opt_kind::ifname: {
		std::size_t len = 0;
		const char *name = luaL_checklstring(L, 4, &len);
		// At most IFNAMSIZ - 1 characters are accepted, 15 on Linux, and a name with an embedded
		// NUL is refused since its two lengths differ. An empty name passes and removes the device
		// binding.
		if (len >= IFNAMSIZ || std::strlen(name) != len)
			raise(L, "invalid interface name");
		rc = ::setsockopt(s->fd, level, o->optname, name, static_cast<socklen_t>(len));
		break;
	}
	case opt_kind::in_addr: {
		in_addr a{};
		if (!parse_in4(L, 4, &a))
			return push_errno(L, EINVAL);
		rc = ::setsockopt(s->fd, level, o->optname, &a, sizeof a);
		break;
	}
	case opt_kind::mreq4: {
		// Argument 4 is the group and argument 5 the local address of the interface, which may be
		// absent.
		ip_mreq m{};
		if (inet_pton(AF_INET, luaL_checkstring(L, 4), &m.imr_multiaddr) != 1 ||
		    !parse_in4(L, 5, &m.imr_interface))
			return push_errno(L, EINVAL);
		rc = ::setsockopt(s->fd, level, o->optname, &m, sizeof m);
		break;
	}
	case opt_kind::mreq6: {
		ipv6_mreq m{};
		if (inet_pton(AF_INET6, luaL_checkstring(L, 4), &m.ipv6mr_multiaddr) != 1)
			return push_errno(L, EINVAL);
		// Index 0, the default, lets the kernel pick the interface.
		m.ipv6mr_interface = static_cast<unsigned>(luaL_optinteger(L, 5, 0));
		rc = ::setsockopt(s->fd, level, o->optname, &m, sizeof m);
		break;
	}
	}
	return push_status(L, rc);
}

int s_getsockopt(lua_State *L)
{
	socket_obj *s = check_socket(L, 1);
	int level = 0;
	const sockopt *o = find_option(L, &level);
	switch (o->kind) {
	case opt_kind::integer:
	case opt_kind::ifindex: {
		int v = 0;
		socklen_t len = sizeof v;
		if (::getsockopt(s->fd, level, o->optname, &v, &len) < 0)
			return push_error(L);
		lua_pushinteger(L, v);
		return 1;
	}
	case opt_kind::linger: {
		linger l{};
		socklen_t len = sizeof l;
		if (::getsockopt(s->fd, level, o->optname, &l, &len) < 0)
			return push_error(L);
		// A disabled linger reads as 0 whatever time is stored, so the value can be handed back to
		// setsockopt unchanged.
		lua_pushinteger(L, l.l_onoff ? l.l_linger : 0);
		return 1;
	}
	case opt_kind::timeval: {
		timeval tv{};
		socklen_t len = sizeof tv;
		if (::getsockopt(s->fd, level, o->optname, &tv, &len) < 0)
			return push_error(L);
		lua_pushnumber(L, static_cast<lua_Number>(tv.tv_sec));
		lua_pushnumber(L, static_cast<lua_Number>(tv.tv_usec));
		return 2;
	}
	case opt_kind::ifname: {
		// The array is zeroed and has one byte more than the kernel is told about, so the name is
		// terminated even if all IFNAMSIZ bytes are filled.
		char name[IFNAMSIZ + 1] = {};
		socklen_t len = IFNAMSIZ;
		if (::getsockopt(s->fd, level, o->optname, name, &len) < 0)
			return push_error(L);
		lua_pushstring(L, name);
		return 1;
	}
	case opt_kind::in_addr: {
		in_addr a{};
		socklen_t len = sizeof a;
		if (::getsockopt(s->fd, level, o->optname, &a, &len) < 0)
			return push_error(L);
		char text[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &a, text, sizeof text);
		lua_pushstring(L, text);
		return 1;
	}
	case opt_kind::mreq4:
	case opt_kind::mreq6:
		break;
	}
	// Group memberships can only be set.
	return push_errno(L, ENOPROTOOPT);
}

// ---- resolver ----

const char *family_name(int family)
{
	switch (family) {
	case AF_INET:
		return "inet";
	case AF_INET6:
		return "inet6";
	case AF_PACKET:
		return "packet";
	default:
		return "unknown";
	}
}

int f_getaddrinfo(lua_State *L)
{
	int family = family_values[check_choice(L, 2, 0, family_names, family_msg)];
	addrinfo *res = nullptr;
	// Without a host the lookup is passive and yields wildcard addresses, suitable for binding.
	// Type 0 puts no limit on the socket type, so one address can be listed several times with
	// different types.
	int rc = resolve(L, 1, 3, family, 0, lua_isnoneornil(L, 1), &res);
	if (rc != 0)
		return push_gai_error(L, rc);
	lua_newtable(L);
	int i = 0;
	for (addrinfo *ai = res; ai; ai = ai->ai_next) {
		// Skipped entries do not advance i, so the result has no holes. The code below also relies
		// on this filter: inet families push exactly two values, with the port on top at first and
		// the address after it is stored.
		if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
			continue;
		lua_createtable(L, 0, 4);
		lua_pushstring(L, family_name(ai->ai_family));
		lua_setfield(L, -2, "family");
		const char *st = ai->ai_socktype == SOCK_STREAM  ? "stream"
				 : ai->ai_socktype == SOCK_DGRAM ? "dgram"
				 : ai->ai_socktype == SOCK_RAW   ? "raw"
								 : "unknown";
		lua_pushstring(L, st);
		lua_setfield(L, -2, "socktype");
		sockaddr_storage ss{};
		std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
		push_sockaddr(L, ss, ai->ai_addrlen);
		lua_setfield(L, -3, "port");
		lua_setfield(L, -2, "address");
		lua_rawseti(L, -2, ++i);
	}
	return 1;
}

sigjmp_buf alarm_jump;

void on_alarm(int)
{
	siglongjmp(alarm_jump, 1);
}

// The lookup itself, kept in a frame without Lua calls so that the jump
// out of the resolver crosses nothing but C code.
int lookup_with_timeout(const sockaddr_storage *ss, socklen_t len, char *host, std::size_t hostlen, long timeout_ms)
{
	// A timeout of zero or less does the lookup without a timer. NI_NAMEREQD makes an address
	// without a name an error instead of returning its numeric text.
	if (timeout_ms <= 0)
		return getnameinfo(reinterpret_cast<const sockaddr *>(ss), len, host, static_cast<socklen_t>(hostlen),
				   nullptr, 0, NI_NAMEREQD);
	struct sigaction sa {
	}, old{};
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, &old);
	volatile int rc = EAI_AGAIN;
	if (sigsetjmp(alarm_jump, 1) == 0) {
		itimerval t{};
		// The milliseconds are split into seconds and microseconds: 1500 gives 1 and 500 * 1000 =
		// 500000. The interval stays zero, so the timer fires once.
		t.it_value.tv_sec = timeout_ms / 1000;
		t.it_value.tv_usec = (timeout_ms % 1000) * 1000;
		setitimer(ITIMER_REAL, &t, nullptr);
		rc = getnameinfo(reinterpret_cast<const sockaddr *>(ss), len, host, static_cast<socklen_t>(hostlen),
				 nullptr, 0, NI_NAMEREQD);
	}
	itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &old, nullptr);
	return rc;
}

int f_getnameinfo(lua_State *L)
{
	const char *addr = luaL_checkstring(L, 1);
	sockaddr_storage ss{};
	socklen_t len = 0;
	int family = AF_UNSPEC;
	if (!lua_isnoneornil(L, 2)) {
		static constexpr const char *names[] = {"inet", "inet6", nullptr};
		family = check_choice(L, 2, -1, names, "supported values: inet, inet6") == 0 ? AF_INET : AF_INET6;
	}
	auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
	auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	// Without a family argument the text is tried as IPv4 and then as IPv6, so "::1" fails here
	// and matches in the next branch. A given family rules out the other branch, and text of the
	// wrong kind gets EINVAL.
	if (family != AF_INET6 && inet_pton(AF_INET, addr, &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
		len = sizeof *sin;
	} else if (family != AF_INET && inet_pton(AF_INET6, addr, &sin6->sin6_addr) == 1) {
		sin6->sin6_family = AF_INET6;
		len = sizeof *sin6;
	} else {
		return push_errno(L, EINVAL);
	}
	long timeout = static_cast<long>(luaL_optinteger(L, 3, 0));
	char host[NI_MAXHOST];
	int rc = lookup_with_timeout(&ss, len, host, sizeof host, timeout);
	if (rc != 0)
		return push_gai_error(L, rc);
	lua_pushstring(L, host);
	return 1;
}

void free_ifaddrs(void *p)
{
	freeifaddrs(static_cast<ifaddrs *>(p));
}

int prefix_length(const sockaddr *mask)
{
	const unsigned char *b;
	std::size_t n;
	if (mask->sa_family == AF_INET) {
		b = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
		n = 4;
	} else {
		b = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
		n = 16;
	}
	int bits = 0;
	for (std::size_t i = 0; i < n; ++i)
		bits += __builtin_popcount(b[i]);
	return bits;
}

// Expects the target table on top of the stack. A null address or one of another family leaves the
// key unset, which a script sees as nil.
void set_inet_address(lua_State *L, const sockaddr *sa, const char *key)
{
	if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6))
		return;
	char text[INET6_ADDRSTRLEN];
	const void *a = sa->sa_family == AF_INET
				? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
				: static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
	inet_ntop(sa->sa_family, a, text, sizeof text);
	lua_pushstring(L, text);
	lua_setfield(L, -2, key);
}

int f_getifaddrs(lua_State *L)
{
	// Pushed ahead of getifaddrs so that the list has an owner if one of the many table calls
	// below raises.
	box *b = push_box(L, nullptr, free_ifaddrs);
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) < 0)
		return push_error(L);
	b->ptr = list;
	lua_newtable(L);
	int i = 0;
	// The list holds one node per address, so an interface with a packet, an IPv4 and an IPv6
	// address gives three entries with the same name.
	for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
		lua_newtable(L);
		lua_pushstring(L, ifa->ifa_name);
		lua_setfield(L, -2, "name");
		// An interface may have no address at all. Its entry then carries the family "unknown"
		// with just the name and flags.
		int family = ifa->ifa_addr ? ifa->ifa_addr->sa_family : AF_UNSPEC;
		lua_pushstring(L, family_name(family));
		lua_setfield(L, -2, "family");

		static constexpr struct {
			const char *name;
			unsigned flag;
		} flags[] = {{"up", IFF_UP},
			     {"broadcast", IFF_BROADCAST},
			     {"loopback", IFF_LOOPBACK},
			     {"pointtopoint", IFF_POINTOPOINT},
			     {"noarp", IFF_NOARP},
			     {"promisc", IFF_PROMISC},
			     {"multicast", IFF_MULTICAST}};
		lua_createtable(L, 0, 7);
		for (const auto &f : flags) {
			lua_pushboolean(L, (ifa->ifa_flags & f.flag) != 0);
			lua_setfield(L, -2, f.name);
		}
		lua_setfield(L, -2, "flags");

		if (family == AF_INET || family == AF_INET6) {
			set_inet_address(L, ifa->ifa_addr, "addr");
			if (ifa->ifa_netmask) {
				set_inet_address(L, ifa->ifa_netmask, "netmask");
				lua_pushinteger(L, prefix_length(ifa->ifa_netmask));
				lua_setfield(L, -2, "prefix");
			}
			// The broadcast and destination addresses share a union in ifaddrs, so the flags
			// decide which of the two is present.
			if (ifa->ifa_flags & IFF_BROADCAST)
				set_inet_address(L, ifa->ifa_broadaddr, "broadaddr");
			else if (ifa->ifa_flags & IFF_POINTOPOINT)
				set_inet_address(L, ifa->ifa_dstaddr, "dstaddr");
		} else if (family == AF_PACKET) {
			const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
			// Each byte needs two digits and a separator, plus one NUL at the end. With k = 1 the
			// text goes to offset 3 and overwrites the NUL left by the previous write; a 6-byte
			// address gives 17 characters. Addresses longer than sll_addr are cut to the bytes it
			// holds.
			char mac[3 * sizeof ll->sll_addr + 1] = {};
			std::size_t n = ll->sll_halen > sizeof ll->sll_addr ? sizeof ll->sll_addr : ll->sll_halen;
			for (std::size_t k = 0; k < n; ++k)
				std::snprintf(mac + 3 * k, 4, k + 1 < n ? "%02x:" : "%02x", ll->sll_addr[k]);
			lua_pushstring(L, mac);
			lua_setfield(L, -2, "addr");
			lua_pushinteger(L, ll->sll_ifindex);
			lua_setfield(L, -2, "ifindex");
			lua_pushinteger(L, ll->sll_hatype);
			lua_setfield(L, -2, "hatype");
			if (ifa->ifa_data) {
				const auto *st = static_cast<const rtnl_link_stats *>(ifa->ifa_data);
				const struct {
					const char *name;
					std::uint32_t value;
				} stats[] = {{"rx_packets", st->rx_packets}, {"tx_packets", st->tx_packets},
					     {"rx_bytes", st->rx_bytes},     {"tx_bytes", st->tx_bytes},
					     {"rx_errors", st->rx_errors},   {"tx_errors", st->tx_errors},
					     {"rx_dropped", st->rx_dropped}, {"tx_dropped", st->tx_dropped},
					     {"multicast", st->multicast},   {"collisions", st->collisions}};
				lua_createtable(L, 0, 10);
				for (const auto &s : stats) {
					// Pushed as a number because an unsigned 32-bit counter may not fit a 32-bit
					// lua_Integer. The counters themselves wrap at 2^32.
					lua_pushnumber(L, s.value);
					lua_setfield(L, -2, s.name);
				}
				lua_setfield(L, -2, "data");
			}
		}
		lua_rawseti(L, -2, ++i);
	}
	// The table is complete and the list is no longer needed. The box is still on the stack below
	// the table, so b remains valid.
	box_release(b);
	return 1;
}

// Copies everything into a Lua table, because the C library keeps the entry in static storage that
// the next protocol lookup may overwrite.
void push_protoent(lua_State *L, const protoent *p)
{
	lua_createtable(L, 0, 3);
	lua_pushstring(L, p->p_name);
	lua_setfield(L, -2, "name");
	lua_pushinteger(L, p->p_proto);
	lua_setfield(L, -2, "proto");
	lua_newtable(L);
	int i = 0;
	for (char **a = p->p_aliases; a && *a; ++a) {
		lua_pushstring(L, *a);
		lua_rawseti(L, -2, ++i);
	}
	lua_setfield(L, -2, "aliases");
}

// The argument's type picks the search: a number, a name, or the whole database when it is absent
// or nil. A failed search returns no values, not an error; the full listing returns an array of
// tables.
int proto_lookup(lua_State *L, int idx)
{
	const protoent *p = nullptr;
	switch (lua_type(L, idx)) {
	case LUA_TNUMBER:
		p = getprotobynumber(static_cast<int>(lua_tointeger(L, idx)));
		break;
	case LUA_TSTRING:
		p = check_path(L, idx) ? getprotobyname(lua_tostring(L, idx)) : nullptr;
		break;
	case LUA_TNONE:
	case LUA_TNIL: {
		lua_newtable(L);
		int i = 0;
		setprotoent(1);
		while ((p = getprotoent()) != nullptr) {
			push_protoent(L, p);
			lua_rawseti(L, -2, ++i);
		}
		endprotoent();
		return 1;
	}
	default:
		raise(L, "supported values: <protoname>, <protonumber>");
	}
	if (!p)
		return 0;
	push_protoent(L, p);
	return 1;
}

// The type check keeps nil from reaching the branch that lists all protocols, and refuses numbers.
int f_getprotobyname(lua_State *L)
{
	luaL_checktype(L, 1, LUA_TSTRING);
	return proto_lookup(L, 1);
}

// Needs a real number: the string "6" raises here, whereas getproto would look it up as a name.
int f_getprotobynumber(lua_State *L)
{
	luaL_checktype(L, 1, LUA_TNUMBER);
	return proto_lookup(L, 1);
}

int f_getproto(lua_State *L)
{
	return proto_lookup(L, 1);
}

// Several functions are reachable under two names, such as recv and read or setsockopt and setopt,
// and behave identically under both.
const luaL_Reg socket_methods[] = {
	{"bind", entry<s_bind>},
	{"connect", entry<s_connect>},
	{"listen", entry<s_listen>},
	{"accept", entry<s_accept>},
	{"recv", entry<s_recv>},
	{"read", entry<s_recv>},
	{"recvfrom", entry<s_recvfrom>},
	{"send", entry<s_send>},
	{"write", entry<s_send>},
	{"sendto", entry<s_sendto>},
	{"shutdown", entry<s_shutdown>},
	{"getsockname", entry<s_getsockname>},
	{"getpeername", entry<s_getpeername>},
	{"getsockopt", entry<s_getsockopt>},
	{"getopt", entry<s_getsockopt>},
	{"setsockopt", entry<s_setsockopt>},
	{"setopt", entry<s_setsockopt>},
	{"close", entry<s_close>},
	{"setblocking", entry<s_setblocking>},
	{"fileno", entry<s_fileno>},
	{nullptr, nullptr},
};

const luaL_Reg functions[] = {
	{"socket", entry<f_socket>},
	{"bind", entry<f_bind>},
	{"connect", entry<f_connect>},
	{"getaddrinfo", entry<f_getaddrinfo>},
	{"getnameinfo", entry<f_getnameinfo>},
	{"getifaddrs", entry<f_getifaddrs>},
	{"getprotobyname", entry<f_getprotobyname>},
	{"getprotobynumber", entry<f_getprotobynumber>},
	{"getproto", entry<f_getproto>},
	{nullptr, nullptr},
};

} // namespace

// Expects the module table on top of the stack. The metatable is built above it and popped before
// the module functions are added. Methods live in a separate __index table, so scripts cannot
// reach __gc through a socket.
void open_net(lua_State *L)
{
	luaL_newmetatable(L, socket_meta);
	lua_pushcfunction(L, entry<s_gc>);
	lua_setfield(L, -2, "__gc");
	lua_pushcfunction(L, entry<s_tostring>);
	lua_setfield(L, -2, "__tostring");
	lua_newtable(L);
	set_functions(L, socket_methods);
	lua_setfield(L, -2, "__index");
	lua_pop(L, 1);
	set_functions(L, functions);
}

} // namespace sysio
